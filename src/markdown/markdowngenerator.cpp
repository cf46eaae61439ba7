/*
 * Turns Markdown text into BlockDocuments. MarkdownGenerator parses through its shared Document.
 * BuildJob::prepare() then turns the top-level nodes into render nodes with a WidgetVisitor,
 * recording each node's source lines. run() builds one BlockDocument per root by stepping that
 * root's BuildTask through a DocumentBuilder, and it may stop at a deadline and resume on the next
 * call. Extra pieces the builder splits off follow their root's block in the output, with the
 * root's lines. build() and buildWidgets() are the one-shot path, with no deadline.
 */
#include "markdown/markdowngenerator.h"

#include "markdown/blocks/leaf/leafnodes.h"
#include "markdown/inlines/inlinenodes.h"
#include "markdown/math/latexsyntax.h"

#include <QAtomicInt>
#include <QTextFrame>

namespace Markdown {

const SpanNodeGeneratorWithTag &latexGenerator()
{
    // Built once, on first use. Each "latex" element becomes a LatexNode, with the element's text
    // content passed as the matched text.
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
    // One counter is shared by all generators, so each construction gets its own identity
    // ("generator-0", "generator-1", …). operator== is therefore true only for copies. Relaxed
    // ordering suffices because only distinctness matters.
    static QAtomicInt counter;
    _identity = QStringLiteral("generator-%1").arg(counter.fetchAndAddRelaxed(1));
}

MarkdownGenerator MarkdownGenerator::withMath()
{
    // One static instance; each call returns a copy of it, so every withMath() result compares
    // equal.
    static const MarkdownGenerator shared({std::make_shared<LatexSyntax>()}, {latexGenerator()}, 8, 8);
    return shared;
}

BuildServices MarkdownGenerator::services(HighlightMemory *memory) const
{
    BuildServices s;
    // Once either setter has been called, both plug-ins come from the members and not from the
    // installed defaults.
    s.typesetter = _custom ? _typesetter : mathTypesetter();
    s.highlighter = _custom ? _highlighter : codeHighlighter();
    s.highlightMemory = memory;
    return s;
}

Document::Result MarkdownGenerator::parse(QStringView text, int firstLine,
                                          const QHash<QString, LinkReference> &known) const
{
    // firstLine and known let a tail parse number lines from their place in the whole text and
    // resolve definitions made earlier in it.
    return _document->parseFrom(text, firstLine, known);
}

void MarkdownGenerator::prepareBlock(BlockDocument &block) const
{
    QTextFrameFormat frame = block.document()->rootFrame()->frameFormat();
    frame.setTopMargin(_marginTop);
    frame.setBottomMargin(_marginBottom);
    // Only the top and bottom margins come from the generator; the sides are zeroed.
    frame.setLeftMargin(0);
    frame.setRightMargin(0);
    block.document()->rootFrame()->setFrameFormat(frame);
}

std::vector<std::unique_ptr<BlockDocument>> MarkdownGenerator::build(const Node::List &nodes,
                                                                     const MarkdownConfig &config, QList<Toc> *toc,
                                                                     int firstIndex, HighlightMemory *memory) const
{
    BuildJob job(*this, nodes, config, toc, firstIndex, memory);
    // With no deadline, run() returns only after every root is built.
    job.run(QDeadlineTimer(QDeadlineTimer::Forever));
    return job.takeBlocks();
}

BuildJob::Prepared BuildJob::prepare(const MarkdownGenerator &generator, const Node::List &nodes,
                                     const MarkdownConfig &config, QList<Toc> *toc, int firstIndex)
{
    // Only headings add a Toc entry, numbered from firstIndex. With firstIndex 5, a heading at
    // index 2 gets blockIndex 7. A null toc records nothing.
    WidgetVisitor visitor(config, generator.generators(), [toc, firstIndex](const SpanNode &node, int index) {
        if (toc && node.kind() == SpanNode::Kind::Heading)
            toc->append({static_cast<const HeadingNode &>(node).level(), firstIndex + index});
    });
    Prepared prepared;
    prepared.roots = visitor.visit(nodes);
    prepared.lines.reserve(nodes.size());
    // run() reads _lines at the same index as _roots.
    for (const auto &node : nodes)
        prepared.lines.emplace_back(node->firstLine(), node->lastLine());
    return prepared;
}

BuildJob::BuildJob(const MarkdownGenerator &generator, const Node::List &nodes, const MarkdownConfig &config,
                   QList<Toc> *toc, int firstIndex, HighlightMemory *memory)
    : BuildJob(generator, prepare(generator, nodes, config, toc, firstIndex), config, memory)
{
}

BuildJob::BuildJob(const MarkdownGenerator &generator, Prepared prepared, const MarkdownConfig &config,
                   HighlightMemory *memory)
    : _generator(generator),
      _config(config),
      _services(generator.services(memory)),
      _roots(std::move(prepared.roots)),
      _lines(std::move(prepared.lines))
{
    // One slot per root; split-off pieces may push the vector past this.
    _blocks.reserve(_roots.size());
}

BuildJob::~BuildJob() = default;

bool BuildJob::run(QDeadlineTimer deadline)
{
    while (_next < _roots.size()) {
        const auto [firstLine, lastLine] = _lines[_next];
        // No builder means a new root. Otherwise the task a previous deadline interrupted is
        // resumed.
        if (!_builder) {
            _block = std::make_unique<BlockDocument>(_config);
            _block->firstLine = firstLine;
            _block->lastLine = lastLine;
            _generator.prepareBlock(*_block);
            _services.rootLine = firstLine;
            _builder = std::make_unique<DocumentBuilder>(*_block, _config, _services);
            _task = _roots[_next]->buildSteps(*_builder);
        }
        _builder->setDeadline(deadline);
        // Stopped mid-root at the deadline: _block, _builder and _task are kept so the next call
        // resumes the same root.
        if (!_builder->run(_task))
            return false;
        // The task is cleared before the builder finishes and is destroyed, because the task runs
        // on the builder.
        _task = BuildTask();
        _builder->finish();
        _block->ready();
        _blocks.push_back(std::move(_block));
        // Pieces split off by the builder come right after their root's block and take the root's
        // source lines.
        for (auto &piece : _builder->takePieces()) {
            piece->firstLine = firstLine;
            piece->lastLine = lastLine;
            piece->ready();
            _blocks.push_back(std::move(piece));
        }
        _builder.reset();
        ++_next;
        // Checked only between roots, so a root finished at the deadline is stored first. The
        // result is false while roots remain.
        if (deadline.hasExpired())
            break;
    }
    return done();
}

std::vector<std::unique_ptr<BlockDocument>> MarkdownGenerator::buildWidgets(
    const QString &text, const MarkdownConfig &config, const std::function<void(const QList<Toc> &)> &onToc,
    HighlightMemory *memory) const
{
    const Document::Result parsed = parse(text);
    QList<Toc> toc;
    // The whole text, so block numbering starts at 0. onToc runs once after the build, even when
    // there are no headings.
    auto blocks = build(parsed.nodes, config, &toc, 0, memory);
    if (onToc)
        onToc(toc);
    return blocks;
}

} // namespace Markdown
