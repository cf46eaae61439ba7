#include "markdown/parser/inlinesyntax.h"

namespace Markdown {

qsizetype InlineScanMemo::nextOf(QStringView s, QStringView needle, qsizetype from, int slot)
{
    if (this->from[slot] >= 0 && this->from[slot] <= from) {
        const qsizetype f = found[slot];
        if (f == -2 || f >= from)
            return f;
    }
    qsizetype result = -2;
    if (from < s.size()) {
        const qsizetype i = s.indexOf(needle, from);
        result = i < 0 ? -2 : i;
    }
    this->from[slot] = from;
    found[slot] = result;
    return result;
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
