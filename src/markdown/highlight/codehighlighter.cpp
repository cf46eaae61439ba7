// See codehighlighter.h.
//
// update(): the new text shares a prefix with the old one; every line that
// ends before the first difference keeps its tokens. The lines from the
// changed one on are re-split from the new text. A line after the change
// whose text is the same as the old line at that index keeps its old tokens
// until tokenizing reaches it with a different start state.
#include "codehighlighter.h"

#include "grammarregistry.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>

namespace Highlight {

CodeHighlighter::CodeHighlighter(GrammarRegistry &registry, const QString &language)
    : _grammar(language.trimmed().isEmpty() ? nullptr : registry.grammarForLanguage(language))
{
    limits.timeBudgetMs = 20;
}

QStringView CodeHighlighter::line(int i) const
{
    const Line &l = _lines[size_t(i)];
    QStringView v = QStringView(_text).mid(l.start, l.length);
    if (v.endsWith(u'\r'))
        v.chop(1);
    return v;
}

QString CodeHighlighter::lineText(int i) const
{
    return line(i).toString();
}

namespace {

// Length of the common prefix of two texts, compared in blocks.
qsizetype commonPrefix(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    const QChar *pa = a.constData();
    const QChar *pb = b.constData();
    if (pa == pb)
        return n;
    constexpr qsizetype block = 1024;
    qsizetype i = 0;
    while (i + block <= n && std::memcmp(pa + i, pb + i, block * sizeof(QChar)) == 0)
        i += block;
    while (i < n && pa[i] == pb[i])
        ++i;
    return i;
}

} // namespace

void CodeHighlighter::update(const QString &code)
{
    const QString old = std::exchange(_text, code);
    const qsizetype common = commonPrefix(old, _text);
    if (common == old.size() && common == _text.size() && !_lines.empty())
        return;

    // First line touched by the change: the one containing offset `common`
    // (a line whose text ends exactly there changes too: it grows); past the
    // old last line's line break, a new line.
    auto after = std::upper_bound(_lines.begin(), _lines.end(), common,
                                  [](qsizetype at, const Line &l) { return at < l.start; });
    int first = std::max(0, int(after - _lines.begin()) - 1);
    if (first < int(_lines.size()) && common > _lines[size_t(first)].start + _lines[size_t(first)].length)
        ++first;

    // Lines before `first` stay as they are; the old lines from `first` on
    // are kept aside to be matched against the new ones.
    std::vector<Line> oldTail(std::make_move_iterator(_lines.begin() + first), std::make_move_iterator(_lines.end()));
    _lines.erase(_lines.begin() + first, _lines.end());
    qsizetype at = _lines.empty() ? 0 : _lines.back().start + _lines.back().length + 1;
    if (!_text.isEmpty() && at <= _text.size()) {
        for (size_t index = 0;; ++index) {
            const qsizetype nl = _text.indexOf(u'\n', at);
            Line l;
            l.start = at;
            l.length = (nl < 0 ? _text.size() : nl) - at;
            // The old end state stays for comparison (the next line's tokens
            // were made from it); an unchanged line keeps its tokens until
            // tokenizing reaches it from a different state.
            if (index < oldTail.size()) {
                Line &o = oldTail[index];
                l.endState = o.endState;
                if (QStringView(_text).mid(l.start, l.length) == QStringView(old).mid(o.start, o.length)) {
                    l.spans = std::move(o.spans);
                    l.done = o.done;
                }
            }
            _lines.push_back(std::move(l));
            if (nl < 0)
                break;
            at = nl + 1;
        }
        // A final line break starts no further line.
        if (_text.endsWith(u'\n') && _lines.size() > 1 && _lines.back().length == 0)
            _lines.pop_back();
    } else if (_text.isEmpty()) {
        _lines.clear();
    }
    _next = std::min({_next, first, int(_lines.size())});
    if (first < int(_lines.size()))
        _lines[size_t(first)].done = false;
    _tokenized = 0;
}

bool CodeHighlighter::highlightSome(int sliceMs)
{
    QElapsedTimer timer;
    timer.start();
    while (_next < int(_lines.size())) {
        Line &l = _lines[size_t(_next)];
        const StatePtr start = _next > 0 ? _lines[size_t(_next - 1)].endState : nullptr;
        if (l.done) {
            // Already tokenized from this very state: nothing further changes.
            ++_next;
            continue;
        }
        std::vector<Span> spans;
        StatePtr end = start;
        const QStringView text = line(_next);
        if (_grammar && text.size() <= kMaxLineLength) {
            const LineTokens r = _grammar->tokenizeLine(text.toString(), start, limits);
            end = r.state;
            for (const Token &t : r.tokens) {
                const int cls = t.scopes->classIndex;
                const int s = t.start;
                const int e = std::min<int>(t.end, int(text.size()));
                if (cls < 0 || e <= s)
                    continue;
                if (!spans.empty() && spans.back().classIndex == cls && spans.back().start + spans.back().length == s)
                    spans.back().length += e - s;
                else
                    spans.push_back({s, e - s, cls});
            }
        }
        ++_tokenized;
        const bool sameEnd = l.endState && StateStack::equal(l.endState.get(), end.get());
        _changedFirst = std::min(_changedFirst, _next);
        _changedLast = std::max(_changedLast, _next);
        l.spans = std::move(spans);
        l.endState = end;
        l.done = true;
        ++_next;
        // The next line must be tokenized again unless it starts as before.
        if (_next < int(_lines.size()) && !sameEnd)
            _lines[size_t(_next)].done = false;
        if (timer.elapsed() >= sliceMs)
            break;
    }
    return isDone();
}

std::pair<int, int> CodeHighlighter::takeChangedLines()
{
    const std::pair<int, int> out{_changedFirst == INT_MAX ? 0 : _changedFirst, _changedLast};
    _changedFirst = INT_MAX;
    _changedLast = -1;
    return out;
}

} // namespace Highlight
