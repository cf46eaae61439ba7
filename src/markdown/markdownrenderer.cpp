#include "markdown/markdownrenderer.h"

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

} // namespace

MarkdownRenderer::MarkdownRenderer(MarkdownConfig config, MarkdownGenerator generator)
    : _config(std::move(config)), _generator(std::move(generator))
{
}

void MarkdownRenderer::clear()
{
    _text.clear();
    _blocks.clear();
    _lineStarts.clear();
    _references.clear();
    _footnotes = false;
    _memory.previous.clear();
    _memory.current.clear();
    _tops.clear();
    _laidOut = 0;
}

void MarkdownRenderer::setText(const QString &text)
{
    setInputs(text, _config, _generator, false);
}

void MarkdownRenderer::setInputs(const QString &text, const MarkdownConfig &config,
                                 const MarkdownGenerator &generator, bool configChanged)
{
    const bool sameInputs = !configChanged && generator == _generator;
    if (!sameInputs) {
        _config = config;
        _generator = generator;
    }
    if (sameInputs && text == _text && (!_blocks.empty() || text.isEmpty()))
        return;
    const QString old = _text;
    _text = text;
    _incremental = false;
    _kept = 0;
    _memory.previous = std::move(_memory.current);
    _memory.current.clear();
    if (sameInputs && !_blocks.empty() && !_footnotes && text.size() > old.size()
        && QStringView(text).startsWith(old)) {
        scanLineStarts(old.size());
        if (rebuildTail(old.size()))
            return;
    }
    rebuildAll();
}

void MarkdownRenderer::scanLineStarts(qsizetype from)
{
    const qsizetype n = _text.size();
    if (from == 0) {
        _lineStarts.assign(1, 0);
    } else if (_text[from - 1] == u'\r' && from < n && _text[from] == u'\n') {
        // The "\r" that ended the old text is the first half of "\r\n".
        _lineStarts.back() = from + 1;
        ++from;
    }
    for (qsizetype i = from; i < n; ++i) {
        const QChar c = _text[i];
        if (c == u'\n') {
            _lineStarts.push_back(i + 1);
        } else if (c == u'\r') {
            if (i + 1 < n && _text[i + 1] == u'\n')
                ++i;
            _lineStarts.push_back(i + 1);
        }
    }
}

void MarkdownRenderer::rebuildAll()
{
    _blocks.clear();
    _laidOut = 0;
    scanLineStarts(0);
    Document::Result parsed = _generator.parse(_text);
    _references = std::move(parsed.references);
    _footnotes = parsed.footnotes;
    _blocks = _generator.build(parsed.nodes, _config, nullptr, 0, &_memory);
}

bool MarkdownRenderer::rebuildTail(qsizetype oldSize)
{
    const size_t last = _blocks.size() - 1;
    const int line = _blocks[last]->firstLine;
    if (line < 0 || size_t(line) >= _lineStarts.size())
        return false;
    QHash<QString, LinkReference> known;
    for (auto it = _references.cbegin(); it != _references.cend(); ++it) {
        if (it->line < line)
            known.insert(it.key(), *it);
    }
    Document::Result parsed = _generator.parse(QStringView(_text).mid(_lineStarts[size_t(line)]), line, known);
    // A definition that appeared, vanished or changed may change what the
    // earlier blocks mean; so do footnotes.
    if (parsed.footnotes || !sameReferences(parsed.references, _references))
        return false;
    _references = std::move(parsed.references);
    // The old last block stays, with its layout (and its pixels on screen),
    // when the new text only closed it.
    const size_t from = closesLastBlock(*_blocks[last], parsed.nodes, oldSize) ? 1 : 0;
    if (from)
        parsed.nodes.erase(parsed.nodes.begin());
    auto tail = _generator.build(parsed.nodes, _config, nullptr, int(last + from), &_memory);
    // A code block that grows keeps where the reader scrolled it to.
    if (!from && !tail.empty())
        tail.front()->keepCodeScroll(*_blocks[last]);
    _blocks.resize(last + from);
    for (auto &block : tail) {
        // The rebuilt blocks are laid out now and painted right after (they
        // are what changed): painting then uses the glyphs the layout shaped
        // instead of shaping the text a second time. Painting keeps the
        // glyphs it shapes anyway, so this holds no more memory than drawing
        // the blocks does.
        if (block->length() < keepGlyphsBelow)
            block->keepShapedGlyphs();
        _blocks.push_back(std::move(block));
    }
    _kept = int(last + from);
    _laidOut = std::min(_laidOut, size_t(_kept));
    _incremental = true;
    return true;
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
    qsizetype end = _lineStarts[size_t(now.lastLine()) + 1] - 1;
    if (end > 0 && _text[end] == u'\n' && _text[end - 1] == u'\r')
        --end;
    return oldSize >= end;
}

void MarkdownRenderer::invalidateLayout()
{
    _laidOut = 0;
}

double MarkdownRenderer::heightForWidth(double width)
{
    if (width != _width) {
        _width = width;
        _laidOut = 0;
    }
    _tops.resize(_blocks.size() + 1);
    if (_laidOut == 0)
        _tops[0] = 0;
    for (size_t i = _laidOut; i < _blocks.size(); ++i)
        _tops[i + 1] = _tops[i] + _blocks[i]->heightForWidth(width);
    _laidOut = _blocks.size();
    return _tops[_blocks.size()];
}

double MarkdownRenderer::blockTop(int index) const
{
    if (index < 0 || size_t(index) >= _tops.size())
        return 0;
    return _tops[size_t(index)];
}

int MarkdownRenderer::blockAt(double y) const
{
    if (_blocks.empty() || _tops.size() < 2)
        return -1;
    const size_t count = std::min(_blocks.size(), _tops.size() - 1);
    const auto it = std::upper_bound(_tops.begin(), _tops.begin() + count, y);
    const int index = int(it - _tops.begin()) - 1;
    return std::clamp(index, 0, int(_blocks.size()) - 1);
}

} // namespace Markdown
