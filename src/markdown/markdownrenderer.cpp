#include "markdown/markdownrenderer.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QScopeGuard>
#include <QThreadPool>

namespace Markdown {

namespace {

// Rebuilt blocks of a growing text keep their shaped glyphs up to this many
// characters (some tens of bytes each).
constexpr int keepGlyphsBelow = 8192;

bool sameReferences(const QHash<QString, LinkReference> &a, const QHash<QString, LinkReference> &b)
{
    if (a.size() != b.size())
        return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto other = b.constFind(it.key());
        if (other == b.cend() || other->destination != it->destination || other->title != it->title)
            return false;
    }
    return true;
}

// A line that closes a fence of `length` characters `c`. A tab in the
// indentation answers yes: the caller then takes the long way, which asks
// the parser.
bool mayCloseFence(QStringView line, QChar c, int length)
{
    qsizetype i = 0;
    while (i < line.size() && line[i] == u' ')
        ++i;
    if (i < line.size() && line[i] == u'\t')
        return true;
    if (i > 3)
        return false;
    const qsizetype run = i;
    while (i < line.size() && line[i] == c)
        ++i;
    if (i - run < length)
        return false;
    for (; i < line.size(); ++i) {
        if (line[i] != u' ' && line[i] != u'\t' && line[i] != u'\f' && line[i] != u'\v')
            return false;
    }
    return true;
}

// Start offsets of the lines of a text ("\n", "\r\n" or "\r" end a line).
QList<qsizetype> lineStartsOf(QStringView text)
{
    QList<qsizetype> starts{0};
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        if (text[i] == u'\n' || text[i] == u'\r')
            starts.append(i + 1);
    }
    return starts;
}

QStringView lineOf(QStringView text, const QList<qsizetype> &starts, qsizetype index)
{
    const qsizetype from = starts[index];
    qsizetype to = index + 1 < starts.size() ? starts[index + 1] : text.size();
    while (to > from && (text[to - 1] == u'\n' || text[to - 1] == u'\r'))
        --to;
    return text.mid(from, to - from);
}

} // namespace

MarkdownRenderer::MarkdownRenderer(MarkdownConfig config, MarkdownGenerator generator)
    : _config(std::move(config)), _generator(std::move(generator))
{
}

void MarkdownRenderer::clear()
{
    _update.reset();
    _behind = false;
    _text.clear();
    _blocks.clear();
    _lineStarts.clear();
    _references.clear();
    _footnotes = false;
    _memory.previous.clear();
    _memory.current.clear();
    _tops.clear();
    _laidOut = 0;
    _tail = CodeTail();
    _lastFinal = false;
}

void MarkdownRenderer::setText(const QString &text)
{
    setInputs(text, _config, _generator, false);
}

struct MarkdownRenderer::Update
{
    bool all = false;         // every block anew, else the last top-level block on
    qsizetype oldSize = 0;    // tail: the length of the text the blocks show
    bool keepLast = false;    // tail: the last block stays (see _lastFinal)
    size_t last = 0;          // tail: first piece of the last top-level block
    size_t end = 0;           // tail: the last block
    size_t from = 0;          // tail: first block replaced
    bool onWorker = false;
    bool atOnce = false;      // a short text parsed: built at once as well
    struct FromWorker
    {
        Document::Result result;
        BuildJob::Prepared prepared; // the render nodes of result.nodes
    };
    QFuture<FromWorker> worker;
    Document::Result result;
    std::optional<BuildJob::Prepared> prepared;
    std::unique_ptr<BuildJob> job;
};

MarkdownRenderer::~MarkdownRenderer() = default;

void MarkdownRenderer::setInputs(const QString &text, const MarkdownConfig &config,
                                 const MarkdownGenerator &generator, bool configChanged)
{
    update(text, config, generator, configChanged, false, QDeadlineTimer(QDeadlineTimer::Forever));
}

bool MarkdownRenderer::request(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                               bool configChanged, QDeadlineTimer deadline)
{
    return update(text, config, generator, configChanged, true, deadline);
}

bool MarkdownRenderer::update(const QString &text, const MarkdownConfig &config, const MarkdownGenerator &generator,
                              bool configChanged, bool async, QDeadlineTimer deadline)
{
    const bool sameInputs = !configChanged && generator == _generator;
    if (!sameInputs) {
        _config = config;
        _generator = generator;
    }
    if (sameInputs && text == _text && !_behind && (!_blocks.empty() || text.isEmpty() || _update)) {
        _async = async;
        return proceed(deadline);
    }
    if (_update) {
        _update.reset();
        _behind = true;
    }
    _replaced.clear();
    const QString old = _text;
    _text = text;
    _async = async;
    _incremental = false;
    _appended = false;
    _grewText = false;
    _kept = 0;
    _changedFrom = 0;
    if (sameInputs && !_behind && !_blocks.empty() && !_footnotes && text.size() > old.size()
        && QStringView(text).startsWith(old)) {
        scanLineStarts(old.size());
        const size_t last = _blocks.size() - 1;
        if (appendToCode(old.size())) {
            // The block grew in place: what is drawn changes from its first
            // changed row down (its top is known while it was laid out).
            if (last < _laidOut && last < _tops.size())
                _changedFrom = _tops[last] + _blocks[last]->textBlockTop(_blocks[last]->codeLines(0)->lastChangeFrom);
            _laidOut = std::min(_laidOut, last);
            _incremental = true;
            _appended = true;
            _kept = int(last);
            return true;
        }
        _memory.previous = std::move(_memory.current);
        _memory.current.clear();
        if (startTail(old.size()))
            return proceed(deadline);
    } else {
        _memory.previous = std::move(_memory.current);
        _memory.current.clear();
    }
    startAll();
    return proceed(deadline);
}

void MarkdownRenderer::scanLineStarts(qsizetype from)
{
    // Read through a view: indexing the string itself would copy the whole
    // text it shares with the caller, on every piece.
    const QStringView text(_text);
    const qsizetype n = text.size();
    if (from == 0) {
        _lineStarts.assign(1, 0);
    } else if (text[from - 1] == u'\r' && from < n && text[from] == u'\n') {
        // The "\r" that ended the old text is the first half of "\r\n".
        _lineStarts.back() = from + 1;
        ++from;
    }
    for (qsizetype i = from; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\n') {
            _lineStarts.push_back(i + 1);
        } else if (c == u'\r') {
            if (i + 1 < n && text[i + 1] == u'\n')
                ++i;
            _lineStarts.push_back(i + 1);
        }
    }
}

void MarkdownRenderer::startAll()
{
    scanLineStarts(0);
    _update = std::make_unique<Update>();
    _update->all = true;
    parse(0, 0, {});
}

bool MarkdownRenderer::startTail(qsizetype oldSize)
{
    // The last top-level block, with all its pieces.
    const size_t end = _blocks.size() - 1;
    size_t last = end;
    while (last > 0 && _blocks[last]->continuesPrevious)
        --last;
    const bool keepLast = _lastFinal;
    const int line = keepLast ? _blocks[end]->lastLine + 1 : _blocks[last]->firstLine;
    if (line < 0 || size_t(line) >= _lineStarts.size())
        return false;
    QHash<QString, LinkReference> known;
    for (auto it = _references.cbegin(); it != _references.cend(); ++it) {
        if (it->line < line)
            known.insert(it.key(), *it);
    }
    _update = std::make_unique<Update>();
    _update->oldSize = oldSize;
    _update->keepLast = keepLast;
    _update->last = last;
    _update->end = end;
    parse(_lineStarts[size_t(line)], line, known);
    return true;
}

QThreadPool &MarkdownRenderer::workerPool()
{
    static QThreadPool pool;
    pool.setMaxThreadCount(1);
    return pool;
}

void MarkdownRenderer::parse(qsizetype from, int firstLine, const QHash<QString, LinkReference> &known)
{
    // A table packs many cells into few characters (a row of 60 in 120):
    // its cells count like characters.
    const bool short_ = _text.size() - from <= workerParseChars;
    const qsizetype cells = _async && short_ ? QStringView(_text).mid(from).count(u'|') : 0;
    if (!_async || (short_ && cells <= workerParseCells)) {
        _update->result = _generator.parse(QStringView(_text).mid(from), firstLine, known);
        // Built at once when short (an ordinary message shows at once); a
        // longer text may hold something costly to build (a table of
        // thousands of cells in a few kilobytes), built in steps.
        _update->atOnce = !_async || (_text.size() - from <= atOnceChars && cells <= atOnceCells);
        return;
    }
    // One thread, apart from the shared pool (which long jobs such as the
    // search index may hold): the parser reads only its own copies.
    auto promise = std::make_shared<QPromise<Update::FromWorker>>();
    _update->worker = promise->future();
    _update->onWorker = true;
    promise->start();
    workerPool().start([promise, generator = _generator, config = _config, text = _text, from, firstLine, known] {
        Update::FromWorker out;
        out.result = generator.parse(QStringView(text).mid(from), firstLine, known);
        out.prepared = BuildJob::prepare(generator, out.result.nodes, config);
        promise->addResult(std::move(out));
        promise->finish();
    });
}

bool MarkdownRenderer::parsed()
{
    Update &u = *_update;
    if (!u.all) {
        // A definition that appeared, vanished or changed may change what the
        // earlier blocks mean; so do footnotes.
        if (u.result.footnotes || !sameReferences(u.result.references, _references))
            return false;
        _references = std::move(u.result.references);
        u.from = u.keepLast ? u.end + 1 : u.last;
        // The old last block (all its pieces) also stays, with its layout (and
        // its pixels on screen), when the new text only closed it.
        if (!u.keepLast && closesLastBlock(*_blocks[u.last], u.result.nodes, u.oldSize)) {
            u.result.nodes.erase(u.result.nodes.begin());
            if (u.prepared) {
                u.prepared->roots.erase(u.prepared->roots.begin());
                u.prepared->lines.erase(u.prepared->lines.begin());
            }
            u.from = u.end + 1;
        }
    }
    if (u.prepared)
        u.job = std::make_unique<BuildJob>(_generator, std::move(*u.prepared), _config, &_memory);
    else
        u.job = std::make_unique<BuildJob>(_generator, u.result.nodes, _config, nullptr, int(u.from), &_memory);
    return true;
}

bool MarkdownRenderer::proceed(QDeadlineTimer deadline)
{
    if (!_async)
        deadline = QDeadlineTimer(QDeadlineTimer::Forever);
    while (_update) {
        Update &u = *_update;
        if (u.onWorker) {
            if (!_async)
                u.worker.waitForFinished();
            else if (!u.worker.isFinished())
                return false;
            Update::FromWorker out = u.worker.takeResult();
            u.result = std::move(out.result);
            u.prepared = std::move(out.prepared);
            u.worker = QFuture<Update::FromWorker>();
            u.onWorker = false;
        }
        if (!u.job && !parsed()) {
            startAll();
            continue;
        }
        if (!u.job->run(u.atOnce ? QDeadlineTimer(QDeadlineTimer::Forever) : deadline))
            return false;
        install();
    }
    return true;
}

bool MarkdownRenderer::work(QDeadlineTimer deadline)
{
    return proceed(deadline);
}

QFuture<void> MarkdownRenderer::parsing() const
{
    if (_update && _update->onWorker)
        return QFuture<void>(_update->worker);
    QPromise<void> done;
    done.start();
    done.finish();
    return done.future();
}

void MarkdownRenderer::install()
{
    std::unique_ptr<Update> owned = std::move(_update);
    // The parsed tree and the render nodes of a long text took a while to
    // make and take a while to free: that is done on the worker.
    const auto freeLater = qScopeGuard([&owned] {
        if (owned->atOnce)
            return;
        auto dead = std::make_shared<std::unique_ptr<Update>>(std::move(owned));
        workerPool().start([dead] { dead->reset(); });
    });
    Update *u = owned.get();
    auto built = u->job->takeBlocks();
    if (u->all) {
        _replaced = std::move(_blocks);
        _blocks = std::move(built);
        _laidOut = 0;
        _references = std::move(u->result.references);
        _footnotes = u->result.footnotes;
        _behind = false;
        findCodeTail(u->result.nodes);
        return;
    }
    // The last block only grew at the end of its last text block (text
    // streaming into a paragraph, a list item or a quote): the old document
    // takes the new characters, so its text blocks before keep their layout
    // and only the growing one is laid out again.
    _grewText = false;
    if (u->from == u->last && u->last == u->end && !built.empty()) {
        double changed = 0;
        BlockDocument &old = *_blocks[u->last];
        if (old.absorbGrowth(*built.front(), &changed)) {
            _replaced.push_back(std::move(built.front()));
            built.erase(built.begin());
            _changedFrom = u->last < _laidOut && u->last < _tops.size() ? _tops[u->last] + changed : 0;
            for (auto &block : built) {
                if (block->length() < keepGlyphsBelow)
                    block->keepShapedGlyphs();
                _blocks.push_back(std::move(block));
            }
            _laidOut = std::min(_laidOut, u->last);
            _incremental = true;
            _grewText = true;
            _kept = int(u->last);
            findCodeTail(u->result.nodes);
            return;
        }
    }
    // A code block that grows keeps where the reader scrolled it to.
    if (u->from == u->last && !built.empty())
        built.front()->keepCodeScroll(*_blocks[u->last]);
    // The blocks replaced are deleted by whoever takes them (a long last
    // block is many documents).
    for (size_t i = u->from; i < _blocks.size(); ++i)
        _replaced.push_back(std::move(_blocks[i]));
    _blocks.resize(u->from);
    for (auto &block : built) {
        // The rebuilt blocks are laid out now and painted right after (they
        // are what changed): painting then uses the glyphs the layout shaped
        // instead of shaping the text a second time. Painting keeps the
        // glyphs it shapes anyway, so this holds no more memory than drawing
        // the blocks does.
        if (block->length() < keepGlyphsBelow)
            block->keepShapedGlyphs();
        _blocks.push_back(std::move(block));
    }
    _changedFrom = u->from <= _laidOut && u->from < _tops.size() ? _tops[u->from] : 0;
    _laidOut = std::min(_laidOut, u->from);
    _incremental = true;
    _kept = int(u->from);
    findCodeTail(u->result.nodes);
    if (u->keepLast && u->result.nodes.empty())
        _lastFinal = true;
}

qsizetype MarkdownRenderer::lastBlockStart() const
{
    size_t last = _blocks.size();
    while (last > 1 && _blocks[last - 1]->continuesPrevious)
        --last;
    if (last == 0)
        return _text.size();
    const int line = _blocks[last - 1]->firstLine;
    return line >= 0 && size_t(line) < _lineStarts.size() ? _lineStarts[size_t(line)] : 0;
}

bool MarkdownRenderer::closesLastBlock(const BlockDocument &old, const Node::List &nodes, qsizetype oldSize) const
{
    // Only a block that another one follows is finished: later text can no
    // longer change it (references aside, which were compared before).
    if (nodes.size() < 2)
        return false;
    const Node &now = *nodes.front();
    if (now.firstLine() != old.firstLine || now.lastLine() != old.lastLine || now.lastLine() < 0
        || size_t(now.lastLine()) + 1 >= _lineStarts.size())
        return false;
    // Where the content of its last line ends (before the line end): the old
    // block was built from the same lines when the old text reached that far.
    const QStringView text(_text);
    qsizetype end = _lineStarts[size_t(now.lastLine()) + 1] - 1;
    if (end > 0 && text[end] == u'\n' && text[end - 1] == u'\r')
        --end;
    return oldSize >= end;
}

QStringView MarkdownRenderer::sourceLine(int line) const
{
    const qsizetype from = _lineStarts[size_t(line)];
    qsizetype to = size_t(line) + 1 < _lineStarts.size() ? _lineStarts[size_t(line) + 1] : _text.size();
    while (to > from && (_text[to - 1] == u'\n' || _text[to - 1] == u'\r'))
        --to;
    return QStringView(_text).mid(from, to - from);
}

void MarkdownRenderer::findCodeTail(const Node::List &nodes)
{
    _tail = CodeTail();
    _lastFinal = false;
    if (nodes.empty() || _blocks.empty())
        return;
    const Node &node = *nodes.back();
    BlockDocument &block = *_blocks.back();
    if (node.tag() != u"pre" || block.codeLines().size() != 1 || block.firstLine != node.firstLine())
        return;
    const CodeLines &code = *block.codeLines(0);
    const int first = node.firstLine();
    const int open = int(_lineStarts.size()) - 1;
    if (code.lines.isEmpty() || first < 0 || open <= first || code.lastBlock != block.document()->blockCount() - 1)
        return;
    // A fence (not indented code): up to three spaces, three or more ` or ~.
    const QStringView fence = sourceLine(first);
    qsizetype i = 0;
    while (i < fence.size() && i < 3 && fence[i] == u' ')
        ++i;
    if (i >= fence.size() || (fence[i] != u'`' && fence[i] != u'~'))
        return;
    const QChar c = fence[i];
    const qsizetype run = i;
    while (i < fence.size() && fence[i] == c)
        ++i;
    if (i - run < 3)
        return;
    const int last = node.lastLine();
    if (last > first && mayCloseFence(sourceLine(last), c, int(i - run))) {
        if (sourceLine(last).contains(u'\t'))
            return;
        if (last < open) {
            // Closed on a finished line: nothing can change the block now.
            _lastFinal = true;
        } else if (!code.lines.isEmpty()) {
            // Closed on the line still coming in: more on that line may turn
            // the fence into a code line.
            _tail.valid = true;
            _tail.fence = fence.toString();
            _tail.fenceChar = c;
            _tail.fenceLength = int(i - run);
            _tail.openLine = open;
            _tail.keep = code.code.size();
        }
        return;
    }
    // Still open: the block reaches the end of the text without a closing fence.
    if (last < open - 1 || (last == open - 1 && _lineStarts.back() != _text.size()))
        return;
    // The code of every line before the open one: one line of code each.
    qsizetype keep = 0;
    for (int line = first + 1; line < open; ++line) {
        keep = code.code.indexOf(u'\n', keep);
        if (keep < 0)
            return;
        ++keep;
    }
    _tail.valid = true;
    _tail.fence = fence.toString();
    _tail.fenceChar = c;
    _tail.fenceLength = int(i - run);
    _tail.openLine = open;
    _tail.keep = keep;
}

bool MarkdownRenderer::appendToCode(qsizetype oldSize)
{
    if (!_tail.valid)
        return false;
    const CodeTail before = _tail;
    _tail.valid = false; // until it is known to hold again
    BlockDocument &block = *_blocks.back();
    if (block.codeLines().size() != 1 || size_t(_tail.openLine) >= _lineStarts.size())
        return false;
    CodeLines &code = *block.codeLines(0);
    const int open = _tail.openLine;
    const qsizetype openStart = _lineStarts[size_t(open)];

    // The fence line and the text from the open line on give those lines'
    // code exactly as the whole text would. A long open line that can no
    // longer become a closing fence need not be read again: only what is new
    // on it, behind a stand-in character.
    const qsizetype known = oldSize - openStart;
    bool midLine = false;
    if (known > 256 && code.code.size() > _tail.keep && code.code.endsWith(u'\n')) {
        const QStringView head = QStringView(_text).mid(openStart, 256);
        for (QChar ch : head) {
            if (ch != u' ' && ch != u'\t' && ch != _tail.fenceChar) {
                midLine = true;
                break;
            }
        }
    }
    QString mini = _tail.fence;
    mini += u'\n';
    if (midLine) {
        mini += u'x';
        mini += QStringView(_text).mid(oldSize);
    } else {
        mini += QStringView(_text).mid(openStart);
    }
    const Document::Result parsed = _generator.parse(mini);
    if (parsed.nodes.empty())
        return false;
    const Node &node = *parsed.nodes.front();
    const QList<qsizetype> starts = lineStartsOf(mini);
    const qsizetype lastMini = starts.size() - 1;
    const int last = node.lastLine();
    if (node.tag() != u"pre" || node.firstLine() != 0 || last < 1)
        return false;
    // Closed by a fence in the new text: the block keeps what came before
    // the fence, and only what follows it is parsed and built.
    const QStringView lastText = lineOf(mini, starts, last);
    const bool closed = mayCloseFence(lastText, _tail.fenceChar, _tail.fenceLength);
    if (closed && lastText.contains(u'\t'))
        return false;
    if (!closed
        && (parsed.nodes.size() != 1 || last < lastMini - 1 || (last == lastMini - 1 && starts.back() != mini.size())))
        return false;
    if (!closed && (parsed.footnotes || !parsed.references.isEmpty()))
        return false;
    const int closeLine = open + last - 1; // the fence's line in the text
    Document::Result after;
    const bool follows = closed && size_t(closeLine) + 1 < _lineStarts.size();
    if (follows) {
        // As rebuildTail() would: the code block defines no references.
        after = _generator.parse(QStringView(_text).mid(_lineStarts[size_t(closeLine) + 1]), closeLine + 1,
                                 _references);
        if (after.footnotes || !sameReferences(after.references, _references))
            return false;
    }
    const QString content = node.textContent();
    const QStringView tail = midLine ? QStringView(content).mid(1) : QStringView(content);
    if (midLine && !content.startsWith(u'x'))
        return false;
    const qsizetype keep = midLine ? code.code.size() - 1 : _tail.keep;

    _memory.previous.clear();
    if (!code.extend(block, keep, tail))
        return false;
    block.lastLine = open + last - 1;
    if (closed) {
        auto more = _generator.build(after.nodes, _config, nullptr, int(_blocks.size()), &_memory);
        for (auto &next : more)
            _blocks.push_back(std::move(next));
        if (follows)
            _references = std::move(after.references);
        findCodeTail(after.nodes);
        if (closeLine == int(_lineStarts.size()) - 1) {
            // The fence is on the line still coming in.
            _tail = before;
            _tail.valid = true;
            _tail.openLine = closeLine;
            _tail.keep = code.code.size();
        } else if (after.nodes.empty()) {
            _lastFinal = true;
        }
        return true;
    }

    // Where the new open line's code begins.
    const int newOpen = int(_lineStarts.size()) - 1;
    qsizetype newKeep = _tail.keep;
    if (newOpen > open) {
        qsizetype at = 0;
        for (int line = open; line < newOpen; ++line) {
            at = tail.indexOf(u'\n', at);
            if (at < 0)
                return true; // grown; the next piece takes the long way
            ++at;
        }
        newKeep = keep + at;
    }
    _tail.valid = true;
    _tail.openLine = newOpen;
    _tail.keep = newKeep;
    return true;
}

bool MarkdownRenderer::colouringPending() const
{
    for (const auto &block : _blocks) {
        if (block->colouringPending())
            return true;
    }
    return false;
}

bool MarkdownRenderer::colourSome(QDeadlineTimer deadline, QRectF *changed)
{
    for (size_t i = 0; i < _blocks.size(); ++i) {
        BlockDocument &block = *_blocks[i];
        if (!block.colouringPending())
            continue;
        QRectF area;
        block.colourSome(deadline, &area);
        if (changed && !area.isEmpty() && i < _laidOut)
            *changed |= area.translated(0, blockTop(int(i)));
        if (deadline.hasExpired())
            break;
    }
    return colouringPending();
}

void MarkdownRenderer::finishColouring()
{
    for (const auto &block : _blocks)
        block->finishColouring();
}

void MarkdownRenderer::invalidateLayout()
{
    _laidOut = 0;
}

// A new width invalidates every block's top; the tops array always has room
// for one entry past the last block.
void MarkdownRenderer::prepareTops(double width)
{
    if (width != _width) {
        _width = width;
        _laidOut = 0;
    }
    _tops.resize(_blocks.size() + 1);
    if (_laidOut == 0)
        _tops[0] = 0;
}

double MarkdownRenderer::heightForWidth(double width)
{
    prepareTops(width);
    for (size_t i = _laidOut; i < _blocks.size(); ++i)
        _tops[i + 1] = _tops[i] + _blocks[i]->heightForWidth(width) - _blocks[i]->overlapAbove;
    _laidOut = _blocks.size();
    return _tops[_blocks.size()];
}

bool MarkdownRenderer::layOut(double width, double budgetMs, qsizetype atOnceChars)
{
    prepareTops(width);
    QElapsedTimer spent;
    spent.start();
    qsizetype left = 0;
    for (size_t i = _laidOut; i < _blocks.size() && left <= atOnceChars; ++i)
        left += _blocks[i]->layoutCost();
    const bool atOnce = left <= atOnceChars;
    while (_laidOut < _blocks.size()) {
        _tops[_laidOut + 1] = _tops[_laidOut] + _blocks[_laidOut]->heightForWidth(width) - _blocks[_laidOut]->overlapAbove;
        ++_laidOut;
        if (!atOnce && spent.nsecsElapsed() / 1e6 >= budgetMs)
            break;
    }
    return isLaidOut();
}

double MarkdownRenderer::estimatedHeight() const
{
    const size_t done = std::min(_laidOut, _blocks.size());
    double height = _tops.size() > done ? _tops[done] : 0;
    if (done == _blocks.size())
        return height;
    // The rest at the height per character of the text laid out (or of a
    // line of 80 characters, 24 px, before any is); a table laid out as a
    // grid by its rows, its characters saying little of its height.
    qsizetype doneChars = 0;
    double doneTextHeight = 0;
    for (size_t i = 0; i < done; ++i) {
        if (_blocks[i]->grid())
            continue;
        doneChars += _blocks[i]->length() + 1;
        doneTextHeight += _tops[i + 1] - _tops[i];
    }
    const double perChar = doneChars > 0 && doneTextHeight > 0 ? doneTextHeight / double(doneChars) : 24.0 / 80.0;
    for (size_t i = done; i < _blocks.size(); ++i)
        height += _blocks[i]->estimatedHeight(perChar);
    return height;
}

double MarkdownRenderer::blockTop(int index) const
{
    if (index < 0 || size_t(index) >= _tops.size())
        return 0;
    // A block drawn up over the one before starts that much higher; the
    // strip they share is hit as the block above.
    const double overlap = size_t(index) < _blocks.size() ? _blocks[size_t(index)]->overlapAbove : 0;
    return _tops[size_t(index)] - overlap;
}

int MarkdownRenderer::blockAt(double y) const
{
    if (_blocks.empty() || _tops.size() < 2)
        return -1;
    const size_t count = std::min({_blocks.size(), _tops.size() - 1, _laidOut});
    if (count == 0)
        return -1;
    const auto it = std::upper_bound(_tops.begin(), _tops.begin() + count, y);
    const int index = int(it - _tops.begin()) - 1;
    return std::clamp(index, 0, int(count) - 1);
}

} // namespace Markdown
