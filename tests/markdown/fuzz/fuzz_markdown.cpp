// Fuzz target: any bytes, read as UTF-8, must parse, walk and render without
// a crash, a hang or a sanitizer report. The first byte picks the options
// (GitHub extensions, math syntax) so every combination gets exercised.
#include "markdown/math/latexsyntax.h"
#include "markdown/parser/document.h"
#include "markdown/parser/htmlwriter.h"
#include "markdown/parser/nodevisitor.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

class CountingVisitor final : public Markdown::NodeVisitor
{
public:
    void visitElementBefore(const Markdown::Node &) override { ++depth; }
    void visitText(const QString &text) override { chars += text.size(); }
    void visitElementAfter(const Markdown::Node &) override { --depth; }
    qsizetype chars = 0;
    int depth = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t options = data[0];
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    std::vector<std::shared_ptr<Markdown::InlineSyntax>> syntaxes;
    if (options & 1)
        syntaxes.push_back(std::make_shared<Markdown::LatexSyntax>());
    const Markdown::Document document(std::move(syntaxes), (options & 2) != 0);
    const Markdown::Node::List nodes = (options & 4) ? document.parseLines(Markdown::Document::splitLines(text))
                                                     : document.parse(text);
    CountingVisitor visitor;
    for (const auto &node : nodes) {
        node->accept(visitor);
        (void)node->textContent();
    }
    if (visitor.depth != 0)
        __builtin_trap();
    (void)Markdown::HtmlWriter::toHtml(nodes, (options & 8) != 0);
    return 0;
}
