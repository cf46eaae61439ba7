// State shared by the block phase and the inline phase of one parse: link
// reference definitions, footnote definitions and the options in force.
#pragma once

#include <QHash>
#include <QString>

#include <memory>
#include <vector>

namespace Markdown {

class InlineSyntax;

struct LinkReference
{
    QString destination;
    QString title;
    // Source line of the paragraph that defined it (0-based).
    int line = -1;
};

struct ParseContext
{
    bool gfm = true;
    // Tried in order, ahead of every built-in inline syntax.
    std::vector<std::shared_ptr<InlineSyntax>> inlineSyntaxes;
    // Keyed by the normalised label.
    QHash<QString, LinkReference> references;
    // Footnote labels (normalised) that have a definition, and the number
    // each got when first referenced (numbering follows the references).
    QHash<QString, int> footnoteNumbers;
    QStringList footnoteOrder;
    QHash<QString, int> footnoteReferenceCounts;
};

} // namespace Markdown
