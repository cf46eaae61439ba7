/*
 * Builds and queries the Markdown element tree. Factory functions pick the Kind. Text edits and
 * text gathering act only on text nodes, raw HTML included. Attributes are a small ordered list
 * searched linearly, and accept() walks the children depth-first in order.
 */
#include "markdown/parser/node.h"

#include "markdown/parser/nodevisitor.h"

namespace Markdown {

std::unique_ptr<Node> Node::element(const QString &tag)
{
    return std::make_unique<Node>(Kind::Element, tag);
}

std::unique_ptr<Node> Node::text(const QString &text)
{
    return std::make_unique<Node>(Kind::Text, text);
}

std::unique_ptr<Node> Node::rawHtml(const QString &html, bool block)
{
    return std::make_unique<Node>(block ? Kind::RawHtmlBlock : Kind::RawHtml, html);
}

void Node::setText(const QString &text)
{
    // Elements keep their tag in the same field, so calling this on an element is ignored rather
    // than renaming the tag.
    if (isText())
        _value = text;
}

void Node::appendText(QStringView text)
{
    if (isText())
        _value.append(text);
}

bool Node::hasAttribute(QStringView name) const
{
    for (const auto &a : _attributes) {
        if (a.first == name)
            return true;
    }
    return false;
}

QString Node::attribute(QStringView name, const QString &fallback) const
{
    for (const auto &a : _attributes) {
        if (a.first == name)
            return a.second;
    }
    return fallback;
}

void Node::setAttribute(const QString &name, const QString &value)
{
    // An existing name gets its value replaced in place, so setting a name twice leaves one entry
    // and the order stays that of first setting.
    for (auto &a : _attributes) {
        if (a.first == name) {
            a.second = value;
            return;
        }
    }
    _attributes.append({name, value});
}

Node *Node::appendChild(std::unique_ptr<Node> child)
{
    _children.push_back(std::move(child));
    return _children.back().get();
}

QString Node::textContent() const
{
    // A text node returns its value directly. An element gathers everything into one buffer
    // through the recursive helper, so each piece is appended once rather than concatenated level
    // by level.
    if (isText())
        return _value;
    QString out;
    appendTextContent(out);
    return out;
}

void Node::appendTextContent(QString &out) const
{
    if (isText()) {
        out += _value;
        return;
    }
    for (const auto &child : _children)
        child->appendTextContent(out);
}

void Node::accept(NodeVisitor &visitor) const
{
    // Raw HTML nodes take this branch too, so visitors see them as plain text and never get
    // before/after calls for them.
    if (isText()) {
        visitor.visitText(_value);
        return;
    }
    visitor.visitElementBefore(*this);
    for (const auto &child : _children)
        child->accept(visitor);
    visitor.visitElementAfter(*this);
}

} // namespace Markdown
