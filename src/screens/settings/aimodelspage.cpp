/*
 * Builds the AI models settings page and its two dialogs, all driven by AIModelsPageState. The
 * page shows two tabs over a stack of scrolling card columns: default models, and custom models
 * led by an add button. Each refresh after the state's changed signal syncs the tab. It rebuilds
 * the cards only when the model lists differ from the ones last drawn, then brings every switch
 * into line with the state. Card buttons and switches call back into the state, and the state
 * opens ModelDialog or UrlInfoDialog through showModelDialog and showUrlInfo. ModelDialog copies
 * each edit into the state's form, asks the state to validate on submit and shows the per-field
 * messages the state returns.
 */
#include "screens/settings/aimodelspage.h"

#include "components/icons.h"
#include "components/toggleswitch.h"
#include "controllers/themecontroller.h"
#include "screens/settings/settingsstyle.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace {

// A scrolling column whose layout receives the cards (a stretch keeps them
// at the top).
QScrollArea *cardColumn(QWidget *parent, QVBoxLayout *&layout)
{
    // The stretch added last stays at the end of the layout, so callers insert cards at count() -
    // 1 to land them above it.
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("cardColumn"));
    layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 4, 8, 8);
    layout->setSpacing(8);
    layout->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

// keepFirst leading items and the final stretch are kept. Example: add button, three cards and the
// stretch give count 5 with keepFirst 1, so index 1 is taken three times until the count is 2.
void clearCards(QVBoxLayout *layout, int keepFirst)
{
    // Everything but the leading widgets (the add button) and the final stretch.
    while (layout->count() > keepFirst + 1) {
        QLayoutItem *item = layout->takeAt(keepFirst);
        if (QWidget *w = item->widget()) {
            // Hiding makes the card vanish at once, while deleteLater defers destruction to the
            // event loop, so a card whose own button signal led here is not destroyed while that
            // signal is still running.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands the layout item to the caller, so it is deleted here; deleting the item
        // does not delete its widget, which is handled above.
        delete item;
    }
}

// The text is cut to width pixels with an ellipsis using the demi-bold font's metrics, so the font
// must be set before measuring; the full text goes into a tooltip only when it was cut.
QLabel *elidedTitle(const QString &text, QWidget *parent, int width)
{
    auto *label = new QLabel(parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, width));
    if (label->text() != text)
        label->setToolTip(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// An empty key clears and hides the message. The "error" dynamic property is read by the
// stylesheet, and unpolish/polish makes the style re-read it, because changing a property alone
// does not restyle a widget.
void setError(QLineEdit *field, QLabel *label, const QString &key)
{
    label->setText(key.isEmpty() ? QString() : AppTranslations::tr(key));
    label->setVisible(!key.isEmpty());
    field->setProperty("error", !key.isEmpty());
    field->style()->unpolish(field);
    field->style()->polish(field);
}

} // namespace

// ---------------------------------------------------------------- page

AIModelsPage::AIModelsPage(SettingsPageUi *host, QWidget *parent)
    : QWidget(parent)
    , _host(host)
    , _state(new AIModelsPageState(this, this))
    , _title(SettingsStyle::heading(AppTranslations::tr(QStringLiteral("settings.ai_models.title")), this, 1.5, true))
    , _tabs(new QTabBar(this))
    , _stack(new QStackedWidget(this))
    , _add(new QPushButton(AppTranslations::tr(QStringLiteral("settings.ai_models.add_model")), this))
{
    setObjectName(QStringLiteral("aiModelsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(_title);
    _tabs->addTab(AppTranslations::tr(QStringLiteral("settings.ai_models.default_models")));
    _tabs->addTab(AppTranslations::tr(QStringLiteral("settings.ai_models.custom_models")));
    _tabs->setExpanding(false);
    _tabs->setDrawBase(false);
    _tabs->setCursor(Qt::PointingHandCursor);
    layout->addWidget(_tabs);

    _stack->addWidget(cardColumn(_stack, _builtInList));
    _stack->addWidget(cardColumn(_stack, _customList));
    _add->setCursor(Qt::PointingHandCursor);
    _add->setObjectName(QStringLiteral("addModelButton"));
    // Inserted at index 0, ahead of the stretch, so the add button is the custom column's first
    // item; clearCards(_customList, 1) relies on this position.
    _customList->insertWidget(0, _add, 0, Qt::AlignLeft);
    layout->addWidget(_stack, 1);

    // Tab clicks only inform the state, and refresh then reads the index back from the state to
    // switch the stack.
    connect(_tabs, &QTabBar::currentChanged, this, [this](int index) { _state->setTabIndex(index); });
    // No model is passed, so the state is asked for the dialog that adds a new custom model.
    connect(_add, &QPushButton::clicked, this, [this] { _state->_showModelDialog(std::nullopt, false); });
    connect(_state, &AIModelsPageState::changed, this, &AIModelsPage::refresh);
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &AIModelsPage::applyColors);
    applyColors();
    // Called after the changed connection exists, so any change it signals reaches refresh;
    // applyColors above has already drawn whatever the state held before loading.
    _state->loadAllModels();
}

void AIModelsPage::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    setStyleSheet(QStringLiteral("#cardColumn { background: transparent; }"
                                 "QScrollArea { background: transparent; }"
                                 "#modelCard { background: %1; border-radius: 12px; }"
                                 "QLabel#subtitle { color: %2; }"
                                 "QTabBar::tab { padding: 8px 18px; color: %2; border: none;"
                                 " border-bottom: 2px solid transparent; }"
                                 "QTabBar::tab:selected { color: %3; border-bottom: 2px solid %3; }"
                                 "QTabBar::tab:focus { background: %4; }")
                      .arg(c.surfaceContainerLow.name(), c.onSurfaceVariant.name(), c.primary.name(),
                           c.surfaceContainerHighest.name()));
    _add->setStyleSheet(SettingsStyle::filledButton());
    _add->setIcon(Icons::get(QStringLiteral("add"), c.onPrimary));
    // Icons are drawn in the theme's colours: build the cards again.
    _shownDefault.clear();
    _shownCustom.clear();
    refresh();
}

void AIModelsPage::refresh()
{
    // Setting the tab emits currentChanged, which sends the same index back to setTabIndex; the
    // check skips that when the tab already matches.
    if (_tabs->currentIndex() != _state->tabIndex())
        _tabs->setCurrentIndex(_state->tabIndex());
    _stack->setCurrentIndex(_state->tabIndex());
    // The lists are compared by value against the copies taken at the last rebuild. A change that
    // leaves both lists equal keeps the existing cards, and only the switch loop below runs.
    if (_shownDefault != _state->defaultModels() || _shownCustom != _state->customModels())
        rebuildLists();
    // Switches are set from isEnabled rather than left as clicked, which also puts back a switch
    // whose toggle the state refused.
    for (auto it = _switches.cbegin(); it != _switches.cend(); ++it)
        if (it.value()->isChecked() != _state->isEnabled(it.key()))
            it.value()->setChecked(_state->isEnabled(it.key()));
}

void AIModelsPage::rebuildLists()
{
    // Both maps point into cards that are about to be deleted, so they are emptied first and
    // refilled as new cards are built; modelSwitch refills _switches.
    _switches.clear();
    _customCards.clear();
    clearCards(_builtInList, 0);
    clearCards(_customList, 1);
    // Cards are parented to the scroll content widget that owns each layout, the same widget
    // insertWidget would give them.
    QWidget *builtInParent = _builtInList->parentWidget();
    for (const AIModel &m : _state->defaultModels())
        _builtInList->insertWidget(_builtInList->count() - 1, builtInCard(m, builtInParent));
    QWidget *customParent = _customList->parentWidget();
    for (const AIModel &m : _state->customModels()) {
        QWidget *card = customModelCard(m, customParent);
        _customCards.insert(m.id(), card);
        _customList->insertWidget(_customList->count() - 1, card);
    }
    // Recording the lists just drawn is what lets refresh skip the next rebuild when nothing
    // changed.
    _shownDefault = _state->defaultModels();
    _shownCustom = _state->customModels();
}

ToggleSwitch *AIModelsPage::modelSwitch(const QString &id, QWidget *parent)
{
    auto *toggle = new ToggleSwitch(parent);
    toggle->setChecked(_state->isEnabled(id));
    connect(toggle, &ToggleSwitch::clicked, this, [this, toggle, id](bool checked) {
        // The last model that is on stays on: put the switch back.
        if (!_state->_toggleModel(id, checked))
            toggle->setChecked(_state->isEnabled(id));
    });
    // Keyed by model id, so if two cards share an id, the later switch replaces the earlier one
    // and only the later one is synced by refresh.
    _switches.insert(id, toggle);
    return toggle;
}

// Returns the card and hands its row layout out through row, so callers append their widgets after
// the 24-pixel icon, which is rendered at the page's device pixel ratio.
QFrame *AIModelsPage::cardFrame(QHBoxLayout **row, const QString &icon, const QColor &iconColor, int margin,
                                int spacing, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("modelCard"));
    *row = new QHBoxLayout(card);
    (*row)->setContentsMargins(14, margin, 14, margin);
    (*row)->setSpacing(spacing);
    auto *iconLabel = new QLabel(card);
    iconLabel->setPixmap(Icons::pixmap(icon, iconColor, 24, devicePixelRatioF()));
    (*row)->addWidget(iconLabel);
    return card;
}

QWidget *AIModelsPage::builtInCard(const AIModel &model, QWidget *parent)
{
    QHBoxLayout *row = nullptr;
    QFrame *card = cardFrame(&row, QStringLiteral("robot"), ThemeController::activeColors().onSurfaceVariant, 10, 12,
                             parent);
    // The title is elided at 330 pixels and takes the row's stretch, while the publisher label and
    // the switch keep their natural size.
    row->addWidget(elidedTitle(model.productName(), card, 330), 1);
    auto *publisher = new QLabel(model.publisher(), card);
    publisher->setObjectName(QStringLiteral("subtitle"));
    publisher->setTextFormat(Qt::PlainText);
    row->addWidget(publisher);
    ToggleSwitch *toggle = modelSwitch(model.id(), card);
    toggle->setAccessibleName(model.productName());
    row->addWidget(toggle);
    return card;
}

QWidget *AIModelsPage::customModelCard(const AIModel &model, QWidget *parent)
{
    const ColorScheme c = ThemeController::activeColors();
    QHBoxLayout *row = nullptr;
    QFrame *card = cardFrame(&row, QStringLiteral("sparkle"), c.primary, 8, 10, parent);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(elidedTitle(model.productName(), card, 300));
    auto *subtitle = new QLabel(card);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    QFont small = subtitle->font();
    // The conversion uses 96 logical pixels per inch and 72 points per inch: 11 × 72 / 96 = 8.25
    // points.
    small.setPointSizeF(11 * 72.0 / 96.0);  // 11 logical pixels
    subtitle->setFont(small);
    subtitle->setTextFormat(Qt::PlainText);
    // The model id line is elided like the title, but it gets no tooltip when cut.
    subtitle->setText(subtitle->fontMetrics().elidedText(model.modelId(), Qt::ElideRight, 300));
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);

    // One table entry per button gives the object name, the icon and the tooltip; the object name
    // also serves as the key that picks the action in the click handler.
    const struct
    {
        const char *name;
        const char *icon;
        QString tooltip;
    } buttons[] = {
        {"editButton", "edit", AppTranslations::tr(QStringLiteral("settings.ai_models.edit_model"))},
        {"duplicateButton", "duplicate", AppTranslations::tr(QStringLiteral("settings.ai_models.duplicate_model"))},
        {"deleteButton", "delete", AppTranslations::tr(QStringLiteral("settings.ai_models.delete_model"))},
    };
    for (const auto &b : buttons) {
        QToolButton *button = SettingsStyle::iconButton(card, 32);
        button->setObjectName(QLatin1String(b.name));
        button->setIcon(Icons::get(QLatin1String(b.icon), c.onSurfaceVariant));
        button->setToolTip(b.tooltip);
        button->setAccessibleName(b.tooltip);
        button->setFocusPolicy(Qt::StrongFocus);
        row->addWidget(button);
        const QString which = QLatin1String(b.name);
        // model is captured by value, so the handler acts on the model as it was when the card was
        // built; rebuildLists replaces the card, and with it this copy, when the lists change.
        connect(button, &QToolButton::clicked, this, [this, model, which] {
            if (which == u"editButton")
                _state->_showModelDialog(model, false);
            else if (which == u"duplicateButton")
                _state->_duplicateCustomModel(model);
            else
                _state->_deleteCustomModel(model);
        });
    }
    row->addSpacing(16);
    ToggleSwitch *toggle = modelSwitch(model.id(), card);
    toggle->setAccessibleName(model.productName());
    row->addWidget(toggle);
    return card;
}

QCoro::Task<bool> AIModelsPage::showModelDialog(ModelDialogRequest request)
{
    auto *dialog = new ModelDialog(_state, request, this);
    // The dialog is parented to the page. The guard records whether it was destroyed while the
    // coroutine waited, so deleteLater is only called on a live object.
    QPointer<QDialog> guard(dialog);
    // open() shows the dialog window-modal and returns at once, and the coroutine then suspends
    // until finished delivers the result code.
    dialog->open();
    emit dialogOpened(dialog);
    const int result = co_await qCoro(dialog, &QDialog::finished);
    if (guard)
        guard->deleteLater();
    // The result is true only when the dialog called accept, which ModelDialog does only after the
    // state accepts the submitted form.
    co_return result == QDialog::Accepted;
}

QCoro::Task<bool> AIModelsPage::showUrlInfo(QString exampleUrl)
{
    // Over the model dialog, which is the active window now.
    QWidget *parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
    // Falls back to the page as parent when no modal widget is active.
    auto *dialog = new UrlInfoDialog(exampleUrl, parent);
    QPointer<QDialog> guard(dialog);
    dialog->open();
    emit dialogOpened(dialog);
    const int result = co_await qCoro(dialog, &QDialog::finished);
    if (guard)
        guard->deleteLater();
    // In UrlInfoDialog the copy button accepts and Close rejects, so true means the user chose to
    // copy; the dialog itself puts nothing on the clipboard.
    co_return result == QDialog::Accepted;
}

// ---------------------------------------------------------------- model dialog

ModelDialog::ModelDialog(AIModelsPageState *state, const ModelDialogRequest &request, QWidget *parent)
    : QDialog(parent)
    , _state(state)
    , _displayName(new QLineEdit(this))
    , _provider(new QComboBox(this))
    , _modelName(new QLineEdit(this))
    , _baseUrl(new QLineEdit(this))
    , _apiKey(new QLineEdit(this))
    , _temperature(new QLineEdit(this))
    , _maxTokens(new QLineEdit(this))
    , _cancel(new QPushButton(AppTranslations::tr(QStringLiteral("settings.ai_models.actions.cancel")), this))
    , _submit(new QPushButton(AppTranslations::tr(request.submitKey), this))
{
    const ColorScheme c = ThemeController::activeColors();
    const QString title = AppTranslations::tr(request.titleKey);
    setWindowTitle(title);
    setObjectName(QStringLiteral("modelDialog"));
    SettingsStyle::styleDialog(this);
    auto *layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetMinimumSize);  // messages that wrap make the dialog taller
    layout->setContentsMargins(26, 22, 26, 18);
    layout->setSpacing(4);
    layout->addWidget(SettingsStyle::heading(title, this));
    layout->addSpacing(10);

    // One field: its label, the field, and the message under it.
    const auto field = [this](QVBoxLayout *into, const QString &labelKey, QWidget *input, QLineEdit *checked) {
        auto *label = new QLabel(AppTranslations::tr(labelKey), this);
        label->setBuddy(input);
        into->addWidget(label);
        into->addWidget(input);
        // Only fields passed as checked get a hidden message label, stored in _errors under that
        // field. The provider combo passes null, so it never shows a message.
        if (checked) {
            auto *error = new QLabel(this);
            error->setObjectName(QStringLiteral("fieldError"));
            error->setWordWrap(true);
            error->hide();
            into->addWidget(error);
            _errors.insert(checked, error);
        }
        into->addSpacing(8);
    };
    // The fields start from the state's current form, which must already be prepared when the
    // dialog is built.
    const ModelForm &form = state->form();
    _displayName->setMinimumWidth(488);  // with the margins, a 540-pixel dialog
    _displayName->setText(form.displayName);
    _displayName->setPlaceholderText(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.display_name_hint")));
    field(layout, QStringLiteral("settings.ai_models.model_info.display_name"), _displayName, _displayName);

    for (ModelType type : state->providerChoices())
        _provider->addItem(AppTranslations::tr(AIModelsPageState::providerNameKey(type)), static_cast<int>(type));
    // Item data holds each ModelType as an int. If the selected provider is not among the choices,
    // findData returns -1 and no item is selected.
    _provider->setCurrentIndex(_provider->findData(static_cast<int>(state->selectedProvider())));
    field(layout, QStringLiteral("settings.ai_models.model_info.api_provider"), _provider, nullptr);

    _modelName->setText(form.modelName);
    _modelName->setPlaceholderText(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.model_name_hint")));
    field(layout, QStringLiteral("settings.ai_models.model_info.model_name"), _modelName, _modelName);

    _baseUrl->setText(form.baseUrl);
    _baseUrl->setPlaceholderText(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.base_url_hint")));
    _baseUrl->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    // The info action at the end of the URL field opens the URL help dialog through the state.
    _urlInfo = _baseUrl->addAction(Icons::get(QStringLiteral("info"), c.primary), QLineEdit::TrailingPosition);
    _urlInfo->setToolTip(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.url_info.title")));
    field(layout, QStringLiteral("settings.ai_models.model_info.base_url"), _baseUrl, _baseUrl);

    _apiKey->setText(form.apiKey);
    _apiKey->setEchoMode(QLineEdit::Password);
    _apiKey->setPlaceholderText(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.api_key_hint")));
    _apiKey->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // The eye action starts with no icon; updateEye, called once the field is laid out, gives it
    // the icon and tooltip for the current echo mode.
    _eye = _apiKey->addAction(QIcon(), QLineEdit::TrailingPosition);
    field(layout, QStringLiteral("settings.ai_models.model_info.api_key"), _apiKey, _apiKey);
    updateEye();

    auto *numbers = new QHBoxLayout;
    numbers->setSpacing(16);
    auto *left = new QVBoxLayout;
    auto *right = new QVBoxLayout;
    left->setSpacing(4);
    right->setSpacing(4);
    _temperature->setText(form.temperature);
    _temperature->setPlaceholderText(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.temperature_hint")));
    _temperature->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    field(left, QStringLiteral("settings.ai_models.model_info.temperature"), _temperature, _temperature);
    _maxTokens->setText(form.maxTokens);
    _maxTokens->setPlaceholderText(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.max_tokens_hint")));
    _maxTokens->setInputMethodHints(Qt::ImhDigitsOnly);
    field(right, QStringLiteral("settings.ai_models.model_info.max_tokens"), _maxTokens, _maxTokens);
    left->addStretch(1);
    right->addStretch(1);
    numbers->addLayout(left, 1);
    numbers->addLayout(right, 1);
    layout->addLayout(numbers);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel->setStyleSheet(SettingsStyle::textButton());
    _cancel->setAutoDefault(false);
    _submit->setStyleSheet(SettingsStyle::filledButton());
    _submit->setDefault(true);
    _submit->setObjectName(QStringLiteral("submitButton"));
    buttons->addWidget(_cancel);
    buttons->addWidget(_submit);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    // The explicit tab order follows the visual order across the nested layouts of the number row
    // and the button row.
    QWidget::setTabOrder(_displayName, _provider);
    QWidget::setTabOrder(_provider, _modelName);
    QWidget::setTabOrder(_modelName, _baseUrl);
    QWidget::setTabOrder(_baseUrl, _apiKey);
    QWidget::setTabOrder(_apiKey, _temperature);
    QWidget::setTabOrder(_temperature, _maxTokens);
    QWidget::setTabOrder(_maxTokens, _cancel);
    QWidget::setTabOrder(_cancel, _submit);

    // textEdited fires only for user edits, not for setText, so the formChanged handler below
    // rewriting the base URL does not echo back into setForm.
    for (QLineEdit *edit : {_displayName, _modelName, _baseUrl, _apiKey, _temperature, _maxTokens})
        connect(edit, &QLineEdit::textEdited, this, &ModelDialog::pullForm);
    // activated fires only when the user picks an item, so setting the current index above does
    // not call setSelectedProvider.
    connect(_provider, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        _state->setSelectedProvider(static_cast<ModelType>(_provider->itemData(index).toInt()));
    });
    connect(_urlInfo, &QAction::triggered, this, [this] { _state->_showUrlInfoDialog(); });
    connect(_eye, &QAction::triggered, this, [this] {
        _apiKey->setEchoMode(_apiKey->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
        updateEye();
    });
    connect(_state, &AIModelsPageState::formChanged, this, [this] {
        // Only the base URL is copied back from the state, and only when it differs, so the cursor
        // of a field being typed into is not reset by its own edit.
        if (_baseUrl->text() != _state->form().baseUrl)
            _baseUrl->setText(_state->form().baseUrl);
    });
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_submit, &QPushButton::clicked, this, &ModelDialog::submit);
    // Focus is deferred to the event loop so that it lands after open() has shown the dialog.
    QTimer::singleShot(0, _displayName, qOverload<>(&QWidget::setFocus));
}

void ModelDialog::updateEye()
{
    // While the key is masked, the action offers to show it; otherwise it offers to hide it.
    const bool hidden = _apiKey->echoMode() == QLineEdit::Password;
    _eye->setIcon(Icons::get(hidden ? QStringLiteral("eye") : QStringLiteral("eye_off"),
                             ThemeController::activeColors().onSurfaceVariant));
    _eye->setToolTip(AppTranslations::tr(hidden ? QStringLiteral("settings.ai_models.model_info.show_key")
                                                : QStringLiteral("settings.ai_models.model_info.hide_key")));
}

void ModelDialog::pullForm()
{
    // Each call sends the whole form, built afresh from all six fields; the provider reaches the
    // state separately through setSelectedProvider.
    ModelForm form;
    form.displayName = _displayName->text();
    form.modelName = _modelName->text();
    form.baseUrl = _baseUrl->text();
    form.apiKey = _apiKey->text();
    form.temperature = _temperature->text();
    form.maxTokens = _maxTokens->text();
    _state->setForm(form);
}

void ModelDialog::submit()
{
    // Pulling first means validation checks exactly what the fields show at the moment of
    // submitting.
    pullForm();
    const bool ok = _state->submitModelForm();
    // Messages are updated on both outcomes, so a successful submit also clears earlier messages
    // before the dialog closes.
    showErrors();
    if (ok) {
        accept();
        return;
    }
    // Focus the first field that needs attention.
    for (QLineEdit *edit : {_displayName, _modelName, _baseUrl, _apiKey, _temperature, _maxTokens}) {
        if (!errorText(edit).isEmpty()) {
            edit->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

void ModelDialog::showErrors()
{
    const ModelFormErrors &e = _state->formErrors();
    // Each of these six fields was registered with a message label in the constructor, so
    // _errors.value finds a label for all of them.
    setError(_displayName, _errors.value(_displayName), e.displayName);
    setError(_modelName, _errors.value(_modelName), e.modelName);
    setError(_baseUrl, _errors.value(_baseUrl), e.baseUrl);
    setError(_apiKey, _errors.value(_apiKey), e.apiKey);
    setError(_temperature, _errors.value(_temperature), e.temperature);
    setError(_maxTokens, _errors.value(_maxTokens), e.maxTokens);
    // adjustSize, together with the minimum-size constraint, resizes the dialog to fit the
    // messages just shown or hidden.
    adjustSize();
}

QString ModelDialog::errorText(QLineEdit *field) const
{
    const QLabel *label = _errors.value(field);
    // A hidden label counts as no error, even if it still holds an older message.
    return label && !label->isHidden() ? label->text() : QString();
}

// ---------------------------------------------------------------- URL info

UrlInfoDialog::UrlInfoDialog(const QString &url, QWidget *parent)
    : QDialog(parent)
    , _close(new QPushButton(AppTranslations::tr(QStringLiteral("settings.ai_models.actions.close")), this))
{
    const ColorScheme c = ThemeController::activeColors();
    const QString title = AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.url_info.title"));
    setWindowTitle(title);
    setObjectName(QStringLiteral("urlInfoDialog"));
    SettingsStyle::styleDialog(this);
    setMinimumWidth(460);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    layout->addWidget(SettingsStyle::heading(title, this));
    auto *text = new QLabel(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.url_info.example")), this);
    text->setWordWrap(true);
    layout->addWidget(text);

    auto *row = new QFrame(this);
    row->setObjectName(QStringLiteral("urlRow"));
    // The row's background takes the colours active at construction and is not restyled later.
    row->setStyleSheet(QStringLiteral("#urlRow { background: %1; border-radius: 8px; }").arg(c.surfaceContainerHighest.name()));
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(12, 6, 6, 6);
    auto *urlLabel = new QLabel(url, row);
    urlLabel->setObjectName(QStringLiteral("exampleUrl"));
    urlLabel->setTextFormat(Qt::PlainText);
    // The URL is plain, mouse-selectable text, so it can also be copied by hand.
    urlLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = urlLabel->font();
    mono.setFamily(QStringLiteral("monospace"));
    // The monospace style hint lets font matching fall back to a fixed-width font when no family
    // of that name exists.
    mono.setStyleHint(QFont::Monospace);
    urlLabel->setFont(mono);
    rowLayout->addWidget(urlLabel, 1);
    QToolButton *copy = SettingsStyle::iconButton(row, 32);
    copy->setIcon(Icons::get(QStringLiteral("copy"), c.primary));
    copy->setToolTip(AppTranslations::tr(QStringLiteral("settings.ai_models.model_info.url_info.copy_tooltip")));
    copy->setAccessibleName(copy->toolTip());
    copy->setFocusPolicy(Qt::StrongFocus);
    rowLayout->addWidget(copy);
    _copy = copy;
    layout->addWidget(row);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _close->setStyleSheet(SettingsStyle::textButton());
    _close->setDefault(true);
    buttons->addWidget(_close);
    layout->addLayout(buttons);
    // Copy ends the dialog as Accepted and Close as Rejected, and showUrlInfo reports that result
    // to its caller.
    connect(copy, &QToolButton::clicked, this, &QDialog::accept);
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
}
