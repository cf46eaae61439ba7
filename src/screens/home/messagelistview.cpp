#include "screens/home/messagelistview.h"

#include "components/animationclock.h"
#include "components/icons.h"
#include "controllers/themecontroller.h"
#include "screens/home/chatselectionstate.h"
#include "screens/home/messageitem.h"
#include "utils/apptranslations.h"

#include <QLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace {

// The view counts as being at its end within this many pixels.
constexpr int endSlack = 4;
// At most one layout per frame. A streaming reply changes its row at the
// chat's own pace (ChatProcess::pieceCadenceMs), each change laid out within
// a frame.
constexpr int frameMs = 16;

// A scroll bar that repaints only when its handle moves on screen. While a
// long reply streams in, the range grows with every frame, but the handle
// of a long chat moves by a pixel only now and then. A layout that changes
// the range and then the value holds the bar, so that the handle's passing
// position in between (the old value in the longer range) is never drawn;
// what the layouts of a growing text move is drawn at most every
// growthRepaintMs (the user's own scrolling is drawn at once).
class ListScrollBar final : public QScrollBar
{
public:
    static constexpr int growthRepaintMs = 200;

    explicit ListScrollBar(QWidget *parent)
        : QScrollBar(Qt::Vertical, parent)
    {
        // The style draws the whole bar, groove included: the panel and the
        // window behind it need not be painted first each time it moves.
        setAttribute(Qt::WA_OpaquePaintEvent);
        _later.setSingleShot(true);
        QObject::connect(&_later, &QTimer::timeout, this, [this] { sliderChange(SliderValueChange); });
    }

    // Changes until release() are drawn once, after release(), if at all.
    void hold() { _held = true; }
    void release()
    {
        _held = false;
        if (!std::exchange(_pending, false))
            return;
        const qint64 since = _drawn.isValid() ? _drawn.elapsed() : growthRepaintMs;
        if (since < growthRepaintMs) {
            if (!_later.isActive())
                _later.start(static_cast<int>(growthRepaintMs - since));
            return;
        }
        sliderChange(SliderValueChange);
    }

protected:
    void sliderChange(SliderChange change) override
    {
        if (change != SliderOrientationChange) {
            if (_held) {
                _pending = true;
                return;
            }
            QStyleOptionSlider option;
            initStyleOption(&option);
            const QRect handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
            // The arrows' enabled look changes at the ends of the range.
            const bool atStart = value() == minimum();
            const bool atEnd = value() == maximum();
            if (handle == _handle && atStart == _atStart && atEnd == _atEnd && size() == _size)
                return;
            _handle = handle;
            _atStart = atStart;
            _atEnd = atEnd;
            _size = size();
        }
        _later.stop();
        _drawn.start();
        QScrollBar::sliderChange(change);
    }

private:
    QRect _handle;
    QSize _size;
    bool _atStart = false;
    bool _atEnd = false;
    bool _held = false;
    bool _pending = false;
    QElapsedTimer _drawn;  // since the handle was last drawn
    QTimer _later;
};

} // namespace

MessageListView::MessageListView(ChatSelectionState *state, QWidget *parent)
    : QAbstractScrollArea(parent)
    , _selection(state)
    , _jump(new QToolButton(this))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new ListScrollBar(this));
    // The bar fills the box the scroll area keeps it in.
    verticalScrollBar()->parentWidget()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(24);
    // The view paints its own opaque background: Qt then moves what is
    // already drawn when the list scrolls (following a streaming reply,
    // a wheel step) and paints only the strip that comes into view.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    _offsets.assign(1, 0);
    _frame.setSingleShot(true);
    connect(&_frame, &QTimer::timeout, this, &MessageListView::layoutItems);

    _jump->setObjectName(QStringLiteral("jumpToNewest"));
    _jump->setCursor(Qt::PointingHandCursor);
    _jump->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _jump->setAutoRaise(false);
    _jump->hide();
    connect(_jump, &QToolButton::clicked, this, &MessageListView::scrollToEnd);
}

QList<MessageItem *> MessageListView::visibleItems() const
{
    QList<MessageItem *> items;
    for (const auto &[row, slot] : _active)
        items.append(slot.item);
    return items;
}

MessageItem *MessageListView::itemForRow(int row) const
{
    const auto it = _active.find(row);
    return it == _active.end() ? nullptr : it->second.item;
}

void MessageListView::setModel(ChatMessageModel *model)
{
    if (_model == model)
        return;
    for (const QMetaObject::Connection &c : std::as_const(_connections))
        disconnect(c);
    _connections.clear();
    _model = model;
    connectModel();
    rebuildRows();
    _follow = true;
    layoutItems();
}

void MessageListView::connectModel()
{
    if (!_model)
        return;
    _connections = {
        connect(_model, &QAbstractItemModel::rowsInserted, this, &MessageListView::onRowsInserted),
        connect(_model, &QAbstractItemModel::rowsRemoved, this, &MessageListView::onRowsRemoved),
        connect(_model, &QAbstractItemModel::dataChanged, this, &MessageListView::onDataChanged),
        connect(_model, &QAbstractItemModel::modelReset, this,
                [this] {
                    rebuildRows();
                    _follow = true;
                    scheduleLayout();
                }),
        connect(_model, &QObject::destroyed, this,
                [this] {
                    _model = nullptr;
                    rebuildRows();
                    layoutItems();
                }),
    };
}

void MessageListView::countText(Row &row, const QString &text, qsizetype from)
{
    // Only the part after `from` is new (a streamed piece): count it alone.
    // Only what an item shows of a huge message counts (a chat ending in a
    // 5 MB reply opens without scanning all of it).
    if (from <= 0 || from > text.size()) {
        row.lines = 1;
        from = 0;
    }
    const qsizetype shown = std::min(text.size(), MessageItem::shownCharacters);
    if (from < shown)
        row.lines += static_cast<int>(QStringView(text).mid(from, shown - from).count(u'\n'));
    row.length = text.size();
}

void MessageListView::rebuildRows()
{
    for (auto &[row, slot] : _active) {
        slot.item->hide();
        _pool.append(slot.item);
    }
    _active.clear();
    _rows.clear();
    const int count = _model ? _model->size() : 0;
    _rows.resize(count);
    for (int i = 0; i < count; ++i)
        countText(_rows[i], _model->at(i).content, 0);
    _dirtyFrom = 0;
    // Nothing on screen may be moved into the new chat's picture.
    _shownTop = -1;
    verticalScrollBar()->setValue(0);
}

void MessageListView::onRowsInserted(const QModelIndex &, int first, int last)
{
    const int count = last - first + 1;
    _rows.insert(_rows.begin() + first, count, Row{});
    for (int i = first; i <= last; ++i)
        countText(_rows[i], _model->at(i).content, 0);
    // Slots below move down with their rows.
    std::map<int, Slot> moved;
    for (auto &[row, slot] : _active)
        moved[row >= first ? row + count : row] = slot;
    _active = std::move(moved);
    markDirty(first);
    // A prompt just sent shows the newest again.
    if (last == static_cast<int>(_rows.size()) - 1 && _model->at(first).isUser())
        _follow = true;
    scheduleLayout();
}

void MessageListView::onRowsRemoved(const QModelIndex &, int first, int last)
{
    const int count = last - first + 1;
    _rows.erase(_rows.begin() + first, _rows.begin() + last + 1);
    std::map<int, Slot> kept;
    for (auto &[row, slot] : _active) {
        if (row < first) {
            kept[row] = slot;
        } else if (row > last) {
            kept[row - count] = slot;
        } else {
            slot.item->hide();
            _pool.append(slot.item);
        }
    }
    _active = std::move(kept);
    // Later rows change index: the items that show them are filled again.
    ++_decor;
    markDirty(first);
    scheduleLayout();
}

void MessageListView::onDataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    for (int i = topLeft.row(); i <= bottomRight.row() && i < static_cast<int>(_rows.size()); ++i) {
        Row &row = _rows[i];
        const QString &text = _model->at(i).content;
        countText(row, text, text.size() >= row.length ? row.length : 0);
        ++row.revision;
        row.measured = false;
    }
    scheduleLayout();
}

void MessageListView::setBusy(bool busy)
{
    if (_busy == busy)
        return;
    _busy = busy;
    ++_decor;
    scheduleLayout();
}

void MessageListView::setHoveredIndex(int index)
{
    if (_hovered == index)
        return;
    _hovered = index;
    ++_decor;
    scheduleLayout();
}

void MessageListView::scrollToEnd()
{
    _follow = true;
    layoutItems();
}

void MessageListView::layoutNow()
{
    _frame.stop();
    layoutItems();
}

void MessageListView::scheduleLayout(int interval)
{
    const qint64 since = _lastLayout.isValid() ? _lastLayout.elapsed() : interval;
    const int wait = static_cast<int>(std::max<qint64>(0, interval - since));
    // A layout already due sooner stays; one due later is brought forward.
    if (_frame.isActive() && _frame.remainingTime() <= wait)
        return;
    _frame.start(wait);
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    placeJumpButton();
    layoutItems();
}

void MessageListView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    layoutItems();
}

bool MessageListView::viewportEvent(QEvent *event)
{
    return QAbstractScrollArea::viewportEvent(event);
}

void MessageListView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    painter.fillRect(event->rect(), ThemeController::activeColors().surface);
}

void MessageListView::scrollContentsBy(int, int)
{
    if (_inLayout)
        return;
    // The user scrolled: follow the newest text only while at the end.
    QScrollBar *bar = verticalScrollBar();
    _follow = bar->value() >= bar->maximum() - endSlack;
    layoutItems();
}

void MessageListView::updateEstimate()
{
    // Measured once per width: estimating thousands of rows must not build
    // font metrics for each of them.
    const QFontMetrics metrics(font());
    const int textWidth = std::max(100, _layoutWidth - 110);
    _estimate.charsPerLine = std::max(10, textWidth / std::max(1, metrics.averageCharWidth()));
    _estimate.line = metrics.lineSpacing() + 2;
    _estimate.chrome = 12 + metrics.height() + 4 + 28 + 8;
}

int MessageListView::estimateHeight(const Row &row) const
{
    // Header, paddings and the action bar space, plus wrapped text lines.
    const int wrapped = static_cast<int>(std::min(row.length, MessageItem::shownCharacters) / _estimate.charsPerLine);
    return _estimate.chrome + (row.lines + wrapped) * _estimate.line;
}

void MessageListView::ensureOffsets()
{
    const int count = static_cast<int>(_rows.size());
    _offsets.resize(count + 1);
    if (_dirtyFrom > count)
        return;
    int from = std::max(0, _dirtyFrom);
    int y = from == 0 ? 0 : _offsets[from];
    for (int i = from; i < count; ++i) {
        Row &row = _rows[i];
        if (!row.measured && !row.sized)
            row.height = estimateHeight(row);
        _offsets[i] = y;
        y += row.height;
    }
    _offsets[count] = y;
    _dirtyFrom = count + 1;
}

int MessageListView::rowAt(int y) const
{
    // The last row whose top is at or above y.
    const auto it = std::upper_bound(_offsets.begin(), _offsets.end() - 1, y);
    return std::max(0, static_cast<int>(it - _offsets.begin()) - 1);
}

int MessageListView::styleKind(const ChatMessage &message)
{
    return (message.isUser() ? 1 : 0) | (message.error ? 2 : 0);
}

MessageItem *MessageListView::takeItem(int kind)
{
    // An item last filled with a message of the same kind keeps its style
    // sheets; restyling one costs more than filling it.
    MessageItem *item = nullptr;
    for (qsizetype i = _pool.size() - 1; i >= 0 && !item; --i) {
        if (_kinds.value(_pool.at(i), -1) == kind)
            item = _pool.takeAt(i);
    }
    if (!item && !_pool.isEmpty())
        item = _pool.takeLast();
    if (!item) {
        item = new MessageItem(viewport());
        connect(item, &MessageItem::hoverChanged, this, [this](int index, bool inside) {
            if (inside)
                _selection->setHoveredMessageIndex(index);
            else if (_selection->hoveredMessageIndex() == index)
                _selection->setHoveredMessageIndex(-1);
        });
        connect(item, &MessageItem::copyRequested, this,
                [this](const QString &content) { _selection->_copyMessageContent(content); });
        connect(item, &MessageItem::deleteRequested, this, [this](int index) { _selection->_deleteMessagePair(index); });
        // An image that loaded changes the height of the message showing it.
        // Items in the pool keep an old row number: only a shown one counts.
        connect(item, &MessageItem::contentHeightChanged, this, [this, item](int index) {
            const auto it = _active.find(index);
            if (it == _active.end() || it->second.item != item)
                return;
            it->second.width = -1;
            scheduleLayout();
        });
    }
    return item;
}

void MessageListView::showBarForEstimate(int count)
{
    // A chat taller than the view needs the scroll bar. The scroll area
    // shows it only a turn after the range grows, and the narrower viewport
    // would then lay every item on screen out again: with the estimated
    // heights the bar is shown before anything is measured.
    QScrollBar *bar = verticalScrollBar();
    const int width = viewport()->width();
    if (count == 0 || width == _layoutWidth || bar->isVisible()
        || verticalScrollBarPolicy() != Qt::ScrollBarAsNeeded)
        return;
    // Once an item was measured the heights are known better than the
    // estimates: a chat estimated taller than the view but measured shorter
    // would otherwise show the bar, hide it and show it again for ever.
    if (std::any_of(_rows.begin(), _rows.end(), [](const Row &row) { return row.measured; }))
        return;
    estimateAgainAt(width);
    ensureOffsets();
    const int overflow = _offsets[count] - viewport()->height();
    if (overflow <= 0)
        return;
    bar->setRange(0, overflow);
    // Setting the policy lays the bar and the viewport out at once.
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// Wrapping changes with the width: every height is an estimate again. A row
// measured before keeps its height until measured again: a width a scroll
// bar apart changes it little, where an estimate from its characters can be
// far off (a table of a thousand columns is ten thousand characters on one
// row), and a list whose height jumped with the width would show and hide
// its scroll bar for ever.
void MessageListView::estimateAgainAt(int width)
{
    _layoutWidth = width;
    updateEstimate();
    for (Row &row : _rows)
        row.measured = false;
    _dirtyFrom = 0;
}

void MessageListView::layoutItems()
{
    // Items are built for the width they are shown at: a list not on screen
    // (the window before its first show) waits for its show.
    if (_inLayout || !isVisible())
        return;
    _inLayout = true;
    _frame.stop();
    _lastLayout.start();
    const int count = static_cast<int>(_rows.size());
    showBarForEstimate(count);
    const int width = viewport()->width();
    const int viewHeight = viewport()->height();
    if (width != _layoutWidth)
        estimateAgainAt(width);
    ensureOffsets();
    QScrollBar *bar = verticalScrollBar();
    auto *listBar = static_cast<ListScrollBar *>(bar);
    listBar->hold();

    // Keep the first visible row where it is while heights above it settle.
    int anchorRow = 0;
    int anchorDelta = 0;
    if (!_follow && count > 0) {
        anchorRow = rowAt(bar->value());
        anchorDelta = bar->value() - _offsets[anchorRow];
    }
    const QString fallbackName = _selection->selectedModel() ? _selection->selectedModel()->productName() : QString();

    int top = 0;
    for (int pass = 0; pass < 4; ++pass) {
        const int total = _offsets[count];
        bar->setRange(0, std::max(0, total - viewHeight));
        bar->setPageStep(viewHeight);
        top = _follow ? bar->maximum() : std::clamp(_offsets[anchorRow] + anchorDelta, 0, bar->maximum());
        bar->setValue(top);
        top = bar->value();

        std::map<int, Slot> keep;
        bool changed = false;
        const int first = count > 0 ? rowAt(top) : 0;
        // Items of rows that left the view go back to the pool first, so
        // that the rows coming in can take one drawn in their style.
        for (auto it = _active.begin(); it != _active.end();) {
            if (it->first < first || it->first >= count || _offsets[it->first] >= top + viewHeight) {
                it->second.item->hide();
                _pool.append(it->second.item);
                it = _active.erase(it);
            } else {
                ++it;
            }
        }
        for (int i = first; i < count && _offsets[i] < top + viewHeight; ++i) {
            Slot slot;
            const ChatMessage &message = _model->at(i);
            const int kind = styleKind(message);
            if (auto found = _active.find(i); found != _active.end()) {
                slot = found->second;
                _active.erase(found);
            } else {
                slot.item = takeItem(kind);
            }
            Row &row = _rows[i];
            const bool refill = slot.revision != row.revision || slot.decor != _decor || slot.item->index() != i;
            if (refill) {
                slot.item->setMessage(i, message, i == count - 1, _busy, _hovered == i, fallbackName);
                _kinds.insert(slot.item, kind);
                slot.revision = row.revision;
                slot.decor = _decor;
            }
            if (refill || slot.width != width || !row.measured) {
                const int measured = slot.item->heightForWidth(width);
                slot.width = width;
                if (!row.measured || measured != row.height) {
                    changed = changed || measured != row.height;
                    row.height = measured;
                    markDirty(i);
                }
                row.measured = true;
                row.sized = true;
            }
            keep[i] = slot;
        }
        for (auto &[row, slot] : _active) {
            slot.item->hide();
            _pool.append(slot.item);
        }
        _active = std::move(keep);
        ensureOffsets();
        if (!changed)
            break;
    }
    // Move what is on screen by the scroll distance in one go (a copy of the
    // pixels, not a repaint); the items that kept their place in the list
    // then already stand where they belong, and only what changed or came
    // into view is painted.
    if (_shownTop >= 0 && _shownWidth == width && top != _shownTop)
        viewport()->scroll(0, _shownTop - top);
    listBar->release();
    _shownTop = top;
    _shownWidth = width;
    for (auto &[i, slot] : _active) {
        slot.item->setGeometry(0, _offsets[i] - top, width, _rows[i].height);
        // A new text at the same size would wait for a posted layout
        // request: lay the item out now, so that no part of it is clipped.
        if (QLayout *layout = slot.item->layout())
            layout->activate();
        slot.item->show();
    }
    _inLayout = false;
    updateJumpButton();
    // The typing badge's animations are drawn with the reply's new text.
    if (_busy)
        AnimationClock::instance().tickNow();
}

void MessageListView::placeJumpButton()
{
    _jump->adjustSize();
    const QRect area = viewport()->geometry();
    _jump->move(area.center().x() - _jump->width() / 2, area.bottom() - _jump->height() - 14);
}

void MessageListView::updateJumpButton()
{
    QScrollBar *bar = verticalScrollBar();
    const bool show = !_follow && bar->value() < bar->maximum() - endSlack;
    if (show && _jump->isHidden()) {
        const ColorScheme c = ThemeController::activeColors();
        _jump->setText(AppTranslations::tr(QStringLiteral("homepage.chatbox.jump_to_newest")));
        _jump->setIcon(Icons::get(QStringLiteral("chevron_down"), c.onPrimaryContainer));
        _jump->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none;"
                                            " border-radius: 14px; padding: 5px 12px; }")
                                 .arg(c.primaryContainer.name(), c.onPrimaryContainer.name()));
        placeJumpButton();
        _jump->raise();
    }
    _jump->setVisible(show);
}
