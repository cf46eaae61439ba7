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
class QLabel;
class QStackedWidget;
class QToolButton;

// The message field: grows with its text up to 480 pixels, then scrolls.
class MessageField final : public QPlainTextEdit
{
    Q_OBJECT

public:
    static constexpr int maxHeight = 480;
    explicit MessageField(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateHeight();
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

private:
    void applyColors();

    ChatSelectionState *_selection;
    QLabel *_title;
    QLabel *_time;
    QLabel *_saveStatus;
    QStackedWidget *_faces;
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
};
