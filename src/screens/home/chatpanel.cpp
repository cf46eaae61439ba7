#include "screens/home/chatpanel.h"

#include "components/icons.h"
#include "components/widgetcolors.h"
#include "controllers/themecontroller.h"
#include "screens/home/chatselectionstate.h"
#include "screens/home/messagelistview.h"
#include "services/chatprocess.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QResizeEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString customModelValue = QStringLiteral("custom_model");

// The title bar and the input area: the panel's colour with a 1 px line on
// the edge that meets the message list. Painted here rather than by a style
// sheet, which would put the whole panel, the list and every message under
// the slower style-sheet style.
class PanelBar final : public QWidget
{
public:
    PanelBar(Qt::Edge line, QWidget *parent)
        : QWidget(parent)
        , _line(line)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ColorScheme c = ThemeController::activeColors();
        QPainter painter(this);
        painter.fillRect(rect(), c.surface);
        painter.fillRect(0, _line == Qt::BottomEdge ? height() - 1 : 0, width(), 1, c.outlineVariant);
    }

private:
    Qt::Edge _line;
};

} // namespace

// The chat's title on one line, cut with an ellipsis at the width it is
// drawn at: measured once per text and width, when it is painted (the
// width is only known once the bar is laid out).
class ChatTitle final : public QWidget
{
public:
    explicit ChatTitle(QWidget *parent)
        : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    void setTitle(const QString &title)
    {
        if (title == _title)
            return;
        _title = title;
        _elidedWidth = -1;
        setAccessibleName(title);
        update();
    }
    QString shownText() const { return elided(); }

    QSize sizeHint() const override { return QSize(0, fontMetrics().height()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignCenter, elided());
    }
    void changeEvent(QEvent *event) override
    {
        // Another font measures the title anew.
        if (event->type() == QEvent::FontChange)
            _elidedWidth = -1;
        QWidget::changeEvent(event);
    }

private:
    const QString &elided() const
    {
        if (_elidedWidth != width()) {
            _elidedWidth = width();
            _elided = fontMetrics().elidedText(_title, Qt::ElideRight, std::max(60, width()));
        }
        return _elided;
    }

    QString _title;
    mutable QString _elided;
    mutable int _elidedWidth = -1;
};

// ---------------------------------------------------------------- field

MessageField::MessageField(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("messageField"));
    setTabChangesFocus(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &MessageField::updateHeight);
    updateHeight();
}

void MessageField::updateHeight()
{
    // The plain-text layout measures its height in lines; the frame, the
    // padding and the document margin come on top.
    const int lines = std::max(1, static_cast<int>(document()->documentLayout()->documentSize().height()));
    const int chrome = (height() - viewport()->height()) + static_cast<int>(document()->documentMargin() * 2);
    const int wanted = lines * fontMetrics().lineSpacing() + chrome + 2;
    // At most 480, and never so tall that the title bar, some of the list
    // and the row with the model selector no longer fit the window.
    const int limit = std::clamp(window()->height() - 52 - 200 - 90, 2 * fontMetrics().lineSpacing() + chrome, int(maxHeight));
    setFixedHeight(std::min(wanted, limit));
    setVerticalScrollBarPolicy(wanted > limit ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void MessageField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // Wrapping depends on the width.
    if (event->oldSize().width() != event->size().width())
        QMetaObject::invokeMethod(this, &MessageField::updateHeight, Qt::QueuedConnection);
}

void MessageField::insertFromMimeData(const QMimeData *source)
{
    if (isPasting())
        return;
    if (!source || !source->hasText() || source->text().size() <= pasteSlice) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    // A text of many lines is as many text blocks: a document takes seconds
    // to insert hundreds of thousands of them at once.
    _paste = source->text();
    _paste.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    _paste.replace(u'\r', u'\n');
    _pasteAt = 0;
    _pasteCursor = textCursor();
    setReadOnly(true);
    insertNextSlice();
}

void MessageField::insertNextSlice()
{
    if (!isPasting())
        return;
    qsizetype end = std::min(_paste.size(), _pasteAt + pasteSlice);
    // Never half a surrogate pair.
    if (end < _paste.size() && _paste.at(end - 1).isHighSurrogate())
        --end;
    // One undo step for the whole paste.
    if (_pasteAt == 0)
        _pasteCursor.beginEditBlock();
    else
        _pasteCursor.joinPreviousEditBlock();
    _pasteCursor.insertText(_paste.mid(_pasteAt, end - _pasteAt));
    _pasteCursor.endEditBlock();
    _pasteAt = end;
    if (_pasteAt < _paste.size()) {
        QTimer::singleShot(0, this, &MessageField::insertNextSlice);
        return;
    }
    _paste.clear();
    _pasteAt = -1;
    setReadOnly(false);
    setTextCursor(_pasteCursor);
    ensureCursorVisible();
    emit pasteFinished();
}

QSize MessageField::sizeHint() const
{
    return QSize(QPlainTextEdit::sizeHint().width(), height());
}

QSize MessageField::minimumSizeHint() const
{
    return QSize(100, height());
}

// ---------------------------------------------------------------- panel

ChatPanel::ChatPanel(ChatSelectionState *state, QWidget *parent)
    : QWidget(parent)
    , _selection(state)
    , _title(new ChatTitle(this))
    , _time(new QLabel(this))
    , _saveStatus(new QLabel(this))
    , _emptyPrompt(new QLabel(this))
    , _noMessages(new QLabel(this))
    , _unreadable(new QLabel(this))
    , _list(new MessageListView(state, this))
    , _field(new MessageField(this))
    , _send(new QToolButton(this))
    , _models(new QComboBox(this))
    , _loadingModels(new QLabel(this))
    , _clear(new QToolButton(this))
{
    setObjectName(QStringLiteral("chatPanel"));
    setMinimumWidth(600);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Title bar: the title centred, the time text at the right end.
    auto *titleBar = new PanelBar(Qt::BottomEdge, this);
    titleBar->setObjectName(QStringLiteral("titleBar"));
    titleBar->setFixedHeight(52);
    auto *titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(120, 0, 16, 0);
    _title->setObjectName(QStringLiteral("chatTitle"));
    QFont bold = _title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.1);
    _title->setFont(bold);
    QFont small = _time->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    _time->setFont(small);
    _time->setFixedWidth(104);
    _time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont smallBold = small;
    smallBold.setBold(true);
    _saveStatus->setFont(smallBold);
    _saveStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _saveStatus->setVisible(false);
    titleLayout->addWidget(_title, 1);
    titleLayout->addWidget(_saveStatus);
    titleLayout->addWidget(_time);
    layout->addWidget(titleBar);

    for (QLabel *label : {_emptyPrompt, _noMessages, _unreadable}) {
        label->setAlignment(Qt::AlignCenter);
        QFont font = label->font();
        font.setPixelSize(15);
        label->setFont(font);
    }
    _unreadable->setWordWrap(true);
    _unreadable->setContentsMargins(40, 0, 40, 0);
    // One face at a time, the others hidden: a layout leaves hidden widgets
    // out, so the faces not shown are never measured (a stack would measure
    // them all, and load their font for it).
    for (QWidget *face : std::initializer_list<QWidget *>{_emptyPrompt, _noMessages, _unreadable, _list}) {
        face->hide();
        layout->addWidget(face, 1);
    }

    // Input area.
    auto *input = new PanelBar(Qt::TopEdge, this);
    input->setObjectName(QStringLiteral("inputArea"));
    auto *inputLayout = new QVBoxLayout(input);
    inputLayout->setContentsMargins(20, 12, 20, 12);
    inputLayout->setSpacing(8);
    auto *first = new QHBoxLayout;
    first->setSpacing(10);
    _field->installEventFilter(this);
    first->addWidget(_field, 1);
    _send->setFixedSize(40, 40);
    _send->setIconSize(QSize(22, 22));
    _send->setAutoRaise(true);
    _send->setCursor(Qt::PointingHandCursor);
    first->addWidget(_send, 0, Qt::AlignBottom);
    inputLayout->addLayout(first);
    auto *second = new QHBoxLayout;
    auto *modelBox = new QWidget(input);
    modelBox->setFixedWidth(240);
    auto *modelLayout = new QHBoxLayout(modelBox);
    modelLayout->setContentsMargins(0, 0, 0, 0);
    modelLayout->addWidget(_models);
    modelLayout->addWidget(_loadingModels);
    second->addWidget(modelBox);
    second->addStretch(1);
    _clear->setFixedSize(34, 34);
    _clear->setIconSize(QSize(19, 19));
    _clear->setAutoRaise(true);
    _clear->setCursor(Qt::PointingHandCursor);
    second->addWidget(_clear);
    inputLayout->addLayout(second);
    layout->addWidget(input);

    // The field keeps its text while it is typed; the state takes it when
    // it is sent and says when the field is to be emptied.
    connect(_selection, &ChatSelectionState::messageTextCleared, _field, &QPlainTextEdit::clear);
    connect(_selection, &ChatSelectionState::messageTextRestored, _field, [this](const QString &text) {
        if (_field->document()->isEmpty())
            _field->setPlainText(text);
    });
    connect(_selection, &ChatSelectionState::hoveredMessageChanged, _list, &MessageListView::setHoveredIndex);
    connect(_send, &QToolButton::clicked, this, [this] {
        const bool busy = _selection->isSelectedChatBusy();
        if (!busy && _field->isPasting())
            return;
        if (!busy)
            _selection->setMessageText(_field->toPlainText());
        _selection->_clickOnSend(busy);
    });
    connect(_clear, &QToolButton::clicked, this, [this] { _selection->_clickClearAllMessages(); });
    connect(_models, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        const QString value = _models->itemData(index).toString();
        _selection->chooseModel(value);
        if (value == customModelValue)
            refreshModels(); // the selection stays where it was
    });
    // A style sheet re-polishes every child: set it when the theme changes,
    // not on each redraw (a streaming reply redraws every frame).
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &ChatPanel::applyColors);
    applyColors();
    // Filled by the home page's first refresh, which comes right after.
}

bool ChatPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _field && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Escape stops a streaming reply.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && _selection->isSelectedChatBusy()) {
            _selection->_clickOnSend(true);
            return true;
        }
        // Every key but Enter is the field's; the field's text is read only
        // for Enter (a copy of a long text per keystroke would be felt).
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter)
            return false;
        // Half a pasted text is not sent.
        if (_field->isPasting())
            return true;
        QTextCursor cursor = _field->textCursor();
        const QString text = _field->toPlainText();
        const auto result = ChatSelectionState::messageKey(text, cursor.selectionStart(), cursor.selectionEnd(), enter,
                                                           key->modifiers() & Qt::ShiftModifier,
                                                           key->modifiers() & Qt::KeypadModifier,
                                                           _selection->isSelectedChatBusy());
        if (!result.consumed)
            return false;
        if (result.text) {
            // Edit through the cursor so that undo keeps working.
            cursor.insertText(QStringLiteral("\n"));
            _field->setTextCursor(cursor);
        }
        if (result.send) {
            _selection->setMessageText(text);
            _selection->_sendMessage(text);
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ChatPanel::applyColors()
{
    const ColorScheme c = ThemeController::activeColors();
    // Only the field has a style sheet (rounded border, padding, focus
    // colour); the rest are palettes and the bars' own painting.
    _field->setStyleSheet(QStringLiteral(
                              "#messageField { background: %1; border: 1px solid %2; border-radius: 10px;"
                              " padding: 6px 8px; color: %3; }"
                              "#messageField:focus { border: 1px solid %4; }"
                              "#messageField:disabled { color: %5; }")
                              .arg(c.surfaceContainerLow.name(), c.outline.name(), c.onSurface.name(),
                                   c.primary.name(), c.outline.name()));
    WidgetColors::setText(_title, c.onSurface);
    WidgetColors::setText(_time, QColor(0x80, 0x80, 0x80)); // grey
    for (QLabel *label : {_emptyPrompt, _noMessages, _loadingModels})
        WidgetColors::setText(label, c.onSurfaceVariant);
    for (QLabel *label : {_unreadable, _saveStatus})
        WidgetColors::setText(label, c.error);
    update();
}

void ChatPanel::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), ThemeController::activeColors().surface);
}

void ChatPanel::refresh()
{
    const bool chatSelected = _selection->isChatSelected();
    ChatProcess *process = chatSelected ? _selection->ensureSelectedChatProcess() : nullptr;
    const bool busy = process && process->isProcessing();
    const ColorScheme c = ThemeController::activeColors();

    // One line, also for titles stored with line breaks.
    const QString title = _selection->selectedNote() ? ChatSelectionState::titleFromPrompt(_selection->selectedNote()->title()) : QString();
    _title->setTitle(title);
    _title->setToolTip(title);
    _time->setText(_selection->lastUpdateText());

    const bool unsaved = process && process->saveState() != ChatProcess::SaveState::Saved;
    _saveStatus->setVisible(unsaved);
    if (unsaved) {
        _saveStatus->setText(AppTranslations::tr(QStringLiteral("notices.chat_not_saved")));
        _saveStatus->setToolTip(AppTranslations::tr(process->saveState() == ChatProcess::SaveState::Conflict
                                                        ? QStringLiteral("notices.chat_changed_elsewhere")
                                                        : QStringLiteral("notices.chat_save_failed"))
                                + QStringLiteral("\n") + process->saveError());
    }

    if (!chatSelected)
        showFace(_emptyPrompt);
    else if (process && process->loadState() == ChatProcess::LoadState::Unreadable) {
        _unreadable->setText(AppTranslations::tr(QStringLiteral("notices.chat_unreadable")));
        _unreadable->setToolTip(process->loadError());
        showFace(_unreadable);
    } else if (!process
               || (process->messages().isEmpty() && process->loadState() != ChatProcess::LoadState::Loading)) {
        showFace(_noMessages);
    } else {
        // Also while the transcript is read: the chat may well have
        // messages, and "no messages" would flash up before them.
        showFace(_list);
    }
    _list->setModel(process ? process->messageModel() : nullptr);
    _list->setBusy(busy);

    _field->setEnabled(chatSelected);
    _field->setPlaceholderText(AppTranslations::tr(QStringLiteral("homepage.type_message")));
    _emptyPrompt->setText(AppTranslations::tr(QStringLiteral("homepage.chat.select_prompt")));
    _noMessages->setText(AppTranslations::tr(QStringLiteral("homepage.chat.no_messages")));
    _loadingModels->setText(AppTranslations::tr(QStringLiteral("homepage.chat.loading_models")));
    _send->setEnabled(chatSelected);
    _send->setToolTip(busy ? QKeySequence(Qt::Key_Escape).toString(QKeySequence::NativeText) : QString());
    _send->setIcon(busy ? Icons::get(QStringLiteral("stop"), QColor(0xd3, 0x2f, 0x2f))
                        : Icons::get(QStringLiteral("send"), chatSelected ? c.primary : c.outline));
    _clear->setEnabled(chatSelected && !busy);
    _clear->setIcon(Icons::get(QStringLiteral("delete"), chatSelected && !busy ? c.onSurfaceVariant : c.outlineVariant));
    _clear->setToolTip(AppTranslations::tr(QStringLiteral("homepage.clear_all_messages")));
    refreshModels();
}

void ChatPanel::refreshModels()
{
    const auto &models = _selection->models();
    const bool none = !models || models->isEmpty();
    _models->setVisible(!none);
    _loadingModels->setVisible(none);
    if (none)
        return;
    QStringList ids;
    for (const AIModel &m : *models)
        ids.append(m.id());
    const QSignalBlocker block(_models);
    if (ids != _modelIds || _models->count() != ids.size() + 1) {
        _models->clear();
        for (const AIModel &m : *models)
            _models->addItem(m.productName(), m.id());
        _models->addItem(Icons::get(QStringLiteral("sparkle"), ThemeController::activeColors().primary),
                         AppTranslations::tr(QStringLiteral("homepage.modelcustom")), customModelValue);
        _modelIds = ids;
    } else {
        _models->setItemText(_models->count() - 1, AppTranslations::tr(QStringLiteral("homepage.modelcustom")));
    }
    const QString selected = _selection->selectedModel() ? _selection->selectedModel()->id() : QString();
    const int index = ids.indexOf(selected);
    _models->setCurrentIndex(index >= 0 ? index : 0);
}

void ChatPanel::showFace(QWidget *face)
{
    if (face == _face)
        return;
    if (_face)
        _face->hide();
    _face = face;
    _face->show();
}

QString ChatPanel::emptyText() const
{
    if (_face == _emptyPrompt || _face == _noMessages || _face == _unreadable)
        return static_cast<QLabel *>(_face)->text();
    return QString();
}

QString ChatPanel::saveStatusText() const
{
    return _saveStatus->isVisibleTo(this) ? _saveStatus->text() : QString();
}

QString ChatPanel::titleText() const
{
    return _title->toolTip();
}

QString ChatPanel::shownTitle() const
{
    return _title->shownText();
}

QString ChatPanel::timeText() const
{
    return _time->text();
}
