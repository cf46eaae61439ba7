// A Markdown document parser: CommonMark with the GitHub extensions (tables,
// task-list items, strike-through, bare URL and e-mail links, footnotes) and
// any number of extra inline syntaxes tried ahead of the built-in ones.
// Produces the element tree (see node.h). Never fails: any text is a
// document.
#pragma once

#include "markdown/parser/inlinesyntax.h"
#include "markdown/parser/node.h"
#include "markdown/parser/parsecontext.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace Markdown {

class Document final
{
public:
    explicit Document(std::vector<std::shared_ptr<InlineSyntax>> inlineSyntaxes = {}, bool githubExtensions = true);
    ~Document();

    // Lines as split by splitLines (no line ends inside).
    Node::List parseLines(const QStringList &lines) const;
    Node::List parse(QStringView text) const;

    // For re-parsing the end of a text whose beginning is known: `text`
    // starts at source line `firstLine` and is parsed as if the blocks before
    // it had defined the `known` link references. Line ranges and reference
    // lines count from the start of the whole text.
    struct Result
    {
        Node::List nodes;
        // Every reference in force: the known ones and those `text` defined.
        QHash<QString, LinkReference> references;
        // The text defines or references a footnote.
        bool footnotes = false;
    };
    Result parseFrom(QStringView text, int firstLine, const QHash<QString, LinkReference> &known) const;

    // Splits at "\r\n", "\n" or a lone "\r" — the pattern "(\r?\n)|(\r)".
    // A text ending in a line end has an empty last line.
    static QStringList splitLines(QStringView text);

    // A fenced block's "code" element carries its language in "class",
    // behind this prefix.
    static constexpr QStringView LanguagePrefix = u"language-";

private:
    Node::List parseViews(const std::vector<QStringView> &lines) const;

    std::vector<std::shared_ptr<InlineSyntax>> _inlineSyntaxes;
    bool _gfm;
};

} // namespace Markdown
