/*
 * Handles style caching, child wiring and building for render nodes. A node computes its style on
 * first request and keeps it, so a node must have its parent attached before style() is first
 * called on it or any descendant. Element nodes build through coroutine tasks that give the
 * builder a checkpoint after each child.
 */
#include "markdown/spannode.h"

#include "markdown/documentbuilder.h"

namespace Markdown {

const std::optional<TextStyle> &SpanNode::style() const
{
    // The outer optional tells "not computed yet" from a computed result that is itself no style.
    if (!_styleCache)
        _styleCache = computeStyle();
    return *_styleCache;
}

std::optional<TextStyle> SpanNode::parentStyle() const
{
    return _parent ? _parent->style() : std::nullopt;
}

void ElementNode::accept(std::unique_ptr<SpanNode> child)
{
    child->acceptParent(this);
    _children.push_back(std::move(child));
}

void ElementNode::build(DocumentBuilder &builder) const
{
    BuildTask task = buildSteps(builder);
    builder.runToEnd(task);
}

BuildTask ElementNode::buildSteps(DocumentBuilder &builder) const
{
    BuildTask children = buildChildren(builder);
    co_await children;
}

BuildTask ElementNode::buildChildren(DocumentBuilder &builder, size_t from) const
{
    // A list or a quote of thousands of blocks goes on in further documents,
    // so that no single layout grows with it.
    const bool blocks = kind() == Kind::Blockquote || kind() == Kind::UlOrOL || kind() == Kind::List;
    for (size_t i = from; i < _children.size(); ++i) {
        // The break goes only between two children, never before the first, so three list items
        // give two breaks.
        if (blocks && i > from)
            builder.breakPieceBetweenBlocks();
        BuildTask child = _children[i]->buildSteps(builder);
        co_await child;
        co_await builder.checkpoint();
    }
}

std::optional<TextStyle> TextNode::computeStyle() const
{
    if (!_storedStyle)
        return std::nullopt;
    return _storedStyle->merged(parentStyle());
}

void TextNode::build(DocumentBuilder &builder) const
{
    builder.insertText(_text, style());
}

} // namespace Markdown
