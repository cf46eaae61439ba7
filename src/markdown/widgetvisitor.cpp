/*
 * Builds render-node trees from a parsed Markdown document through NodeVisitor callbacks. The
 * constructor fills a tag-to-factory table. visit() gives each top-level node a fresh
 * ConcreteElementNode root, and the before/after callbacks push and pop a stack of non-owning
 * pointers, so each new node is attached to the innermost element on the stack. Nodes that cannot
 * hold children make their descendants detached; those stay owned by _detached until visit() ends.
 * Ownership lives in the roots, their parents or _detached, never in the stack.
 */
#include "markdown/widgetvisitor.h"

#include "markdown/blocks/container/containernodes.h"
#include "markdown/blocks/leaf/leafnodes.h"
#include "markdown/inlines/inlinenodes.h"

namespace Markdown {

WidgetVisitor::WidgetVisitor(const MarkdownConfig &config, const QList<SpanNodeGeneratorWithTag> &generators,
                             NodeAccepted onAccepted)
    : _config(config), _onAccepted(std::move(onAccepted))
{
    // The factories capture the referenced config object by reference, so they stay usable only
    // while that config lives.
    const MarkdownConfig &c = _config;
    // Each heading tag gets its own factory with the level captured by value, e.g. "h3" builds a
    // HeadingNode from heading(3).
    for (int level = 1; level <= 6; ++level) {
        _tags.insert(QStringLiteral("h%1").arg(level),
                     [&c, level](const Node &) { return std::make_unique<HeadingNode>(c.heading(level)); });
    }
    _tags.insert(QStringLiteral("li"), [&c](const Node &) { return std::make_unique<ListNode>(c.li()); });
    // ol and ul share one factory; the element's tag passed to UlOrOLNode is what tells the two
    // apart.
    const auto list = [&c](const Node &e) { return std::make_unique<UlOrOLNode>(e.tag(), e.attributes(), c.li()); };
    _tags.insert(QStringLiteral("ol"), list);
    _tags.insert(QStringLiteral("ul"), list);
    _tags.insert(QStringLiteral("blockquote"),
                 [&c](const Node &) { return std::make_unique<BlockquoteNode>(c.blockquote()); });
    _tags.insert(QStringLiteral("pre"), [&c](const Node &e) { return std::make_unique<CodeBlockNode>(e, c.pre()); });
    _tags.insert(QStringLiteral("hr"), [&c](const Node &) { return std::make_unique<HrNode>(c.hr()); });
    _tags.insert(QStringLiteral("table"), [&c](const Node &) { return std::make_unique<TableNode>(c.table()); });
    _tags.insert(QStringLiteral("thead"), [&c](const Node &) { return std::make_unique<THeadNode>(c.p()); });
    _tags.insert(QStringLiteral("tbody"), [&c](const Node &) { return std::make_unique<TBodyNode>(c.p()); });
    _tags.insert(QStringLiteral("tr"), [](const Node &) { return std::make_unique<TrNode>(); });
    _tags.insert(QStringLiteral("th"), [](const Node &) { return std::make_unique<ThNode>(); });
    _tags.insert(QStringLiteral("td"), [](const Node &e) { return std::make_unique<TdNode>(e.attributes()); });
    _tags.insert(QStringLiteral("p"), [&c](const Node &) { return std::make_unique<ParagraphNode>(c.p()); });
    _tags.insert(QStringLiteral("input"), [](const Node &e) { return std::make_unique<InputNode>(e.attributes()); });
    _tags.insert(QStringLiteral("a"), [&c](const Node &e) { return std::make_unique<LinkNode>(e.attributes(), c.a()); });
    _tags.insert(QStringLiteral("del"), [](const Node &) { return std::make_unique<DelNode>(); });
    _tags.insert(QStringLiteral("strong"), [](const Node &) { return std::make_unique<StrongNode>(); });
    _tags.insert(QStringLiteral("em"), [](const Node &) { return std::make_unique<EmNode>(); });
    _tags.insert(QStringLiteral("br"), [](const Node &) { return std::make_unique<BrNode>(); });
    _tags.insert(QStringLiteral("code"),
                 [&c](const Node &e) { return std::make_unique<CodeNode>(e.textContent(), c.code()); });
    _tags.insert(QStringLiteral("img"), [](const Node &e) { return std::make_unique<ImageNode>(e.attributes()); });
    // Extra generators are inserted after the built-ins and QHash::insert replaces existing
    // entries, so an extra generator for "code" overrides the built-in one, and a later duplicate
    // tag in the list wins.
    for (const SpanNodeGeneratorWithTag &extra : generators) {
        auto make = extra.generator;
        // Captures this so the generator receives this visitor and its current config.
        _tags.insert(extra.tag, [this, make](const Node &e) { return make(e, _config, *this); });
    }
}

std::vector<std::unique_ptr<ConcreteElementNode>> WidgetVisitor::visit(const Node::List &nodes)
{
    // Starts from empty state, so a visitor can run visit() more than once.
    _roots.clear();
    _blockIndex = 0;
    for (const auto &node : nodes) {
        auto root = std::make_unique<ConcreteElementNode>();
        // The block index equals the root's position in the returned vector: the third top-level
        // node reports 2 to the accept callback.
        _blockIndex = int(_roots.size());
        // The root sits on the stack, so the top-level element's own node is attached to it.
        _stack.push_back(root.get());
        _roots.push_back(std::move(root));
        node->accept(*this);
        // Pops only the root; pushes made by visitElementBefore are balanced by visitElementAfter
        // during accept.
        _stack.pop_back();
    }
    // After the move, the members are reset; clearing _detached frees the nodes that were never
    // attached, so they do not outlive this call.
    auto result = std::move(_roots);
    _roots.clear();
    _stack.clear();
    _detached.clear();
    return result;
}

std::unique_ptr<SpanNode> WidgetVisitor::getNodeByElement(const Node &element)
{
    // Falls through to plain text both for an unknown tag and for a factory that declines by
    // returning null.
    if (const auto it = _tags.constFind(element.tag()); it != _tags.cend()) {
        if (auto node = (*it)(element))
            return node;
    }
    // The fallback is a leaf, so children of an unknown element end up detached and its text is
    // carried only by this node.
    return std::make_unique<TextNode>(element.textContent(), TextStyle{});
}

namespace {

// Returns null for the kinds that never take children; every other kind is cast to ElementNode, so
// a new kind that does not derive from ElementNode must be added to this list.
ElementNode *asElement(SpanNode *node)
{
    switch (node->kind()) {
    case SpanNode::Kind::Text:
    case SpanNode::Kind::Hr:
    case SpanNode::Kind::Br:
    case SpanNode::Kind::Image:
    case SpanNode::Kind::Input:
    case SpanNode::Kind::Latex:
        return nullptr;
    default:
        return static_cast<ElementNode *>(node);
    }
}

} // namespace

void WidgetVisitor::visitElementBefore(const Node &element)
{
    auto node = getNodeByElement(element);
    // Taken before the move; the parent or _detached owns the node afterwards, and the pointer
    // stays valid until visit() clears them.
    SpanNode *raw = node.get();
    // With a leaf or an empty stack on top, there is no element to attach to.
    ElementNode *top = _stack.empty() ? nullptr : asElement(_stack.back());
    if (top) {
        top->accept(std::move(node));
        // The callback fires only for attached nodes, after they are in place.
        if (_onAccepted)
            _onAccepted(*raw, _blockIndex);
    } else {
        // Kept alive here so the stack entry pushed below remains valid.
        _detached.push_back(std::move(node));
    }
    // Pushed even when detached, so that visitElementAfter's pop stays balanced.
    _stack.push_back(raw);
}

void WidgetVisitor::visitText(const QString &text)
{
    // Text under a leaf, or with nothing on the stack, is dropped.
    ElementNode *top = _stack.empty() ? nullptr : asElement(_stack.back());
    if (!top)
        return;
    // Inline code renders from its own text content.
    if (top->kind() == SpanNode::Kind::Code)
        return;
    // Every text run gets the paragraph text style, whatever the enclosing element.
    auto node = std::make_unique<TextNode>(text, _config.p()->textStyle);
    const SpanNode *raw = node.get();
    top->accept(std::move(node));
    if (_onAccepted)
        _onAccepted(*raw, _blockIndex);
}

void WidgetVisitor::visitElementAfter(const Node &)
{
    // Matches the push in visitElementBefore; the root pushed by visit() is popped there.
    _stack.pop_back();
}

} // namespace Markdown
