// The blocks of one Markdown text, kept up to date as the text changes.
//
// A streaming reply only grows at its end. Every top-level block but the
// last is finished (CommonMark never reopens a closed block), so when the
// new text extends the old one only the end is parsed again — from the first
// line of the last top-level block — and only the blocks from there are
// rebuilt; the others are kept with their layout (so is the old last block
// when the new text only closed it). The result is the same as
// a full rebuild; a full rebuild is done instead whenever it could differ:
// other inputs, a text that does not extend the old one, footnotes (their
// numbering spans the whole text), or link reference definitions that
// changed (earlier blocks may use them).
//
// A fenced code block still open at the end of the text is not even built
// again: the new lines are added to its box in place (CodeLines::extend), so
// a piece costs the same at line 10 and at line 2,000 of a streaming block.
// Only the fence line and the lines from the one that was still open are
// parsed, which gives their content exactly as a parse of the whole text.
//
// A view that must never wait long updates through request() instead of
// setInputs(): where a long text must be parsed again (one huge last block,
// a long text replaced), the parse runs on a worker thread and the blocks
// are built over later calls of work(), each ending soon after its deadline
// (see BuildJob); meanwhile blocks() still show the text before. The result
// is the same.
//
// Code lines are coloured as far as a budget allows while blocks are built;
// whoever shows the blocks colours the rest with colourSome() on later turns
// of the event loop.
#pragma once

#include "markdown/markdowngenerator.h"

#include <QFuture>

class QThreadPool;

namespace Markdown {

class MarkdownRenderer final
{
public:
    MarkdownRenderer(MarkdownConfig config = MarkdownConfig(),
                     MarkdownGenerator generator = MarkdownGenerator::withMath());
    ~MarkdownRenderer();

    // New inputs. `configChanged`: the configuration differs from the last.
    void setText(const QString &text);
    void setInputs(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                   bool configChanged);
    void clear();

    // As setInputs(), but a parse of more than workerParseChars characters
    // runs on a worker and its build stops once `deadline` has passed; the
    // rest is done by work(). A shorter update is done at once, as an
    // ordinary message must show at once. True when it is done.
    // A request while another is under way drops that one.
    bool request(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                 bool configChanged, QDeadlineTimer deadline);
    static constexpr qsizetype workerParseChars = 16384;
    // A text this short is built at once as well; a longer one parsed on
    // this thread is built in steps all the same.
    static constexpr qsizetype atOnceChars = 4096;
    // The same in table cells (bars): parsing and building a cell costs
    // as much as some tens of characters of text.
    static constexpr qsizetype workerParseCells = 1024;
    static constexpr qsizetype atOnceCells = 400;
    // An update from request() is under way: text() is already the new
    // text, blocks() still show the one before.
    bool busy() const { return bool(_update); }
    // Goes on with it until the deadline; true once done. The blocks a
    // rebuild replaced are then in takeReplaced().
    bool work(QDeadlineTimer deadline);
    // The parse running on a worker (a finished future when there is none).
    QFuture<void> parsing() const;
    // The one thread long texts are parsed on (and what they leave freed),
    // apart from Qt's global pool: the raster paint engine waits on the UI
    // thread for helpers it runs there.
    static QThreadPool &workerPool();

    const QString &text() const { return _text; }
    const MarkdownConfig &config() const { return _config; }
    const MarkdownGenerator &generator() const { return _generator; }
    const std::vector<std::unique_ptr<BlockDocument>> &blocks() const { return _blocks; }

    // Lays the blocks out for a width (px); returns the total height.
    double heightForWidth(double width);
    // Lays blocks out for a width: all of them when what is left to lay out
    // has at most `atOnceChars` characters, else until `budgetMs` has
    // passed; true when all are.
    // Blocks not laid out yet count with an estimate in estimatedHeight()
    // and are not hit (blockAt()).
    bool layOut(double width, double budgetMs, qsizetype atOnceChars = 0);
    bool isLaidOut() const { return _laidOut >= _blocks.size(); }
    // The height laid out so far plus an estimate for the rest (px).
    double estimatedHeight() const;
    // The width of the last layout (px); -1 before the first.
    double layoutWidth() const { return _width; }
    // Blocks changed their size (an image loaded): lay out again.
    void invalidateLayout();
    // Top of block i for the last laid-out width: where it is drawn from
    // (a block drawn over the one before starts above where that one ends).
    double blockTop(int index) const;
    // The block at a height (clamped to the blocks laid out).
    int blockAt(double y) const;
    // Blocks [0, laidOutCount()) have their layout for layoutWidth().
    int laidOutCount() const { return int(std::min(_laidOut, _blocks.size())); }

    // The blocks the last update replaced, still alive: deleting thousands of
    // documents takes a while, and the caller may spread it over time. After
    // an incremental update they are the old blocks from lastUpdateKeptBlocks()
    // on, which the caller may compare with the new ones. What is not taken
    // is deleted at the next update.
    std::vector<std::unique_ptr<BlockDocument>> takeReplaced() { return std::move(_replaced); }

    // Where the last top-level block starts in text() (its pieces and all):
    // what the next longer text builds again.
    qsizetype lastBlockStart() const;

    // The last block is a fenced code block still open at the end of the
    // text: a longer text adds its new lines to it in place, so the next
    // update costs what the new text costs, not the whole block again.
    bool lastBlockGrowsInPlace() const { return _tail.valid; }

    // What the last update did, for tests and benchmarks.
    bool lastUpdateWasIncremental() const { return _incremental; }
    // Where (in the coordinates of blockTop()) the last update may have
    // changed what is drawn; everything above stays as it was.
    double lastUpdateChangedFrom() const { return _changedFrom; }
    int lastUpdateKeptBlocks() const { return _kept; }
    const HighlightMemory &highlightMemory() const { return _memory; }
    // The last update grew a code block in place.
    bool lastUpdateAppendedCode() const { return _appended; }
    // The last update added text to the last block's document in place (see
    // BlockDocument::absorbGrowth): blocks() hold the same documents as
    // before, and what is drawn differs from lastUpdateChangedFrom() down.
    bool lastUpdateGrewText() const { return _grewText; }

    // Code lines not coloured yet; colourSome() colours until the deadline
    // (at least one line) and says whether more remain.
    bool colouringPending() const;
    // `changed` is extended by the area (in the coordinates of blockTop())
    // drawn differently now, within the blocks laid out.
    bool colourSome(QDeadlineTimer deadline, QRectF *changed = nullptr);
    void finishColouring();

private:
    struct Update;
    // The update of the blocks to text(): parse (at once or on a worker),
    // then build (within deadlines), then install().
    bool update(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                bool configChanged, bool async, QDeadlineTimer deadline);
    void startAll();
    bool startTail(qsizetype oldSize);
    void parse(qsizetype from, int firstLine, const QHash<QString, LinkReference> &known);
    // After the parse: false when the update must start again as a full one.
    bool parsed();
    bool proceed(QDeadlineTimer deadline);
    void install();
    void prepareTops(double width);
    // Whether the parsed tail begins with the old last block, unchanged and
    // now followed by another.
    bool closesLastBlock(const BlockDocument &old, const Node::List &nodes, qsizetype oldSize) const;
    void scanLineStarts(qsizetype from);
    QStringView sourceLine(int line) const;
    bool appendToCode(qsizetype oldSize);
    void findCodeTail(const Node::List &nodes);

    // The last block as a fenced code block open at the end of the text.
    struct CodeTail
    {
        bool valid = false;
        QString fence;          // its opening fence line
        QChar fenceChar;
        int fenceLength = 0;
        int openLine = 0;       // the text's last line, which may still grow
        qsizetype keep = 0;     // the block's code before the open line's
    };
    CodeTail _tail;
    // The last block can change no more (a code block closed by a fence on
    // a finished line): new text is parsed from the line after it.
    bool _lastFinal = false;
    bool _appended = false;
    bool _grewText = false;

    MarkdownConfig _config;
    MarkdownGenerator _generator;
    QString _text;
    std::vector<std::unique_ptr<BlockDocument>> _blocks;
    std::vector<std::unique_ptr<BlockDocument>> _replaced;
    std::vector<qsizetype> _lineStarts;
    QHash<QString, LinkReference> _references;
    bool _footnotes = false;
    HighlightMemory _memory;
    std::vector<double> _tops;  // _tops[i]: top of block i; one more entry: total height
    double _width = -1;
    size_t _laidOut = 0;        // blocks [0, _laidOut) have valid tops
    bool _incremental = false;
    int _kept = 0;
    double _changedFrom = 0;
    std::unique_ptr<Update> _update;
    bool _async = false;
    // An update was dropped half-way: the blocks do not follow text(), so
    // the next one rebuilds them all.
    bool _behind = false;
};

} // namespace Markdown
