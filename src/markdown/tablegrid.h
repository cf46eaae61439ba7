// A wide table laid out by us rather than as a QTextTable.
//
// Qt lays a QTextTable out in one step and its cost per cell grows with the
// number of columns (a row of 60 cells takes it longer than a frame), so a
// table of many columns is written into its document as plain text blocks,
// one cell after the other row by row (the first block of each cell marks
// its column, see GridCellProperty), and TableGridLayout places them: every
// cell's text is a QTextLayout of its own, laid out in its column's width,
// and the borders are drawn around and between the cells. Selection,
// hit-testing and copying work on the document's positions as for any other
// block.
#pragma once

#include <QAbstractTextDocumentLayout>
#include <QColor>

#include <memory>
#include <vector>

namespace Markdown {

struct TableColumns;

// What a table laid out as a grid needs besides its cells' text.
struct TableGrid
{
    int columns = 0;
    double border = 1;
    double padding = 4;     // around every cell's content (inside the borders)
    double leftMargin = 0;  // the table's, past the document's own
    double rightMargin = 0;
    double topMargin = 0;
    double bottomMargin = 0;
    QColor borderColor;
    // The column widths, shared by every band of a long table.
    std::shared_ptr<const TableColumns> widths;
    // Its rows, and the height of a row of one line (px): what the table is
    // taken to need before it is laid out.
    int rows = 0;
    double rowEstimate = 0;

    bool sameShape(const TableGrid &other) const
    {
        return columns == other.columns && border == other.border && padding == other.padding
            && leftMargin == other.leftMargin && rightMargin == other.rightMargin && topMargin == other.topMargin
            && bottomMargin == other.bottomMargin && borderColor == other.borderColor;
    }
};

class TableGridLayout final : public QAbstractTextDocumentLayout
{
public:
    TableGridLayout(QTextDocument *doc, const TableGrid &grid);

    void draw(QPainter *painter, const PaintContext &context) override;
    int hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame *frame) const override;
    QRectF blockBoundingRect(const QTextBlock &block) const override;

    // Column left edges (columns + 1 of them, the last the right border's)
    // and row top edges (rows + 1), document coordinates; for tests.
    const std::vector<double> &columnEdges() const;
    const std::vector<double> &rowEdges() const;

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;

private:
    void ensureLaidOut() const;
    void findCells() const;
    // The cell (row-major index) holding a document position.
    int cellOf(int blockNumber) const;

    const TableGrid &_grid;
    mutable bool _dirty = true;
    mutable bool _cellsKnown = false;
    // First block number of each cell, and one past the last block.
    mutable std::vector<int> _cellBlocks;
    mutable int _rows = 0;
    // The column widths the cells were laid out in.
    mutable std::vector<double> _widths;
    mutable std::vector<double> _x;
    mutable std::vector<double> _y;
    mutable QSizeF _size;
};

} // namespace Markdown
