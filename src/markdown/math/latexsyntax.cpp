/*
 * Finds LaTeX math in inline Markdown text ($$…$$, $…$, \[…\] and \(…\)) and turns each match into
 * a "latex" element node. matchAt scans by hand for the forms defaultPattern describes, and asks
 * the InlineScanMemo for the closing delimiters and line ends, keyed by Slot. classify then strips
 * the delimiters and says whether the math is inline. onMatch puts the raw match and those two
 * results into the node it adds to the parser.
 */
#include "markdown/math/latexsyntax.h"

#include "markdown/parser/inlineparser.h"
#include "markdown/parser/node.h"

namespace Markdown {

namespace {

// Line ends as the pattern's "." sees them (it does not match these).
bool isLineEnd(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// Each value names one kind of search for the memo: one per closing delimiter, plus LineEnd for
// nextLineEnd.
enum Slot { DoubleDollar, Dollar, CloseBracket, CloseParen, LineEnd };

// First line end at or after `from`, -2 when there is none.
qsizetype nextLineEnd(QStringView s, qsizetype from, InlineScanMemo &memo)
{
    return memo.nextFound(from, LineEnd, [s](qsizetype f) {
        for (qsizetype i = f; i < s.size(); ++i) {
            if (isLineEnd(s[i]))
                return i;
        }
        return qsizetype(-1);
    });
}

// Length of the form opened at `p` by `openLength` characters: at least one
// character, then the first `close`. A one-line form may hold no line end.
// 0 when there is no such match.
qsizetype formLength(QStringView s, qsizetype p, qsizetype openLength, QStringView close, bool oneLine, int slot,
                     InlineScanMemo &memo)
{
    const qsizetype body = p + openLength;
    if (body >= s.size() || (oneLine && isLineEnd(s[body])))
        return 0;
    // The search for the close starts one past the body, so a form holds at least one character,
    // as "+?" in the pattern requires. In "a $x$ b" with p=2, body is 3 and q is 4, giving length
    // 4+1-2 = 3.
    const qsizetype q = memo.nextOf(s, close, body + 1, slot);
    if (q < 0)
        return 0;
    if (oneLine) {
        // A line end before the close fails a one-line form, just as "." in the pattern does not
        // match one.
        const qsizetype eol = nextLineEnd(s, body, memo);
        if (eol >= 0 && eol < q)
            return 0;
    }
    return q + close.size() - p;
}

} // namespace

QString LatexSyntax::defaultPattern()
{
    return QStringLiteral(R"re((\$\$[\s\S]+?\$\$)|(\$.+?\$)|(\\\[[\s\S]+?\\\])|(\\\(.+?\\\)))re");
}

LatexSyntax::LatexSyntax() : InlineSyntax(defaultPattern(), QRegularExpression::MultilineOption) { }

bool LatexSyntax::mayStartWith(QChar c) const
{
    return c == u'$' || c == u'\\';
}

InlineMatch LatexSyntax::matchAt(QStringView s, qsizetype p, InlineScanMemo &memo) const
{
    InlineMatch m{s, p, 0};
    if (p + 1 >= s.size())
        return m;
    const QChar next = s[p + 1];
    if (s[p] == u'$') {
        // $$…$$ first; when it has no end, a single $…$ on one line.
        if (next == u'$')
            m.length = formLength(s, p, 2, u"$$", false, DoubleDollar, memo);
        // With no closing $$, "$$x$" still matches as a single-$ form of length 4, and classify
        // gives it the content "$x" as inline.
        if (m.length == 0)
            m.length = formLength(s, p, 1, u"$", true, Dollar, memo);
    } else if (s[p] == u'\\') {
        if (next == u'[')
            m.length = formLength(s, p, 2, u"\\]", false, CloseBracket, memo);
        else if (next == u'(')
            m.length = formLength(s, p, 2, u"\\)", true, CloseParen, memo);
    }
    return m;
}

void LatexSyntax::classify(QStringView t, QString *content, bool *isInline)
{
    // The size check keeps "$$$" out of this branch, where mid would get a negative length; it
    // falls through to the single-$ case instead.
    if (t.startsWith(u"$$") && t.endsWith(u"$$") && t.size() >= 4) {
        *content = t.mid(2, t.size() - 4).toString();
        *isInline = false;
    } else if (t.startsWith(u'$') && t.endsWith(u'$') && t != u"$") {
        *content = t.mid(1, t.size() - 2).toString();
        *isInline = true;
    } else if (t.startsWith(u"\\[") && t.endsWith(u"\\]") && t != u"\\[\\]") {
        *content = t.mid(2, t.size() - 4).toString();
        *isInline = false;
    } else if (t.startsWith(u"\\(") && t.endsWith(u"\\)") && t != u"\\(\\)") {
        *content = t.mid(2, t.size() - 4).toString();
        *isInline = true;
    } else {
        // Any other text gets empty content and counts as inline.
        content->clear();
        *isInline = true;
    }
}

bool LatexSyntax::onMatch(InlineParser &parser, const InlineMatch &match)
{
    const QStringView matched = match.captured();
    QString content;
    bool isInline = true;
    classify(matched, &content, &isInline);
    auto element = Node::element(QStringLiteral("latex"));
    // The child keeps the text exactly as written, delimiters included; the attributes carry the
    // stripped content and the flag as "true" or "false".
    element->appendChild(Node::text(matched.toString()));
    element->setAttribute(QStringLiteral("content"), content);
    element->setAttribute(QStringLiteral("isInline"), isInline ? QStringLiteral("true") : QStringLiteral("false"));
    parser.addNode(std::move(element));
    return true;
}

} // namespace Markdown
