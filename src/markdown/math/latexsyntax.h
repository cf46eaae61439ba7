// The math syntax: recognises $$…$$, $…$, \[…\] and \(…\) in inline text
// and turns each match into a "latex" element (attributes "content" and
// "isInline", one text child holding the whole match). Tried ahead of every
// built-in inline syntax, so math wins over escapes, emphasis and code.
#pragma once

#include "markdown/parser/inlinesyntax.h"

namespace Markdown {

class LatexSyntax final : public InlineSyntax
{
public:
    // The pattern the chat panel uses. The scanner below gives exactly its
    // matches; the pattern stays the definition (and the tests compare both).
    static QString defaultPattern();

    LatexSyntax();

    bool mayStartWith(QChar c) const override;
    InlineMatch matchAt(QStringView source, qsizetype pos, InlineScanMemo &memo) const override;
    bool onMatch(InlineParser &parser, const InlineMatch &match) override;

    // "content" and inline/display of a matched text, by the rules of
    // onMatch (exposed for tests).
    static void classify(QStringView matched, QString *content, bool *isInline);
};

} // namespace Markdown
