// One top-level Markdown block laid out as text (BlockDocument), and the
// builder the render nodes write into (DocumentBuilder).
//
// Each top-level block is one QTextDocument: paragraphs, list items, quote
// bodies, code lines and table cells are its text blocks; emphasis, links
// and inline code are character formats; images and formulas are text
// objects. What text formats cannot draw — heading rules, quote bars, list
// markers, check boxes, thematic breaks, the code box and its header — is
// kept as decorations tied to block numbers and drawn around the text, so
// list numbers and markers never enter the selection or the copied text.
#pragma once

#include "markdown/buildtask.h"
#include "markdown/codehighlighter.h"
#include "markdown/config/markdownconfig.h"
#include "markdown/mathtypesetter.h"
#include "markdown/tablegrid.h"

#include <QFont>
#include <QPalette>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <QDeadlineTimer>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

class QAbstractTextDocumentLayout;
class QPainter;
class QTextTable;
class QTextTableFormat;
class QTextTableCellFormat;

namespace Markdown {

// Text object types and format properties of the rendered documents.
enum ObjectType { ImageObjectType = QTextFormat::UserObject + 1, MathObjectType };
enum FormatProperty {
    ImageSourceProperty = QTextFormat::UserProperty + 1, // resolved source (QString)
    ImageAltProperty,                                    // alternative text
    ImageWidthProperty,                                  // requested size, px (double; absent: none)
    ImageHeightProperty,
    ImageInLinkProperty,                                 // the image belongs to a link (bool)
    FallbackSizeProperty,                                // font size for the broken-image fall-back
    FormulaProperty,                                     // std::shared_ptr<const TypesetFormula>
    SourceTextProperty,                                  // what a text object copies as
    ErrorColorProperty,                                  // red of the broken-image fall-back
    ContinuedLineProperty,                               // block format: goes on the line of the block before
    ContinuationProperty,                                // block format: goes on from the block before,
                                                         // cut only to keep blocks short (bool)
    GridCellProperty,                                    // block format: first block of a cell of a table
                                                         // laid out as a grid; its column (int)
};

struct Decoration
{
    enum class Kind : quint8 { HeadingRule, QuoteBar, Bullet, Number, CheckBox, Rule, CodeBox };
    Kind kind = Kind::Rule;
    int firstBlock = 0;
    int lastBlock = 0;
    double x = 0;        // left edge of the content it belongs to (markers: right end of the marker column)
    double rightInset = 0;
    QColor color;
    double space = 0;    // heading rule: gap above; quote bar: padding above and below; code: padding
    double size = 0;     // heading rule / rule: height; quote bar: width; marker column width
    int depth = 0;       // bullet depth
    bool checked = false;
    QString text;        // number marker text
    double fontSize = 16;
    QColor fill;         // code box
    QColor border;       // code box border (invalid: none)
    double radius = 0;
    std::optional<CodeWrapper> wrapper;

    bool operator==(const Decoration &other) const = default;
};

struct HighlightMemory;
class CodeLines;

// The columns of a long table laid out as bands of rows, each band a table
// of its own in a document of its own (Qt lays a table out in one step,
// measuring every cell several times: a band costs what its cells cost, a
// whole long table seconds). So that the bands line up as one table, every
// band takes the same column widths, fitted here from the intrinsic widths
// of all the table's cells (px, each with its padding and border).
struct TableColumns
{
    explicit TableColumns(int columns) : minWidth(size_t(columns), 0.0), maxWidth(size_t(columns), 0.0) { }
    // Widest unbreakable part and whole unwrapped content, per column.
    std::vector<double> minWidth;
    std::vector<double> maxWidth;
    // The least a column is given: its padding, borders and a character
    // or two (a word too long for its column then breaks where it must).
    double narrowest = 0;
    // Every column as wide as its content, but no wider than the view
    // (nor narrower than its widest word): a table of many columns, which
    // scrolls sideways when wider than the view rather than squeezing its
    // cells to a word a line.
    bool intrinsic = false;
    // How far such a table is scrolled sideways (px): view state, shared
    // by all its bands.
    mutable double scroll = 0;
    // Column widths for a table that may be `available` px wide: every
    // column its widest content when all fit; else each shrinks from that
    // towards its widest word in proportion to the room it would need, and
    // when even those do not fit, below them in proportion to them.
    std::vector<double> fit(double available) const;
};

class BlockDocument final
{
public:
    explicit BlockDocument(const MarkdownConfig &config);
    ~BlockDocument();

    QTextDocument *document() const { return _doc.get(); }
    // Called once the content is built.
    void ready();
    // The content holds images or formulas (text objects).
    void markHasObjects() { _hasObjects = true; }
    // Keeps the shaped glyphs of the laid-out lines, so that painting does
    // not shape the text again (Qt drops them after each layout). Costs
    // memory in proportion to the text, as painting does: for the blocks a
    // streaming reply rebuilds, which are painted right after.
    void keepShapedGlyphs();
    const QList<Decoration> &decorations() const { return _decorations; }
    QList<Decoration> &decorations() { return _decorations; }
    const QStringList &imageSources() const { return _imageSources; }
    void addImageSource(const QString &source) { _imageSources.append(source); }

    // Source lines of the top-level block (0-based, inclusive).
    int firstLine = -1;
    int lastLine = -1;
    // A later piece of the same top-level block: a paragraph far longer than
    // a block is laid out in several documents, one after the other without
    // a gap, and copied as one text.
    bool continuesPrevious = false;
    // Such a piece cut between two lines (rows of a table shown as text):
    // copied with a line end before it.
    bool startsNewLine = false;
    // Drawn this far up over the block before (px): a band of a long table
    // after the first, whose top border covers the bottom border of the
    // band above, so the two read as one grid.
    double overlapAbove = 0;
    // A band of a long table in this document: its columns take the
    // widths the shared columns fit to the width laid out for.
    void addTableBand(QTextTable *table, std::shared_ptr<const TableColumns> columns);
    // The document is one table (or a band of one) laid out as a grid (see
    // TableGridLayout): every text block belongs to one of its cells.
    TableGrid *grid() const { return _grid.get(); }
    void setGrid(const TableGrid &grid) { _grid = std::make_unique<TableGrid>(grid); }

    // Lays out for the given width (px) and returns the height.
    double heightForWidth(double width);
    double height() const;
    // Characters, for selection positions 0..length().
    int length() const;
    // What laying it out costs, in characters of plain text: a table cell
    // costs as much as some fifty of them (Qt measures each several times).
    qsizetype layoutCost() const { return length() + 50 * _tableCells; }
    // The height before laying out (px): a table laid out as a grid from
    // its rows, other content at `perChar` px per character.
    double estimatedHeight(double perChar) const;
    void addTableCells(qsizetype cells) { _tableCells += cells; }

    // Draws at the origin. [selectionStart, selectionEnd) is highlighted.
    void paint(QPainter *painter, const QRectF &clip, const QPalette &palette, int selectionStart,
               int selectionEnd) const;
    // Nearest cursor position to a point (document coordinates).
    int hitTest(const QPointF &point) const;
    QString anchorAt(const QPointF &point) const;
    // The code box whose copy button is at the point, or null.
    const Decoration *copyButtonAt(const QPointF &point) const;
    QRectF copyButtonRect(const Decoration &codeBox) const;
    // The image text object at the point: its source; "" when none.
    QString imageAt(const QPointF &point) const;

    // Code lines do not wrap: a code box whose longest line is wider than
    // its body scrolls sideways. `index` is a code box's index in
    // decorations(); positions are document coordinates.
    // The code box whose body (below its header) spans the point's height,
    // or -1. Hit-testing in that band is shifted by the box's scroll.
    int codeBoxAt(const QPointF &point) const;
    // The area the code lines are seen through (inside the padding).
    QRectF codeViewport(int index) const;
    // How far the longest line reaches past the viewport (px, 0: it fits).
    double codeOverflow(int index) const;
    double codeScroll(int index) const;
    // Scrolls to `offset` px, clamped to [0, overflow]; true when it moved.
    bool setCodeScroll(int index, double offset);
    // The horizontal scroll bar in the bottom padding: its track and thumb
    // (empty rectangles when the lines fit).
    QRectF codeScrollTrack(int index) const;
    QRectF codeScrollThumb(int index) const;
    // Takes over the scroll positions of an earlier build of the same block
    // (a streaming reply rebuilds its last block with every piece).
    void keepCodeScroll(const BlockDocument &earlier);

    // A table laid out as a grid wider than the view scrolls sideways, all
    // its bands together: how far it reaches past the view (px, 0: it
    // fits), the scroll, and a new scroll, clamped (true when it moved).
    double tableOverflow() const;
    double tableScroll() const;
    bool setTableScroll(double offset);

    // Plain text of [from, to): formulas and images copy as their source,
    // table cells are separated by tabs and rows by line ends.
    QString plainText(int from, int to) const;
    // The structure and formats, for reading in test failures.
    QString dump() const;
    // Same blocks, texts, formats, tables and decorations; `why` tells the
    // first difference.
    bool sameAs(const BlockDocument &other, QString *why = nullptr) const;
    // How far down (px from the top) this document draws exactly what
    // `earlier` drew, both laid out at the same width: a streaming reply
    // rebuilds its last block with every piece, and only the lines from
    // there down need painting again. `whole` is set when every line of
    // both is the same. Anything but flowing text (objects, decorations,
    // tables, code) counts as changed from the top.
    double unchangedHeight(const BlockDocument &earlier, bool *whole = nullptr) const;
    // Takes over a later build of the same block whose only difference is
    // more text at the end of its last text block (a streaming reply inside
    // a paragraph, a list item or a quote): the new characters are added
    // here with their formats, so the text blocks before keep their layout
    // and only the last one is laid out again. False, with nothing changed,
    // when the two differ in any other way (formats of the earlier text,
    // structure, decorations, objects, code or tables). On success
    // `changedFrom` is where the drawing may differ from now on (px from
    // the top): the top of the last line laid out before.
    bool absorbGrowth(const BlockDocument &grown, double *changedFrom);
    // Lays the document out again (an image finished loading).
    void invalidate();
    // Where text block `blockNumber` starts, for a document laid out (0
    // when it is not, or for -1).
    double textBlockTop(int blockNumber) const;

    // The code boxes' lines and their colouring (see CodeLines).
    void addCodeLines(std::unique_ptr<CodeLines> lines);
    const std::vector<std::unique_ptr<CodeLines>> &codeLines() const { return _codeLines; }
    CodeLines *codeLines(int index) const { return _codeLines[size_t(index)].get(); }
    // Lines of a code box from text block `fromBlock` on were added or
    // changed: what was measured of them is measured again.
    void codeBoxChanged(int box, int fromBlock);
    // Some code lines are not coloured yet (a block too big to colour at
    // once while it was built).
    bool colouringPending() const;
    // Colours pending code lines until the deadline (at least one line);
    // true while more remain. The layout follows the new formats.
    // `changed` (document coordinates) is extended by the area drawn
    // differently now; a document not laid out yet adds nothing.
    bool colourSome(QDeadlineTimer deadline, QRectF *changed = nullptr);
    void finishColouring();

private:
    QAbstractTextDocumentLayout *layout() const;
    QRectF blockRect(int blockNumber) const;
    QRectF boxRect(const Decoration &d) const;
    // What the document's layout draws: `clip` in its coordinates, the
    // selection [selectionStart, selectionEnd) in the palette's highlight.
    QAbstractTextDocumentLayout::PaintContext paintContext(const QRectF &clip, const QPalette &palette,
                                                           int selectionStart, int selectionEnd) const;
    void paintGrid(QPainter *painter, const QRectF &clip, const QPalette &palette, int selectionStart,
                   int selectionEnd) const;
    // The width the content is shown at (px): the last one asked for, which
    // a document of code boxes only is not laid out at again (see
    // heightForWidth()).
    double shownWidth() const;
    // Every text block belongs to a code box: lines that never wrap and
    // always run left to right, so the layout does not depend on the width.
    bool onlyCode() const;

    std::unique_ptr<QTextDocument> _doc;
    QList<Decoration> _decorations;
    QStringList _imageSources;
    double _width = -1;
    bool _hasObjects = false;
    mutable bool _registered = false;
    // Per decoration index: horizontal scroll of a code box (px), and the
    // right end of its longest line for the current layout (-1: unknown).
    QHash<int, double> _codeScroll;
    mutable QHash<int, double> _codeRight;
    mutable QHash<int, int> _codeMeasured; // per box: blocks measured for _codeRight end before this one
    std::vector<std::unique_ptr<CodeLines>> _codeLines;
    struct Band
    {
        QTextTable *table;
        std::shared_ptr<const TableColumns> columns;
    };
    std::vector<Band> _bands;
    std::unique_ptr<TableGrid> _grid;
    qsizetype _tableCells = 0;
    void fitBands(double width);
};

// What code blocks remember of their highlighted lines between two builds,
// so a streaming block is highlighted again only from its first changed line.
struct HighlightMemory
{
    struct Line
    {
        QString text;
        CodeHighlighter::State in;
        CodeHighlighter::Line out;
    };
    QHash<QString, QList<Line>> previous;
    QHash<QString, QList<Line>> current;
    // Lines highlighted since the memory was made (for tests and benchmarks).
    qint64 highlightedLines = 0;
};

// The lines of one code box of a BlockDocument, and their colours.
//
// The lines go into the document plain (the body's format) and are coloured
// afterwards, in order, the highlighter's state carried from each line to the
// next. A build colours what a small budget allows (syncChars tokenized
// characters or syncMs; lines remembered from the build before cost nothing),
// so that
// an ordinary block shows its colours at once; the rest is coloured in slices
// on later turns of the event loop (BlockDocument::colourSome), so that a
// huge block, or one a grammar is slow on, never holds the window up.
//
// A top-level code block that grows at its end (a streaming reply) is not
// built again: extend() adds the new text to the box in place, and only the
// line that was still open and the new lines are coloured.
class CodeLines final
{
public:
    static constexpr qsizetype syncChars = 16000;
    static constexpr int syncMs = 2;
    // Coloured at once in any case, so a small block never shows plain.
    static constexpr qsizetype syncMinChars = 500;
    // The longest row of a code box: a longer line goes on in the rows below
    // (drawing a row costs all its glyphs, however little of it shows).
    static constexpr qsizetype rowChars = 500;
    static constexpr qsizetype binaryRowChars = 100;
    qsizetype rowLength = rowChars;
    // Lines longer than this are never coloured while a block is built or
    // grows, only in the slices after (tokenizing one costs up to the
    // highlighter's per-line budget).
    static constexpr qsizetype syncLineChars = 2000;
    // Giving a laid-out row new formats lays it out again: a slice changes
    // the formats of at most this many characters of such rows (a few
    // milliseconds of layout; binary data costs several times more per
    // character, and its rows are shorter).
    qsizetype sliceTouchChars() const { return 8 * rowLength; }

    int box = -1;         // index of the code box in the document's decorations
    std::shared_ptr<CodeHighlighter> highlighter; // null: the lines stay plain
    QString language;
    bool dark = false;
    bool keepColour = false;     // the parent's text colour wins over token colours
    QTextCharFormat base;        // the body's format
    bool binary = false;         // see looksBinary()
    QTextBlockFormat lineFormat; // a line's block format (indentation included)
    QString code;                // the code as parsed, untrimmed
    QStringList lines;           // the lines shown (blank lines around dropped)
    QList<int> blocks;           // first text block of each line shown
    int lastBlock = -1;          // the last text block of the box
    QStringList hidden;          // blank lines after the last one shown
    int coloured = 0;            // lines [0, coloured) have their colours
    QList<CodeHighlighter::State> states; // state entering line i, for i <= coloured
    QList<bool> tinted;          // per coloured line: some token of it has a format
    // Lines highlighted by the build before: reused while text and state agree.
    QList<HighlightMemory::Line> remembered;
    bool reuse = true;
    HighlightMemory *memory = nullptr;
    QString memoryKey;

    // Not while the highlighter prepares the language: the lines stay plain
    // until codeHighlighterReady() has the views colour again.
    bool pending() const
    {
        return highlighter && coloured < lines.size() && highlighter->isReady(language);
    }
    // Colours the next line, or the next rows of a long one (a line's
    // rows get their formats over several calls when they are many);
    // returns the characters tokenized (0 when remembered or going on with
    // a line). The document must be in an edit block for speed.
    qsizetype colourNext(QTextDocument *doc);
    // Characters of laid-out rows whose formats colourNext() changed since
    // the counter was last reset (rows from `freshFrom` on are new in the
    // current edit and laid out anyway: they do not count).
    qsizetype touched = 0;
    // The text blocks given new formats since `touched` was reset (none
    // while first > last).
    int touchedFirst = std::numeric_limits<int>::max();
    int touchedLast = -1;
    int freshFrom = std::numeric_limits<int>::max();
    // The first text block the last extend() changed (new text, formats,
    // the margin moved to the new last row); -1: the whole box.
    int lastChangeFrom = -1;
    // Colours lines while fewer than `chars` characters were tokenized and,
    // past the first syncMinChars, for at most syncMs (a slow grammar) and
    // sliceTouchChars() of rows laid out before; lines longer than
    // syncLineChars are left to the slices. Text blocks from `freshFrom` on
    // are new in this edit.
    void colourWithin(QTextDocument *doc, qsizetype chars, int freshFrom);

    // The code grows: it becomes code.left(keep) + tail, where code.mid(keep)
    // is at most the last line (with its "\n") and tail starts with its text.
    // The new lines go into the document after the last one; the box's last
    // block, the copied code and the memory follow. False (nothing changed)
    // when the change is not such a growth; then the block must be built anew.
    bool extend(BlockDocument &doc, qsizetype keep, QStringView tail);

    // Characters the text document cannot hold inside a line (they would
    // start a block or a frame) are shown as U+FFFD.
    static QString shownLine(QStringView line);
    // Inserts text at the cursor at the end of a code line, in rows of at
    // most `rowLength` characters (as DocumentBuilder::insertCodeLine).
    static void insertRows(QTextCursor &cursor, QStringView text, const QTextCharFormat &format, qsizetype rowLength);
    // Code that is mostly not text (binary data sent by mistake: unassigned
    // and private code points, lone surrogates, controls, U+FFFD), judged on
    // its first 1,000 characters. Such a block is drawn without font
    // fallback (missing glyphs show as boxes): looking up fonts for
    // thousands of random scripts would hold the window up for seconds.
    static bool looksBinary(QStringView code);

private:
    void insertLine(QTextCursor &cursor, const QString &text, bool newBlock);
    void finishLine();
    // A coloured line that changed (the open line of a growing block): its
    // rows still hold the formats of `_recolourSpans` (unknown when
    // `_recolourKnown` is false), and only rows whose formats differ are
    // given the new ones.
    int _recolour = -1;
    bool _recolourKnown = false;
    QList<CodeHighlighter::Span> _recolourSpans;
    // The spans given to line `_lastLine`, the last one coloured.
    int _lastLine = -1;
    QList<CodeHighlighter::Span> _lastSpans;
    // The line whose rows are being given their formats.
    struct Applying
    {
        int line = -1;
        CodeHighlighter::Line out;
        int block = 0;   // the next of its text blocks
        int offset = 0;  // where that block starts in the line
    };
    std::optional<Applying> _applying;
};

// The plug-ins a build uses.
struct BuildServices
{
    std::shared_ptr<MathTypesetter> typesetter;
    std::shared_ptr<CodeHighlighter> highlighter;
    HighlightMemory *highlightMemory = nullptr;
    // Identifies the top-level block in highlight memory keys.
    int rootLine = 0;
};

class DocumentBuilder final
{
public:
    DocumentBuilder(BlockDocument &out, const MarkdownConfig &config, BuildServices services = {});

    const BuildServices &services() const { return _services; }
    // Counts code blocks within the top-level block (memory keys).
    int nextCodeBlockOrdinal() { return _codeBlocks++; }
    double rightIndent() const { return _rightIndent; }
    // A block format as startBlock() would give it (indentation added).
    QTextBlockFormat indented(QTextBlockFormat format) const;
    // Longest text block made: longer text goes on in a new block.
    static constexpr qsizetype maxBlockLength = 4000;
    // Most format runs in a block: a text of many short runs (thousands of
    // code spans) costs far more to lay out than its length says, so past
    // this it goes on in a new block too, at the next space.
    static constexpr int maxBlockRuns = 500;
    // Cutting a line too long for the cursor's block: how much of `line`
    // still goes into it (up to a space near the bound where there is
    // one), and the format of the block it goes on in, which copies as one
    // text with it (ContinuationProperty); the cut block loses its bottom
    // margin to the next.
    static qsizetype roomBeforeCut(const QTextCursor &cursor, QStringView line);
    static QTextBlockFormat continuationAfterCut(QTextCursor &cursor);

    const MarkdownConfig &config() const { return _config; }
    BlockDocument &output() { return *_out; }

    // ---- blocks ----
    // Starts a text block in the current flow; the current indentation and
    // any pending top margin are added to the format's.
    int startBlock(QTextBlockFormat format, const QTextCharFormat &blockCharFormat = {});
    // Ends the current block: further inline content starts a new one.
    void closeBlock();
    // Inline content needs a block: opens one when none is open.
    void ensureInline();
    // Number the next started block will have.
    int nextBlockNumber() const;
    int lastBlockNumber() const;

    double indent() const { return _indent; }
    void pushIndent(double left, double right = 0);
    void popIndent();
    void addTopMargin(double margin) { _pendingTop += margin; }
    // Adds to the bottom margin of the last block or table made.
    void addBottomMargin(double margin);
    // The next started block carries this marker (list items).
    void setPendingMarker(const Decoration &marker) { _pendingMarker = marker; }
    bool hasPendingMarker() const { return _pendingMarker.has_value(); }
    void addDecoration(const Decoration &d) { _out->decorations().append(d); }

    // ---- inline content ----
    void insertText(const QString &text, const std::optional<TextStyle> &style);
    void insertText(const QString &text, QTextCharFormat format);
    // A code line: no row (text block) holds more than `rowLength`
    // characters; the rest goes on in blocks marked ContinuedLineProperty,
    // which copying joins to the line again.
    void insertCodeLine(const QString &text, const QTextCharFormat &format, qsizetype rowLength);
    void insertObject(QTextCharFormat format);
    // A text object on a centred line of its own (display formulas), with
    // `margin` above and below; the enclosing paragraph continues after it.
    void insertDisplayObject(QTextCharFormat format, double margin);
    void pushLink(const QString &href);
    void popLink();

    // ---- tables ----
    QTextTable *beginTable(int rows, int columns, QTextTableFormat format);
    void enterCell(int row, int column, const QTextTableCellFormat &format, Qt::Alignment alignment,
                   double paddingH = 0);
    // `columns`: the table is a band of a long one; its cells' widths are
    // added to the shared columns, whose widths it is laid out with.
    void endTable(const std::shared_ptr<TableColumns> &columns = nullptr);
    // The next band of a long table goes on in a document of its own,
    // drawn `overlap` px up over this one; false when the content cannot be
    // cut here (the band then follows in this document).
    bool startTableBand(double overlap);
    // A table laid out as a grid (see TableGridLayout) rather than as a
    // QTextTable: it must be all the document holds, so it can only begin
    // at the top of an empty one (false otherwise: nothing was done). Its
    // cells are entered row by row, every column of every row. `widths`:
    // the columns, shared by the bands of a long table; every cell's widths
    // are added to them.
    bool beginGrid(int columns, const QTextTableFormat &format, std::shared_ptr<TableColumns> widths);
    void enterGridCell(int column, Qt::Alignment alignment, double paddingH);
    void endGrid();

    // Between two rows of a table shown as text: the rows after go on in a
    // document of their own once this one holds a few thousand characters
    // (as a long paragraph does), where the content may be cut there.
    void breakPieceAfterRow();
    // The same between two blocks inside a list or a quote (every few
    // thousand characters or maxPieceBlocks blocks).
    void breakPieceBetweenBlocks();
    static constexpr int maxPieceBlocks = 128;
    // Documents begun after the first (pieces).
    size_t pieceCount() const { return _pieces.size(); }
    // A quote's bar, drawn once the quote is built: its first block is
    // kept up to date when the quote goes on in another piece.
    void openBar(const Decoration &bar);
    Decoration closeBar();

    // ---- building in steps (see buildtask.h) ----
    // Builds pause at checkpoints once this has passed (default: never).
    void setDeadline(QDeadlineTimer deadline) { _deadline = deadline; }
    struct Checkpoint
    {
        DocumentBuilder *builder;
        bool await_ready() noexcept { return !builder->pauseNow(); }
        void await_suspend(std::coroutine_handle<> build) noexcept { builder->_paused = build; }
        void await_resume() noexcept { }
    };
    // Awaited by a node between two of its children.
    Checkpoint checkpoint() { return Checkpoint{this}; }
    // Runs a top-level node's build until it pauses or ends; true at its end.
    bool run(BuildTask &task);
    // Runs it to its end, whatever the deadline.
    void runToEnd(BuildTask &task);

    // Collapses a trailing empty block; call once at the end.
    void finish();
    // The further pieces of a paragraph too long for one document (see
    // BlockDocument::continuesPrevious), in order, once finished.
    std::vector<std::unique_ptr<BlockDocument>> takePieces() { return std::move(_pieces); }

private:
    int startBlockRaw(const QTextBlockFormat &format, const QTextCharFormat &blockCharFormat);
    void applyLink(QTextCharFormat &format) const;

    // Starts the next piece of a long top-level paragraph; false when the
    // content cannot be cut there (inside a list, quote, table...).
    bool startPiece(const QTextBlockFormat &next);
    // The block Qt keeps after a table just ended takes no room.
    void collapseAfterTable();
    // Where to cut `line` for a block of too many runs; -1: not here.
    qsizetype roomBeforeRunCut(QStringView line) const;
    void settleMargins();

    bool pauseNow();

    BlockDocument *_out;
    std::vector<std::unique_ptr<BlockDocument>> _pieces;
    QDeadlineTimer _deadline = QDeadlineTimer::Forever;
    std::coroutine_handle<> _paused;
    bool _started = false;
    int _sinceCheck = 0;
    // Format runs in the cursor's block, and the format of the last one.
    int _runs = 0;
    QTextCharFormat _runFormat;
    bool _endsWithSpace = false;
    const MarkdownConfig &_config;
    BuildServices _services;
    int _codeBlocks = 0;
    QTextCursor _cursor;
    bool _fresh = true;  // the cursor's block is empty and unused
    bool _open = false;  // inline content goes into the cursor's block
    bool _afterDisplay = false;
    std::optional<QTextBlockFormat> _continuation;
    double _indent = 0;
    double _rightIndent = 0;
    QList<QPair<double, double>> _indentStack;
    double _pendingTop = 0;
    std::optional<Decoration> _pendingMarker;
    int _lastBlock = -1;
    QTextTable *_lastTable = nullptr;
    struct TableState
    {
        QTextTable *table;
        double indent;
        double rightIndent;
    };
    QList<TableState> _tables;
    // The grid just ended (takes a bottom margin).
    bool _lastGrid = false;
    double _gridIndent = 0;
    double _gridRightIndent = 0;
    // The columns of the grid being built (none outside one), which take
    // every cell's widths (shared by the bands of a long table); its cells
    // so far, and the one being built.
    std::shared_ptr<TableColumns> _gridWidths;
    void measureGridCell();
    qsizetype _gridCells = 0;
    int _gridCellFirst = -1;
    int _gridCellColumn = 0;
    QStringList _links;
    QList<Decoration> _openBars;
};

// Whether a link target may be opened with the system's handler: only
// http, https and mailto.
bool isOpenableLink(const QString &href);

} // namespace Markdown

Q_DECLARE_METATYPE(std::shared_ptr<const Markdown::TypesetFormula>)
