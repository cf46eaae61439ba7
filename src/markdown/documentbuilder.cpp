/*
 * Builds and draws one block of rendered markdown held in a QTextDocument. DocumentBuilder writes
 * into a BlockDocument through one cursor inside one edit block that the constructor opens and
 * finish() closes. While building it tracks indents, links, tables, grids and pending markers,
 * cuts long paragraphs into continuation blocks, and moves on into new BlockDocument pieces once a
 * document grows large. BlockDocument makes its layout only on first use after the build, and fits
 * table columns to each new width. It paints code boxes, rules, quote bars, list markers and check
 * boxes around the text, scrolls code boxes and grids sideways, and maps points to text positions,
 * links and images. It can also extract plain text and compare itself with an earlier build, so
 * that unchanged or merely grown content is reused.
 */
#include "markdown/documentbuilder.h"

#include "markdown/inlines/textobjects.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

#include <cmath>

namespace Markdown {

namespace {
// Blocks of a long top-level paragraph per document (see startPiece()).
constexpr int blocksPerPiece = 2;
} // namespace

// Accepts only the http, https and mailto schemes, compared after trimming and lower-casing. A
// relative href has an empty scheme and is refused, as is any href QUrl finds invalid.
bool isOpenableLink(const QString &href)
{
    const QUrl url(href.trimmed());
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https" || scheme == u"mailto";
}

// ---------------------------------------------------------------------------
// BlockDocument

BlockDocument::BlockDocument(const MarkdownConfig &config)
    : _doc(std::make_unique<QTextDocument>())
{
    // Without undo history, the many insertions of a build are not recorded.
    _doc->setUndoRedoEnabled(false);
    // The root frame's margins start at zero. The only margins are then those that settleMargins()
    // moves there from the first and last blocks.
    _doc->setDocumentMargin(0);
    QFont font;
    // The default font's pixel size is the paragraph style's size, 16 px when it sets none,
    // rounded: 14.6 gives 15.
    font.setPixelSize(qRound(config.p()->textStyle.fontSize.value_or(16.0)));
    _doc->setDefaultFont(font);
    QTextOption option = _doc->defaultTextOption();
    // Lines wrap at word boundaries, and break inside a word only when the word is wider than the
    // line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _doc->setDefaultTextOption(option);
    // The layout is made on first use, after the build and once the width is
    // known (see layout()): a document that has one lays out again after
    // every insertion, and again when its width is set.
}

void BlockDocument::ready()
{
}

QAbstractTextDocumentLayout *BlockDocument::layout() const
{
    // Only the first call installs anything. The mutable flag lets later calls, const or not,
    // return the existing layout.
    if (_registered)
        return _doc->documentLayout();
    _registered = true;
    // A grid document gets TableGridLayout, set here before documentLayout() would create Qt's
    // default layout.
    if (_grid)
        _doc->setDocumentLayout(new TableGridLayout(_doc.get(), *_grid));
    // Making the layout lays the text out at the width set before; the
    // handlers of images and formulas can only be registered on a layout that
    // exists, so a block holding such objects is laid out once more.
    QAbstractTextDocumentLayout *layout = _doc->documentLayout();
    TextObjects::instance()->registerOn(_doc.get());
    if (_hasObjects)
        _doc->markContentsDirty(0, _doc->characterCount());
    return layout;
}

BlockDocument::~BlockDocument() = default;

void BlockDocument::keepShapedGlyphs()
{
    // Every block's text layout keeps its shaped glyphs, so later paints reuse them instead of
    // shaping the rows again.
    for (QTextBlock block = _doc->begin(); block.isValid(); block = block.next())
        block.layout()->setCacheEnabled(true);
}

double BlockDocument::heightForWidth(double width)
{
    // Only a changed width can relayout. The same width just returns the height already laid out.
    if (width != _width) {
        _width = width;
        // A new text width lays the whole document out again in one piece:
        // for a huge code block (a scroll bar appearing beside it, a window
        // resized) that would stop the window for as long as building it
        // took in slices. Its rows come out the same at any width.
        if (_doc->textWidth() <= 0 || !onlyCode()) {
            // Table bands get column widths fitted to the new width before the text width is set,
            // so the relayout uses them. The cached right ends of the code boxes are dropped
            // because their lines have moved.
            fitBands(width);
            _doc->setTextWidth(width);
            _codeRight.clear();
            _codeMeasured.clear();
        }
    }
    // Makes the layout on the first call. After that, size() lays out whatever is dirty.
    layout();
    return _doc->size().height();
}

double BlockDocument::shownWidth() const
{
    // This is the width last asked for, which a code-only document may show without having relaid
    // out at it. Before any request, it is the set text width, or else the laid-out width.
    if (_width > 0)
        return _width;
    return _doc->textWidth() > 0 ? _doc->textWidth() : _doc->size().width();
}

bool BlockDocument::onlyCode() const
{
    // Objects, child frames such as tables, or an empty decoration list all rule a code-only
    // document out.
    if (_hasObjects || _decorations.isEmpty() || !_doc->rootFrame()->childFrames().isEmpty())
        return false;
    // The code boxes must tile every block in order, with no gaps. In a ten-block document, boxes
    // over blocks 0-3 and 4-9 pass. A box starting at 5 after one ending at 3 fails, as does any
    // decoration of another kind.
    int next = 0;
    for (const Decoration &d : _decorations) {
        if (d.kind != Decoration::Kind::CodeBox || d.firstBlock != next)
            return false;
        next = d.lastBlock + 1;
    }
    return next == _doc->blockCount();
}

void BlockDocument::addTableBand(QTextTable *table, std::shared_ptr<const TableColumns> columns)
{
    // Registers a table whose column constraints fitBands() recomputes for every new width.
    _bands.push_back({table, std::move(columns)});
}

void BlockDocument::fitBands(double width)
{
    for (const Band &band : _bands) {
        QTextTableFormat format = band.table->format();
        // The room for the columns is the width less the table's side margins and one border. For
        // example, width 600, margins 10 and 10 and border 1 give 579.
        const double available = width - format.leftMargin() - format.rightMargin() - format.border();
        QList<QTextLength> lengths;
        for (double w : band.columns->fit(available))
            lengths.append(QTextLength(QTextLength::FixedLength, w));
        // The format is set only when the constraints actually change, since setting a table's
        // format marks it for a new layout.
        if (format.columnWidthConstraints() != lengths) {
            format.setColumnWidthConstraints(lengths);
            band.table->setFormat(format);
        }
    }
}

std::vector<double> TableColumns::fit(double available) const
{
    // least and most sum the columns' minimum and natural widths. minWidth is indexed up to
    // maxWidth's size, so the two vectors must be the same length.
    double least = 0;
    double most = 0;
    for (size_t i = 0; i < maxWidth.size(); ++i) {
        least += minWidth[i];
        most += maxWidth[i];
    }
    // Everything fits at natural width, so the natural widths are returned unchanged.
    if (most <= available)
        return maxWidth;
    // An intrinsic table gives each column its natural width, capped at the whole floored room but
    // never below its minimum. Available 300.7 with minimum 50 and maximum 500 gives 300, so the
    // sum may exceed the room.
    if (intrinsic) {
        std::vector<double> out(maxWidth.size());
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = std::max(minWidth[i], std::min(maxWidth[i], std::floor(available)));
        return out;
    }
    // Not even the minimums fit, so each minimum shrinks in proportion, floored and never below
    // narrowest. Minimums 100 and 300 in 200 px give 50 and 150.
    if (available <= least) {
        std::vector<double> out(minWidth.size());
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = std::max(narrowest, std::floor(minWidth[i] * available / least));
        return out;
    }
    // Between the two sums, every column gains the same share of its stretch from minimum to
    // maximum. Minimums 100 and 100, maximums 300 and 500, available 400: share = 200/600, widths
    // 166 and 233.
    const double share = (available - least) / (most - least);
    std::vector<double> out(maxWidth.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = std::floor(minWidth[i] + (maxWidth[i] - minWidth[i]) * share);
    return out;
}

double BlockDocument::estimatedHeight(double perChar) const
{
    // Without grid rows, the height is guessed per character, with the +1 counting the final block
    // end: 99 characters at 0.5 give 50. A grid's height is summed from its margins, its rows
    // times the row estimate and one border, with no layout needed.
    if (!_grid || _grid->rows == 0)
        return (length() + 1) * perChar;
    const QTextFrameFormat root = _doc->rootFrame()->frameFormat();
    return root.topMargin() + _grid->topMargin + _grid->rows * _grid->rowEstimate + _grid->border
        + _grid->bottomMargin + root.bottomMargin();
}

double BlockDocument::height() const
{
    layout();
    return _doc->size().height();
}

int BlockDocument::length() const
{
    // characterCount() counts the separator every document ends with, so an empty document has
    // length 0.
    return _doc->characterCount() - 1;
}

void BlockDocument::invalidate()
{
    // Before the layout exists nothing is laid out, so there is nothing to redo.
    if (!_registered)
        return;
    // All text is relaid out, and the measured right ends of the code boxes are dropped with it.
    _doc->markContentsDirty(0, _doc->characterCount());
    _codeRight.clear();
    _codeMeasured.clear();
}

double BlockDocument::textBlockTop(int blockNumber) const
{
    // Returns 0 instead of making the layout, both before layout() has run and for a negative
    // block number.
    return _registered && blockNumber >= 0 ? blockRect(blockNumber).top() : 0;
}

QRectF BlockDocument::blockRect(int blockNumber) const
{
    return layout()->blockBoundingRect(_doc->findBlockByNumber(blockNumber));
}

QRectF BlockDocument::boxRect(const Decoration &d) const
{
    // The box runs from its first block's top to its last block's bottom, widened by space at both
    // ends and by the header above. Blocks at 100-160 with space 8 and header 24 give top 68 and
    // bottom 168.
    const double width = shownWidth();
    const double header = d.wrapper ? d.wrapper->headerHeight() : 0;
    const double top = blockRect(d.firstBlock).top() - d.space - header;
    const double bottom = blockRect(d.lastBlock).bottom() + d.space;
    // The width runs from d.x to the shown width less rightInset, never below 0.
    return QRectF(d.x, top, std::max(0.0, width - d.x - d.rightInset), bottom - top);
}

QRectF BlockDocument::copyButtonRect(const Decoration &d) const
{
    // A code box without a wrapper has no header and so no button; an empty rectangle is returned.
    if (!d.wrapper)
        return {};
    const QRectF box = boxRect(d);
    // The button is a square of iconSize + 2, inset headerPaddingH from the box's right edge and
    // centred in the header. With header 30 and side 18 it sits 6 px below the box top.
    const double side = d.wrapper->iconSize + 2;
    const double header = d.wrapper->headerHeight();
    return QRectF(box.right() - d.wrapper->headerPaddingH - side, box.top() + (header - side) / 2, side, side);
}

// ---- code boxes that scroll sideways ----

namespace {
constexpr double scrollBarHeight = 5;
constexpr double scrollBarGap = 4; // between the bar and the box's bottom edge
constexpr double minimumThumb = 24;
} // namespace

int BlockDocument::codeBoxAt(const QPointF &point) const
{
    // Only the y coordinate is tested, and only below the header. A point anywhere across the
    // width within a box's body picks it. Returns the decoration index, or -1.
    for (int i = 0; i < _decorations.size(); ++i) {
        const Decoration &d = _decorations[i];
        if (d.kind != Decoration::Kind::CodeBox)
            continue;
        const QRectF box = boxRect(d);
        const double header = d.wrapper ? d.wrapper->headerHeight() : 0;
        if (point.y() >= box.top() + header && point.y() < box.bottom())
            return i;
    }
    return -1;
}

QRectF BlockDocument::codeViewport(int index) const
{
    // An index out of range or of another kind gives a null rectangle, which codeOverflow() reads
    // as no overflow.
    if (index < 0 || index >= _decorations.size() || _decorations[index].kind != Decoration::Kind::CodeBox)
        return {};
    const Decoration &d = _decorations[index];
    const QRectF box = boxRect(d);
    const double header = d.wrapper ? d.wrapper->headerHeight() : 0;
    // The body is inset by space on both sides and starts below the header.
    return QRectF(box.left() + d.space, box.top() + header, std::max(0.0, box.width() - 2 * d.space),
                  box.height() - header);
}

double BlockDocument::codeOverflow(int index) const
{
    const QRectF viewport = codeViewport(index);
    if (viewport.isNull())
        return 0;
    // The right end of the longest line, as laid out (lines never wrap);
    // a box that grew is measured from where it changed.
    const Decoration &d = _decorations[index];
    // _codeRight caches each box's rightmost text edge, and _codeMeasured the first block not yet
    // measured. A new box is measured from its first block. A known box is measured only from the
    // blocks added since, so a growing box is not measured again whole.
    auto cached = _codeRight.find(index);
    int from = d.firstBlock;
    if (cached == _codeRight.end())
        cached = _codeRight.insert(index, 0);
    else
        from = _codeMeasured.value(index, d.firstBlock);
    // When from lies past lastBlock there are no new rows, and the cached right end stands.
    if (from <= d.lastBlock) {
        double right = *cached;
        for (QTextBlock block = _doc->findBlockByNumber(from); block.isValid() && block.blockNumber() <= d.lastBlock;
             block = block.next()) {
            const QTextLayout *layout = block.layout();
            if (!layout)
                continue;
            for (int l = 0; l < layout->lineCount(); ++l) {
                const QTextLine line = layout->lineAt(l);
                // The block's x position plus the line's x plus its natural width, so indentation
                // counts too.
                right = std::max(right, layout->position().x() + line.x() + line.naturalTextWidth());
            }
        }
        *cached = right;
        _codeMeasured.insert(index, d.lastBlock + 1);
    }
    // Half a pixel of rounding is no reason for a scroll bar.
    const double overflow = *cached - viewport.right();
    // Text ending at 612.3 with a viewport right of 612.0 gives 0; text ending at 640 gives 28.
    return overflow > 0.5 ? overflow : 0;
}

double BlockDocument::codeScroll(int index) const
{
    // The stored offset is clamped to the current overflow, so a box whose text narrowed never
    // shows past its end. An unset offset is 0.
    return std::clamp(_codeScroll.value(index, 0), 0.0, codeOverflow(index));
}

bool BlockDocument::setCodeScroll(int index, double offset)
{
    // Compares the clamped values before and after, so scrolling right at the end, or below 0,
    // reports no change.
    const double before = codeScroll(index);
    _codeScroll.insert(index, std::clamp(offset, 0.0, codeOverflow(index)));
    return codeScroll(index) != before;
}

QRectF BlockDocument::codeScrollTrack(int index) const
{
    // The track is scrollBarHeight tall across the viewport, scrollBarGap above its bottom edge.
    // It is null when nothing overflows.
    if (codeOverflow(index) <= 0)
        return {};
    const QRectF viewport = codeViewport(index);
    return QRectF(viewport.left(), viewport.bottom() - scrollBarGap - scrollBarHeight, viewport.width(),
                  scrollBarHeight);
}

QRectF BlockDocument::codeScrollThumb(int index) const
{
    const QRectF track = codeScrollTrack(index);
    if (track.isNull())
        return {};
    // The overflow is positive here, as a null track returned above.
    const double overflow = codeOverflow(index);
    const double content = track.width() + overflow;
    // The thumb's width is the track's share of the content, at least minimumThumb and at most the
    // track. Track 400 with overflow 600 gives 400*400/1000 = 160.
    const double thumb = std::min(track.width(), std::max(minimumThumb, track.width() * track.width() / content));
    // The thumb moves over the track's free part in proportion to the scroll. A scroll of 300 out
    // of 600 with a 160 px thumb on a 400 px track puts it 120 px in.
    const double x = track.left() + (track.width() - thumb) * codeScroll(index) / overflow;
    return QRectF(x, track.top(), thumb, track.height());
}

void BlockDocument::keepCodeScroll(const BlockDocument &earlier)
{
    // Code box offsets are keyed by decoration index and clamped when read. An offset past the new
    // overflow shows as the box's end.
    _codeScroll = earlier._codeScroll;
    // The grid's sideways scroll carries over only when both documents have grid widths.
    if (_grid && _grid->widths && earlier._grid && earlier._grid->widths)
        _grid->widths->scroll = earlier._grid->widths->scroll;
}

double BlockDocument::tableOverflow() const
{
    if (!_grid || !_grid->widths)
        return 0;
    // The cast presumes the TableGridLayout that layout() installs for a grid document.
    const auto *grid = static_cast<const TableGridLayout *>(layout());
    // The last column edge plus the far border, compared with the shown width, ignoring half a
    // pixel of rounding as code boxes do.
    const double right = grid->columnEdges().back() + _grid->border;
    const double overflow = right - shownWidth();
    return overflow > 0.5 ? overflow : 0;
}

double BlockDocument::tableScroll() const
{
    return _grid && _grid->widths ? std::clamp(_grid->widths->scroll, 0.0, tableOverflow()) : 0;
}

bool BlockDocument::setTableScroll(double offset)
{
    if (!_grid || !_grid->widths)
        return false;
    const double before = tableScroll();
    // Same contract as setCodeScroll(): the offset is clamped to the overflow, and true is
    // returned only when the shown offset moved.
    _grid->widths->scroll = std::clamp(offset, 0.0, tableOverflow());
    return tableScroll() != before;
}

namespace {

// Space between a list number and the item's text.
constexpr double numberGap = 6;

void drawCopyIcon(QPainter *painter, const QRectF &r, const QColor &color)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(color, 1.5));
    painter->setBrush(Qt::NoBrush);
    // Two rounded squares, each 56% of the button's width. The front one is outlined near the top
    // right. Only the left part of the back one is stroked, as an open path ending at 62% of its
    // width near the bottom left, so it seems to lie behind.
    const double s = r.width() * 0.56;
    const double radius = s * 0.18;
    painter->drawRoundedRect(QRectF(r.right() - s - r.width() * 0.14, r.top() + r.height() * 0.14, s, s), radius,
                             radius);
    QPainterPath back;
    const QRectF b(r.left() + r.width() * 0.14, r.bottom() - s - r.height() * 0.14, s, s);
    back.moveTo(b.left() + s * 0.62, b.bottom());
    back.lineTo(b.left() + radius, b.bottom());
    back.quadTo(b.bottomLeft(), QPointF(b.left(), b.bottom() - radius));
    back.lineTo(b.left(), b.top() + radius);
    back.quadTo(b.topLeft(), QPointF(b.left() + radius, b.top()));
    back.lineTo(b.left() + s * 0.62, b.top());
    painter->drawPath(back);
    painter->restore();
}

void drawCheckBox(QPainter *painter, const QRectF &box, bool checked, const QColor &color)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Inset 2.5 px so the 2 px stroke stays inside the given box.
    const QRectF r = box.adjusted(2.5, 2.5, -2.5, -2.5);
    if (checked) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(color);
        painter->drawRoundedRect(r, 2.5, 2.5);
        // The tick is black on a light fill and white on a dark one.
        QColor tick = color.lightnessF() > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
        painter->setPen(QPen(tick, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath path;
        path.moveTo(r.left() + r.width() * 0.22, r.top() + r.height() * 0.52);
        path.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.72);
        path.lineTo(r.left() + r.width() * 0.78, r.top() + r.height() * 0.3);
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(path);
    } else {
        painter->setPen(QPen(color, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(r.adjusted(1, 1, -1, -1), 2, 2);
    }
    painter->restore();
}

} // namespace

QAbstractTextDocumentLayout::PaintContext BlockDocument::paintContext(const QRectF &clip, const QPalette &palette,
                                                                     int selectionStart, int selectionEnd) const
{
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = clip;
    context.palette = palette;
    // No text cursor is drawn.
    context.cursorPosition = -1;
    // Reversed or equal ends draw no selection. The ends are clamped to the text and drawn in the
    // palette's highlight colours.
    if (selectionStart < selectionEnd) {
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(_doc.get());
        selection.cursor.setPosition(std::clamp(selectionStart, 0, length()));
        selection.cursor.setPosition(std::clamp(selectionEnd, 0, length()), QTextCursor::KeepAnchor);
        selection.format.setBackground(palette.brush(QPalette::Highlight));
        selection.format.setForeground(palette.brush(QPalette::HighlightedText));
        context.selections.append(selection);
    }
    return context;
}

void BlockDocument::paint(QPainter *painter, const QRectF &clip, const QPalette &palette, int selectionStart,
                          int selectionEnd) const
{
    const double width = shownWidth();
    // paintGrid() draws a grid document, with its sideways scroll, instead of everything below.
    if (_grid) {
        paintGrid(painter, clip, palette, selectionStart, selectionEnd);
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Code boxes lie under the text.
    for (const Decoration &d : _decorations) {
        if (d.kind != Decoration::Kind::CodeBox)
            continue;
        const QRectF box = boxRect(d);
        if (!box.intersects(clip))
            continue;
        // Code rows shown keep their shaped glyphs: a code box is painted
        // again and again while it grows or is coloured (or the view follows
        // a streaming reply), and shaping a row costs far more than drawing
        // it (binary data in a fence, in many scripts, most of all). Memory
        // goes with what has been on screen, as for the painting itself.
        const int at = layout()->hitTest(QPointF(box.left() + d.space, std::max(box.top(), clip.top())), Qt::FuzzyHit);
        for (QTextBlock block = _doc->findBlock(std::max(0, at)); block.isValid() && block.blockNumber() <= d.lastBlock;
             block = block.next()) {
            if (block.blockNumber() < d.firstBlock)
                continue;
            QTextLayout *rows = block.layout();
            if (rows->position().y() > clip.bottom())
                break;
            if (!rows->cacheEnabled())
                rows->setCacheEnabled(true);
        }
        // A valid border colour gives a 1 px pen, and the outline is inset half a pixel so the
        // stroke lands on whole pixels.
        painter->setPen(d.border.isValid() ? QPen(d.border, 1.0) : QPen(Qt::NoPen));
        painter->setBrush(d.fill);
        const QRectF outline = d.border.isValid() ? box.adjusted(0.5, 0.5, -0.5, -0.5) : box;
        // A long box is drawn only a little past the area painted: filling
        // a rounded shape thousands of pixels tall costs its whole height.
        // The corners cut off that way lie outside the area.
        const double reach = d.radius + 4;
        QRectF drawn = outline;
        drawn.setTop(std::max(outline.top(), clip.top() - reach));
        drawn.setBottom(std::min(outline.bottom(), clip.bottom() + reach));
        painter->drawRoundedRect(drawn, d.radius, d.radius);
        if (!d.wrapper)
            continue;
        const CodeWrapper &w = *d.wrapper;
        const double header = w.headerHeight();
        // The header path is rounded only at its top corners, so its square bottom meets the body
        // below.
        QPainterPath top;
        const QRectF h(outline.left(), outline.top(), outline.width(), header);
        top.moveTo(h.left(), h.bottom());
        top.lineTo(h.left(), h.top() + d.radius);
        top.arcTo(QRectF(h.left(), h.top(), 2 * d.radius, 2 * d.radius), 180, -90);
        top.lineTo(h.right() - d.radius, h.top());
        top.arcTo(QRectF(h.right() - 2 * d.radius, h.top(), 2 * d.radius, 2 * d.radius), 90, -90);
        top.lineTo(h.right(), h.bottom());
        top.closeSubpath();
        painter->setPen(Qt::NoPen);
        painter->setBrush(w.headerFill);
        painter->drawPath(top);
        // A header border colour draws a 1 px line along the header's bottom edge.
        if (w.headerBorder.isValid())
            painter->fillRect(QRectF(h.left(), h.bottom() - 1, h.width(), 1), w.headerBorder);
        QFont label;
        label.setPixelSize(qRound(w.labelSize));
        label.setWeight(QFont::Bold);
        painter->setFont(label);
        painter->setPen(w.foreground);
        // The language label takes the left half of the header, vertically centred.
        painter->drawText(QRectF(h.left() + w.headerPaddingH, h.top(), h.width() / 2, header),
                          Qt::AlignLeft | Qt::AlignVCenter, w.language);
        drawCopyIcon(painter, copyButtonRect(d), w.foreground);
    }
    painter->restore();

    const QAbstractTextDocumentLayout::PaintContext context = paintContext(clip, palette, selectionStart, selectionEnd);
    // Code boxes whose lines are wider than their body: the text is drawn
    // once everywhere else, then once per box, shifted by its scroll and
    // clipped to its viewport.
    QList<int> scrolling;
    // Only boxes that overflow and whose viewport meets the clip need the separate pass. When
    // there are none, the layout draws once.
    for (int i = 0; i < _decorations.size(); ++i) {
        if (_decorations[i].kind == Decoration::Kind::CodeBox && codeOverflow(i) > 0
            && codeViewport(i).intersects(clip))
            scrolling.append(i);
    }
    if (scrolling.isEmpty()) {
        layout()->draw(painter, context);
    } else {
        // outside is the clip less one full-width band per scrolling body. QRegion then iterates
        // it as rectangles.
        const QRect area = clip.toAlignedRect();
        QRegion outside(area);
        for (int i : scrolling) {
            const QRectF viewport = codeViewport(i);
            // The whole height of the body, across the block's width: long
            // lines must not show in the padding or beside the box.
            outside -= QRectF(area.left(), viewport.top(), area.width(), viewport.height()).toAlignedRect();
        }
        // Band by band: the layout only skips what lies outside the clip
        // of its paint context, and a painter clip alone would still have it
        // draw every row of the boxes (and throw them away glyph by glyph).
        for (const QRect &band : outside) {
            painter->save();
            painter->setClipRect(band, Qt::IntersectClip);
            QAbstractTextDocumentLayout::PaintContext part = context;
            // The band is cut back to the clip, since toAlignedRect() may have grown it to whole
            // pixels.
            part.clip = QRectF(band) & clip;
            layout()->draw(painter, part);
            painter->restore();
        }
        for (int i : scrolling) {
            const QRectF viewport = codeViewport(i) & clip;
            const double offset = codeScroll(i);
            painter->save();
            painter->setClipRect(viewport, Qt::IntersectClip);
            // The painter moves left by the offset and the layout's clip moves right by the same
            // amount, so the layout draws just the rows that land in the viewport.
            painter->translate(-offset, 0);
            QAbstractTextDocumentLayout::PaintContext inside = context;
            inside.clip = viewport.translated(offset, 0);
            layout()->draw(painter, inside);
            painter->restore();
            // The scroll bar, in the bottom padding.
            const Decoration &d = _decorations[i];
            // The bar uses the wrapper's foreground, or the palette's text colour, at 12% alpha
            // for the track and 45% for the thumb.
            const QColor ink = d.wrapper ? d.wrapper->foreground : palette.color(QPalette::Text);
            QColor track = ink;
            track.setAlphaF(0.12f);
            QColor thumb = ink;
            thumb.setAlphaF(0.45f);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            const double r = scrollBarHeight / 2;
            painter->setBrush(track);
            painter->drawRoundedRect(codeScrollTrack(i), r, r);
            painter->setBrush(thumb);
            painter->drawRoundedRect(codeScrollThumb(i), r, r);
            painter->restore();
        }
    }

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    for (const Decoration &d : _decorations) {
        if (d.kind == Decoration::Kind::CodeBox)
            continue;
        const QTextBlock block = _doc->findBlockByNumber(d.firstBlock);
        const QRectF r = blockRect(d.firstBlock);
        // Decorations starting more than 40 px below the clip are skipped. Those above it are
        // still drawn.
        if (r.top() > clip.bottom() + 40)
            continue;
        // The first line's top and height place markers beside the first text line, not at the
        // block's centre. A block without laid-out lines falls back to its rectangle.
        const QTextLine line = block.layout() && block.layout()->lineCount() > 0 ? block.layout()->lineAt(0)
                                                                                   : QTextLine();
        const double lineTop = r.top() + (line.isValid() ? line.y() : 0);
        const double lineHeight = line.isValid() ? line.height() : r.height();
        const double middle = lineTop + lineHeight / 2;
        switch (d.kind) {
        case Decoration::Kind::HeadingRule:
            // A heading rule lies space below its block, size thick, across the width less
            // rightInset.
            painter->fillRect(QRectF(d.x, r.bottom() + d.space, width - d.x - d.rightInset, d.size), d.color);
            break;
        case Decoration::Kind::Rule:
            // A plain rule is drawn at its block's top.
            painter->fillRect(QRectF(d.x, r.top(), width - d.x - d.rightInset, d.size), d.color);
            break;
        case Decoration::Kind::QuoteBar: {
            // The bar spans the first to the last block, extended by space at both ends.
            const double top = r.top() - d.space;
            const double bottom = blockRect(d.lastBlock).bottom() + d.space;
            painter->fillRect(QRectF(d.x, top, d.size, bottom - top), d.color);
            break;
        }
        case Decoration::Kind::Bullet: {
            // A 6 px shape centred size/2 left of d.x on the first line's middle.
            const QRectF shape(d.x - d.size / 2 - 3, middle - 3, 6, 6);
            // Nesting cycles three shapes: a filled dot at depths 0, 3, …, a ring at 1, 4, … and a
            // square at 2, 5, ….
            switch (d.depth % 3) {
            case 0:
                painter->setPen(Qt::NoPen);
                painter->setBrush(d.color);
                painter->drawEllipse(shape);
                break;
            case 1:
                painter->setPen(QPen(d.color, 1.0));
                painter->setBrush(Qt::NoBrush);
                painter->drawEllipse(shape.adjusted(0.5, 0.5, -0.5, -0.5));
                break;
            default:
                painter->fillRect(shape, d.color);
                break;
            }
            break;
        }
        case Decoration::Kind::Number: {
            QFont font = _doc->defaultFont();
            font.setPixelSize(qRound(d.fontSize));
            painter->setFont(font);
            painter->setPen(d.color);
            const QFontMetricsF metrics(font);
            const double baseline = lineTop + (line.isValid() ? line.ascent() : metrics.ascent());
            // The number ends numberGap px left of d.x, on the first line's baseline. With d.x 40,
            // a 14 px wide label starts at 20.
            painter->drawText(QPointF(d.x - numberGap - metrics.horizontalAdvance(d.text), baseline), d.text);
            break;
        }
        case Decoration::Kind::CheckBox:
            // A 20 px box whose left edge is d.x - size + 2, vertically centred on the first line.
            drawCheckBox(painter, QRectF(d.x - d.size + 2, middle - 10, 20, 20), d.checked, d.color);
            break;
        case Decoration::Kind::CodeBox:
            break;
        }
    }
    painter->restore();
}

void BlockDocument::paintGrid(QPainter *painter, const QRectF &clip, const QPalette &palette, int selectionStart,
                              int selectionEnd) const
{
    // Scrolled sideways as a whole, inside the width shown.
    const double width = shownWidth();
    const double scroll = tableScroll();
    // Only the part of the clip inside the shown width is drawn; when it is empty, nothing is
    // drawn, not even the bar.
    const QRectF shown = clip & QRectF(0, clip.top(), width, clip.height());
    if (shown.isEmpty())
        return;
    const QAbstractTextDocumentLayout::PaintContext context
        = paintContext(shown.translated(scroll, 0), palette, selectionStart, selectionEnd);
    painter->save();
    painter->setClipRect(shown, Qt::IntersectClip);
    painter->translate(-scroll, 0);
    layout()->draw(painter, context);
    painter->restore();
    // The scroll bar, in the space below the last band.
    const double overflow = tableOverflow();
    // The bar goes in the space under the table, made of the root frame's bottom margin plus the
    // grid's. It is drawn only when that space fits the bar plus a pixel.
    const double below = _doc->rootFrame()->frameFormat().bottomMargin() + _grid->bottomMargin;
    if (overflow <= 0 || below < scrollBarHeight + 1)
        return;
    const double left = _grid->leftMargin;
    // The track sits at the top of that space, pushed down by at most 2 px. With 12 px below it
    // starts 2 px in; with 6 px, 1 px in.
    const QRectF track(left, _doc->size().height() - below + std::min(2.0, below - scrollBarHeight),
                       std::max(0.0, width - left), scrollBarHeight);
    const double thumbWidth
        = std::min(track.width(), std::max(minimumThumb, track.width() * track.width() / (track.width() + overflow)));
    // The thumb is sized and placed as in codeScrollThumb().
    const QRectF thumb(track.left() + (track.width() - thumbWidth) * scroll / overflow, track.top(), thumbWidth,
                       track.height());
    QColor ink = palette.color(QPalette::Text);
    QColor trackColor = ink;
    trackColor.setAlphaF(0.12f);
    ink.setAlphaF(0.45f);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    const double r = scrollBarHeight / 2;
    painter->setBrush(trackColor);
    painter->drawRoundedRect(track, r, r);
    painter->setBrush(ink);
    painter->drawRoundedRect(thumb, r, r);
    painter->restore();
}

int BlockDocument::hitTest(const QPointF &point) const
{
    QPointF at = point;
    // Scroll offsets are added so the point lands in unscrolled layout coordinates. A grid adds
    // its table scroll, and a point whose y falls in a code box adds that box's scroll.
    if (_grid)
        at.rx() += tableScroll();
    if (const int box = codeBoxAt(point); box >= 0)
        at.rx() += codeScroll(box);
    const int pos = layout()->hitTest(at, Qt::FuzzyHit);
    // The result is clamped to the text, so a miss (-1) gives position 0.
    return std::clamp(pos, 0, length());
}

QString BlockDocument::anchorAt(const QPointF &point) const
{
    // The table scroll is added, which is 0 without a grid, before asking the layout.
    return layout()->anchorAt(point + QPointF(tableScroll(), 0));
}

const Decoration *BlockDocument::copyButtonAt(const QPointF &point) const
{
    for (const Decoration &d : _decorations) {
        // The button's rectangle is grown by 2 px on each side, which makes it easier to hit.
        if (d.kind == Decoration::Kind::CodeBox && d.wrapper && copyButtonRect(d).adjusted(-2, -2, 2, 2).contains(point))
            return &d;
    }
    return nullptr;
}

QString BlockDocument::imageAt(const QPointF &point) const
{
    // ExactHit returns -1 off the text, so an empty source is returned.
    const int pos = layout()->hitTest(point + QPointF(tableScroll(), 0), Qt::ExactHit);
    if (pos < 0)
        return {};
    // The hit position may fall on either side of the object character, so both it and the one
    // before are tried. A cursor at p + 1 reads the format of character p.
    for (int p : {pos, pos - 1}) {
        if (p < 0 || p >= length())
            continue;
        QTextCursor cursor(_doc.get());
        cursor.setPosition(p + 1);
        const QTextCharFormat format = cursor.charFormat();
        if (format.objectType() == ImageObjectType && _doc->characterAt(p) == QChar::ObjectReplacementCharacter)
            return format.stringProperty(ImageSourceProperty);
    }
    return {};
}

QString BlockDocument::plainText(int from, int to) const
{
    from = std::clamp(from, 0, length());
    to = std::clamp(to, 0, length());
    QString out;
    bool first = true;
    // inTable tells whether a block lies inside a QTextTable frame.
    const auto inTable = [this](const QTextBlock &b) {
        return b.isValid() && qobject_cast<QTextTable *>(_doc->frameAt(b.position()));
    };
    for (QTextBlock block = _doc->findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        // The empty blocks a document keeps before and after a table.
        if (block.length() == 1 && !inTable(block) && (inTable(block.next()) || inTable(block.previous())))
            continue;
        // Separators between blocks: none before a cut paragraph's continuation. For grid cells, a
        // new line before column 0 and a tab otherwise. A tab between cells of one table row.
        // Otherwise a new line, unless the block is marked as a continued line.
        if (!first && block.blockFormat().boolProperty(ContinuationProperty)) {
            // One paragraph, cut in pieces: no line end between them.
        } else if (!first && _grid && block.blockFormat().hasProperty(GridCellProperty)) {
            out += block.blockFormat().intProperty(GridCellProperty) == 0 ? u'\n' : u'\t';
        } else if (!first) {
            auto *table = qobject_cast<QTextTable *>(_doc->frameAt(block.position()));
            auto *previousTable = qobject_cast<QTextTable *>(_doc->frameAt(block.previous().position()));
            if (table && table == previousTable
                && table->cellAt(block.position()).row() == table->cellAt(block.previous().position()).row())
                out += u'\t';
            else if (!block.blockFormat().boolProperty(ContinuedLineProperty))
                out += u'\n';
        }
        // A range ending exactly at a block's start keeps the separator before that block but none
        // of its text.
        if (block.position() == to && !first)
            break;
        first = false;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Each fragment is cut to [from, to), and fragments outside the range are skipped.
            const int start = std::max(from, fragment.position());
            const int end = std::min(to, fragment.position() + fragment.length());
            if (start >= end)
                continue;
            const QTextCharFormat format = fragment.charFormat();
            // Images and user objects copy as their SourceTextProperty, once per object character
            // in range.
            if (format.isImageFormat() || format.objectType() >= QTextFormat::UserObject) {
                const QString source = format.stringProperty(SourceTextProperty);
                for (int i = start; i < end; ++i)
                    out += source;
                continue;
            }
            QString text = fragment.text().mid(start - fragment.position(), end - start);
            // Line separators inside a block come out as new lines.
            text.replace(QChar::LineSeparator, u'\n');
            out += text;
        }
    }
    return out;
}

QString BlockDocument::dump() const
{
    // Lists each block's format and its fragments with their formats, then every decoration.
    // Property ids are given in hex and brushes as ARGB colour names.
    QString out;
    const auto formatText = [](const QTextFormat &f) {
        QStringList parts;
        const auto props = f.properties();
        for (auto it = props.cbegin(); it != props.cend(); ++it) {
            QString value = it.value().toString();
            if (it.value().metaType() == QMetaType::fromType<QBrush>())
                value = it.value().value<QBrush>().color().name(QColor::HexArgb);
            parts << QStringLiteral("%1=%2").arg(it.key(), 0, 16).arg(value);
        }
        return parts.join(u',');
    };
    for (QTextBlock block = _doc->begin(); block.isValid(); block = block.next()) {
        out += QStringLiteral("block %1 [%2]\n").arg(block.blockNumber()).arg(formatText(block.blockFormat()));
        for (auto it = block.begin(); !it.atEnd(); ++it)
            out += QStringLiteral("  \"%1\" [%2]\n").arg(it.fragment().text(), formatText(it.fragment().charFormat()));
    }
    for (const Decoration &d : _decorations)
        out += QStringLiteral("decoration %1 %2-%3 x=%4 %5 %6\n")
                   .arg(int(d.kind))
                   .arg(d.firstBlock)
                   .arg(d.lastBlock)
                   .arg(d.x)
                   .arg(d.color.name(QColor::HexArgb), d.text);
    return out;
}

namespace {

// The same character formats over [from, to) of two blocks, wherever the
// documents happen to split their fragments.
bool sameFormats(const QTextBlock &a, const QTextBlock &b, int from, int to)
{
    QTextBlock::iterator i = a.begin();
    QTextBlock::iterator j = b.begin();
    const int baseA = a.position();
    const int baseB = b.position();
    int at = from;
    while (at < to) {
        // Each iterator advances to the fragment covering offset at, and at then jumps to the
        // nearer fragment end. With splits [0,5) [5,10) against [0,10), it compares [0,5) with
        // [0,10), then [5,10) with [0,10).
        while (!i.atEnd() && i.fragment().position() - baseA + i.fragment().length() <= at)
            ++i;
        while (!j.atEnd() && j.fragment().position() - baseB + j.fragment().length() <= at)
            ++j;
        // Running out of fragments before to means the blocks differ in length.
        if (i.atEnd() || j.atEnd())
            return false;
        const QTextFragment x = i.fragment();
        const QTextFragment y = j.fragment();
        if (x.charFormat() != y.charFormat())
            return false;
        at = std::min(x.position() - baseA + x.length(), y.position() - baseB + y.length());
    }
    return true;
}

} // namespace

double BlockDocument::unchangedHeight(const BlockDocument &earlier, bool *whole) const
{
    if (whole)
        *whole = false;
    // Returns 0 when widths differ or are unset, or when either document has objects, code lines,
    // a grid, child frames, different decorations or a different root frame format.
    if (_width <= 0 || _width != earlier._width || _hasObjects || earlier._hasObjects || !_codeLines.empty()
        || !earlier._codeLines.empty() || _decorations != earlier._decorations || _grid || earlier._grid
        || !_doc->rootFrame()->childFrames().isEmpty() || !earlier._doc->rootFrame()->childFrames().isEmpty()
        || _doc->rootFrame()->frameFormat() != earlier._doc->rootFrame()->frameFormat())
        return 0;
    double same = 0;
    QTextBlock a = earlier._doc->begin();
    QTextBlock b = _doc->begin();
    for (; a.isValid() && b.isValid(); a = a.next(), b = b.next()) {
        const QTextLayout *la = a.layout();
        const QTextLayout *lb = b.layout();
        // The block must sit at the same position, with the same formats, list membership and
        // direction.
        if (!la || !lb || la->position() != lb->position() || a.blockFormat() != b.blockFormat()
            || a.charFormat() != b.charFormat() || bool(a.textList()) != bool(b.textList())
            || a.textDirection() != b.textDirection())
            return same;
        const QString textA = a.text();
        const QString textB = b.text();
        // A block without laid-out lines stops the comparison.
        if (la->lineCount() == 0 || lb->lineCount() == 0)
            return same;
        const int lines = std::min(la->lineCount(), lb->lineCount());
        for (int n = 0; n < lines; ++n) {
            const QTextLine x = la->lineAt(n);
            const QTextLine y = lb->lineAt(n);
            // Each line must match in start, length, rectangle, natural width, text and character
            // formats. same then reaches that line's bottom.
            if (x.textStart() != y.textStart() || x.textLength() != y.textLength() || x.rect() != y.rect()
                || x.naturalTextWidth() != y.naturalTextWidth()
                || QStringView(textA).mid(x.textStart(), x.textLength())
                       != QStringView(textB).mid(y.textStart(), y.textLength())
                || !sameFormats(a, b, x.textStart(), x.textStart() + x.textLength()))
                return same;
            same = la->position().y() + x.rect().bottom();
        }
        // Matching leading lines still count when the block then differs in line count or later
        // text.
        if (la->lineCount() != lb->lineCount() || textA != textB)
            return same;
        same = la->position().y() + la->lineAt(lines - 1).rect().bottom();
    }
    // whole is set only when every block matched and the document sizes agree.
    if (whole)
        *whole = !a.isValid() && !b.isValid() && _doc->size() == earlier._doc->size();
    return same;
}

bool BlockDocument::absorbGrowth(const BlockDocument &grown, double *changedFrom)
{
    QTextDocument *other = grown._doc.get();
    // This applies only to plain text with the same block count, decorations, root frame and
    // source flags, and no tables, code lines or images. Anything else returns false and leaves
    // this document unchanged.
    if (_hasObjects || grown._hasObjects || !_codeLines.empty() || !grown._codeLines.empty()
        || !_imageSources.isEmpty() || !grown._imageSources.isEmpty() || _tableCells != 0 || grown._tableCells != 0
        || firstLine != grown.firstLine || continuesPrevious != grown.continuesPrevious
        || startsNewLine != grown.startsNewLine || overlapAbove != grown.overlapAbove
        || _doc->blockCount() != other->blockCount() || _decorations != grown._decorations
        || !_doc->rootFrame()->childFrames().isEmpty() || !other->rootFrame()->childFrames().isEmpty()
        || _doc->rootFrame()->frameFormat() != other->rootFrame()->frameFormat())
        return false;
    // Two blocks match as list items when both or neither are in a list with the same list format.
    const auto sameList = [](const QTextBlock &a, const QTextBlock &b) {
        const QTextList *x = a.textList();
        const QTextList *y = b.textList();
        return bool(x) == bool(y) && (!x || x->format() == y->format());
    };
    QTextBlock a = _doc->begin();
    QTextBlock b = other->begin();
    // Every text block but the last is the same, text and formats.
    for (; a.next().isValid(); a = a.next(), b = b.next()) {
        if (a.length() != b.length() || a.blockFormat() != b.blockFormat() || a.charFormat() != b.charFormat()
            || !sameList(a, b) || a.text() != b.text() || !sameFormats(a, b, 0, a.length() - 1))
            return false;
    }
    // The last one goes on from where this one ends, its text so far in the
    // same formats (a closing emphasis mark may have changed earlier text).
    const int kept = a.length() - 1;
    const QString grownText = b.text();
    // The grown last block must be strictly longer, start with this block's text, and keep its
    // formats over the text both share.
    if (b.length() <= a.length() || a.blockFormat() != b.blockFormat() || a.charFormat() != b.charFormat()
        || !sameList(a, b) || !QStringView(grownText).startsWith(a.text()) || !sameFormats(a, b, 0, kept))
        return false;

    // Drawn as before down to the last line laid out, which the new text
    // may wrap differently.
    double top = 0;
    // changedFrom is the top of the last laid-out line, since new text may rewrap from there.
    // Without a width or lines, it is the block's top.
    if (const QTextLayout *layout = a.layout(); _width > 0 && layout && layout->lineCount() > 0)
        top = layout->position().y() + layout->lineAt(layout->lineCount() - 1).y();
    else
        top = textBlockTop(a.blockNumber());

    QTextCursor cursor(_doc.get());
    cursor.beginEditBlock();
    cursor.setPosition(a.position() + kept);
    const int base = b.position();
    // Only the part of each fragment past kept is inserted, in the grown format. With kept 10 and
    // a fragment at [8,15), the grown text 10 to 15 is appended.
    for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int start = fragment.position() - base;
        const int end = start + fragment.length();
        if (end <= kept)
            continue;
        const int from = std::max(start, kept);
        cursor.insertText(QStringView(grownText).mid(from, end - from).toString(), fragment.charFormat());
    }
    cursor.endEditBlock();
    // Takes the grown document's last source line; firstLine was required to be equal.
    lastLine = grown.lastLine;
    if (changedFrom)
        *changedFrom = top;
    return true;
}

bool BlockDocument::sameAs(const BlockDocument &other, QString *why) const
{
    // Each check stores a reason for its failure in why, when given, and stops at the first
    // difference.
    const auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (_doc->blockCount() != other._doc->blockCount())
        return fail(QStringLiteral("block count %1 vs %2").arg(_doc->blockCount()).arg(other._doc->blockCount()));
    if (_doc->rootFrame()->frameFormat() != other._doc->rootFrame()->frameFormat())
        return fail(QStringLiteral("root frame format"));
    for (QTextBlock a = _doc->begin(), b = other._doc->begin(); a.isValid(); a = a.next(), b = b.next()) {
        if (a.text() != b.text())
            return fail(QStringLiteral("block %1 text \"%2\" vs \"%3\"").arg(a.blockNumber()).arg(a.text(), b.text()));
        if (a.blockFormat() != b.blockFormat())
            return fail(QStringLiteral("block %1 format").arg(a.blockNumber()));
        if (a.charFormat() != b.charFormat())
            return fail(QStringLiteral("block %1 char format").arg(a.blockNumber()));
        // Runs of one format: where the document happens to split its
        // fragments depends on the order of edits and shows nowhere.
        const auto runs = [](const QTextBlock &block) {
            QList<QPair<QString, QTextCharFormat>> out;
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (!out.isEmpty() && out.back().second == fragment.charFormat())
                    out.back().first += fragment.text();
                else
                    out.append({fragment.text(), fragment.charFormat()});
            }
            return out;
        };
        const auto runsA = runs(a);
        const auto runsB = runs(b);
        // Runs are compared pairwise before their counts, so a differing run is reported before a
        // missing one.
        for (qsizetype i = 0; i < std::min(runsA.size(), runsB.size()); ++i) {
            if (runsA[i] != runsB[i])
                return fail(QStringLiteral("block %1 run \"%2\"").arg(a.blockNumber()).arg(runsA[i].first));
        }
        if (runsA.size() != runsB.size())
            return fail(QStringLiteral("block %1 run count").arg(a.blockNumber()));
        // The column widths of a long table's band are set when it is laid
        // out (from the width), not built.
        const auto builtFormat = [](const QTextFrame *frame) {
            QTextFrameFormat format = frame->frameFormat();
            format.clearProperty(QTextFormat::TableColumnWidthConstraints);
            return format;
        };
        QTextFrame *frameA = _doc->frameAt(a.position());
        QTextFrame *frameB = other._doc->frameAt(b.position());
        if (builtFormat(frameA) != builtFormat(frameB))
            return fail(QStringLiteral("block %1 frame format").arg(a.blockNumber()));
        auto *tableA = qobject_cast<QTextTable *>(frameA);
        auto *tableB = qobject_cast<QTextTable *>(frameB);
        if (bool(tableA) != bool(tableB))
            return fail(QStringLiteral("block %1 table").arg(a.blockNumber()));
        if (tableA && tableA->cellAt(a.position()).format() != tableB->cellAt(b.position()).format())
            return fail(QStringLiteral("block %1 cell format").arg(a.blockNumber()));
    }
    // Grids are compared by shape, and the column widths set at layout are left out.
    if (bool(_grid) != bool(other._grid) || (_grid && !_grid->sameShape(*other._grid)))
        return fail(QStringLiteral("grid"));
    if (_decorations != other._decorations)
        return fail(QStringLiteral("decorations"));
    if (firstLine != other.firstLine || lastLine != other.lastLine)
        return fail(QStringLiteral("source lines %1-%2 vs %3-%4")
                        .arg(firstLine)
                        .arg(lastLine)
                        .arg(other.firstLine)
                        .arg(other.lastLine));
    return true;
}

// ---------------------------------------------------------------------------
// DocumentBuilder

DocumentBuilder::DocumentBuilder(BlockDocument &out, const MarkdownConfig &config, BuildServices services)
    : _out(&out), _config(config), _services(std::move(services)), _cursor(out.document())
{
    // One edit block for the whole build: outside one, every insertion asks
    // the block's text layout where the cursor stands, which itemizes the
    // whole block again (quadratic in a long styled paragraph).
    _cursor.beginEditBlock();
}

int DocumentBuilder::nextBlockNumber() const
{
    // A fresh cursor block is empty and unused, so the next block is that one; otherwise a new
    // block follows it.
    return _fresh ? _cursor.blockNumber() : _cursor.blockNumber() + 1;
}

int DocumentBuilder::lastBlockNumber() const
{
    // After a grid this is the document's last block, after a table the block holding the end of
    // its last cell, otherwise the last block started (-1 when none).
    if (_lastGrid)
        return _out->document()->blockCount() - 1;
    if (_lastTable) {
        QTextTableCell cell = _lastTable->cellAt(_lastTable->rows() - 1, _lastTable->columns() - 1);
        return cell.lastCursorPosition().blockNumber();
    }
    return _lastBlock;
}

QTextBlockFormat DocumentBuilder::indented(QTextBlockFormat format) const
{
    // The current indents add to the format's own margins: a left margin of 4 under an indent of
    // 24 gives 28.
    format.setLeftMargin(format.leftMargin() + _indent);
    format.setRightMargin(format.rightMargin() + _rightIndent);
    return format;
}

int DocumentBuilder::startBlock(QTextBlockFormat format, const QTextCharFormat &blockCharFormat)
{
    return startBlockRaw(indented(std::move(format)), blockCharFormat);
}

int DocumentBuilder::startBlockRaw(const QTextBlockFormat &given, const QTextCharFormat &blockCharFormat)
{
    QTextBlockFormat format = given;
    // A top margin queued in _pendingTop goes on this block only, and is then cleared.
    if (_pendingTop != 0) {
        format.setTopMargin(format.topMargin() + _pendingTop);
        _pendingTop = 0;
    }
    // A fresh block (after a cell, a table end or a new piece) is reused, so no empty block is
    // left above.
    if (_fresh) {
        _cursor.setBlockFormat(format);
        // Merged: the first block of a table cell carries the cell's format.
        if (!blockCharFormat.isEmpty())
            _cursor.mergeBlockCharFormat(blockCharFormat);
    } else {
        _cursor.insertBlock(format, blockCharFormat);
    }
    // Per-block state restarts: the format runs, the trailing space, any continuation and the last
    // table.
    _fresh = false;
    _open = true;
    _afterDisplay = false;
    _continuation.reset();
    _runs = 0;
    _endsWithSpace = false;
    _lastBlock = _cursor.blockNumber();
    _lastTable = nullptr;
    // While a grid is being built (_gridWidths set), _lastGrid is left as it is.
    if (!_gridWidths)
        _lastGrid = false;
    // A marker waiting for its block gets this block as both its first and its last.
    if (_pendingMarker) {
        Decoration marker = *_pendingMarker;
        marker.firstBlock = marker.lastBlock = _lastBlock;
        _out->decorations().append(marker);
        _pendingMarker.reset();
    }
    return _lastBlock;
}

void DocumentBuilder::closeBlock()
{
    _open = false;
    _continuation.reset();
}

void DocumentBuilder::ensureInline()
{
    if (_open)
        return;
    // After a display formula, the paragraph resumes in a block of its saved format. _afterDisplay
    // lets insertText() drop a leading line end.
    if (_continuation) {
        const QTextBlockFormat format = *_continuation;
        startBlockRaw(format, {});
        _afterDisplay = true;
        return;
    }
    // Otherwise, a plain block at the current indents.
    startBlock(QTextBlockFormat());
}

void DocumentBuilder::pushIndent(double left, double right)
{
    // Indents nest: each push saves the pair that popIndent() restores. Popping an empty stack
    // does nothing.
    _indentStack.append({_indent, _rightIndent});
    _indent += left;
    _rightIndent += right;
}

void DocumentBuilder::popIndent()
{
    if (_indentStack.isEmpty())
        return;
    std::tie(_indent, _rightIndent) = _indentStack.takeLast();
}

void DocumentBuilder::addBottomMargin(double margin)
{
    // The space goes below whatever was built last: the grid, the last table or the last block. It
    // is dropped when nothing has been built yet.
    if (_lastGrid && _out->grid()) {
        _out->grid()->bottomMargin += margin;
        return;
    }
    if (_lastTable) {
        QTextTableFormat format = _lastTable->format();
        format.setBottomMargin(format.bottomMargin() + margin);
        _lastTable->setFormat(format);
        return;
    }
    if (_lastBlock < 0)
        return;
    QTextCursor cursor(_out->document()->findBlockByNumber(_lastBlock));
    QTextBlockFormat format = cursor.blockFormat();
    format.setBottomMargin(format.bottomMargin() + margin);
    cursor.setBlockFormat(format);
}

void DocumentBuilder::applyLink(QTextCharFormat &format) const
{
    // Only the innermost pushed link applies to the text.
    if (_links.isEmpty())
        return;
    format.setAnchor(true);
    format.setAnchorHref(_links.last());
}

void DocumentBuilder::insertText(const QString &text, const std::optional<TextStyle> &style)
{
    QTextCharFormat format;
    // An absent style gives an empty character format.
    if (style)
        style->applyTo(format);
    insertText(text, format);
}

void DocumentBuilder::insertText(const QString &text, QTextCharFormat format)
{
    // Empty text does nothing, not even open a block.
    if (text.isEmpty())
        return;
    ensureInline();
    applyLink(format);
    QString line = text;
    // A line end inside a paragraph stays a line end, in the same block.
    line.replace(u"\r\n"_qs, QString(QChar::LineSeparator));
    line.replace(u'\n', QChar::LineSeparator);
    line.replace(u'\r', QChar::LineSeparator);
    // The line end after a display formula is already made by its block.
    if (_afterDisplay && _cursor.block().length() == 1 && line.startsWith(QChar::LineSeparator))
        line.remove(0, 1);
    _afterDisplay = false;
    // Laying out one enormous block costs far more than its share: past a
    // bound, the text goes on in a new block of the same format.
    // The cut falls after a space where there is one near the bound; the
    // pieces sit without a gap and copy as one text (ContinuationProperty).
    // So does a block of too many format runs, at the next space.
    bool newRun = _runs == 0 || format != _runFormat;
    for (;;) {
        // Each pass either cuts or ends the loop. room is how many characters still fit in this
        // block, and -1 means no cut.
        qsizetype room = -1;
        if (_cursor.block().length() + line.size() > maxBlockLength)
            room = roomBeforeCut(_cursor, line);
        else if (newRun && _runs >= maxBlockRuns)
            room = roomBeforeRunCut(line);
        if (room < 0)
            break;
        // A room of 0 inserts nothing and only starts the next block.
        if (room > 0)
            _cursor.insertText(line.left(room), format);
        line.remove(0, room);
        _runs = 0;
        newRun = true;
        _endsWithSpace = false;
        const QTextBlockFormat next = continuationAfterCut(_cursor);
        // A top-level paragraph goes on in a document of its own every few
        // blocks, so that no single layout grows with the paragraph.
        if (_cursor.blockNumber() + 1 >= blocksPerPiece && startPiece(next))
            continue;
        _lastBlock = -1;
        // The new block keeps the block's character format and the continuation format, so it
        // joins the paragraph without a gap.
        _cursor.insertBlock(next, _cursor.blockCharFormat());
        _lastBlock = _cursor.blockNumber();
    }
    if (!line.isEmpty()) {
        _cursor.insertText(line, format);
        // Consecutive insertions in one format count as a single run.
        if (newRun) {
            ++_runs;
            _runFormat = format;
        }
        // A trailing space lets the next run cut fall right there (roomBeforeRunCut() returns 0).
        _endsWithSpace = line.back() == u' ';
    }
}

qsizetype DocumentBuilder::roomBeforeRunCut(QStringView line) const
{
    // Cut at once after a trailing space; otherwise after the first space in the line, when text
    // follows it.
    if (_endsWithSpace)
        return 0;
    const qsizetype space = line.indexOf(u' ');
    if (space >= 0 && space + 1 < line.size())
        return space + 1;
    // No space to cut at for a while: anywhere between two runs.
    return _runs >= maxBlockRuns + maxBlockRuns / 8 ? 0 : -1;
}

void DocumentBuilder::insertCodeLine(const QString &text, const QTextCharFormat &format, qsizetype rowLength)
{
    ensureInline();
    CodeLines::insertRows(_cursor, text, format, rowLength);
    // Code rows restart the run count, and the last block is the one the cursor ends in.
    _runs = 0;
    _lastBlock = _cursor.blockNumber();
}

void DocumentBuilder::insertObject(QTextCharFormat format)
{
    ensureInline();
    applyLink(format);
    _out->markHasObjects();
    // The object is one replacement character carrying the object's format and any link.
    _cursor.insertText(QString(QChar::ObjectReplacementCharacter), format);
}

void DocumentBuilder::insertDisplayObject(QTextCharFormat format, double margin)
{
    // The paragraph continues after the formula in a block like its own.
    QTextBlockFormat paragraph;
    // The paragraph's format comes from the open block, a continuation still pending, or a bare
    // block at the current indents.
    if (_open)
        paragraph = _cursor.blockFormat();
    else if (_continuation)
        paragraph = *_continuation;
    else {
        paragraph.setLeftMargin(_indent);
        paragraph.setRightMargin(_rightIndent);
    }
    // So is the line end before it.
    if (_open && _cursor.block().length() > 1
        && _cursor.block().text().endsWith(QChar::LineSeparator)) {
        _cursor.deletePreviousChar();
    }
    QTextBlockFormat centred = paragraph;
    centred.setAlignment(Qt::AlignHCenter);
    centred.setBottomMargin(margin);
    // An empty open block becomes the centred one, adding margin to its own top margin. Otherwise
    // a new centred block starts, with margin above.
    if (_open && _cursor.block().length() == 1) {
        // Nothing before it in this block: the block itself is centred.
        centred.setTopMargin(paragraph.topMargin() + margin);
        _cursor.setBlockFormat(centred);
    } else {
        centred.setTopMargin(margin);
        _open = false;
        startBlockRaw(centred, {});
    }
    applyLink(format);
    _out->markHasObjects();
    _cursor.insertText(QString(QChar::ObjectReplacementCharacter), format);
    // The continuation has no top margin, so text after the formula follows right below it.
    // ensureInline() opens it when text arrives.
    paragraph.setTopMargin(0);
    _open = false;
    _continuation = paragraph;
}

void DocumentBuilder::pushLink(const QString &href)
{
    _links.append(href);
}

void DocumentBuilder::popLink()
{
    if (!_links.isEmpty())
        _links.removeLast();
}

QTextTable *DocumentBuilder::beginTable(int rows, int columns, QTextTableFormat format)
{
    // Closes the paragraph and folds the indents and the pending top margin into the table's
    // margins.
    closeBlock();
    format.setLeftMargin(format.leftMargin() + _indent);
    format.setRightMargin(format.rightMargin() + _rightIndent);
    format.setTopMargin(format.topMargin() + _pendingTop);
    _pendingTop = 0;
    // Outside a fresh block, an empty block is inserted first so the table starts on its own.
    if (!_fresh)
        _cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    QTextTable *table = _cursor.insertTable(rows, columns, format);
    _out->addTableCells(qsizetype(rows) * columns);
    // The indents are saved here because cells replace them with their padding; endTable()
    // restores them.
    _tables.append({table, _indent, _rightIndent});
    return table;
}

void DocumentBuilder::enterCell(int row, int column, const QTextTableCellFormat &format, Qt::Alignment alignment,
                                double paddingH)
{
    QTextTable *table = _tables.last().table;
    QTextTableCell cell = table->cellAt(row, column);
    // An empty format leaves the cell's format as it was.
    if (!format.properties().isEmpty())
        cell.setFormat(format);
    // The cell's first block is fresh, so startBlock() reuses it. The cell padding becomes both
    // indents.
    _cursor = cell.firstCursorPosition();
    _fresh = true;
    _open = false;
    _continuation.reset();
    _indent = paddingH;
    _rightIndent = paddingH;
    QTextBlockFormat block;
    block.setAlignment(alignment);
    startBlock(block, {});
}

namespace {

// The widths of a table cell's content (px): its widest unbreakable part
// and its whole content on one line (per line of a hard break), each with
// the cell's horizontal padding.
struct CellWidths
{
    double least = 0;   // widest word, with the padding
    double most = 0;    // all on one line, with the padding
    double padding = 0;
};

CellWidths cellWidths(QTextBlock first, int last)
{
    double widestPadding = 0;
    QTextDocument *doc = const_cast<QTextDocument *>(first.document());
    double least = 0;
    double most = 0;
    // Words end at spaces. A line separator ends both a word and a line. An object is added to the
    // word and line it sits in. least is the widest word plus padding, most the widest line plus
    // padding. With 10 px letters and a 5 px space, "ab cd" gives least 20 and most 45.
    for (QTextBlock block = first; block.isValid() && block.blockNumber() <= last; block = block.next()) {
        const QTextBlockFormat bf = block.blockFormat();
        const double padding = bf.leftMargin() + bf.rightMargin() + bf.textIndent()
            + bf.indent() * doc->indentWidth();
        widestPadding = std::max(widestPadding, padding);
        double line = 0;
        double word = 0;
        const auto endWord = [&] {
            least = std::max(least, word + padding);
            word = 0;
        };
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // Each fragment is measured in its own font, resolved against the document's default.
            const QFontMetricsF metrics(format.font().resolve(doc->defaultFont()));
            const QString text = fragment.text();
            qsizetype from = 0;
            for (qsizetype i = 0; i <= text.size(); ++i) {
                const QChar c = i < text.size() ? text[i] : QChar();
                if (i < text.size() && c != u' ' && c != QChar::LineSeparator && c != QChar::ObjectReplacementCharacter)
                    continue;
                const double w = metrics.horizontalAdvance(text.mid(from, i - from));
                line += w;
                word += w;
                if (i == text.size())
                    break;
                if (c == QChar::ObjectReplacementCharacter) {
                    // An image or a formula: as wide as it is drawn.
                    double object = 0;
                    // An image takes the width set in its format; otherwise the registered
                    // handler's intrinsic size is used, or 0 when there is none.
                    if (format.isImageFormat() && format.toImageFormat().width() > 0)
                        object = format.toImageFormat().width();
                    else if (QTextObjectInterface *handler = doc->documentLayout()->handlerForObject(format.objectType()))
                        object = handler->intrinsicSize(doc, fragment.position() + int(i), format).width();
                    line += object;
                    word += object;
                } else if (c == u' ') {
                    line += metrics.horizontalAdvance(c);
                    endWord();
                } else {
                    endWord();
                    most = std::max(most, line + padding);
                    line = 0;
                }
                from = i + 1;
            }
        }
        endWord();
        most = std::max(most, line + padding);
    }
    // most is raised to least, so a column never asks for less than it needs.
    return {least, std::max(least, most), widestPadding};
}

// The same for a cell of a grid, measured with the text layouts its blocks
// are drawn with: one shaping of the whole text rather than one per word
// (several times faster). Cells with objects are measured as above, as
// their sizes come from the document's layout, which a grid's document
// gets only once built.
CellWidths gridCellWidths(QTextBlock first, int last)
{
    CellWidths out;
    for (QTextBlock block = first; block.isValid() && block.blockNumber() <= last; block = block.next()) {
        if (block.text().contains(QChar::ObjectReplacementCharacter))
            return cellWidths(first, last);
    }
    for (QTextBlock block = first; block.isValid() && block.blockNumber() <= last; block = block.next()) {
        const QTextBlockFormat bf = block.blockFormat();
        const double padding = bf.leftMargin() + bf.rightMargin() + bf.textIndent()
            + bf.indent() * block.document()->indentWidth();
        out.padding = std::max(out.padding, padding);
        QTextLayout *layout = block.layout();
        QTextOption option = block.document()->defaultTextOption();
        option.setWrapMode(QTextOption::WordWrap);
        // Word wrap is set for the measure, so minimumWidth() comes from word breaks rather than
        // from the document's break-anywhere mode.
        layout->setTextOption(option);
        layout->beginLayout();
        double natural = 0;
        for (;;) {
            QTextLine line = layout->createLine();
            if (!line.isValid())
                break;
            // An effectively unbounded line keeps each hard line whole, so natural is the widest
            // line. minimumWidth() is the widest unbreakable part.
            line.setLineWidth(1e7);
            natural = std::max(natural, line.naturalTextWidth());
        }
        layout->endLayout();
        out.least = std::max(out.least, layout->minimumWidth() + padding);
        out.most = std::max(out.most, natural + padding);
    }
    out.most = std::max(out.most, out.least);
    return out;
}

// Adds a cell's widths to its column's; `frame`: the padding and border
// around the cell's content.
void addCellWidths(TableColumns &columns, int column, const CellWidths &cell, double frame, double fontSize)
{
    // A column's minimum and maximum only grow, each cell rounded up after adding the frame. least
    // 41.2 with frame 17 gives 59.
    columns.minWidth[size_t(column)] = std::max(columns.minWidth[size_t(column)], std::ceil(cell.least + frame));
    columns.maxWidth[size_t(column)] = std::max(columns.maxWidth[size_t(column)], std::ceil(cell.most + frame));
    // Room for a wide character or two, as a word too long for its column
    // breaks anywhere.
    columns.narrowest = std::max(columns.narrowest, std::ceil(cell.padding + frame + 2 * fontSize));
}

} // namespace

bool DocumentBuilder::beginGrid(int columns, const QTextTableFormat &format, std::shared_ptr<TableColumns> widths)
{
    // A grid needs the whole document to itself: empty and fresh, with no grid yet, and no open
    // table, marker, continuation, display formula or quote bar. Otherwise nothing changes and
    // false is returned.
    if (!widths || !_fresh || _out->document()->characterCount() > 1 || _out->grid() || !_tables.isEmpty()
        || _pendingMarker || _continuation || _afterDisplay || !_openBars.isEmpty())
        return false;
    closeBlock();
    TableGrid grid;
    grid.columns = columns;
    grid.border = format.border();
    grid.padding = format.cellPadding();
    grid.borderColor = format.borderBrush().color();
    // The grid keeps the current indents in its margins. Cells replace the indents with their
    // padding, so endGrid() restores them from _gridIndent.
    grid.leftMargin = format.leftMargin() + _indent;
    grid.rightMargin = format.rightMargin() + _rightIndent;
    grid.topMargin = format.topMargin() + _pendingTop;
    grid.bottomMargin = format.bottomMargin();
    _pendingTop = 0;
    _out->setGrid(grid);
    _gridIndent = _indent;
    _gridRightIndent = _rightIndent;
    _gridWidths = std::move(widths);
    _gridCells = 0;
    _gridCellFirst = -1;
    return true;
}

void DocumentBuilder::measureGridCell()
{
    // Each cell when the next begins (or the grid ends): the cost of
    // measuring them falls between the build's steps, not all at its end.
    if (_gridCellFirst < 0)
        return;
    TableGrid *grid = _out->grid();
    QTextDocument *doc = _out->document();
    // Only columns inside the widths' count are measured, but every cell is counted.
    if (grid && _gridWidths && size_t(_gridCellColumn) < _gridWidths->maxWidth.size()) {
        // Each column with its padding on both sides and one border (the
        // one on the far side of the last column comes on top), and a
        // pixel to spare for rounding.
        const double frame = 2 * grid->padding + grid->border + 1;
        // The cell runs from its first block to the document's last, as nothing follows it yet.
        addCellWidths(*_gridWidths, _gridCellColumn,
                      gridCellWidths(doc->findBlockByNumber(_gridCellFirst), doc->blockCount() - 1), frame,
                      _config.p()->textStyle.fontSize.value_or(16.0));
    }
    ++_gridCells;
    _gridCellFirst = -1;
}

void DocumentBuilder::enterGridCell(int column, Qt::Alignment alignment, double paddingH)
{
    // Measures the previous cell, then starts this cell's block tagged with its column, which
    // plainText() turns into a tab or a new line.
    measureGridCell();
    _indent = paddingH;
    _rightIndent = paddingH;
    _continuation.reset();
    QTextBlockFormat block;
    block.setAlignment(alignment);
    block.setProperty(GridCellProperty, column);
    startBlock(block, {});
    _gridCellFirst = _cursor.blockNumber();
    _gridCellColumn = column;
}

void DocumentBuilder::endGrid()
{
    measureGridCell();
    TableGrid *grid = _out->grid();
    if (grid) {
        QTextDocument *doc = _out->document();
        _out->addTableCells(_gridCells);
        grid->widths = std::move(_gridWidths);
        // Rows are cells rounded up per column: 7 cells in 3 columns make 3 rows. max(1, …) avoids
        // dividing by zero columns.
        grid->rows = int((_gridCells + grid->columns - 1) / std::max(1, grid->columns));
        const QFontMetricsF metrics(doc->begin().charFormat().font().resolve(doc->defaultFont()));
        // One line of the first block's font, with cell padding above and below and one border.
        grid->rowEstimate = metrics.height() + 2 * grid->padding + grid->border;
    }
    _gridWidths.reset();
    _indent = _gridIndent;
    _rightIndent = _gridRightIndent;
    _open = false;
    _continuation.reset();
    // _lastGrid makes addBottomMargin() and lastBlockNumber() act on the grid.
    _lastGrid = true;
    _lastBlock = -1;
}

bool DocumentBuilder::startTableBand(double overlap)
{
    // The block Qt keeps after the band's table takes no room.
    const QTextCharFormat blockChar = _cursor.blockCharFormat();
    // Ends this document after the table and continues in a new piece, carrying the block's
    // character format and the overlap. Returns false, with the cursor's block already collapsed,
    // when startPiece() refuses.
    collapseAfterTable();
    if (!startPiece(QTextBlockFormat()))
        return false;
    _cursor.setBlockCharFormat(blockChar);
    _out->startsNewLine = true;
    _out->overlapAbove = overlap;
    _fresh = true;
    _open = false;
    return true;
}

void DocumentBuilder::collapseAfterTable()
{
    // Acts only right after a table, while the cursor is still in the fresh block Qt keeps after
    // it.
    if (!_fresh || !_lastTable)
        return;
    QTextBlockFormat none;
    // A fixed line height of 0 and a 1 px font keep that block from adding height.
    none.setLineHeight(0, QTextBlockFormat::FixedHeight);
    QTextCharFormat tiny;
    tiny.setProperty(QTextFormat::FontPixelSize, 1);
    _cursor.setBlockFormat(none);
    _cursor.setBlockCharFormat(tiny);
}

void DocumentBuilder::endTable(const std::shared_ptr<TableColumns> &columns)
{
    const TableState state = _tables.takeLast();
    // With column widths, every cell is measured into them, and the table is registered as a band
    // for fitBands().
    if (columns) {
        // Each column with its cell padding on both sides and one border
        // (the one on the far side of the last column comes on top), and a
        // pixel to spare, so Qt never finds a cell needs more than given.
        const QTextTableFormat format = state.table->format();
        const double frame = 2 * format.cellPadding() + format.border() + 1;
        for (int r = 0; r < state.table->rows(); ++r) {
            for (int c = 0; c < state.table->columns() && size_t(c) < columns->maxWidth.size(); ++c) {
                const QTextTableCell tableCell = state.table->cellAt(r, c);
                addCellWidths(*columns, c, cellWidths(tableCell.firstCursorPosition().block(),
                                                      tableCell.lastCursorPosition().blockNumber()),
                              frame, _config.p()->textStyle.fontSize.value_or(16.0));
            }
        }
        _out->addTableBand(state.table, columns);
    }
    // The cursor moves to the fresh block after the table, and the indents return to those from
    // beginTable().
    _cursor = state.table->lastCursorPosition();
    _cursor.movePosition(QTextCursor::NextBlock);
    _indent = state.indent;
    _rightIndent = state.rightIndent;
    _fresh = true;
    _open = false;
    _continuation.reset();
    _lastTable = state.table;
    _lastBlock = -1;
}

qsizetype DocumentBuilder::roomBeforeCut(const QTextCursor &cursor, QStringView line)
{
    const qsizetype room = std::max<qsizetype>(0, maxBlockLength - cursor.block().length());
    // A full block cuts at once, inserting nothing.
    if (room == 0)
        return 0;
    const qsizetype space = line.left(room).lastIndexOf(u' ');
    // The cut falls after the last space within the room when that space is at most 200 characters
    // back, else at the room itself. With room 1000, a space at 950 cuts at 951; a space at 700
    // cuts at 1000.
    return space >= 0 && space >= room - 200 ? space + 1 : room;
}

QTextBlockFormat DocumentBuilder::continuationAfterCut(QTextCursor &cursor)
{
    QTextBlockFormat current = cursor.blockFormat();
    QTextBlockFormat next = current;
    // The next block copies this format without its top margin, flagged as a continuation. The
    // current block loses its bottom margin, so the two join without a gap.
    next.setTopMargin(0);
    next.setProperty(ContinuationProperty, true);
    if (current.bottomMargin() != 0) {
        current.setBottomMargin(0);
        cursor.setBlockFormat(current);
    }
    return next;
}

void DocumentBuilder::breakPieceAfterRow()
{
    // A new piece starts only once this document holds maxBlockLength * blocksPerPiece characters.
    if (_out->document()->characterCount() < maxBlockLength * blocksPerPiece)
        return;
    if (startPiece(QTextBlockFormat())) {
        _out->startsNewLine = true;
        _fresh = true;
        _open = false;
    }
}

void DocumentBuilder::breakPieceBetweenBlocks()
{
    // Only between blocks, with none fresh or open, and only once the document is large by
    // characters or by block count.
    if (_fresh || _open)
        return;
    QTextDocument *doc = _out->document();
    if (doc->characterCount() < maxBlockLength * blocksPerPiece && doc->blockCount() < maxPieceBlocks)
        return;
    if (startPiece(QTextBlockFormat())) {
        _out->startsNewLine = true;
        _fresh = true;
        _open = false;
    }
}

void DocumentBuilder::openBar(const Decoration &bar)
{
    _openBars.append(bar);
}

Decoration DocumentBuilder::closeBar()
{
    // Bars close in reverse order of opening, and each closeBar() needs an earlier openBar().
    return _openBars.takeLast();
}

bool DocumentBuilder::pauseNow()
{
    // The clock is read every few nodes only.
    if (_deadline.isForever() || ++_sinceCheck < 16)
        return false;
    // With a forever deadline this never pauses. Otherwise the clock is checked on every 16th
    // call.
    _sinceCheck = 0;
    return _deadline.hasExpired();
}

bool DocumentBuilder::run(BuildTask &task)
{
    if (task.done())
        return true;
    // std::exchange clears _paused before resuming, so a new pause can store its handle. Without a
    // paused handle, the task starts from the beginning.
    if (const std::coroutine_handle<> paused = std::exchange(_paused, {}))
        paused.resume();
    else
        task.start();
    return task.done();
}

void DocumentBuilder::runToEnd(BuildTask &task)
{
    // A forever deadline keeps pauseNow() from pausing. The task runs until done, then the old
    // deadline returns.
    const QDeadlineTimer deadline = std::exchange(_deadline, QDeadlineTimer(QDeadlineTimer::Forever));
    while (!run(task)) {
    }
    _deadline = deadline;
}

bool DocumentBuilder::startPiece(const QTextBlockFormat &next)
{
    // Refused while a table, marker, continuation or display formula is pending, as none of them
    // can span two documents.
    if (!_tables.isEmpty() || _pendingMarker || _continuation || _afterDisplay)
        return false;
    // The bars of the quotes still open run to here in this document and on
    // from the top of the next. (Markers and finished bars are complete.)
    const int lastHere = _cursor.blockNumber();
    // Each open quote bar is emitted here from its start to the cursor's block, and restarts at
    // block 0 of the next piece. A bar starting past here adds nothing.
    for (Decoration &bar : _openBars) {
        if (bar.firstBlock <= lastHere) {
            Decoration part = bar;
            part.lastBlock = lastHere;
            _out->decorations().append(part);
        }
        bar.firstBlock = 0;
    }
    const QTextCharFormat blockChar = _cursor.blockCharFormat();
    // The space below the block goes with the last piece.
    QTextFrameFormat frame = _out->document()->rootFrame()->frameFormat();
    const double below = frame.bottomMargin();
    frame.setBottomMargin(0);
    _out->document()->rootFrame()->setFrameFormat(frame);
    // Margins settle and the edit block closes before the cursor leaves this document.
    settleMargins();
    _cursor.endEditBlock();

    // The new piece is owned by _pieces, and _out points at it for all further output.
    auto piece = std::make_unique<BlockDocument>(_config);
    piece->continuesPrevious = true;
    // It gets the root frame format with no top margin, and takes over the old bottom margin.
    frame.setTopMargin(0);
    frame.setBottomMargin(below);
    piece->document()->rootFrame()->setFrameFormat(frame);
    _out = piece.get();
    _pieces.push_back(std::move(piece));
    _cursor = QTextCursor(_out->document());
    _cursor.beginEditBlock();
    // Its first block takes the given format and the character format the cut block had.
    _cursor.setBlockFormat(next);
    _cursor.setBlockCharFormat(blockChar);
    _lastBlock = _cursor.blockNumber();
    _lastTable = nullptr;
    _lastGrid = false;
    _runs = 0;
    return true;
}

void DocumentBuilder::settleMargins()
{
    // Qt's layout drops the top margin of a document's first block and the
    // bottom margin of its last: they move to the document's own margins.
    QTextDocument *doc = _out->document();
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    QTextCursor first(doc->firstBlock());
    // With a first-block top margin of 12 and a frame top of 0, the frame becomes 12 and the block
    // 0.
    if (const double top = first.blockFormat().topMargin(); top > 0) {
        QTextBlockFormat format = first.blockFormat();
        format.setTopMargin(0);
        first.setBlockFormat(format);
        frame.setTopMargin(frame.topMargin() + top);
    }
    QTextCursor last(doc->lastBlock());
    if (const double bottom = last.blockFormat().bottomMargin(); bottom > 0) {
        QTextBlockFormat format = last.blockFormat();
        format.setBottomMargin(0);
        last.setBlockFormat(format);
        frame.setBottomMargin(frame.bottomMargin() + bottom);
    }
    doc->rootFrame()->setFrameFormat(frame);
}

void DocumentBuilder::finish()
{
    // The last call of a build: it settles margins, collapses any block left after a final table,
    // and closes the edit block opened by the constructor.
    settleMargins();
    // The block QTextDocument keeps after a table takes no room.
    collapseAfterTable();
    _cursor.endEditBlock();
}

} // namespace Markdown
