// The plug-in point for syntax highlighting of code blocks.
//
// How to plug in a highlighter:
//   1. Derive from CodeHighlighter (no widgets needed). Optionally derive a
//      state class from CodeHighlighter::LineState to carry what one line
//      leaves open for the next (a block comment, a string, a grammar's rule
//      stack).
//   2. Install one instance at start-up, on the UI thread:
//        Markdown::setCodeHighlighter(std::make_shared<MyHighlighter>());
//   3. Every code block is then highlighted line by line: the first line of a
//      block gets a null state, every further line the state the line before
//      returned. While a reply streams, a block's lines are highlighted again
//      only from the first line whose text or incoming state changed, so the
//      state's equals() decides how much is redone.
//   4. A highlighter that must prepare for a language first (read and
//      compile a grammar) may do so off the UI thread: isReady() answers
//      false meanwhile, the block stays plain in the body colour, and once
//      prepared it calls codeHighlighterReady() on the UI thread so that the
//      views colour their blocks again.
// Until a highlighter is installed (codeHighlighter() returns null), code is
// shown as monospaced text in the code box without colours.
//
// The formats are merged under the block's own style: a code block inside a
// block quote keeps the quote's text colour for all its tokens. Only
// foreground colour, weight, italic and underline of a format are used.
// Called on the UI thread only; one call must stay well under a frame for a
// line of a few thousand characters.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QTextCharFormat>

#include <functional>
#include <memory>

namespace Markdown {

class CodeHighlighter
{
public:
    class LineState
    {
    public:
        virtual ~LineState() = default;
        virtual bool equals(const LineState &other) const = 0;
    };
    using State = std::shared_ptr<const LineState>;

    struct Span
    {
        int start = 0;  // offset in the line, UTF-16 code units
        int length = 0;
        QTextCharFormat format;
    };

    struct Line
    {
        QList<Span> spans;  // in order, not overlapping
        State endState;     // handed to the next line (null allowed)
    };

    virtual ~CodeHighlighter() = default;
    // `language` is the fence's language as written ("python", "C++", "") —
    // an unknown or empty name is highlighted as plain text, without error.
    // `dark`: colours for a dark code box (0xFF1E1E1E) instead of a light one.
    virtual Line highlightLine(const QString &language, QStringView line, const State &state, bool dark) = 0;
    // False while the highlighter is still preparing `language` in the
    // background (see step 4). Cheap: asked before every line is coloured.
    virtual bool isReady(const QString &language)
    {
        Q_UNUSED(language);
        return true;
    }

    // Two states are the same when both are null or both equal.
    static bool sameState(const State &a, const State &b)
    {
        if (!a || !b)
            return a == b;
        return a == b || a->equals(*b);
    }
};

// The installed highlighter (null: none), shared by every Markdown view.
void setCodeHighlighter(std::shared_ptr<CodeHighlighter> highlighter);
std::shared_ptr<CodeHighlighter> codeHighlighter();

// Tells every view that asked (whenCodeHighlighterReady) that a highlighter
// has become ready for some language. UI thread.
void codeHighlighterReady();
// Calls `ready` on each codeHighlighterReady() for as long as `owner` lives.
// UI thread.
void whenCodeHighlighterReady(QObject *owner, std::function<void()> ready);

} // namespace Markdown
