// The chat area on the right of the main window: the title bar with the
// chat's title and time text, the message list (or the empty prompt, or the
// empty-chat text), and the input area with the message field, the
// send/stop button, the model selector and the clear-all button.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

class ChatSelectionState;
class MessageListView;
class QComboBox;
class ChatTitle;
class QLabel;
class QStackedWidget;
class QToolButton;

// The message field: grows with its text up to 480 pixels (less when the
// window is too short for that and the row with the model selector), then
// scrolls. A long text pasted or dropped into it goes in slices, a turn of
// the event loop apart, so that the window stays responsive; the field is
// read-only until the whole text is in.
class MessageField final : public QPlainTextEdit
{
    Q_OBJECT

public:
    static constexpr int maxHeight = 480;
    // Characters inserted per turn of the event loop.
    static constexpr qsizetype pasteSlice = 64 * 1024;
    explicit MessageField(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // A pasted text is still going in (nothing may be sent meanwhile).
    bool isPasting() const { return _pasteAt >= 0; }

signals:
    void pasteFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void updateHeight();
    void insertNextSlice();

    QString _paste;        // the text being pasted
    qsizetype _pasteAt = -1;  // how much of it is in, -1 when none is pending
    QTextCursor _pasteCursor;
};

class ChatPanel final : public QWidget
{
    Q_OBJECT

public:
    ChatPanel(ChatSelectionState *state, QWidget *parent = nullptr);

    // Everything that depends on the selected chat.
    void refresh();
    // The model selector only.
    void refreshModels();

    // For tests and screenshots.
    QString emptyText() const;  // the text of the face shown, "" for the list
    QString titleText() const;
    QString shownTitle() const; // as drawn: on one line, cut to the title bar's width
    QString timeText() const;
    // "" while the chat is saved; otherwise the "not saved" mark shown in
    // the title bar (its tooltip says why).
    QString saveStatusText() const;
    MessageField *messageField() const { return _field; }
    QToolButton *sendButton() const { return _send; }
    QToolButton *clearButton() const { return _clear; }
    QComboBox *modelSelector() const { return _models; }
    MessageListView *messageList() const { return _list; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void applyColors();
    void showFace(QWidget *face);

    ChatSelectionState *_selection;
    ChatTitle *_title;
    QLabel *_time;
    QLabel *_saveStatus;
    QLabel *_emptyPrompt;
    QLabel *_noMessages;
    QLabel *_unreadable;
    MessageListView *_list;
    MessageField *_field;
    QToolButton *_send;
    QComboBox *_models;
    QLabel *_loadingModels;
    QToolButton *_clear;
    QStringList _modelIds;
    QWidget *_face = nullptr; // the one of the empty texts and the list that is shown
};
