#include "screens/home/messagelistview.h"

#include "screens/home/homepagestate.h"
#include "screens/home/messageitem.h"
#include "services/chatprocess.h"

#include <QEasingCurve>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>

MessageListView::MessageListView(HomePageState *state, QWidget *parent)
    : QAbstractScrollArea(parent)
    , _state(state)
    , _scroll(new QVariantAnimation(this))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setAutoFillBackground(false);
    _scroll->setDuration(200);
    _scroll->setEasingCurve(QEasingCurve::InOutQuad);
    connect(_scroll, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { verticalScrollBar()->setValue(value.toInt()); });
}

QList<MessageItem *> MessageListView::visibleItems() const
{
    QList<MessageItem *> items;
    for (const auto &[index, item] : _active)
        items.append(item);
    return items;
}

void MessageListView::refresh()
{
    const QString noteId = _state->isChatSelected() ? *_state->selectedNote()->id() : QString();
    if (noteId != _noteId) {
        _noteId = noteId;
        _measures.clear();
        verticalScrollBar()->setValue(0);
    }
    layoutItems();
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    layoutItems();
}

void MessageListView::scrollContentsBy(int, int)
{
    layoutItems();
}

int MessageListView::estimateHeight(const QString &text, int width) const
{
    // Header, paddings and the action bar space, plus wrapped text lines.
    const QFontMetrics metrics(font());
    const int textWidth = std::max(100, width - 110);
    const int charsPerLine = std::max(10, textWidth / std::max(1, metrics.averageCharWidth()));
    int lines = 0;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        lines += 1 + static_cast<int>((end - start) / charsPerLine);
        start = end + 1;
    }
    return 12 + metrics.height() + 4 + lines * (metrics.lineSpacing() + 2) + MessageItem::actionBarHeight + 8;
}

MessageItem *MessageListView::takeItem()
{
    MessageItem *item = _pool.isEmpty() ? nullptr : _pool.takeLast();
    if (!item) {
        item = new MessageItem(viewport());
        connect(item, &MessageItem::hoverChanged, this, [this](int index, bool inside) {
            if (inside)
                _state->setHoveredMessageIndex(index);
            else if (_state->hoveredMessageIndex() == index)
                _state->setHoveredMessageIndex(-1);
        });
        connect(item, &MessageItem::copyRequested, this,
                [this](const QString &content) { _state->_copyMessageContent(content); });
        connect(item, &MessageItem::deleteRequested, this, [this](int index) { _state->_deleteMessagePair(index); });
    }
    return item;
}

void MessageListView::layoutItems()
{
    if (_inLayout)
        return;
    _inLayout = true;
    const ChatProcess *process = _noteId.isEmpty() ? nullptr : _state->chatProcess(_noteId);
    static const QList<ChatMessage> none;
    const QList<ChatMessage> &messages = process ? process->messages() : none;
    const bool busy = process && process->isProcessing();
    const int width = viewport()->width();
    const int viewHeight = viewport()->height();
    const int count = static_cast<int>(messages.size());
    const QString fallbackName = _state->selectedModel() ? _state->selectedModel()->productName() : QString();

    const auto heightOf = [&](int i) {
        const QString content = messages.at(i).content;
        const auto it = _measures.constFind(i);
        if (it != _measures.cend() && it->width == width && it->contentHash == qHash(content))
            return it->height;
        return estimateHeight(content, width);
    };

    // Two passes: building the visible items measures them, which may move
    // what is visible; the second pass settles it.
    for (int pass = 0; pass < 2; ++pass) {
        int total = 0;
        for (int i = 0; i < count; ++i)
            total += heightOf(i);
        verticalScrollBar()->setRange(0, std::max(0, total - viewHeight));
        verticalScrollBar()->setPageStep(viewHeight);
        const int top = verticalScrollBar()->value();

        std::map<int, MessageItem *> keep;
        int y = 0;
        for (int i = 0; i < count && y < top + viewHeight; ++i) {
            const int h = heightOf(i);
            if (y + h > top) {
                MessageItem *item = nullptr;
                if (auto found = _active.find(i); found != _active.end()) {
                    item = found->second;
                    _active.erase(found);
                } else {
                    item = takeItem();
                }
                item->setMessage(i, messages.at(i), i == count - 1, busy, _state->hoveredMessageIndex() == i,
                                 fallbackName);
                const int measured = item->heightForWidth(width);
                _measures.insert(i, {measured, width, qHash(messages.at(i).content)});
                item->setGeometry(0, y - top, width, measured);
                item->show();
                keep[i] = item;
                y += measured;
            } else {
                y += h;
            }
        }
        for (auto &[index, item] : _active) {
            item->hide();
            _pool.append(item);
        }
        _active = std::move(keep);
    }
    // Drop measures of messages that no longer exist.
    for (auto it = _measures.begin(); it != _measures.end();)
        it = it.key() >= count ? _measures.erase(it) : std::next(it);
    _inLayout = false;
}

void MessageListView::scrollToEndAnimated()
{
    // After the frame that lays out the new text, so that the end includes it.
    QTimer::singleShot(0, this, [this] {
        layoutItems();
        const int from = verticalScrollBar()->value();
        const int to = verticalScrollBar()->maximum();
        if (from == to)
            return;
        _scroll->stop();
        _scroll->setStartValue(from);
        _scroll->setEndValue(to);
        _scroll->start();
    });
}
