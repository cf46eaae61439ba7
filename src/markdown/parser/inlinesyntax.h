// An extra inline syntax plugged into the parser ahead of the built-in ones:
// at every position of a paragraph's inline text, before escapes, code spans,
// emphasis or links, each extra syntax may claim the text there.
//
// A syntax is defined by a pattern. The default matcher runs that pattern
// anchored at the position; a syntax can replace it with a hand-written
// scanner that gives the same matches in linear time over a whole paragraph
// (the scratch state lives in the parser, one per syntax and paragraph).
#pragma once

#include <QRegularExpression>
#include <QString>

namespace Markdown {

class InlineParser;

// The text a syntax matched: [start, start + length) of the inline source.
struct InlineMatch
{
    QStringView source;
    qsizetype start = 0;
    qsizetype length = 0;

    QStringView captured() const { return source.mid(start, length); }
};

// Per-paragraph memory a scanner may keep between positions. Positions only
// grow while one paragraph is scanned, which is what keeps scanners linear.
struct InlineScanMemo
{
    static constexpr int Slots = 6;
    qsizetype from[Slots] = {-1, -1, -1, -1, -1, -1};
    qsizetype found[Slots] = {-1, -1, -1, -1, -1, -1};

    // First index >= from where `needle` starts, -2 when there is none.
    // Remembers its last answer per slot: asked with growing `from`, every
    // character is looked at a bounded number of times per slot.
    qsizetype nextOf(QStringView s, QStringView needle, qsizetype from, int slot);

    // The same memory for any forward search: `search(from)` gives the first
    // index >= from of what this slot looks for, or -1.
    template <typename Search>
    qsizetype nextFound(qsizetype from, int slot, Search search)
    {
        if (this->from[slot] >= 0 && this->from[slot] <= from) {
            const qsizetype f = found[slot];
            if (f == -2 || f >= from)
                return f;
        }
        const qsizetype i = search(from);
        this->from[slot] = from;
        found[slot] = i < 0 ? -2 : i;
        return found[slot];
    }
};

class InlineSyntax
{
public:
    explicit InlineSyntax(const QString &pattern,
                          QRegularExpression::PatternOptions options = QRegularExpression::MultilineOption);
    virtual ~InlineSyntax();

    const QRegularExpression &pattern() const { return _pattern; }

    // A cheap filter: false when no match can start with this character.
    virtual bool mayStartWith(QChar c) const;

    // The match at `pos`, if any (length 0 = none).
    virtual InlineMatch matchAt(QStringView source, qsizetype pos, InlineScanMemo &memo) const;

    // Turns a match into output through the parser. Returns true when the
    // matched text is consumed; false lets the parser go on as if nothing
    // had matched.
    virtual bool onMatch(InlineParser &parser, const InlineMatch &match) = 0;

private:
    QRegularExpression _pattern;
};

} // namespace Markdown
