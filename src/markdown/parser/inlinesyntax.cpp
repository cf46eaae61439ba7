/*
 * Default behaviour for extra inline syntaxes: a regular-expression match anchored at the parser's
 * position, a start filter that lets every character through, and a remembered forward search that
 * hand-written scanners can use.
 */
#include "markdown/parser/inlinesyntax.h"

namespace Markdown {

qsizetype InlineScanMemo::nextOf(QStringView s, QStringView needle, qsizetype from, int slot)
{
    // A `from` at or past the end answers -1 without searching; nextFound stores that as -2, so
    // the slot remembers "none".
    return nextFound(from, slot, [&](qsizetype f) { return f < s.size() ? s.indexOf(needle, f) : -1; });
}

InlineSyntax::InlineSyntax(const QString &pattern, QRegularExpression::PatternOptions options)
    : _pattern(pattern, options)
{
}

InlineSyntax::~InlineSyntax() = default;

bool InlineSyntax::mayStartWith(QChar) const
{
    return true;
}

InlineMatch InlineSyntax::matchAt(QStringView source, qsizetype pos, InlineScanMemo &) const
{
    InlineMatch result{source, pos, 0};
    const auto m = _pattern.match(source, pos, QRegularExpression::NormalMatch,
                                      QRegularExpression::AnchorAtOffsetMatchOption);
    if (m.hasMatch())
        result.length = m.capturedLength(0);
    return result;
}

} // namespace Markdown
