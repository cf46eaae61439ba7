#include "markdown/blocks/container/containernodes.h"

#include "markdown/documentbuilder.h"
#include "markdown/inlines/inlinenodes.h"

#include <QTextTable>

namespace Markdown {

// ---- block quotes ----

std::optional<TextStyle> BlockquoteNode::computeStyle() const
{
    return TextStyle{.color = _config->textColor}.merged(parentStyle());
}

BuildTask BlockquoteNode::buildSteps(DocumentBuilder &builder) const
{
    builder.closeBlock();
    const double x = builder.indent();
    builder.addTopMargin(_config->marginTop + _config->paddingTop);
    builder.pushIndent(_config->sideWidth + _config->paddingLeft, _config->paddingRight);
    const int first = builder.nextBlockNumber();
    const size_t pieces = builder.pieceCount();
    Decoration bar;
    bar.kind = Decoration::Kind::QuoteBar;
    bar.firstBlock = first;
    bar.x = x;
    bar.color = _config->sideColor;
    bar.size = _config->sideWidth;
    bar.space = _config->paddingTop;
    builder.openBar(bar);
    BuildTask children = buildChildren(builder);
    co_await children;
    if (builder.pieceCount() == pieces && builder.nextBlockNumber() == first) // "> " alone: an empty quote
        builder.startBlock(QTextBlockFormat());
    builder.closeBlock();
    builder.addBottomMargin(_config->paddingBottom + _config->marginBottom);
    builder.popIndent();
    bar = builder.closeBar();
    bar.lastBlock = builder.lastBlockNumber();
    builder.addDecoration(bar);
}

// ---- lists ----

UlOrOLNode::UlOrOLNode(const QString &tag, const QList<Node::Attribute> &attributes,
                       std::shared_ptr<const ListConfig> config)
    : _tag(tag), _config(std::move(config))
{
    int start = 1;
    for (const auto &[name, value] : attributes) {
        if (name == u"start") {
            bool ok = false;
            const int n = value.toInt(&ok);
            start = ok ? n : 1;
        }
    }
    _nextNumber = start - 1;
}

void UlOrOLNode::accept(std::unique_ptr<SpanNode> child)
{
    if (child->kind() == Kind::List)
        static_cast<ListNode *>(child.get())->setIndex(_nextNumber++);
    ElementNode::accept(std::move(child));
}

BuildTask UlOrOLNode::buildSteps(DocumentBuilder &builder) const
{
    builder.closeBlock();
    if (parent() && parent()->kind() != Kind::ConcreteElement)
        builder.addTopMargin(_config->itemSpacing);
    BuildTask children = buildChildren(builder);
    co_await children;
    builder.closeBlock();
}

bool ListNode::isOrdered() const
{
    const ElementNode *p = parent();
    return p && p->kind() == Kind::UlOrOL && static_cast<const UlOrOLNode *>(p)->tag() == u"ol";
}

bool ListNode::isCheckbox() const
{
    return !_children.empty() && _children.front()->kind() == Kind::Input;
}

int ListNode::depth() const
{
    int depth = 0;
    const ElementNode *p = parent();
    for (const ElementNode *up = p ? p->parent() : nullptr; up; up = up->parent()) {
        if (up->kind() == Kind::UlOrOL)
            ++depth;
    }
    return depth;
}

BuildTask ListNode::buildSteps(DocumentBuilder &builder) const
{
    const MarkdownConfig &config = builder.config();
    const auto parent = parentStyle();
    const double fontSize = parent && parent->fontSize ? *parent->fontSize : config.p()->textStyle.fontSize.value_or(16);
    const QColor color = parent && parent->color ? *parent->color
                         : config.markerColor.isValid() ? config.markerColor
                                                        : config.textColor;

    builder.closeBlock();
    builder.pushIndent(_config->markerWidth);
    Decoration marker;
    marker.x = builder.indent();
    marker.size = _config->markerWidth;
    marker.color = color;
    marker.fontSize = fontSize;
    size_t from = 0;
    if (isCheckbox()) {
        marker.kind = Decoration::Kind::CheckBox;
        marker.checked = static_cast<const InputNode *>(_children.front().get())->checked();
        from = 1;
    } else if (isOrdered()) {
        marker.kind = Decoration::Kind::Number;
        marker.text = QString::number(_index + 1) + u'.';
    } else {
        marker.kind = Decoration::Kind::Bullet;
        marker.depth = depth();
    }
    builder.setPendingMarker(marker);
    BuildTask children = buildChildren(builder, from);
    co_await children;
    if (builder.hasPendingMarker()) // an empty item still shows its marker
        builder.startBlock(QTextBlockFormat());
    builder.closeBlock();
    builder.addBottomMargin(_config->itemSpacing);
    builder.popIndent();
}

// ---- tables ----

namespace {
// Past this many columns a table at the top level is laid out as a grid of
// our own (TableGridLayout): Qt's cost per cell grows with the columns, a
// row of 60 taking longer than a frame. A table this wide inside a list or
// quote is shown as a QTextTable up to maxTableColumns, as rows of text
// past that.
constexpr int gridColumns = 16;
constexpr int maxTableColumns = 64;
// A grid is laid out in bands of rows of about this many cells (one row at
// least), each band a document of its own, built and laid out in a turn.
constexpr qsizetype gridBandCells = 192;
// Qt lays a table out in one piece, measuring every cell several times
// (some 50 µs a cell): past this many cells that takes longer than a frame
// (seconds for thousands), so such a table is laid out in bands of rows of
// at most bandCells cells, each a table of its own in a document of its
// own, all with the same column widths (see TableColumns).
constexpr qsizetype maxTableCells = 128;
constexpr qsizetype bandCells = 64;
// Qt draws a table's collapsed outer border a pixel below the top of the
// table and leaves two pixels under the bottom one: a band drawn this much
// more than a border up over the band above lays its top border on that
// band's bottom border.
constexpr double bandOverlapBeyondBorder = 3;
} // namespace

std::optional<TextStyle> THeadNode::computeStyle() const
{
    if (auto p = parentStyle())
        return p;
    TextStyle s = _p->textStyle;
    s.fontWeight = 700;
    return s;
}

std::optional<TextStyle> TBodyNode::computeStyle() const
{
    if (auto p = parentStyle())
        return p;
    return _p->textStyle;
}

TdNode::TdNode(const QList<Node::Attribute> &attributes)
{
    for (const auto &[name, value] : attributes) {
        if (name != u"align")
            continue;
        if (value.contains(u"left"))
            _alignment = Qt::AlignLeft;
        else if (value.contains(u"center"))
            _alignment = Qt::AlignHCenter;
        else if (value.contains(u"right"))
            _alignment = Qt::AlignRight;
    }
}

BuildTask TableNode::buildSteps(DocumentBuilder &builder) const
{
    // Rows: the head's rows, then the body's, padded to the head's width.
    struct Row
    {
        const ElementNode *tr;
        bool head;
    };
    QList<Row> rows;
    int columns = 0;
    for (const auto &child : _children) {
        if (child->kind() != Kind::THead && child->kind() != Kind::TBody)
            continue;
        const auto *section = static_cast<const ElementNode *>(child.get());
        const bool head = child->kind() == Kind::THead;
        for (const auto &tr : section->children()) {
            if (tr->kind() != Kind::Tr)
                continue;
            const auto *row = static_cast<const ElementNode *>(tr.get());
            if (head && rows.isEmpty())
                columns = int(row->children().size());
            rows.append({row, head});
        }
    }
    if (columns == 0) {
        for (const Row &row : rows)
            columns = std::max(columns, int(row.tr->children().size()));
    }
    if (rows.isEmpty() || columns == 0)
        co_return;
    const auto parent = parentStyle();
    QTextTableFormat format;
    format.setBorder(_config->borderWidth);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setBorderBrush(parent && parent->color ? *parent->color : _config->borderColor);
    format.setBorderCollapse(true);
    format.setCellSpacing(0);
    format.setCellPadding(std::max(_config->headPaddingV, _config->bodyPaddingV));
    format.setAlignment(Qt::AlignLeft);
    const auto cellAlignment = [](const Row &row, const SpanNode *node) -> Qt::Alignment {
        if (row.head)
            return Qt::AlignHCenter; // header cells stay centred
        if (node && node->kind() == Kind::Td)
            return static_cast<const TdNode *>(node)->alignment();
        return Qt::AlignLeft;
    };
    // At the top level: the only child of the top-level block's root.
    const ElementNode *root = SpanNode::parent();
    const bool topLevel = !root || (root->kind() == Kind::ConcreteElement && !root->parent());
    const auto gridWidths = columns > gridColumns && topLevel ? std::make_shared<TableColumns>(columns) : nullptr;
    if (gridWidths)
        gridWidths->intrinsic = true;
    if (gridWidths && builder.beginGrid(columns, format, gridWidths)) {
        const int bandRows = int(std::max<qsizetype>(1, gridBandCells / columns));
        for (int r = 0; r < rows.size(); ++r) {
            if (r > 0 && r % bandRows == 0) {
                // The next band: its top border lies on this one's bottom.
                builder.endGrid();
                format.setTopMargin(0);
                if (!builder.startTableBand(_config->borderWidth) || !builder.beginGrid(columns, format, gridWidths))
                    co_return; // cannot happen at the top level
            }
            const Row &row = rows[r];
            const double paddingH = row.head ? _config->headPaddingH : _config->bodyPaddingH;
            const auto &cells = row.tr->children();
            for (int c = 0; c < columns; ++c) {
                const SpanNode *node = c < int(cells.size()) ? cells[c].get() : nullptr;
                builder.enterGridCell(c, cellAlignment(row, node), paddingH);
                if (node) {
                    BuildTask content = node->buildSteps(builder);
                    co_await content;
                }
                co_await builder.checkpoint();
            }
        }
        builder.endGrid();
        co_return;
    }
    if (columns > maxTableColumns) {
        // Wider than any window: the rows are shown as text, cells
        // separated by " | ".
        for (const Row &row : rows) {
            builder.closeBlock();
            builder.startBlock(QTextBlockFormat());
            bool first = true;
            for (const auto &cell : row.tr->children()) {
                if (!first)
                    builder.insertText(QStringLiteral(" | "), cell->style());
                first = false;
                BuildTask content = cell->buildSteps(builder);
                co_await content;
                co_await builder.checkpoint();
            }
            builder.closeBlock();
            // Another document every few thousand characters, as for a long
            // paragraph: laying out one per turn keeps each turn short.
            builder.breakPieceAfterRow();
        }
        co_return;
    }

    const bool banded = rows.size() * columns > maxTableCells;
    const auto shared = banded ? std::make_shared<TableColumns>(columns) : nullptr;
    const int bandRows = banded ? int(std::max<qsizetype>(1, bandCells / columns)) : int(rows.size());
    for (int first = 0; first < rows.size(); first += bandRows) {
        const int count = std::min(bandRows, int(rows.size()) - first);
        // A band after the first: its top border lies on the bottom border
        // of the one above.
        if (first > 0)
            builder.startTableBand(_config->borderWidth + bandOverlapBeyondBorder);
        format.setHeaderRowCount(first == 0 && rows.front().head ? 1 : 0);
        builder.beginTable(count, columns, format);
        for (int r = 0; r < count; ++r) {
            const Row &row = rows[first + r];
            // Vertical padding is the table's own; horizontal padding sits on the
            // cell's text. (Qt's layout does not count per-cell padding when it
            // places what follows a table, so none is set per cell.)
            QTextTableCellFormat cell;
            const double paddingH = row.head ? _config->headPaddingH : _config->bodyPaddingH;
            const auto &cells = row.tr->children();
            for (int c = 0; c < columns; ++c) {
                const SpanNode *node = c < int(cells.size()) ? cells[c].get() : nullptr;
                builder.enterCell(r, c, cell, cellAlignment(row, node), paddingH);
                if (node) {
                    BuildTask content = node->buildSteps(builder);
                    co_await content;
                    co_await builder.checkpoint();
                }
            }
        }
        builder.endTable(shared);
        // The top margin was the table's: the bands after have none.
        format.setTopMargin(0);
    }
}

} // namespace Markdown
