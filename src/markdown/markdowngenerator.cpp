#include "markdown/markdowngenerator.h"

#include "markdown/blocks/leaf/leafnodes.h"
#include "markdown/inlines/inlinenodes.h"
#include "markdown/math/latexsyntax.h"

#include <QAtomicInt>
#include <QTextFrame>

namespace Markdown {

const SpanNodeGeneratorWithTag &latexGenerator()
{
    static const SpanNodeGeneratorWithTag generator{
        QStringLiteral("latex"), [](const Node &element, const MarkdownConfig &, WidgetVisitor &) {
            return std::make_unique<LatexNode>(element.attributes(), element.textContent());
        }};
    return generator;
}

MarkdownGenerator::MarkdownGenerator(std::vector<std::shared_ptr<InlineSyntax>> inlineSyntaxes,
                                     QList<SpanNodeGeneratorWithTag> generators, double blockMarginTop,
                                     double blockMarginBottom)
    : _document(std::make_shared<Document>(std::move(inlineSyntaxes))),
      _generators(std::move(generators)),
      _marginTop(blockMarginTop),
      _marginBottom(blockMarginBottom)
{
    static QAtomicInt counter;
    _identity = QStringLiteral("generator-%1").arg(counter.fetchAndAddRelaxed(1));
}

MarkdownGenerator MarkdownGenerator::withMath()
{
    static const MarkdownGenerator shared({std::make_shared<LatexSyntax>()}, {latexGenerator()}, 8, 8);
    return shared;
}

BuildServices MarkdownGenerator::services(HighlightMemory *memory) const
{
    BuildServices s;
    s.typesetter = _custom ? _typesetter : mathTypesetter();
    s.highlighter = _custom ? _highlighter : codeHighlighter();
    s.highlightMemory = memory;
    return s;
}

Document::Result MarkdownGenerator::parse(QStringView text, int firstLine,
                                          const QHash<QString, LinkReference> &known) const
{
    return _document->parseFrom(text, firstLine, known);
}

std::vector<std::unique_ptr<BlockDocument>> MarkdownGenerator::build(const Node::List &nodes,
                                                                     const MarkdownConfig &config, QList<Toc> *toc,
                                                                     int firstIndex, HighlightMemory *memory) const
{
    WidgetVisitor visitor(config, _generators, [toc, firstIndex](const SpanNode &node, int index) {
        if (toc && node.kind() == SpanNode::Kind::Heading)
            toc->append({static_cast<const HeadingNode &>(node).level(), firstIndex + index});
    });
    const auto roots = visitor.visit(nodes);
    std::vector<std::unique_ptr<BlockDocument>> blocks;
    blocks.reserve(roots.size());
    BuildServices s = services(memory);
    for (size_t i = 0; i < roots.size(); ++i) {
        auto block = std::make_unique<BlockDocument>(config);
        block->firstLine = nodes[i]->firstLine();
        block->lastLine = nodes[i]->lastLine();
        QTextFrameFormat frame = block->document()->rootFrame()->frameFormat();
        frame.setTopMargin(_marginTop);
        frame.setBottomMargin(_marginBottom);
        frame.setLeftMargin(0);
        frame.setRightMargin(0);
        block->document()->rootFrame()->setFrameFormat(frame);
        s.rootLine = block->firstLine;
        DocumentBuilder builder(*block, config, s);
        roots[i]->build(builder);
        builder.finish();
        block->ready();
        blocks.push_back(std::move(block));
        for (auto &piece : builder.takePieces()) {
            piece->firstLine = nodes[i]->firstLine();
            piece->lastLine = nodes[i]->lastLine();
            piece->ready();
            blocks.push_back(std::move(piece));
        }
    }
    return blocks;
}

std::vector<std::unique_ptr<BlockDocument>> MarkdownGenerator::buildWidgets(
    const QString &text, const MarkdownConfig &config, const std::function<void(const QList<Toc> &)> &onToc,
    HighlightMemory *memory) const
{
    const Document::Result parsed = parse(text);
    QList<Toc> toc;
    auto blocks = build(parsed.nodes, config, &toc, 0, memory);
    if (onToc)
        onToc(toc);
    return blocks;
}

} // namespace Markdown
