// One walk over a parsed Markdown document: creates one render node per
// element (by its tag, through the tag table), attaches it to the node on
// top of the stack, and returns one root per top-level element.
//
// Text directly inside a leaf (inline code, a formula, an unknown element
// turned into plain text) never becomes a node: those leaves render from
// their own content. Elements nested inside a leaf are created but never
// attached, so they never render.
#pragma once

#include "markdown/config/markdownconfig.h"
#include "markdown/parser/node.h"
#include "markdown/parser/nodevisitor.h"
#include "markdown/spannode.h"

#include <QHash>

#include <functional>

namespace Markdown {

class WidgetVisitor;

// An extra node factory for one tag; it may decline (return null).
struct SpanNodeGeneratorWithTag
{
    QString tag;
    std::function<std::unique_ptr<SpanNode>(const Node &element, const MarkdownConfig &config, WidgetVisitor &visitor)>
        generator;
};

class WidgetVisitor final : public NodeVisitor
{
public:
    // Called for every node attached to a parent, with the index of the
    // current top-level block.
    using NodeAccepted = std::function<void(const SpanNode &node, int blockIndex)>;

    WidgetVisitor(const MarkdownConfig &config, const QList<SpanNodeGeneratorWithTag> &generators = {},
                  NodeAccepted onAccepted = {});

    std::vector<std::unique_ptr<ConcreteElementNode>> visit(const Node::List &nodes);
    // The render node for one element; plain text of its content when its
    // tag is unknown or the factory declines.
    std::unique_ptr<SpanNode> getNodeByElement(const Node &element);

    void visitElementBefore(const Node &element) override;
    void visitText(const QString &text) override;
    void visitElementAfter(const Node &element) override;

    const MarkdownConfig &config() const { return _config; }

private:
    using Factory = std::function<std::unique_ptr<SpanNode>(const Node &)>;

    const MarkdownConfig &_config;
    NodeAccepted _onAccepted;
    QHash<QString, Factory> _tags;
    std::vector<std::unique_ptr<ConcreteElementNode>> _roots;
    std::vector<SpanNode *> _stack;
    // Nodes that were pushed but not attached (inside a leaf).
    std::vector<std::unique_ptr<SpanNode>> _detached;
    int _blockIndex = 0;
};

} // namespace Markdown
