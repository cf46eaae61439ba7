// Walks an element tree: an element reports itself before and after its
// children, a text node reports its text.
#pragma once

#include <QString>

namespace Markdown {

class Node;

class NodeVisitor
{
public:
    virtual ~NodeVisitor() = default;
    virtual void visitElementBefore(const Node &element) = 0;
    virtual void visitText(const QString &text) = 0;
    virtual void visitElementAfter(const Node &element) = 0;
};

} // namespace Markdown
