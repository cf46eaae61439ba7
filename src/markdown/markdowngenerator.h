// Turns a Markdown text into laid-out blocks: sets up the parser (GitHub
// extensions, the extra inline syntaxes tried first), walks the element tree
// with a WidgetVisitor and builds one BlockDocument per top-level block,
// with the block margin (8 above and below) around each.
#pragma once

#include "markdown/documentbuilder.h"
#include "markdown/parser/document.h"
#include "markdown/widgetvisitor.h"

#include <functional>

namespace Markdown {

// One table-of-contents entry: made for every heading; nothing reads it yet.
struct Toc
{
    int level = 0;
    int blockIndex = 0;
};

// The factory of "latex" elements (formulas).
const SpanNodeGeneratorWithTag &latexGenerator();

class MarkdownGenerator final
{
public:
    MarkdownGenerator(std::vector<std::shared_ptr<InlineSyntax>> inlineSyntaxes = {},
                      QList<SpanNodeGeneratorWithTag> generators = {}, double blockMarginTop = 8,
                      double blockMarginBottom = 8);

    // The chat panel's generator: the math syntax and latexGenerator.
    static MarkdownGenerator withMath();

    // Every block of the text, in order. `onToc` gets the headings once.
    std::vector<std::unique_ptr<BlockDocument>> buildWidgets(const QString &text, const MarkdownConfig &config,
                                                             const std::function<void(const QList<Toc> &)> &onToc = {},
                                                             HighlightMemory *memory = nullptr) const;

    // The two halves, for rebuilding only the end of a text.
    Document::Result parse(QStringView text, int firstLine = 0, const QHash<QString, LinkReference> &known = {}) const;
    // Blocks for parsed top-level nodes; `firstIndex` numbers the first one.
    std::vector<std::unique_ptr<BlockDocument>> build(const Node::List &nodes, const MarkdownConfig &config,
                                                      QList<Toc> *toc, int firstIndex,
                                                      HighlightMemory *memory) const;

    // The blocks' frame: margins above and below, plug-ins.
    void prepareBlock(BlockDocument &block) const;
    BuildServices services(HighlightMemory *memory) const;

    const QList<SpanNodeGeneratorWithTag> &generators() const { return _generators; }
    double blockMarginTop() const { return _marginTop; }
    double blockMarginBottom() const { return _marginBottom; }
    // Generators made by withMath() compare equal; others only to copies.
    bool operator==(const MarkdownGenerator &other) const { return _identity == other._identity; }

    // Plug-ins; default: the installed ones (mathtypesetter.h, codehighlighter.h).
    void setTypesetter(std::shared_ptr<MathTypesetter> typesetter) { _typesetter = std::move(typesetter); _custom = true; }
    void setHighlighter(std::shared_ptr<CodeHighlighter> highlighter) { _highlighter = std::move(highlighter); _custom = true; }

private:

    std::shared_ptr<Document> _document;
    QList<SpanNodeGeneratorWithTag> _generators;
    double _marginTop;
    double _marginBottom;
    QString _identity;
    bool _custom = false;
    std::shared_ptr<MathTypesetter> _typesetter;
    std::shared_ptr<CodeHighlighter> _highlighter;
};

// The blocks of parsed top-level nodes, built over as many calls of run()
// as their size needs, each stopping soon after its deadline (see
// buildtask.h): the same blocks as MarkdownGenerator::build() gives, which
// runs one to its end.
class BuildJob final
{
public:
    BuildJob(const MarkdownGenerator &generator, const Node::List &nodes, const MarkdownConfig &config,
             QList<Toc> *toc, int firstIndex, HighlightMemory *memory);
    // The render nodes of parsed top-level nodes, made apart from the build
    // (they know no widgets and no documents: a worker thread may make them).
    struct Prepared
    {
        std::vector<std::unique_ptr<ConcreteElementNode>> roots;
        std::vector<std::pair<int, int>> lines; // source lines of each root
    };
    static Prepared prepare(const MarkdownGenerator &generator, const Node::List &nodes, const MarkdownConfig &config,
                            QList<Toc> *toc = nullptr, int firstIndex = 0);
    BuildJob(const MarkdownGenerator &generator, Prepared prepared, const MarkdownConfig &config,
             HighlightMemory *memory);
    ~BuildJob();

    // Builds until the deadline has passed; true once every block is built.
    bool run(QDeadlineTimer deadline);
    bool done() const { return _next >= _roots.size(); }
    // The blocks built (all of them once done()).
    std::vector<std::unique_ptr<BlockDocument>> takeBlocks() { return std::move(_blocks); }

private:
    const MarkdownGenerator _generator;
    const MarkdownConfig _config;
    BuildServices _services;
    std::vector<std::unique_ptr<ConcreteElementNode>> _roots;
    std::vector<std::pair<int, int>> _lines; // source lines of each root
    std::vector<std::unique_ptr<BlockDocument>> _blocks;
    size_t _next = 0;
    std::unique_ptr<BlockDocument> _block;
    std::unique_ptr<DocumentBuilder> _builder;
    BuildTask _task; // destroyed first: it runs on the builder and the nodes
};

} // namespace Markdown
