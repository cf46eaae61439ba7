#include "markdown/view/markdownwidget.h"

#include "markdown/codehighlighter.h"
#include "markdown/inlines/imageloader.h"
#include "markdown/view/imageviewer.h"
#include "utils/apptranslations.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QApplication>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QWheelEvent>

#include <cmath>
#include <limits>

namespace {

// A text that brings more new characters than this is built in slices over
// the next turns of the event loop, so that opening a long message never
// holds the window up. A slice is sized from what the ones before cost, so
// that the last one of a turn does not run far past the budget.
constexpr qsizetype sliceChars = 2048;
constexpr qsizetype minSliceChars = 256;
constexpr qsizetype maxSliceChars = 16384;
constexpr double sliceTargetMs = 1.5;
// A content this short is always laid out at once (a few milliseconds), so
// that an ordinary message has its exact height when first measured; longer
// ones are laid out within the turn's budget, the rest in the next turns.
constexpr qsizetype layoutAtOnceChars = 4096;
// Colouring code lines takes at most this much of a turn (plus the line it
// is on, which the highlighter's own per-line budget bounds).
constexpr qint64 colourBudgetMs = 4;

// What all views together may spend building and laying out in one turn of
// the event loop (ms): several long messages on screen, or a layout pass
// that measures a view more than once, share it. The same turn also paints
// and lays out the list, which this budget does not see: half of that work
// again is the most a turn can afford and stay within a frame.
constexpr double turnBudgetMs = 3;

double turnBudgetLeft()
{
    static QElapsedTimer since;
    static bool open = false;
    if (!open) {
        open = true;
        since.start();
        // The next turn starts afresh.
        QMetaObject::invokeMethod(qApp, [] { open = false; }, Qt::QueuedConnection);
    }
    return turnBudgetMs - since.nsecsElapsed() / 1e6;
}

// The end of the slice of about `chars` characters after `from`: a line
// end, so that most slices end where a block may end (any cut gives the
// same final result).
// What is left of the turn's budget, as a deadline.
QDeadlineTimer turnDeadline()
{
    QDeadlineTimer deadline;
    deadline.setPreciseRemainingTime(0, qint64(std::max(0.0, turnBudgetLeft()) * 1e6), Qt::PreciseTimer);
    return deadline;
}

qsizetype sliceEnd(const QString &text, qsizetype from, qsizetype chars = sliceChars)
{
    const qsizetype limit = from + chars;
    if (limit >= text.size())
        return text.size();
    // Only this slice is searched: a long text without line ends (a huge
    // single-line code block) must not be read back to its start each time.
    const qsizetype lineEnd = QStringView(text).mid(from, limit - from + 1).lastIndexOf(u'\n');
    return lineEnd > 0 ? from + lineEnd + 1 : limit;
}

std::function<void(const QUrl &)> &linkOpener()
{
    static std::function<void(const QUrl &)> opener = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    return opener;
}

} // namespace

void MarkdownWidget::setLinkOpener(std::function<void(const QUrl &)> opener)
{
    linkOpener() = std::move(opener);
}

MarkdownWidget::MarkdownWidget(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                               QWidget *parent)
    : QWidget(parent), _renderer(config, generator)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    // Text stays where it is when the view only grows taller (a streaming
    // reply): Qt then paints just the new strip; a new width repaints all
    // (see event()).
    setAttribute(Qt::WA_StaticContents);
    connect(Markdown::ImageLoader::instance(), &Markdown::ImageLoader::imageChanged, this,
            &MarkdownWidget::onImageChanged);
    connect(&_parseWatcher, &QFutureWatcher<void>::finished, this, &MarkdownWidget::queueSlices);
    _sliceTimer.setSingleShot(true);
    _sliceTimer.setInterval(0);
    connect(&_sliceTimer, &QTimer::timeout, this, &MarkdownWidget::buildSlices);
    // A grammar made in the background: the blocks waiting for it colour now.
    Markdown::whenCodeHighlighterReady(this, [this] { scheduleColouring(); });
    setInputs(text, config, generator);
}

// The next slice comes on a timer of its own, not a posted call (nor a
// static zero single shot, which Qt posts as well): posted calls made while
// the queue is being worked through run in the same pass, so slices would
// follow one another without the window painting or reading input between.
void MarkdownWidget::queueSlices()
{
    if (_sliceQueued)
        return;
    _sliceQueued = true;
    _sliceTimer.start();
}

bool MarkdownWidget::waitForRenderer()
{
    // Parsing on a worker: nothing to do here until it is done.
    const QFuture<void> parsing = _renderer.parsing();
    if (!parsing.isFinished()) {
        _parseWatcher.setFuture(parsing);
        return true;
    }
    queueSlices();
    return true;
}

MarkdownWidget::~MarkdownWidget() = default;

void MarkdownWidget::setInputs(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator)
{
    const bool configChanged = config.identity.isEmpty() || config.identity != _renderer.config().identity;
    const bool sameInputs = !configChanged && generator == _renderer.generator();
    if (!_pending.isEmpty()) {
        // Still building in slices: a text that goes on from the one being
        // built (a reply streaming in) only moves the goal.
        if (sameInputs && text.startsWith(_pending)) {
            _pending = text;
            return;
        }
        _pending.clear();
    }
    if (_renderer.busy() && sameInputs && text.startsWith(_renderer.text())) {
        // The same while the renderer is still at a long update.
        if (text.size() > _renderer.text().size())
            _pending = text;
        queueSlices();
        return;
    }
    const QString old = _renderer.text();
    if (sameInputs && text == old)
        return;
    const bool extends = text.startsWith(old);
    const qsizetype from = sameInputs && extends ? old.size() : 0;
    // Slices are sized from what this text costs: another text (the view
    // shows another message) starts afresh, not at the size the last long
    // block of the old one made.
    if (from == 0)
        _sliceChars = sliceChars;
    if (text.size() - from > 2 * sliceChars) {
        _pending = text;
        _renderer.request(text.left(sliceEnd(text, from)), config, generator, configChanged, turnDeadline());
        queueSlices();
    } else if (!_renderer.request(text, config, generator, configChanged, turnDeadline())) {
        // A long last block to parse again: on a worker, then built in slices.
        waitForRenderer();
    }
    std::vector<std::unique_ptr<Markdown::BlockDocument>> replaced = _renderer.takeReplaced();
    _layingOut = false;
    if (!extends) {
        _anchor = _focus = Position();
        _selecting = false;
    }
    _layoutWidth = -1;
    updateGeometry();
    // A growing reply rebuilds only its last block: repaint from its first
    // line that changed down, not the whole message; a code block that grew
    // in place from its first changed row down.
    const int kept = _renderer.lastUpdateKeptBlocks();
    if (!configChanged && _renderer.lastUpdateWasIncremental() && width() > 0) {
        const bool appendedCode = _renderer.lastUpdateAppendedCode();
        const double changed = _renderer.lastUpdateChangedFrom();
        layOut(width());
        const int top = _renderer.lastUpdateGrewText() ? int(std::floor(changed))
            : appendedCode
            ? int(std::floor(std::min(changed, _renderer.blockTop(std::min(kept, _renderer.laidOutCount())))))
            : int(std::floor(unchangedTop(kept, replaced)));
        update(QRect(0, top, width(), std::max(0, height() - top)));
    } else {
        update();
    }
    discardLater(std::move(replaced));
    scheduleColouring();
}

double MarkdownWidget::unchangedTop(int kept, const std::vector<std::unique_ptr<Markdown::BlockDocument>> &replaced) const
{
    const auto &blocks = _renderer.blocks();
    const int laidOut = _renderer.laidOutCount();
    int index = std::min(kept, laidOut);
    double top = _renderer.blockTop(index);
    // The old blocks from `kept` on against their rebuilds, as long as they
    // match line for line: a block grown at its end keeps its lines but the
    // last.
    for (const auto &old : replaced) {
        if (index >= laidOut || size_t(index) >= blocks.size() || !old)
            break;
        bool whole = false;
        const double same = blocks[size_t(index)]->unchangedHeight(*old, &whole);
        top = _renderer.blockTop(index) + same;
        if (!whole)
            break;
        ++index;
        top = _renderer.blockTop(index);
    }
    return top;
}

void MarkdownWidget::scheduleColouring()
{
    // While a long text is built in slices, each slice colours what its
    // budget allows; the rest waits for the last slice (the line a slice
    // ended in would otherwise be coloured again after every slice).
    if (_colourQueued || !_pending.isEmpty() || !_renderer.colouringPending())
        return;
    _colourQueued = true;
    QTimer::singleShot(0, this, &MarkdownWidget::colourSlice);
}

void MarkdownWidget::colourSlice()
{
    _colourQueued = false;
    if (!_pending.isEmpty() || !_renderer.colouringPending())
        return;
    // Within what is left of the turn's budget the views share.
    QRectF changed;
    _renderer.colourSome(QDeadlineTimer(qint64(std::clamp(turnBudgetLeft(), 1.0, double(colourBudgetMs)))),
                         &changed);
    // Only what was given colours is drawn again: a block is coloured from
    // its start while the view often shows its end.
    if (!changed.isEmpty())
        update(changed.toAlignedRect().adjusted(0, -1, 0, 1) & rect());
    scheduleColouring();
}

void MarkdownWidget::ensureLayout() const
{
    const int w = width();
    if (w != _layoutWidth) {
        _layoutWidth = w;
    }
    layOut(w);
}

bool MarkdownWidget::layOut(int width) const
{
    if (width == _renderer.layoutWidth()) {
        if (_renderer.isLaidOut())
            return true;
        // Already going on in the next turns: a layout pass that measures
        // several times must not spend the budget each time.
        if (_layingOut)
            return false;
    }
    if (_renderer.layOut(width, std::max(0.0, turnBudgetLeft()), layoutAtOnceChars)) {
        _layingOut = false;
        return true;
    }
    // The rest in the next turns of the event loop.
    _layingOut = true;
    if (!_sliceQueued) {
        _sliceQueued = true;
        _sliceTimer.start();
    }
    return false;
}

int MarkdownWidget::heightForWidth(int width) const
{
    if (_renderer.blocks().empty())
        return 0;
    layOut(width);
    return int(std::ceil(_renderer.estimatedHeight()));
}

void MarkdownWidget::discardLater(std::vector<std::unique_ptr<Markdown::BlockDocument>> blocks)
{
    // A few are deleted at once; more (a long message replaced, or the pieces
    // of a huge last block built again) over the next turns.
    if (blocks.size() < 8 && _discarded.empty())
        return;
    for (auto &block : blocks)
        _discarded.push_back(std::move(block));
    if (!_sliceQueued) {
        _sliceQueued = true;
        _sliceTimer.start();
    }
}

void MarkdownWidget::buildSlices()
{
    _sliceQueued = false;
    while (!_discarded.empty()) {
        _discarded.pop_back();
        if (turnBudgetLeft() <= 0)
            break;
    }
    if (_renderer.busy()) {
        // A long update under way: its parse on a worker, its build in steps.
        if (!_renderer.work(turnDeadline())) {
            waitForRenderer();
            return;
        }
        // Done: laid out and shown below, and what came in meanwhile (a
        // reply streaming on) is built next.
        discardLater(_renderer.takeReplaced());
        _layoutWidth = -1;
        if (_pending == _renderer.text())
            _pending.clear();
    }
    QElapsedTimer spent;
    spent.start();
    const double width = _renderer.layoutWidth() > 0 ? _renderer.layoutWidth() : this->width();
    // What is built is laid out first.
    const bool wasLaidOut = _renderer.isLaidOut();
    _layingOut = width > 0 && !_renderer.isLaidOut() && !_renderer.layOut(width, std::max(0.0, turnBudgetLeft()));
    if (_layingOut) {
        _sliceQueued = true;
        _sliceTimer.start();
        updateGeometry();
        update();
        emit contentHeightChanged();
        return;
    }
    if (_pending.isEmpty()) {
        if (!_discarded.empty()) {
            _sliceQueued = true;
            _sliceTimer.start();
        }
        if (!wasLaidOut) {
            updateGeometry();
            update();
            emit contentHeightChanged();
        }
        // The last update may have ended here (its parse on the worker, its
        // build in steps): the code lines its build left plain are coloured
        // from now on, as after any other last slice.
        scheduleColouring();
        return;
    }
    double lastMs = 0;
    bool laidOut = true;
    // What the slices changed starts here (view coordinates): a code block
    // growing in place changes only its last rows.
    double changedFrom = std::numeric_limits<double>::max();
    do {
        const qsizetype before = _renderer.text().size();
        const qint64 start = spent.nsecsElapsed();
        if (!_renderer.request(_pending.left(sliceEnd(_pending, before, _sliceChars)), _renderer.config(),
                               _renderer.generator(), false, turnDeadline())) {
            // Goes on in the next turns (see above). The long block it
            // builds again makes the next slice at least as long, so that a
            // huge block is parsed again only a logarithmic number of times.
            _sliceChars = std::max(_sliceChars, _renderer.text().size() - _renderer.lastBlockStart());
            waitForRenderer();
            return;
        }
        changedFrom = std::min(changedFrom, _renderer.lastUpdateChangedFrom());
        discardLater(_renderer.takeReplaced());
        if (width > 0)
            laidOut = _renderer.layOut(width, std::max(0.0, turnBudgetLeft()));
        lastMs = (spent.nsecsElapsed() - start) / 1e6;
        // Characters per millisecond of this slice set the next one's size.
        const double perMs = double(_renderer.text().size() - before) / std::max(0.05, lastMs);
        _sliceChars = std::clamp(qsizetype(perMs * sliceTargetMs), minSliceChars, maxSliceChars);
        // A slice that cannot shrink further will cost what the last one did.
        double next = _sliceChars == minSliceChars ? lastMs : sliceTargetMs;
        // The block at the end is built again with the next slice: a long
        // one (a huge paragraph) makes the next slice at least as long, so
        // that it is built again only a logarithmic number of times. An
        // open code block is not built again: it only grows by the slice.
        if (const qsizetype tail = _renderer.text().size() - _renderer.lastBlockStart();
            tail > _sliceChars && !_renderer.lastBlockGrowsInPlace()) {
            _sliceChars = tail;
            next = 2 * lastMs;
        }
        if (!laidOut || next > turnBudgetLeft())
            break;
    } while (_renderer.text().size() < _pending.size());
    if (_renderer.text().size() >= _pending.size())
        _pending.clear();
    _layingOut = width > 0 && !_renderer.isLaidOut();
    if (!_pending.isEmpty() || _layingOut || !_discarded.empty()) {
        _sliceQueued = true;
        _sliceTimer.start();
    }
    _layoutWidth = -1;
    updateGeometry();
    // (What lies below the present height is drawn when the view grows.)
    const int top = changedFrom == std::numeric_limits<double>::max()
        ? 0
        : std::clamp(int(std::floor(changedFrom)) - 1, 0, height());
    update(QRect(0, top, this->width(), std::max(0, height() - top)));
    scheduleColouring();
    emit contentHeightChanged();
}

QSize MarkdownWidget::sizeHint() const
{
    // The width last laid out for: asking for another one would lay every
    // block out again.
    if (_renderer.layoutWidth() > 0) {
        const int w = int(_renderer.layoutWidth());
        return QSize(w, heightForWidth(w));
    }
    // Nothing laid out yet. A layout asks for the size hint before it asks
    // heightForWidth() at the width it gives: laying the text out here at
    // the widget's present (not yet final) width would be thrown away at
    // once, so the height is an estimate from the text's length until then.
    const int w = width() > 0 ? width() : 400;
    return QSize(w, int(std::ceil(_renderer.estimatedHeight())));
}

void MarkdownWidget::paintEvent(QPaintEvent *event)
{
    if (_renderer.blocks().empty())
        return;
    ensureLayout();
    QPainter painter(this);
    QPalette pal = palette();
    pal.setColor(QPalette::Text, _renderer.config().textColor);
    const QRect clip = event->rect();
    const auto &blocks = _renderer.blocks();
    const int first = std::max(0, _renderer.blockAt(clip.top()));
    Position from = std::min(_anchor, _focus);
    Position to = std::max(_anchor, _focus);
    // Blocks not laid out yet are drawn once they are (a turn later).
    const int count = _renderer.laidOutCount();
    for (int i = first; i < count; ++i) {
        const double top = _renderer.blockTop(i);
        if (top > clip.bottom())
            break;
        int selStart = 0;
        int selEnd = 0;
        if (from.block >= 0 && i >= from.block && i <= to.block) {
            selStart = i == from.block ? from.offset : 0;
            selEnd = i == to.block ? to.offset : blocks[size_t(i)]->length();
        }
        painter.save();
        painter.translate(0, top);
        blocks[size_t(i)]->paint(&painter, QRectF(clip).translated(0, -top), pal, selStart, selEnd);
        painter.restore();
    }
}

int MarkdownWidget::blockUnder(const QPointF &point, QPointF *local) const
{
    ensureLayout();
    const int index = _renderer.blockAt(point.y());
    if (index >= 0 && local)
        *local = point - QPointF(0, _renderer.blockTop(index));
    return index;
}

MarkdownWidget::Position MarkdownWidget::positionAt(const QPointF &point) const
{
    QPointF local;
    const int index = blockUnder(point, &local);
    if (index < 0)
        return {};
    const auto &block = _renderer.blocks()[size_t(index)];
    if (local.y() < 0)
        return {index, 0};
    if (local.y() > block->height())
        return {index, block->length()};
    return {index, block->hitTest(local)};
}

bool MarkdownWidget::hasSelection() const
{
    return _anchor.block >= 0 && !(_anchor == _focus);
}

QString MarkdownWidget::selectedText() const
{
    if (!hasSelection())
        return {};
    const Position from = std::min(_anchor, _focus);
    const Position to = std::max(_anchor, _focus);
    const auto &blocks = _renderer.blocks();
    QString text;
    for (int i = from.block; i <= to.block && i < int(blocks.size()); ++i) {
        const auto &block = blocks[size_t(i)];
        const int start = i == from.block ? from.offset : 0;
        const int end = i == to.block ? to.offset : block->length();
        // The pieces of one long paragraph join without a line end.
        if (i > from.block && (!block->continuesPrevious || block->startsNewLine))
            text += u'\n';
        text += block->plainText(start, end);
    }
    return text;
}

void MarkdownWidget::selectAll()
{
    const auto &blocks = _renderer.blocks();
    if (blocks.empty())
        return;
    _anchor = {0, 0};
    _focus = {int(blocks.size()) - 1, blocks.back()->length()};
    update();
}

void MarkdownWidget::clearSelection()
{
    _anchor = _focus = Position();
    update();
}

void MarkdownWidget::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void MarkdownWidget::mousePressEvent(QMouseEvent *event)
{
    _pressedHref.clear();
    _pressedImage.clear();
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    QPointF local;
    const int index = blockUnder(event->position(), &local);
    if (index >= 0) {
        const auto &block = _renderer.blocks()[size_t(index)];
        if (const Markdown::Decoration *box = block->copyButtonAt(local)) {
            QGuiApplication::clipboard()->setText(box->wrapper->code);
            emit codeCopied(box->wrapper->code);
            return;
        }
        if (const int code = block->codeBoxAt(local); code >= 0) {
            const QRectF track = block->codeScrollTrack(code);
            if (!track.isNull() && track.adjusted(0, -3, 0, 3).contains(local)) {
                const QRectF thumb = block->codeScrollThumb(code);
                if (!thumb.contains(local)) {
                    // A click beside the thumb moves it there.
                    const double ratio = block->codeOverflow(code) / std::max(1.0, track.width() - thumb.width());
                    block->setCodeScroll(code, (local.x() - track.left() - thumb.width() / 2) * ratio);
                }
                _codeDrag = {index, code, local.x(), block->codeScroll(code)};
                update();
                return;
            }
        }
        _pressedHref = block->anchorAt(local);
        _pressedImage = block->imageAt(local);
    }
    _pressPoint = event->position();
    _anchor = _focus = positionAt(event->position());
    _selecting = true;
    update();
}

void MarkdownWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (_codeDrag.block >= 0 && (event->buttons() & Qt::LeftButton)) {
        const auto &blocks = _renderer.blocks();
        if (size_t(_codeDrag.block) < blocks.size()) {
            const auto &block = blocks[size_t(_codeDrag.block)];
            const QRectF track = block->codeScrollTrack(_codeDrag.box);
            const QRectF thumb = block->codeScrollThumb(_codeDrag.box);
            const double ratio = block->codeOverflow(_codeDrag.box) / std::max(1.0, track.width() - thumb.width());
            const double x = event->position().x();
            if (block->setCodeScroll(_codeDrag.box, _codeDrag.startScroll + (x - _codeDrag.startX) * ratio))
                update();
        }
        return;
    }
    if (_selecting && (event->buttons() & Qt::LeftButton)) {
        // Past the edge of a code box that scrolls: bring the hidden part in.
        QPointF local;
        const int index = blockUnder(event->position(), &local);
        if (index >= 0 && _anchor.block >= 0 && _renderer.blocks()[size_t(index)]->grid()) {
            // Past the side of a wide table: it scrolls along.
            const auto &block = _renderer.blocks()[size_t(index)];
            if (local.x() > width())
                block->setTableScroll(block->tableScroll() + local.x() - width());
            else if (local.x() < 0)
                block->setTableScroll(block->tableScroll() + local.x());
        } else if (index >= 0 && index == _anchor.block) {
            const auto &block = _renderer.blocks()[size_t(index)];
            const int code = block->codeBoxAt(local);
            const QRectF viewport = block->codeViewport(code);
            if (code >= 0 && code == block->codeBoxAt(_pressPoint - QPointF(0, _renderer.blockTop(index)))) {
                if (local.x() > viewport.right())
                    block->setCodeScroll(code, block->codeScroll(code) + local.x() - viewport.right());
                else if (local.x() < viewport.left())
                    block->setCodeScroll(code, block->codeScroll(code) - (viewport.left() - local.x()));
            }
        }
        _focus = positionAt(event->position());
        update();
        return;
    }
    QPointF local;
    const int index = blockUnder(event->position(), &local);
    bool pointing = false;
    bool onScrollBar = false;
    if (index >= 0) {
        const auto &block = _renderer.blocks()[size_t(index)];
        pointing = block->copyButtonAt(local) || !block->anchorAt(local).isEmpty() || !block->imageAt(local).isEmpty();
        const int code = block->codeBoxAt(local);
        onScrollBar = code >= 0 && block->codeScrollTrack(code).adjusted(0, -3, 0, 3).contains(local);
    }
    setCursor(pointing ? Qt::PointingHandCursor : onScrollBar ? Qt::ArrowCursor : Qt::IBeamCursor);
}

void MarkdownWidget::mouseReleaseEvent(QMouseEvent *event)
{
    _selecting = false;
    if (_codeDrag.block >= 0) {
        _codeDrag = CodeDrag();
        return;
    }
    const bool click = (event->position() - _pressPoint).manhattanLength() < 4;
    if (event->button() == Qt::LeftButton && click && !_pressedHref.isEmpty()) {
        const bool openable = Markdown::isOpenableLink(_pressedHref);
        if (openable)
            linkOpener()(QUrl(_pressedHref.trimmed()));
        emit linkActivated(_pressedHref, openable);
    } else if (event->button() == Qt::LeftButton && click && !_pressedImage.isEmpty()) {
        const auto entry = Markdown::ImageLoader::instance()->lookup(_pressedImage);
        if (entry.state == Markdown::ImageLoader::State::Ready)
            ImageViewer::show(window(), entry.image);
    }
    _pressedHref.clear();
    _pressedImage.clear();
}

void MarkdownWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    const Position at = positionAt(event->position());
    if (at.block < 0)
        return;
    QTextCursor cursor(_renderer.blocks()[size_t(at.block)]->document());
    cursor.setPosition(at.offset);
    cursor.select(QTextCursor::WordUnderCursor);
    _anchor = {at.block, cursor.selectionStart()};
    _focus = {at.block, cursor.selectionEnd()};
    _selecting = false;
    update();
}

bool MarkdownWidget::scrollCodeAt(const QPointF &point, double dx)
{
    QPointF local;
    const int index = blockUnder(point, &local);
    if (index < 0 || dx == 0)
        return false;
    const auto &block = _renderer.blocks()[size_t(index)];
    if (block->grid()) {
        // A wide table: all its bands move (they share the scroll).
        if (!block->setTableScroll(block->tableScroll() + dx))
            return false;
        update();
        return true;
    }
    const int code = block->codeBoxAt(local);
    if (code < 0 || !block->setCodeScroll(code, block->codeScroll(code) + dx))
        return false;
    update();
    return true;
}

void MarkdownWidget::wheelEvent(QWheelEvent *event)
{
    // Sideways: a horizontal wheel or swipe, or Shift with the wheel. Other
    // turns, and sideways ones a code box or a wide table cannot follow, go
    // to the list around the view.
    QPoint delta = event->pixelDelta();
    const bool pixels = !delta.isNull();
    if (!pixels)
        delta = event->angleDelta();
    int dx = delta.x();
    if (dx == 0 && (event->modifiers() & Qt::ShiftModifier))
        dx = delta.y();
    // One notch (120) moves three lines' worth, as scroll areas do.
    const double px = pixels ? dx : dx / 120.0 * 3 * 20;
    if (dx != 0 && scrollCodeAt(event->position(), -px)) {
        event->accept();
        return;
    }
    event->ignore();
}

void MarkdownWidget::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(AppTranslations::tr(QStringLiteral("markdown.menu.copy")));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    connect(copyAction, &QAction::triggered, this, &MarkdownWidget::copy);
    QAction *selectAllAction = menu.addAction(AppTranslations::tr(QStringLiteral("markdown.menu.select_all")));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    connect(selectAllAction, &QAction::triggered, this, &MarkdownWidget::selectAll);
    menu.exec(event->globalPos());
}

void MarkdownWidget::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool MarkdownWidget::event(QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        // Static contents: Qt repaints only what a resize uncovers, but a
        // new width wraps every line anew.
        auto *resize = static_cast<QResizeEvent *>(event);
        if (resize->oldSize().width() != resize->size().width())
            update();
    }
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        QPointF local;
        const int index = blockUnder(help->pos(), &local);
        QString tip;
        if (index >= 0) {
            const auto &block = _renderer.blocks()[size_t(index)];
            if (const Markdown::Decoration *box = block->copyButtonAt(local))
                tip = box->wrapper->copyToolTip;
            else
                tip = block->anchorAt(local);
        }
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(event);
}

void MarkdownWidget::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
}

void MarkdownWidget::onImageChanged(const QString &source)
{
    bool mine = false;
    for (const auto &block : _renderer.blocks()) {
        if (block->imageSources().contains(source)) {
            block->invalidate();
            mine = true;
        }
    }
    if (!mine)
        return;
    _renderer.invalidateLayout();
    updateGeometry();
    update();
    emit contentHeightChanged();
}
