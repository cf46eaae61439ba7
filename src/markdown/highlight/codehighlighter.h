// Highlighting of one code block, kept up to date as its text changes.
//
// The block's lines are tokenized in order with the rule stack carried from
// line to line, and each line keeps the state it ended in. When the text
// changes (a streaming reply grows), only lines from the first changed one
// are tokenized again, and that stops at the first line whose text and start
// state are both unchanged: the rest keeps its colours.
//
// Work is done in slices so that a huge block never holds the caller for
// long: update() only records the new text; highlightSome() tokenizes lines
// until its time slice is used up and says whether more remains. Lines not yet
// reached have no spans (they show plain). Lines longer than kMaxLineLength
// are left plain and pass the state through unchanged, as editors do.
//
// An unknown language (or none) leaves every line plain.
#pragma once

#include "grammar.h"

#include <QString>

#include <climits>
#include <utility>
#include <vector>

namespace Highlight {

class GrammarRegistry;

class CodeHighlighter final
{
public:
    static constexpr int kMaxLineLength = 20000;

    // One coloured stretch of a line: UTF-16 offset, length and class index
    // (see scopeclasses.h); stretches without a class are not listed.
    struct Span
    {
        int start = 0;
        int length = 0;
        int classIndex = -1;
        bool operator==(const Span &) const = default;
    };

    CodeHighlighter(GrammarRegistry &registry, const QString &language);

    bool isPlain() const { return _grammar == nullptr; }

    // Sets the block's text (lines split on "\n"; a "\r" before it is not
    // part of the line). Cheap: it compares with the previous text and marks
    // where tokenizing must resume.
    void update(const QString &code);

    // Tokenizes pending lines for about `sliceMs` milliseconds (at least one
    // line). Returns true when every line is done.
    bool highlightSome(int sliceMs);
    // Tokenizes every pending line.
    void highlightAll() { while (!highlightSome(1000)) {} }
    bool isDone() const { return _next >= int(_lines.size()); }

    int lineCount() const { return int(_lines.size()); }
    QString lineText(int line) const;
    const std::vector<Span> &spans(int line) const { return _lines[size_t(line)].spans; }
    // Lines tokenized since the last update() (for tests and benchmarks).
    int tokenizedSinceUpdate() const { return _tokenized; }
    // Lines changed by the last highlightSome() calls, as a range [first, last];
    // first > last when none. Reset by takeChangedLines().
    std::pair<int, int> takeChangedLines();

    TokenizeLimits limits;

private:
    struct Line
    {
        qsizetype start = 0; // offset in _text
        qsizetype length = 0;
        StatePtr endState;
        std::vector<Span> spans;
        bool done = false;
    };
    QStringView line(int i) const;

    Grammar *_grammar = nullptr;
    QString _text;
    std::vector<Line> _lines;
    int _next = 0; // first line that may need tokenizing
    int _tokenized = 0;
    int _changedFirst = INT_MAX;
    int _changedLast = -1;
};

} // namespace Highlight
