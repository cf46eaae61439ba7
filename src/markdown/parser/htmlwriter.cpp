/*
 * Turns an element tree into HTML text. toHtml passes each top-level node to a Writer, which
 * appends to one growing string and recurses through children. Block elements are framed by cr
 * calls, which add a line end only when the output does not already end in one, so adjacent blocks
 * never get blank lines between them. Raw HTML is written verbatim, or through filterTags when tag
 * filtering is on.
 */
#include "markdown/parser/htmlwriter.h"

namespace Markdown {

namespace {

bool isBlockTag(QStringView tag)
{
    static const QStringView tags[] = {u"p", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"blockquote", u"ul",
                                       u"ol", u"li", u"pre", u"hr", u"table", u"thead", u"tbody", u"tr",
                                       u"th", u"td", u"section"};
    for (QStringView t : tags) {
        if (t == tag)
            return true;
    }
    return false;
}

// Makes one pass over the text. At each '<', an optional '/' and then a banned name, compared
// case-insensitively, counts as a hit only when followed by end of text, '>', space, tab, line end
// or "/>". Only the '<' of a hit is replaced. Example: "<SCRIPT>" becomes "&lt;SCRIPT>", while
// "<scripts>" is left as it is.
QString filterTags(const QString &html)
{
    static const QStringView banned[] = {u"title", u"textarea", u"style", u"xmp", u"iframe",
                                         u"noembed", u"noframes", u"script", u"plaintext"};
    QString out;
    out.reserve(html.size());
    const qsizetype n = html.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (html[i] == u'<') {
            qsizetype p = i + 1;
            if (p < n && html[p] == u'/')
                ++p;
            bool hit = false;
            for (QStringView tag : banned) {
                if (QStringView(html).mid(p, tag.size()).compare(tag, Qt::CaseInsensitive) == 0) {
                    const qsizetype e = p + tag.size();
                    if (e >= n || html[e] == u'>' || html[e] == u' ' || html[e] == u'\t' || html[e] == u'\n'
                        || (html[e] == u'/' && e + 1 < n && html[e + 1] == u'>')) {
                        hit = true;
                        break;
                    }
                }
            }
            if (hit) {
                out += u"&lt;";
                continue;
            }
        }
        out += html[i];
    }
    return out;
}

// Holds the output and the filter flag for one toHtml call. write dispatches first on node kind,
// then on tag.
class Writer
{
public:
    explicit Writer(bool tagFilter) : _tagFilter(tagFilter) { }

    // Never adds a line end to empty output, so the result never starts with an empty line.
    void cr()
    {
        if (!out.isEmpty() && out.back() != u'\n')
            out += u'\n';
    }

    void attributes(const Node &node)
    {
        for (const auto &a : node.attributes()) {
            out += u' ';
            out += a.first;
            out += u"=\"";
            out += HtmlWriter::escape(a.second);
            out += u'"';
        }
    }

    void children(const Node &node)
    {
        for (const auto &child : node.children())
            write(*child);
    }

    void write(const Node &node)
    {
        switch (node.kind()) {
        case Node::Kind::Text:
            out += HtmlWriter::escape(node.text());
            return;
        case Node::Kind::RawHtml:
            // Inline raw HTML gets no line ends around it; the block form below is set on its own
            // lines.
            out += _tagFilter ? filterTags(node.text()) : node.text();
            return;
        case Node::Kind::RawHtmlBlock:
            cr();
            out += _tagFilter ? filterTags(node.text()) : node.text();
            cr();
            return;
        case Node::Kind::Element:
            break;
        }
        const QString tag = node.tag();
        // A pre block is written flat. Element children become "<code>" with their attributes and
        // their escaped text content, so any markup nested inside is reduced to plain text.
        if (tag == u"pre") {
            cr();
            out += u"<pre>";
            for (const auto &child : node.children()) {
                if (child->isElement()) {
                    out += u"<code";
                    attributes(*child);
                    out += u'>';
                    out += HtmlWriter::escape(child->textContent());
                    out += u"</code>";
                } else {
                    out += HtmlWriter::escape(child->textContent());
                }
            }
            out += u"</pre>";
            cr();
            return;
        }
        if (tag == u"hr") {
            cr();
            out += u"<hr />";
            cr();
            return;
        }
        if (tag == u"br") {
            out += u"<br />\n";
            return;
        }
        if (tag == u"img") {
            out += u"<img";
            attributes(node);
            out += u" />";
            return;
        }
        // A checkbox takes only the "checked" attribute, compared case-insensitively with "true".
        // The node's other attributes are not written.
        if (tag == u"input") {
            out += u"<input type=\"checkbox\"";
            if (node.attribute(u"checked").compare(u"true", Qt::CaseInsensitive) == 0)
                out += u" checked=\"\"";
            out += u" disabled=\"\" />";
            return;
        }
        const bool block = isBlockTag(tag);
        // List items and table cells start on the current line, right after the line end their
        // container added. Their closing tags still end the line.
        if (block && tag != u"li" && tag != u"td" && tag != u"th")
            cr();
        out += u'<';
        out += tag;
        attributes(node);
        // Footnote sections get a bare data-footnotes attribute after the node's own attributes.
        if (tag == u"section")
            out += u" data-footnotes";
        out += u'>';
        // Containers whose children are blocks get a line end after the opening tag and before the
        // closing tag.
        const bool innerBreaks = tag == u"blockquote" || tag == u"ul" || tag == u"ol" || tag == u"table"
            || tag == u"thead" || tag == u"tbody" || tag == u"tr" || tag == u"section";
        if (innerBreaks)
            cr();
        children(node);
        if (innerBreaks)
            cr();
        out += u"</";
        out += tag;
        out += u'>';
        if (block)
            cr();
    }

    QString out;

private:
    bool _tagFilter;
};

} // namespace

// Escapes the four characters that matter in text and in double-quoted attributes; single quotes
// pass through unchanged. The reserve leaves room for a few expansions.
QString HtmlWriter::escape(QStringView text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString HtmlWriter::toHtml(const Node::List &nodes, bool tagFilter)
{
    Writer w(tagFilter);
    for (const auto &node : nodes)
        w.write(*node);
    return w.out;
}

} // namespace Markdown
