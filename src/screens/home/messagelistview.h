// The scrolling list of a chat's messages. Only the messages inside the
// visible part are built as widgets (a small pool is reused while
// scrolling); the others are represented by their last measured height, or
// an estimate from their text until they have been on screen once.
#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>

#include <map>

class HomePageState;
class MessageItem;
class QVariantAnimation;

class MessageListView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    MessageListView(HomePageState *state, QWidget *parent = nullptr);

    // Re-reads the selected chat's messages and lays out the visible ones.
    void refresh();
    // Animates to the end of the list over 200 ms after the next frame.
    void scrollToEndAnimated();

    // Widgets built so far (visible ones plus the reuse pool).
    int builtItemCount() const { return static_cast<int>(_active.size() + _pool.size()); }
    QList<MessageItem *> visibleItems() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Measure
    {
        int height = 0;
        int width = 0;
        size_t contentHash = 0;
    };

    void layoutItems();
    int estimateHeight(const QString &text, int width) const;
    MessageItem *takeItem();

    HomePageState *_state;
    QString _noteId;
    QHash<int, Measure> _measures;
    std::map<int, MessageItem *> _active;
    QList<MessageItem *> _pool;
    QVariantAnimation *_scroll = nullptr;
    bool _inLayout = false;
};
