/*
 * Shows the prompt templates as a selectable list beside an editor for the selected template's
 * title and content, with all logic in PromptsPageState. Typing goes into the state's fields. The
 * create and save buttons, and Return in the title field, call the state, and clicking a row
 * selects that template by its index. Every changed signal from the state runs refresh, which
 * copies the heading and both fields back and rebuilds every list row, so row indices match the
 * state's template list as of that rebuild. A theme change restyles the page and then refreshes
 * it.
 */
#include "screens/settings/promptspage.h"

#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "screens/settings/settingsstyle.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A list row: a click (or Return/Space while focused) selects it.
class PromptRow final : public QFrame
{
public:
    // The callback runs on a left press, or on Return, Enter or Space while the row has focus.
    // StrongFocus lets Tab reach each row, which the keyboard path needs.
    PromptRow(QWidget *parent, std::function<void()> onSelect)
        : QFrame(parent)
        , _onSelect(std::move(onSelect))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            _onSelect();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
            _onSelect();
        else
            QFrame::keyPressEvent(event);
    }

private:
    std::function<void()> _onSelect;
};

} // namespace

PromptsPage::PromptsPage(SettingsPageUi *host, QWidget *parent)
    : QWidget(parent)
    , _state(new PromptsPageState(host, this))
    , _heading(SettingsStyle::heading(QString(), this, 1.35, true))
    , _create(new QPushButton(AppTranslations::tr(QStringLiteral("settings.prompts.create_new")), this))
    , _titleField(new QLineEdit(this))
    , _contentField(new QPlainTextEdit(this))
    , _save(new QPushButton(AppTranslations::tr(QStringLiteral("settings.prompts.save")), this))
{
    setObjectName(QStringLiteral("promptsPage"));
    auto *columns = new QHBoxLayout(this);
    columns->setContentsMargins(20, 24, 24, 20);
    columns->setSpacing(16);

    auto *left = new QWidget(this);
    left->setFixedWidth(listWidth);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(8);
    leftLayout->addWidget(SettingsStyle::heading(AppTranslations::tr(QStringLiteral("settings.prompts.list_title")), left, 1.2, true));
    auto *scroll = new QScrollArea(left);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("promptRows"));
    _rowLayout = new QVBoxLayout(rows);
    _rowLayout->setContentsMargins(0, 0, 0, 0);
    _rowLayout->setSpacing(2);
    _rowLayout->addStretch(1);
    scroll->setWidget(rows);
    leftLayout->addWidget(scroll, 1);
    _create->setCursor(Qt::PointingHandCursor);
    leftLayout->addWidget(_create);
    columns->addWidget(left);

    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("promptsDivider"));
    divider->setFixedWidth(1);
    columns->addWidget(divider);

    auto *right = new QVBoxLayout;
    right->setSpacing(6);
    right->addWidget(_heading);
    right->addSpacing(8);
    auto *titleLabel = new QLabel(AppTranslations::tr(QStringLiteral("settings.prompts.title_label")), this);
    titleLabel->setBuddy(_titleField);
    right->addWidget(titleLabel);
    right->addWidget(_titleField);
    right->addSpacing(8);
    auto *contentLabel = new QLabel(AppTranslations::tr(QStringLiteral("settings.prompts.content_label")), this);
    contentLabel->setBuddy(_contentField);
    right->addWidget(contentLabel);
    // Makes Tab move focus onward instead of inserting a tab character into the content.
    _contentField->setTabChangesFocus(true);
    right->addWidget(_contentField, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _save->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(_save);
    right->addLayout(buttons);
    columns->addLayout(right, 1);

    connect(_create, &QPushButton::clicked, this, [this] { _state->_createNewPrompt(); });
    connect(_save, &QPushButton::clicked, this, [this] { _state->_savePrompt(); });
    // textEdited fires only on typing, not on the setText in refresh, so a redraw does not write
    // back to the state. textChanged below also fires on setPlainText, which is why refresh blocks
    // the content field's signals.
    connect(_titleField, &QLineEdit::textEdited, this, [this](const QString &text) { _state->setTitleField(text); });
    connect(_titleField, &QLineEdit::returnPressed, this, [this] { _state->_savePrompt(); });
    connect(_contentField, &QPlainTextEdit::textChanged, this,
            [this] { _state->setContentField(_contentField->toPlainText()); });
    connect(_state, &PromptsPageState::changed, this, &PromptsPage::refresh);
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &PromptsPage::applyColors);
    applyColors();
}

QString PromptsPage::headingText() const
{
    return _heading->text();
}

void PromptsPage::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    QColor tint = c.primary;
    tint.setAlphaF(0.10f);
    // %1 colours the divider and %2 the focus border of a row. %3 to %5 are the red, green and
    // blue of the primary colour, used for the selected row's tint at 0.10 alpha.
    setStyleSheet(QStringLiteral("#promptRows, QScrollArea { background: transparent; }"
                                 "#promptsDivider { background: %1; }"
                                 "#promptRow { border-radius: 8px; }"
                                 "#promptRow:focus { border: 2px solid %2; }"
                                 "#promptRow[selected=\"true\"] { background: rgba(%3, %4, %5, 0.10); }")
                      .arg(c.outlineVariant.name(), c.outline.name())
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue()));
    _create->setStyleSheet(SettingsStyle::filledButton());
    _create->setIcon(Icons::get(QStringLiteral("add"), c.onPrimary));
    _save->setStyleSheet(SettingsStyle::filledButton());
    refresh();
}

void PromptsPage::refresh()
{
    _heading->setText(AppTranslations::tr(_state->headingKey()));
    // Each field is set only when it differs from the state. Typing has already updated the state,
    // so this leaves the cursor where the user is typing.
    if (_titleField->text() != _state->titleField())
        _titleField->setText(_state->titleField());
    if (_contentField->toPlainText() != _state->contentField()) {
        const QSignalBlocker block(_contentField);
        _contentField->setPlainText(_state->contentField());
    }
    rebuildRows();
}

void PromptsPage::rebuildRows()
{
    const ColorScheme c = ThemeController::activeColors();
    QWidget *focused = focusWidget();
    const int focusedRow = _rows.indexOf(focused);
    // The old rows are taken out of the list, hidden and only scheduled for deletion. A rebuild
    // can be started from a row's click or its delete button while that handler is still running,
    // and deleting the row at once would destroy it under the handler.
    for (QWidget *row : std::exchange(_rows, {})) {
        _rowLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    QWidget *host = _rowLayout->parentWidget();
    const QList<PromptTemplate> &templates = _state->templates();
    for (int i = 0; i < templates.size(); ++i) {
        const PromptTemplate &t = templates.at(i);
        // Each row and its delete button capture the index i, so they act on the template at that
        // position in the state's list as it stood at this rebuild.
        auto *row = new PromptRow(host, [this, i] { _state->_selectPrompt(i); });
        row->setObjectName(QStringLiteral("promptRow"));
        row->setAttribute(Qt::WA_StyledBackground);
        // The selected property feeds the style sheet's [selected="true"] rule, which gives the
        // selected row its tint; that row's title is also made bold below.
        row->setProperty("selected", i == _state->selectedIndex());
        row->setAccessibleName(t.title);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 6, 4, 6);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *title = new QLabel(row);
        title->setTextFormat(Qt::PlainText);
        QFont font = title->font();
        font.setBold(i == _state->selectedIndex());
        title->setFont(font);
        // simplified() folds line breaks and runs of spaces into single spaces, so "Daily\n
        // summary" shows as "Daily summary". The text is then cut with an ellipsis to the list
        // width less 60 pixels, which leaves room for the 30-pixel delete button and the margins.
        title->setText(title->fontMetrics().elidedText(t.title.simplified(), Qt::ElideRight, listWidth - 60));
        texts->addWidget(title);
        if (t.isDefault) {
            auto *label = new QLabel(AppTranslations::tr(QStringLiteral("settings.prompts.default")), row);
            label->setObjectName(QStringLiteral("subtitle"));
            QFont small = label->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            label->setFont(small);
            label->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurfaceVariant.name()));
            texts->addWidget(label);
        }
        layout->addLayout(texts, 1);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("deleteButton"));
        remove->setAutoRaise(true);
        remove->setFixedSize(30, 30);
        remove->setIconSize(QSize(18, 18));
        remove->setIcon(Icons::get(QStringLiteral("delete"), c.onSurfaceVariant));
        // Built-in templates cannot be deleted: their button is disabled and faded to 30% opacity,
        // and the translated default label sits under their title.
        remove->setEnabled(!t.isDefault);
        remove->setCursor(Qt::PointingHandCursor);
        if (t.isDefault) {
            auto *fade = new QGraphicsOpacityEffect(remove);
            fade->setOpacity(0.3);
            remove->setGraphicsEffect(fade);
        }
        connect(remove, &QToolButton::clicked, this, [this, i] { _state->_deletePrompt(i); });
        layout->addWidget(remove);
        // Inserting at index i keeps the stretch added in the constructor after the last row, so
        // the rows stay packed at the top of the scroll area.
        _rowLayout->insertWidget(i, row);
        _rows.append(row);
    }
    // Focus returns to the same position, or to the last row when the list got shorter. For
    // example, with the fifth row (index 4) focused and four rows left, index 3 gets focus. If
    // focus was not on a row, indexOf gave -1 and focus is left alone.
    if (focusedRow >= 0 && !_rows.isEmpty())
        _rows.at(std::min<int>(focusedRow, _rows.size() - 1))->setFocus();
}
