#include "markdown/markdownrenderer.h"

#include <QElapsedTimer>

namespace Markdown {

namespace {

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
    _replaced.clear();
    const QString old = _text;
    _text = text;
    _incremental = false;
    _kept = 0;
    _memory.previous = std::move(_memory.current);
    _memory.current.clear();
    if (sameInputs && !_blocks.empty() && !_footnotes && text.size() > old.size()
        && QStringView(text).startsWith(old)) {
        scanLineStarts(old.size());
        if (rebuildTail())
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
    _replaced = std::move(_blocks);
    _blocks.clear();
    _laidOut = 0;
    scanLineStarts(0);
    Document::Result parsed = _generator.parse(_text);
    _references = std::move(parsed.references);
    _footnotes = parsed.footnotes;
    _blocks = _generator.build(parsed.nodes, _config, nullptr, 0, &_memory);
}

bool MarkdownRenderer::rebuildTail()
{
    // The last top-level block, with all its pieces.
    size_t last = _blocks.size() - 1;
    while (last > 0 && _blocks[last]->continuesPrevious)
        --last;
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
    auto tail = _generator.build(parsed.nodes, _config, nullptr, int(last), &_memory);
    // A code block that grows keeps where the reader scrolled it to.
    if (!tail.empty())
        tail.front()->keepCodeScroll(*_blocks[last]);
    _blocks.resize(last);
    for (auto &block : tail)
        _blocks.push_back(std::move(block));
    _laidOut = std::min(_laidOut, last);
    _incremental = true;
    _kept = int(last);
    return true;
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

bool MarkdownRenderer::layOut(double width, double budgetMs, qsizetype atOnceChars)
{
    if (width != _width) {
        _width = width;
        _laidOut = 0;
    }
    _tops.resize(_blocks.size() + 1);
    if (_laidOut == 0)
        _tops[0] = 0;
    QElapsedTimer spent;
    spent.start();
    qsizetype left = 0;
    for (size_t i = _laidOut; i < _blocks.size() && left <= atOnceChars; ++i)
        left += _blocks[i]->length();
    const bool atOnce = left <= atOnceChars;
    while (_laidOut < _blocks.size()) {
        _tops[_laidOut + 1] = _tops[_laidOut] + _blocks[_laidOut]->heightForWidth(width);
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
    // The rest at the height per character of what is laid out (or of a
    // line of 80 characters, 24 px, before anything is).
    qsizetype doneChars = 0;
    for (size_t i = 0; i < done; ++i)
        doneChars += _blocks[i]->length() + 1;
    const double perChar = doneChars > 0 && height > 0 ? height / double(doneChars) : 24.0 / 80.0;
    for (size_t i = done; i < _blocks.size(); ++i)
        height += (_blocks[i]->length() + 1) * perChar;
    return height;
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
    const size_t count = std::min({_blocks.size(), _tops.size() - 1, _laidOut});
    if (count == 0)
        return -1;
    const auto it = std::upper_bound(_tops.begin(), _tops.begin() + count, y);
    const int index = int(it - _tops.begin()) - 1;
    return std::clamp(index, 0, int(count) - 1);
}

} // namespace Markdown
