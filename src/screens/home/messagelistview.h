// The scrolling list of a chat's messages, a view of the chat's
// ChatMessageModel. Only the messages inside the visible part are built as
// widgets (a small pool is reused while scrolling); the others are
// represented by their last measured height, or an estimate from their
// text until they have been on screen.
//
// The view listens to the model's row signals: a streamed piece changes one
// row, and only that row's widget is filled and measured again, at most once
// per frame. Heights are kept per row with running offsets, so finding the
// visible rows is a binary search and a change costs O(rows below it) additions.
//
// While the view is at its end it follows the newest text; scrolling up
// stops that and shows a "jump to the newest" button. A chat opens at its end.
#pragma once

#include "models/chatmessagemodel.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <map>
#include <vector>

class ChatSelectionState;
class MessageItem;
class QToolButton;

class MessageListView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    MessageListView(ChatSelectionState *state, QWidget *parent = nullptr);

    // The chat shown; nullptr for none. A new model opens at its end.
    void setModel(ChatMessageModel *model);
    ChatMessageModel *model() const { return _model; }
    // The chat's reply is streaming (typing badge on the last reply, no actions).
    void setBusy(bool busy);
    // The hovered message changed (its action bar shows or hides).
    void setHoveredIndex(int index);
    // Shows the end and follows the newest text again.
    void scrollToEnd();
    bool isFollowing() const { return _follow; }
    QToolButton *jumpButton() const { return _jump; }

    // Lays out now what is pending (tests, benchmarks).
    void layoutNow();

    // Widgets built so far (visible ones plus the reuse pool).
    int builtItemCount() const { return static_cast<int>(_active.size() + _pool.size()); }
    // The visible items, top to bottom.
    QList<MessageItem *> visibleItems() const;
    // The item of a row when it is visible, else nullptr.
    MessageItem *itemForRow(int row) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Row
    {
        int height = 0;
        bool measured = false;  // at the present width and content
        bool sized = false;     // measured once: its height stands in until measured again
        int lines = 1;          // line breaks + 1
        qsizetype length = 0;   // characters
        quint64 revision = 0;   // bumped on every change of the row
    };
    struct Slot
    {
        MessageItem *item = nullptr;
        quint64 revision = 0;   // of the row when filled
        quint64 decor = 0;      // of _decor when filled
        int width = -1;         // when measured
    };

    void connectModel();
    void rebuildRows();
    void countText(Row &row, const QString &text, qsizetype from);
    void onRowsInserted(const QModelIndex &parent, int first, int last);
    void onRowsRemoved(const QModelIndex &parent, int first, int last);
    void onDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight);
    // Lays out within `interval` ms of the last layout (one per frame).
    void scheduleLayout(int interval = 16);
    // Takes `width` as the layout width and every row's height as an estimate again.
    void estimateAgainAt(int width);
    void layoutItems();
    void showBarForEstimate(int count);
    void ensureOffsets();
    void markDirty(int row) { _dirtyFrom = std::min(_dirtyFrom, row); }
    int rowAt(int y) const;
    int estimateHeight(const Row &row) const;
    void updateEstimate();
    static int styleKind(const ChatMessage &message);
    MessageItem *takeItem(int kind);
    void placeJumpButton();
    void updateJumpButton();

    ChatSelectionState *_selection;
    QPointer<ChatMessageModel> _model;
    std::vector<Row> _rows;
    std::vector<int> _offsets;  // size rows + 1
    int _dirtyFrom = 0;
    int _layoutWidth = -1;
    struct
    {
        int charsPerLine = 80;
        int line = 20;
        int chrome = 80;
    } _estimate;
    std::map<int, Slot> _active;  // by row
    QList<MessageItem *> _pool;
    QHash<MessageItem *, int> _kinds;  // styleKind() of what each item shows
    bool _busy = false;
    int _hovered = -1;
    quint64 _decor = 1;
    bool _follow = true;
    bool _inLayout = false;
    // Scroll position and width the items were last placed for.
    int _shownTop = -1;
    int _shownWidth = -1;
    QTimer _frame;
    QElapsedTimer _lastLayout;
    QToolButton *_jump;
    QList<QMetaObject::Connection> _connections;
};
