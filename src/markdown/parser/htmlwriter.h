// Writes an element tree as HTML the way the CommonMark reference renderer
// lays it out (line breaks between blocks, "<br />", "&quot;" in text), so
// that output can be compared with the conformance suites. Raw HTML nodes are
// written as they stand.
#pragma once

#include "markdown/parser/node.h"

namespace Markdown {

class HtmlWriter final
{
public:
    // tagFilter: the GitHub rule that defuses a few dangerous tags in raw HTML
    // ("<script" becomes "&lt;script", and so on).
    static QString toHtml(const Node::List &nodes, bool tagFilter = false);
    static QString escape(QStringView text);
};

} // namespace Markdown
