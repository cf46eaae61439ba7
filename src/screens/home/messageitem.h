// One message of the chat panel: avatar, the author's label (with a typing
// badge while the reply streams), the content in a Markdown view, for a
// failed reply a smaller line with the cause, the thin progress bar under a
// streaming reply, and the copy/delete actions shown while the pointer is
// over an idle message. A focused message copies itself with Ctrl+C.
#pragma once

#include "models/chatmessage.h"

#include <QWidget>

class MarkdownWidget;
class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;
class TypingBar;

class MessageItem final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int actionBarHeight = 28;
    // Longer messages are shown cut here, with a note.
    static constexpr qsizetype shownCharacters = 200000;

    explicit MessageItem(QWidget *parent = nullptr);

    // Every item made or filled from now on shows its text as a plain
    // wrapped label instead of formatted Markdown (process-wide; off by
    // default). What the formatted view is measured against in benchmarks.
    static void setPlainText(bool plain);

    // Fills the item for message `index`. fallbackName is the selected
    // model's product name, used when the message names no model.
    void setMessage(int index, const ChatMessage &message, bool isLast, bool isBusy, bool hovered,
                    const QString &fallbackName);
    int index() const { return _index; }
    QString label() const;
    bool showsTyping() const;
    bool showsActions() const;
    QString content() const { return _content; }
    // The cause line under a failed reply, "" when none is shown.
    QString causeText() const;
    MarkdownWidget *body() const { return _body; }
    QToolButton *copyButton() const { return _copy; }
    QToolButton *deleteButton() const { return _delete; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void hoverChanged(int index, bool inside);
    void copyRequested(const QString &content);
    void deleteRequested(int index);
    // The content changed its height on its own (an image loaded): the
    // item must be measured again.
    void contentHeightChanged(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void applyStyle(bool user, bool error);
    void copy();
    // Made on first use.
    QLabel *typingText();
    QLabel *cause();
    TypingBar *bar();

    int _index = -1;
    QString _styleKey;
    QString _content;
    QString _role;
    QLabel *_avatar;
    QLabel *_name;
    QWidget *_typing = nullptr;
    QLabel *_typingText = nullptr;
    MarkdownWidget *_body;
    QLabel *_plain = nullptr;
    QLabel *_cause = nullptr;
    TypingBar *_bar = nullptr;
    QHBoxLayout *_header;
    QVBoxLayout *_column;
    QWidget *_actions;
    QWidget *_actionSpace;
    QToolButton *_copy;
    QToolButton *_delete;
};
