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

enum Slot { DoubleDollar, Dollar, CloseBracket, CloseParen, LineEnd };

// First index >= from where `needle` starts (or where a line end is, for the
// LineEnd slot), -2 when there is none. Remembers its last answer: callers ask
// with growing `from`, so every character is looked at a bounded number of
// times per slot.
qsizetype nextOf(QStringView s, QStringView needle, qsizetype from, int slot, InlineScanMemo &memo)
{
    if (memo.from[slot] >= 0 && memo.from[slot] <= from) {
        const qsizetype f = memo.found[slot];
        if (f == -2 || f >= from)
            return f;
    }
    qsizetype found = -2;
    if (slot == LineEnd) {
        for (qsizetype i = from; i < s.size(); ++i) {
            if (isLineEnd(s[i])) {
                found = i;
                break;
            }
        }
    } else if (from < s.size()) {
        const qsizetype i = s.indexOf(needle, from);
        found = i < 0 ? -2 : i;
    }
    memo.from[slot] = from;
    memo.found[slot] = found;
    return found;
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
    const qsizetype n = s.size();
    if (p + 1 >= n)
        return m;
    if (s[p] == u'$') {
        // $$ then at least one character of any kind, then the first $$.
        if (s[p + 1] == u'$') {
            const qsizetype q = nextOf(s, u"$$", p + 3, DoubleDollar, memo);
            if (q >= 0) {
                m.length = q + 2 - p;
                return m;
            }
        }
        // $ then at least one character that is not a line end, then the
        // first $, all on one line.
        if (isLineEnd(s[p + 1]))
            return m;
        const qsizetype q = nextOf(s, u"$", p + 2, Dollar, memo);
        if (q < 0)
            return m;
        const qsizetype eol = nextOf(s, {}, p + 1, LineEnd, memo);
        if (eol >= 0 && eol < q)
            return m;
        m.length = q + 1 - p;
        return m;
    }
    if (s[p] != u'\\')
        return m;
    if (s[p + 1] == u'[') {
        const qsizetype q = nextOf(s, u"\\]", p + 3, CloseBracket, memo);
        if (q >= 0)
            m.length = q + 2 - p;
        return m;
    }
    if (s[p + 1] == u'(') {
        if (p + 2 >= n || isLineEnd(s[p + 2]))
            return m;
        const qsizetype q = nextOf(s, u"\\)", p + 3, CloseParen, memo);
        if (q < 0)
            return m;
        const qsizetype eol = nextOf(s, {}, p + 2, LineEnd, memo);
        if (eol >= 0 && eol < q)
            return m;
        m.length = q + 2 - p;
    }
    return m;
}

void LatexSyntax::classify(QStringView t, QString *content, bool *isInline)
{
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
    element->appendChild(Node::text(matched.toString()));
    element->setAttribute(QStringLiteral("content"), content);
    element->setAttribute(QStringLiteral("isInline"), isInline ? QStringLiteral("true") : QStringLiteral("false"));
    parser.addNode(std::move(element));
    return true;
}

} // namespace Markdown
