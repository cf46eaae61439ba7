// The render-node tree: one SpanNode per element of the parsed Markdown,
// made by WidgetVisitor. A node knows its style (most kinds derive it from
// their parent, see style()) and writes itself into a DocumentBuilder, which
// turns the nodes of one top-level block into one laid-out text document.
//
// Nodes are owned by their parent (roots by the visitor's result list) and
// are immutable once the walk is over.
#pragma once

#include "markdown/buildtask.h"
#include "markdown/config/textstyle.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace Markdown {

class DocumentBuilder;
class ElementNode;

class SpanNode
{
public:
    enum class Kind : quint8 {
        ConcreteElement, Text, Paragraph, Heading, Blockquote, CodeBlock, Code, Strong, Em, Del, Link, Td, THead,
        TBody, UlOrOL, List, Table, Tr, Th, Hr, Br, Image, Input, Latex,
    };

    virtual ~SpanNode() = default;
    virtual Kind kind() const = 0;

    ElementNode *parent() const { return _parent; }
    void acceptParent(ElementNode *parent) { _parent = parent; }

    // The node's style; computed once (nodes do not change after the walk).
    const std::optional<TextStyle> &style() const;
    // The parent's style, or none at the root.
    std::optional<TextStyle> parentStyle() const;

    // Writes this node into the document being built.
    virtual void build(DocumentBuilder &builder) const = 0;
    // The same, but a node with children may pause between two of them
    // (see buildtask.h); a leaf writes itself at once.
    virtual BuildTask buildSteps(DocumentBuilder &builder) const
    {
        build(builder);
        return {};
    }

protected:
    // Kinds with a style rule override this; the others return the stored
    // style, which only ConcreteElementNode and TextNode set.
    virtual std::optional<TextStyle> computeStyle() const { return _storedStyle; }

    std::optional<TextStyle> _storedStyle;

private:
    ElementNode *_parent = nullptr;
    mutable std::optional<std::optional<TextStyle>> _styleCache;
};

class ElementNode : public SpanNode
{
public:
    const std::vector<std::unique_ptr<SpanNode>> &children() const { return _children; }
    // Appends the child and makes this node its parent.
    virtual void accept(std::unique_ptr<SpanNode> child);
    // Runs buildSteps() to its end.
    void build(DocumentBuilder &builder) const override;
    // Default: the children, in order.
    BuildTask buildSteps(DocumentBuilder &builder) const override;

protected:
    BuildTask buildChildren(DocumentBuilder &builder, size_t from = 0) const;
    std::vector<std::unique_ptr<SpanNode>> _children;
};

// The root of one top-level block: an empty (inheriting) style.
class ConcreteElementNode final : public ElementNode
{
public:
    ConcreteElementNode() { _storedStyle = TextStyle{}; }
    Kind kind() const override { return Kind::ConcreteElement; }
};

class TextNode final : public SpanNode
{
public:
    TextNode(QString text, std::optional<TextStyle> style)
        : _text(std::move(text))
    {
        _storedStyle = std::move(style);
    }
    Kind kind() const override { return Kind::Text; }
    const QString &text() const { return _text; }
    void build(DocumentBuilder &builder) const override;

protected:
    // The stored style with the parent's set attributes winning; none when
    // nothing is stored.
    std::optional<TextStyle> computeStyle() const override;

private:
    QString _text;
};

} // namespace Markdown
