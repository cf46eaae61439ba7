/*
 * Lays out a table document as a hand-placed grid instead of Qt's table frames. A block carrying
 * GridCellProperty starts a new cell, and cells fill rows left to right by the column count.
 * ensureLaidOut() lazily recomputes the column edges (_x), the row edges (_y) and the document
 * size whenever documentChanged() has set _dirty; every query, drawing and hit-testing call runs
 * it first. findCells() caches the first block of each cell plus an end sentinel, and is redone
 * only after a change that is not a pure width change.
 */
#include "markdown/tablegrid.h"

#include "markdown/documentbuilder.h"

#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace Markdown {

TableGridLayout::TableGridLayout(QTextDocument *doc, const TableGrid &grid)
    : QAbstractTextDocumentLayout(doc), _grid(grid)
{
}

void TableGridLayout::documentChanged(int from, int charsRemoved, int charsAdded)
{
    // A new text width comes as the whole document "added" and nothing
    // removed. The cells then only move when their columns' widths change,
    // which for a table wider than the view is seldom: a scroll bar coming
    // and going must not lay every cell out again. Any other change (text or
    // formats; blocks are never added after the build) places everything
    // again when next asked for.
    _dirty = true;
    if (from == 0 && charsRemoved == 0 && charsAdded == document()->characterCount())
        return;
    // Forgetting the cell starts and the fitted widths forces ensureLaidOut past its width-only
    // shortcut.
    _cellsKnown = false;
    _widths.clear();
}

void TableGridLayout::findCells() const
{
    if (_cellsKnown)
        return;
    _cellsKnown = true;
    _cellBlocks.clear();
    const QTextDocument *doc = document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        // The first block always opens cell 0, even without the property, so any text before the
        // first marked block belongs to the first cell.
        if (block.blockFormat().hasProperty(GridCellProperty) || _cellBlocks.empty())
            _cellBlocks.push_back(block.blockNumber());
    }
    const int cells = int(_cellBlocks.size());
    // The sentinel, the block count, lets cell i span blocks [_cellBlocks[i], _cellBlocks[i+1]).
    // Rows round up: 7 cells in 3 columns give 3 rows, the last holding one cell.
    _cellBlocks.push_back(doc->blockCount());
    const int columns = std::max(1, _grid.columns);
    _rows = (cells + columns - 1) / columns;
}

int TableGridLayout::cellOf(int blockNumber) const
{
    // The search excludes the sentinel and reads _cellBlocks as findCells left it. With starts [0,
    // 2, 5], block 3 lands after index 1, so it is cell 1; block 0 gives cell 0.
    const auto it = std::upper_bound(_cellBlocks.begin(), _cellBlocks.end() - 1, blockNumber);
    return std::max(0, int(it - _cellBlocks.begin()) - 1);
}

void TableGridLayout::ensureLaidOut() const
{
    if (!_dirty)
        return;
    _dirty = false;
    QTextDocument *doc = document();
    const QTextFrameFormat root = doc->rootFrame()->frameFormat();
    const double left = root.leftMargin() + _grid.leftMargin;
    const double top = root.topMargin() + _grid.topMargin;
    const double b = _grid.border;
    const double p = _grid.padding;
    const int columns = std::max(1, _grid.columns);

    // Columns: the widths fitted to the room beside the margins.
    const double textWidth = doc->textWidth() > 0 ? doc->textWidth() : 1e9;
    // A text width of zero or less counts as unbounded room. The single `b` leaves space for the
    // closing right border of the last column.
    const double available = textWidth - left - _grid.rightMargin - root.rightMargin() - b;
    std::vector<double> widths = _grid.widths ? _grid.widths->fit(available) : std::vector<double>();
    // Without a width source every column is 0 wide; columns the source does not cover get 0, and
    // extra widths are dropped.
    widths.resize(size_t(columns), 0.0);
    const double widthShown = std::max(doc->textWidth(), 0.0);
    // Unchanged widths and left edge mean no cell moves, so only the width shown is refreshed and
    // row heights stay as they were.
    if (_cellsKnown && !_x.empty() && widths == _widths && left == _x.front()) {
        _size.setWidth(std::max(widthShown, _x.back() + b + _grid.rightMargin + root.rightMargin()));
        return;
    }
    findCells();
    _widths = widths;
    _x.assign(size_t(columns) + 1, left);
    // Edges are running sums: a left edge of 4 with widths [100, 50] gives _x = [4, 104, 154].
    // Each width includes its column's left border.
    for (int c = 0; c < columns; ++c)
        _x[size_t(c) + 1] = _x[size_t(c)] + widths[size_t(c)];

    // Rows: each as tall as its tallest cell.
    const QTextOption base = doc->defaultTextOption();
    _y.assign(size_t(_rows) + 1, top);
    for (int r = 0; r < _rows; ++r) {
        double tallest = 0;
        const double contentTop = _y[size_t(r)] + b + p;
        for (int c = 0; c < columns; ++c) {
            const size_t cell = size_t(r) * size_t(columns) + size_t(c);
            // A short last row stops at the sentinel: with 7 cells in 3 columns, cell 7 would need
            // _cellBlocks[8], which does not exist.
            if (cell + 1 >= _cellBlocks.size())
                break;
            double y = 0;
            QTextBlock block = doc->findBlockByNumber(_cellBlocks[cell]);
            for (int n = _cellBlocks[cell]; n < _cellBlocks[cell + 1] && block.isValid(); ++n, block = block.next()) {
                const QTextBlockFormat format = block.blockFormat();
                const double x = _x[size_t(c)] + b + p + format.leftMargin();
                // The border, the padding on both sides and the block's own margins come off the
                // column width, with at least 1 left so lines can still be made.
                const double lineWidth = std::max(
                    1.0, widths[size_t(c)] - b - 2 * p - format.leftMargin() - format.rightMargin());
                QTextLayout *layout = block.layout();
                QTextOption option = base;
                option.setAlignment(format.alignment());
                option.setTextDirection(block.textDirection());
                layout->setTextOption(option);
                y += format.topMargin();
                layout->beginLayout();
                double lineY = 0;
                for (;;) {
                    QTextLine line = layout->createLine();
                    if (!line.isValid())
                        break;
                    line.setLineWidth(lineWidth);
                    line.setPosition(QPointF(0, lineY));
                    lineY += line.height();
                }
                layout->endLayout();
                // Lines are placed relative to their layout, and the layout is then moved to
                // document coordinates below the blocks already stacked in the cell.
                layout->setPosition(QPointF(x, contentTop + y));
                y += lineY + format.bottomMargin();
            }
            tallest = std::max(tallest, y);
        }
        // The row height is one border plus padding above and below plus the tallest cell: b = 1,
        // p = 4 and a tallest cell of 20 give 29.
        _y[size_t(r) + 1] = _y[size_t(r)] + b + 2 * p + tallest;
    }
    const double right = _x.back() + b + _grid.rightMargin + root.rightMargin();
    // With no rows the height is just the top offset plus the bottom margins; otherwise the bottom
    // border of the last row is added.
    const double bottom = (_rows > 0 ? _y.back() + b : top) + _grid.bottomMargin + root.bottomMargin();
    _size = QSizeF(std::max(widthShown, right), bottom);
}

const std::vector<double> &TableGridLayout::columnEdges() const
{
    ensureLaidOut();
    return _x;
}

const std::vector<double> &TableGridLayout::rowEdges() const
{
    ensureLaidOut();
    return _y;
}

QSizeF TableGridLayout::documentSize() const
{
    ensureLaidOut();
    return _size;
}

QRectF TableGridLayout::frameBoundingRect(QTextFrame *) const
{
    ensureLaidOut();
    return QRectF(QPointF(0, 0), _size);
}

QRectF TableGridLayout::blockBoundingRect(const QTextBlock &block) const
{
    ensureLaidOut();
    if (!block.isValid() || !block.layout())
        return {};
    const QTextLayout *layout = block.layout();
    QRectF r = layout->boundingRect();
    // The layout's rectangle is local to the layout, so it is shifted by the layout's position
    // into document coordinates.
    r.moveTopLeft(layout->position() + r.topLeft());
    return r;
}

void TableGridLayout::draw(QPainter *painter, const PaintContext &context)
{
    ensureLaidOut();
    if (_rows == 0)
        return;
    const QRectF clip = context.clip.isValid() ? context.clip : QRectF(QPointF(0, 0), _size);
    const int columns = std::max(1, _grid.columns);
    const double b = _grid.border;
    // The rows and columns the clip reaches.
    const auto span = [](const std::vector<double> &edges, double from, double to) {
        // This gives the range of rows or columns [first, last) that a span touches. With _y = [0,
        // 30, 60, 90] and a clip from 34 to 70, the first row is 1 (last edge at or before 34 is
        // 30) and the end is 3 (first edge at or after 70 is 90).
        const int first = std::max(0, int(std::upper_bound(edges.begin(), edges.end(), from) - edges.begin()) - 1);
        const int last = int(std::lower_bound(edges.begin(), edges.end(), to) - edges.begin());
        return std::pair{first, std::min(last, int(edges.size()) - 1)};
    };
    const auto [firstRow, endRow] = span(_y, clip.top() - b, clip.bottom());
    const auto [firstColumn, endColumn] = span(_x, clip.left() - b, clip.right());
    QTextDocument *doc = document();
    painter->save();
    painter->setPen(context.palette.color(QPalette::Text));
    for (int r = firstRow; r < std::min(endRow, _rows); ++r) {
        for (int c = firstColumn; c < std::min(endColumn, columns); ++c) {
            const size_t cell = size_t(r) * size_t(columns) + size_t(c);
            if (cell + 1 >= _cellBlocks.size())
                break;
            QTextBlock block = doc->findBlockByNumber(_cellBlocks[cell]);
            for (int n = _cellBlocks[cell]; n < _cellBlocks[cell + 1] && block.isValid(); ++n, block = block.next()) {
                QList<QTextLayout::FormatRange> selections;
                const int start = block.position();
                // The end excludes the block's trailing separator, and selection bounds become
                // offsets within the block.
                const int end = start + block.length() - 1;
                for (const Selection &s : context.selections) {
                    const int from = std::max(s.cursor.selectionStart(), start);
                    const int to = std::min(s.cursor.selectionEnd(), end);
                    if (from < to)
                        selections.append({from - start, to - from, s.format});
                }
                // The origin is (0, 0) because each layout already sits at its document position.
                block.layout()->draw(painter, QPointF(0, 0), selections, clip);
            }
        }
    }
    // Borders: around and between the cells, over the part shown.
    const int lastColumn = std::min(endColumn, columns);
    const int lastRow = std::min(endRow, _rows);
    const double x0 = _x[size_t(firstColumn)];
    // At the last column or row the border thickness is added so that the closing border lines
    // meet at the corner.
    const double x1 = _x[size_t(lastColumn)] + (lastColumn == columns ? b : 0);
    const double y0 = _y[size_t(firstRow)];
    const double y1 = _y[size_t(lastRow)] + (lastRow == _rows ? b : 0);
    for (int r = firstRow; r <= lastRow; ++r)
        painter->fillRect(QRectF(x0, _y[size_t(r)], x1 - x0, b), _grid.borderColor);
    for (int c = firstColumn; c <= lastColumn; ++c)
        painter->fillRect(QRectF(_x[size_t(c)], y0, b, y1 - y0), _grid.borderColor);
    painter->restore();
}

int TableGridLayout::hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const
{
    ensureLaidOut();
    // With no cells there is nothing to hit: ExactHit gets -1, and any other accuracy gets the
    // document start.
    if (_rows == 0 || _cellBlocks.size() < 2)
        return accuracy == Qt::ExactHit ? -1 : 0;
    const int columns = std::max(1, _grid.columns);
    const auto index = [](const std::vector<double> &edges, double at, int count) {
        const int i = int(std::upper_bound(edges.begin(), edges.end(), at) - edges.begin()) - 1;
        // Clamping snaps points in the margins or past the grid onto the nearest edge row or
        // column.
        return std::clamp(i, 0, count - 1);
    };
    const int row = index(_y, point.y(), _rows);
    const int column = index(_x, point.x(), columns);
    // A slot in a short last row falls back to the last real cell, which is at index size - 2
    // because of the sentinel.
    const size_t cell = std::min(size_t(row) * size_t(columns) + size_t(column), _cellBlocks.size() - 2);
    QTextBlock block = document()->findBlockByNumber(_cellBlocks[cell]);
    // The block of the cell whose lines reach the point's height (else the
    // last one above it, or the first).
    QTextBlock chosen = block;
    for (int n = _cellBlocks[cell]; n < _cellBlocks[cell + 1] && block.isValid(); ++n, block = block.next()) {
        if (block.layout()->position().y() <= point.y())
            chosen = block;
    }
    const QTextLayout *layout = chosen.layout();
    const QPointF local = point - layout->position();
    if (layout->lineCount() == 0)
        return accuracy == Qt::ExactHit ? -1 : chosen.position();
    int lineIndex = 0;
    // The last line whose top is at or above the point wins, so a point below every line maps to
    // the last line.
    for (int l = 0; l < layout->lineCount(); ++l) {
        if (layout->lineAt(l).y() <= local.y())
            lineIndex = l;
    }
    const QTextLine line = layout->lineAt(lineIndex);
    // Only ExactHit demands that the point lie within the line's text; otherwise the x position
    // picks the nearest cursor on that line.
    if (accuracy == Qt::ExactHit && !line.naturalTextRect().contains(local))
        return -1;
    return chosen.position() + line.xToCursor(local.x());
}

} // namespace Markdown
