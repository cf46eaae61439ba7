// The Markdown parser seen from its users: the element tree (tags,
// attributes, text, line ranges), the visitor, the GitHub extensions, the math
// syntax and inputs built to be slow or deep.
#include "markdown/math/latexsyntax.h"
#include "markdown/parser/document.h"
#include "markdown/parser/htmlwriter.h"
#include "markdown/parser/inlineparser.h"
#include "markdown/parser/nodevisitor.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include "testsupport.h"

using Markdown::Document;
using Markdown::HtmlWriter;
using Markdown::LatexSyntax;
using Markdown::Node;

namespace {

Document mathDocument()
{
    // The LaTeX syntax is the only extra inline syntax, and true switches the GitHub extensions
    // on.
    return Document({std::make_shared<LatexSyntax>()}, true);
}

QString html(const QString &markdown, bool math = true)
{
    // Without math the document has no extra syntax, but still has the extensions on.
    const Document document = math ? mathDocument() : Document({}, true);
    return HtmlWriter::toHtml(document.parse(markdown));
}

// Compact dump of a tree: tag[attr=value,…](children) and "text".
void dump(const Node &node, QString &out)
{
    // Text nodes print quoted, elements as tag, then [attr=value,…] in the node's order, then
    // (children) separated by spaces, e.g. p("a" em("b")).
    if (node.isText()) {
        out += u'"' + node.text() + u'"';
        return;
    }
    out += node.tag();
    if (!node.attributes().isEmpty()) {
        QStringList attrs;
        for (const auto &a : node.attributes())
            attrs << a.first + u'=' + a.second;
        out += u'[' + attrs.join(u',') + u']';
    }
    if (!node.children().empty()) {
        out += u'(';
        bool first = true;
        for (const auto &child : node.children()) {
            if (!first)
                out += u' ';
            first = false;
            dump(*child, out);
        }
        out += u')';
    }
}

// Top-level nodes are joined with " | ", so "p(\"a\") | hr" is two blocks.
QString dump(const Node::List &nodes)
{
    QString out;
    for (const auto &node : nodes) {
        if (!out.isEmpty())
            out += u" | "_qs;
        dump(*node, out);
    }
    return out;
}

// An extra syntax defined by its pattern alone (the default matcher); it
// declines "@skip" so that the built-in parsing goes on there.
class MentionSyntax final : public Markdown::InlineSyntax
{
public:
    // Only the pattern is given, so the default matcher finds "@" followed by lowercase letters.
    MentionSyntax() : InlineSyntax(u"@[a-z]+"_qs) { }
    bool onMatch(Markdown::InlineParser &parser, const Markdown::InlineMatch &match) override
    {
        // Returning false declines the match, and the parser goes on with its built-in rules at
        // that position.
        if (match.captured() == u"@skip")
            return false;
        // A "mention" element holding the matched text, added to the parser's output.
        auto element = Node::element(u"mention"_qs);
        element->appendChild(Node::text(match.captured().toString()));
        parser.addNode(std::move(element));
        return true;
    }
};

// Logs "<tag" before an element's children, "'text" for text and ">tag" after the children.
class RecordingVisitor final : public Markdown::NodeVisitor
{
public:
    void visitElementBefore(const Node &element) override { events << u"<"_qs + element.tag(); }
    void visitText(const QString &text) override { events << u"'"_qs + text; }
    void visitElementAfter(const Node &element) override { events << u">"_qs + element.tag(); }
    QStringList events;
};

// A node without children counts 1, so p("a") has depth 2.
int maxDepth(const Node &node)
{
    int deepest = 0;
    for (const auto &child : node.children())
        deepest = std::max(deepest, maxDepth(*child));
    return deepest + 1;
}

} // namespace

class TestMarkdownParser final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void elementTree_data();
    void elementTree();
    void lineEndingsGiveTheSameDocument_data();
    void lineEndingsGiveTheSameDocument();
    void topLevelLineRanges();
    void visitorAndTextContent();
    void latexElements_data();
    void latexElements();
    void latexScannerAgreesWithPattern();
    void extraSyntaxIsTriedFirst();
    void githubExtensions_data();
    void githubExtensions();
    void footnotes();
    void pathologicalInputs_data();
    void pathologicalInputs();
    void deepNestingIsCapped_data();
    void deepNestingIsCapped();
};

void TestMarkdownParser::elementTree_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("tree");

    // The tree holds the characters as typed; nothing here is HTML-escaped.
    QTest::newRow("paragraph keeps & < > as typed in its text")
        << u"a & b < c > d"_qs << u"p(\"a & b < c > d\")"_qs;
    QTest::newRow("entities and escapes are resolved")
        << u"&copy; \\*x\\*"_qs << u"p(\"© *x*\")"_qs;
    QTest::newRow("headings") << u"# One\n\nTwo\n---"_qs << u"h1(\"One\") | h2(\"Two\")"_qs;
    // Only the first word of the info string counts, prefixed with "language-".
    QTest::newRow("fence language behind the class prefix")
        << u"```python title\nprint(1)\n```"_qs << u"pre(code[class=language-python](\"print(1)\n\"))"_qs;
    QTest::newRow("hyphenated fence language kept whole in the class")
        << u"```objective-c\nx\n```"_qs << u"pre(code[class=language-objective-c](\"x\n\"))"_qs;
    QTest::newRow("fence without language has no class")
        << u"```\nx\n```"_qs << u"pre(code(\"x\n\"))"_qs;
    QTest::newRow("empty fence has no text") << u"```\n```"_qs << u"pre(code)"_qs;
    // An unclosed fence runs to the end of the input, and its content still ends with a newline.
    QTest::newRow("unfinished fence runs to the end")
        << u"text\n```js\nlet a"_qs << u"p(\"text\") | pre(code[class=language-js](\"let a\n\"))"_qs;
    QTest::newRow("indented code") << u"    a\n\n    b"_qs << u"pre(code(\"a\n\nb\n\"))"_qs;
    // The first item's number becomes the start attribute, 0 included.
    QTest::newRow("ordered list start") << u"3. a\n4. b"_qs << u"ol[start=3](li(\"a\") li(\"b\"))"_qs;
    QTest::newRow("ordered list from 0") << u"0. a"_qs << u"ol[start=0](li(\"a\"))"_qs;
    QTest::newRow("tight list items hold inline content")
        << u"- a\n  - b\n- c"_qs << u"ul(li(\"a\" ul(li(\"b\"))) li(\"c\"))"_qs;
    QTest::newRow("loose list items hold paragraphs")
        << u"- a\n\n- b"_qs << u"ul(li(p(\"a\")) li(p(\"b\")))"_qs;
    // A task item begins with a disabled checkbox input; the space after the brackets stays in the
    // text.
    QTest::newRow("task items start with a check box")
        << u"- [x] done\n- [ ] open"_qs
        << u"ul(li(input[type=checkbox,checked=true,disabled=true] \" done\") "
           u"li(input[type=checkbox,disabled=true] \" open\"))"_qs;
    QTest::newRow("table with alignment")
        << u"| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |"_qs
        << u"table(thead(tr(th[align=left](\"a\") th[align=center](\"b\") th[align=right](\"c\"))) "
           u"tbody(tr(td[align=left](\"1\") td[align=center](\"2\") td[align=right](\"3\"))))"_qs;
    // A one-cell row gets an empty td; a three-cell row is cut to the header's two.
    QTest::newRow("short table rows are padded, long ones cut")
        << u"| a | b |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |"_qs
        << u"table(thead(tr(th(\"a\") th(\"b\"))) tbody(tr(td(\"1\") td) tr(td(\"1\") td(\"2\"))))"_qs;
    // The alt attribute is the plain text of the description, so the emphasis markers are dropped.
    QTest::newRow("image attributes")
        << u"![alt *text*](/a.png \"T\")"_qs << u"p(img[src=/a.png,alt=alt text,title=T])"_qs;
    QTest::newRow("link, strong inside") << u"[**b**](http://x.y)"_qs
                                         << u"p(a[href=http://x.y](strong(\"b\")))"_qs;
    // Two trailing spaces give br; a single newline stays inside the text.
    QTest::newRow("hard and soft breaks") << u"a  \nb\nc"_qs << u"p(\"a\" br \"b\nc\")"_qs;
    QTest::newRow("inline code") << u"`` a`b ``"_qs << u"p(code(\"a`b\"))"_qs;
    QTest::newRow("block quote") << u"> a\n> - b"_qs << u"blockquote(p(\"a\") ul(li(\"b\")))"_qs;
    QTest::newRow("thematic break") << u"a\n\n***"_qs << u"p(\"a\") | hr"_qs;
    // Raw HTML is not parsed into elements: inline tags become separate text nodes, and an HTML
    // block is a top-level text node.
    QTest::newRow("raw HTML stays text") << u"a <b>c</b>\n\n<div>\nx\n</div>"_qs
                                         << u"p(\"a \" \"<b>\" \"c\" \"</b>\") | \"<div>\nx\n</div>\""_qs;
    QTest::newRow("reference link") << u"[x][r]\n\n[r]: /u 'T'"_qs << u"p(a[href=/u,title=T](\"x\"))"_qs;
    // Empty input gives no nodes, so the dump is empty too.
    QTest::newRow("empty text") << QString() << QString();
}

void TestMarkdownParser::elementTree()
{
    QFETCH(QString, markdown);
    QFETCH(QString, tree);
    QCOMPARE(dump(mathDocument().parse(markdown)), tree);
}

void TestMarkdownParser::lineEndingsGiveTheSameDocument_data()
{
    QTest::addColumn<QString>("lineEnd");
    QTest::newRow("CR LF") << u"\r\n"_qs;
    QTest::newRow("LF") << u"\n"_qs;
    QTest::newRow("CR") << u"\r"_qs;
}

void TestMarkdownParser::lineEndingsGiveTheSameDocument()
{
    QFETCH(QString, lineEnd);
    // Includes a fence and a display formula, so line ends inside multi-line blocks are covered as
    // well.
    const QStringList lines = {u"# T"_qs, u""_qs, u"a"_qs, u"b"_qs, u"```"_qs, u"x"_qs, u"```"_qs, u"$$"_qs,
                               u"y"_qs, u"$$"_qs};
    const QString text = lines.join(lineEnd);
    const QString expected = dump(mathDocument().parse(lines.join(u'\n')));
    QCOMPARE(dump(mathDocument().parse(text)), expected);
    // splitLines accepts each line end and gives back the lines without them.
    QCOMPARE(Document::splitLines(text), lines);
    QCOMPARE(dump(mathDocument().parseLines(Document::splitLines(text))), expected);
}

void TestMarkdownParser::topLevelLineRanges()
{
    // Line numbers are 0-based: heading 0, paragraph 2-3, fence 5-7, list 8-9, table 11-13; blank
    // lines belong to no block.
    const QString text = u"# Title\n\npara one\npara two\n\n```\ncode\n```\n- a\n- b\n\n| a |\n|---|\n| 1 |\n"_qs;
    const Node::List nodes = mathDocument().parse(text);
    QCOMPARE(nodes.size(), size_t(5));
    const QList<QPair<int, int>> expected = {{0, 0}, {2, 3}, {5, 7}, {8, 9}, {11, 13}};
    for (size_t i = 0; i < nodes.size(); ++i) {
        QCOMPARE(nodes[i]->firstLine(), expected[qsizetype(i)].first);
        QCOMPARE(nodes[i]->lastLine(), expected[qsizetype(i)].second);
    }
    // Re-parsing from the start line of the last block gives the same block.
    const QStringList lines = Document::splitLines(text);
    const Node::List tail = mathDocument().parseLines(lines.mid(nodes.back()->firstLine()));
    QCOMPARE(tail.size(), size_t(1));
    // The lambda dumps the original last block so both sides use the same format.
    QCOMPARE(dump(tail), [&] {
        QString out;
        dump(*nodes.back(), out);
        return out;
    }());
}

void TestMarkdownParser::visitorAndTextContent()
{
    // The latex element's text child keeps its delimiters, while textContent joins all text below
    // the paragraph.
    const Node::List nodes = mathDocument().parse(u"a *b* `c` $x$"_qs);
    QCOMPARE(nodes.size(), size_t(1));
    RecordingVisitor visitor;
    nodes.front()->accept(visitor);
    QCOMPARE(visitor.events, (QStringList{u"<p"_qs, u"'a "_qs, u"<em"_qs, u"'b"_qs, u">em"_qs, u"' "_qs,
                                          u"<code"_qs, u"'c"_qs, u">code"_qs, u"' "_qs, u"<latex"_qs, u"'$x$"_qs,
                                          u">latex"_qs, u">p"_qs}));
    QCOMPARE(nodes.front()->textContent(), u"a b c $x$"_qs);
    // An element with no children has empty text content.
    QCOMPARE(Node::element(u"hr"_qs)->textContent(), QString());
}

void TestMarkdownParser::latexElements_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("tree");

    // The content attribute holds the formula without delimiters, the child text holds it with
    // them, and isInline tells the two forms apart.
    QTest::newRow("dollar pair on its own lines is display")
        << u"$$\nx^2\n$$"_qs << u"p(latex[content=\nx^2\n,isInline=false](\"$$\nx^2\n$$\"))"_qs;
    QTest::newRow("single dollar is inline")
        << u"a $x$ b"_qs << u"p(\"a \" latex[content=x,isInline=true](\"$x$\") \" b\")"_qs;
    // The first two dollars pair up, so the content is "5 and " and "10" stays text.
    QTest::newRow("two prices make one formula")
        << u"costs $5 and $10"_qs << u"p(\"costs \" latex[content=5 and ,isInline=true](\"$5 and $\") \"10\")"_qs;
    // The outer dollars delimit and the middle one is the content.
    QTest::newRow("three dollars: the middle one is the formula")
        << u"$$$"_qs << u"p(latex[content=$,isInline=true](\"$$$\"))"_qs;
    QTest::newRow("single dollar does not cross a line")
        << u"a $x\ny$ b"_qs << u"p(\"a $x\ny$ b\")"_qs;
    QTest::newRow("unmatched dollar stays text") << u"5$ only"_qs << u"p(\"5$ only\")"_qs;
    QTest::newRow("bracket form over two lines is display")
        << u"\\[a\nb\\]"_qs << u"p(latex[content=a\nb,isInline=false](\"\\[a\nb\\]\"))"_qs;
    QTest::newRow("parenthesis form is inline")
        << u"\\(a\\)"_qs << u"p(latex[content=a,isInline=true](\"\\(a\\)\"))"_qs;
    // Unclosed on its line, the form stays text, with its backslash escapes resolved to "(" and
    // ")".
    QTest::newRow("parenthesis form does not cross a line")
        << u"\\(a\nb\\)"_qs << u"p(\"(a\nb)\")"_qs;
    // The blank line ends the paragraph, so neither "$$" has a partner.
    QTest::newRow("a blank line ends the display form")
        << u"$$a\n\nb$$"_qs << u"p(\"$$a\") | p(\"b$$\")"_qs;
    QTest::newRow("a star inside math is no delimiter")
        << u"*a $b*c$*"_qs << u"p(em(\"a \" latex[content=b*c,isInline=true](\"$b*c$\")))"_qs;
    QTest::newRow("math wins over an escape inside it")
        << u"$a\\_b$"_qs << u"p(latex[content=a\\_b,isInline=true](\"$a\\_b$\"))"_qs;
    // The formula "$b](c$" is taken before the link brackets are matched, so no link forms.
    QTest::newRow("math wins over link brackets")
        << u"[a $b](c$)"_qs << u"p(\"[a \" latex[content=b](c,isInline=true](\"$b](c$\") \")\")"_qs;
    // The escape yields a literal "$", and the remaining "a$" has no opening dollar.
    QTest::newRow("an escaped dollar is not math") << u"\\$a$"_qs << u"p(\"$a$\")"_qs;
    QTest::newRow("a code span keeps its dollars") << u"`$a$`"_qs << u"p(code(\"$a$\"))"_qs;
    QTest::newRow("math inside a table cell")
        << u"| m |\n|---|\n| $x$ |"_qs << u"table(thead(tr(th(\"m\"))) tbody(tr(td(latex[content=x,isInline=true](\"$x$\")))))"_qs;
}

// The same check as elementTree, on the math rows.
void TestMarkdownParser::latexElements()
{
    // QFETCH reads the current row of latexElements_data, whose columns match those of
    // elementTree_data.
    elementTree();
}

// The hand-written scanner must give exactly the matches of the pattern.
void TestMarkdownParser::latexScannerAgreesWithPattern()
{
    const LatexSyntax syntax;
    const QRegularExpression &pattern = syntax.pattern();
    QVERIFY(pattern.isValid());
    QRandomGenerator random(7);
    // Dollar and backslash appear twice, so they are drawn twice as often as the other characters.
    const QString alphabet = u"$$\\\\[]()a \n"_qs;
    int matches = 0;
    for (int round = 0; round < 3000; ++round) {
        QString s;
        // Lengths from 1 to 23.
        const int length = int(random.bounded(1, 24));
        for (int i = 0; i < length; ++i)
            s += alphabet[int(random.bounded(alphabet.size()))];
        // One memo per string, shared by all positions of that string.
        Markdown::InlineScanMemo memo;
        for (qsizetype pos = 0; pos < s.size(); ++pos) {
            const auto m = pattern.match(s, pos, QRegularExpression::NormalMatch,
                                         QRegularExpression::AnchorAtOffsetMatchOption);
            const qsizetype expected = m.hasMatch() ? m.capturedLength(0) : 0;
            // A position the scanner rules out by its first character counts as length 0, as a
            // failed anchored match does.
            const qsizetype got = syntax.mayStartWith(s[pos]) ? syntax.matchAt(s, pos, memo).length : 0;
            if (got != expected)
                QFAIL(qPrintable(u"at %1 in %2: scanner %3, pattern %4"_qs.arg(pos).arg(s).arg(got).arg(expected)));
            matches += expected > 0;
        }
    }
    // Over 100 real matches, so the agreement was not reached only on inputs where nothing
    // matches.
    QVERIFY(matches > 100);
}

void TestMarkdownParser::extraSyntaxIsTriedFirst()
{
    // The mention syntax works inside emphasis and link text but not in a code span; "@skip" is
    // declined and stays text.
    const Document document({std::make_shared<MentionSyntax>()}, true);
    QCOMPARE(dump(document.parse(u"*@bob* [@al](/u) `@x` \\@y @skip"_qs)),
             // An escape ahead of the "@" takes it first.
             u"p(em(mention(\"@bob\")) \" \" a[href=/u](mention(\"@al\")) \" \" code(\"@x\") \" @y @skip\")"_qs);
}

void TestMarkdownParser::githubExtensions_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("html");

    // Double and single tildes strike through; a run of three does not.
    QTest::newRow("strike-through") << u"~~a~~ ~b~ ~~~c~~~"_qs << u"<p><del>a</del> <del>b</del> ~~~c~~~</p>\n"_qs;
    QTest::newRow("www link") << u"see www.example.com/a."_qs
                              << u"<p>see <a href=\"http://www.example.com/a\">www.example.com/a</a>.</p>\n"_qs;
    // The balanced parentheses in the path stay in the link; the unbalanced closing one after it
    // does not.
    QTest::newRow("https link with parentheses")
        << u"(https://x.org/a_(b))"_qs << u"<p>(<a href=\"https://x.org/a_(b)\">https://x.org/a_(b)</a>)</p>\n"_qs;
    QTest::newRow("e-mail") << u"mail a.b@c.de."_qs << u"<p>mail <a href=\"mailto:a.b@c.de\">a.b@c.de</a>.</p>\n"_qs;
    QTest::newRow("no autolink inside a link")
        << u"[www.a.com](/x)"_qs << u"<p><a href=\"/x\">www.a.com</a></p>\n"_qs;
    // A line that starts a block quote ends the table.
    QTest::newRow("table ends at a block start")
        << u"| a |\n| - |\n| 1 |\n> q"_qs
        << u"<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n</tr>\n</tbody>\n"
           u"</table>\n<blockquote>\n<p>q</p>\n</blockquote>\n"_qs;
    // Two header cells against one delimiter cell: no table, just a paragraph.
    QTest::newRow("header and delimiter must agree")
        << u"| a | b |\n| - |"_qs << u"<p>| a | b |\n| - |</p>\n"_qs;
    // Inside a table the escaped pipe does not split the cell and reaches the code span as a
    // literal "|".
    QTest::newRow("escaped pipe in a code span")
        << u"| a |\n|---|\n| `x\\|y` |"_qs
        << u"<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td><code>x|y</code></td>\n"
           u"</tr>\n</tbody>\n</table>\n"_qs;
}

void TestMarkdownParser::githubExtensions()
{
    QFETCH(QString, markdown);
    QFETCH(QString, html);
    // The QFETCH above declares a local named html, so :: reaches the helper function.
    QCOMPARE(::html(markdown), html);
}

void TestMarkdownParser::footnotes()
{
    // Numbers follow first use: [^2] becomes 1 and [^1] becomes 2; the second use of [^2] gets id
    // fnref-1-2, and [^3] is never used.
    const Node::List nodes = mathDocument().parse(u"b[^2] a[^1] b[^2]\n\n[^1]: one\n[^2]: two\n[^3]: unused"_qs);
    QCOMPARE(nodes.size(), size_t(2));
    QCOMPARE(dump(nodes).section(u" | "_qs, 0, 0),
             u"p(\"b\" sup[class=footnote-ref](a[href=#fn-1,id=fnref-1](\"1\")) \" a\" "
             u"sup[class=footnote-ref](a[href=#fn-2,id=fnref-2](\"2\")) \" b\" "
             u"sup[class=footnote-ref](a[href=#fn-1,id=fnref-1-2](\"1\")))"_qs);
    const Node &section = *nodes.back();
    QCOMPARE(section.tag(), u"section"_qs);
    const Node &list = *section.children().front();
    QCOMPARE(list.children().size(), size_t(2)); // the unused one is left out
    // Notes are listed in number order, each ending with the back-reference arrow.
    QCOMPARE(list.children()[0]->textContent(), u"two \u21A9"_qs);
    QCOMPARE(list.children()[1]->textContent(), u"one \u21A9"_qs);
    QCOMPARE(section.firstLine(), 2);
    QCOMPARE(section.lastLine(), 3);
    // A reference without a definition stays text.
    QCOMPARE(html(u"x[^9]"_qs), u"<p>x[^9]</p>\n"_qs);
}

void TestMarkdownParser::pathologicalInputs_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expectedText");

    const int n = 2000;
    QString backtickRuns;
    // Runs of 1 to 59 backticks, each a different length, so none closes another and the text
    // stays as typed.
    for (int i = 1; i < 60; ++i)
        backtickRuns += QString(i, u'`') + u"x"_qs;
    QTest::newRow("open brackets") << QString(n, u'[') << QString(n, u'[');
    QTest::newRow("brackets then closers") << QString(n, u'[') + u"a"_qs + QString(n, u']')
                                           << QString(n, u'[') + u"a"_qs + QString(n, u']');
    QTest::newRow("image openers") << u"!["_qs.repeated(n) << u"!["_qs.repeated(n);
    // The paragraph drops its trailing space, hence trimmed.
    QTest::newRow("unclosed links") << u"[a](b "_qs.repeated(n) << u"[a](b "_qs.repeated(n).trimmed();
    QTest::newRow("emphasis openers") << u"*a "_qs.repeated(n) << u"*a "_qs.repeated(n).trimmed();
    QTest::newRow("mismatched underscores") << u"_a *"_qs.repeated(n) << u"_a *"_qs.repeated(n);
    QTest::newRow("backtick runs of growing length") << backtickRuns << backtickRuns;
    // Runs of two backticks pair up into code spans, so only the letters remain as text.
    QTest::newRow("double backticks pair up") << u"``a"_qs.repeated(n) << u"a"_qs.repeated(n);
    // The single backtick has no closing run of one and stays text, while the double runs after it
    // still pair up.
    QTest::newRow("single backtick opener never closed")
        << u"`a"_qs + u"``b"_qs.repeated(n) << u"`a"_qs + u"b"_qs.repeated(n);
    QTest::newRow("unclosed comments") << u"x "_qs + u"<!--a "_qs.repeated(n)
                                       << (u"x "_qs + u"<!--a "_qs.repeated(n)).trimmed();
    QTest::newRow("unclosed attribute quotes") << u"<a x='"_qs.repeated(n) << u"<a x='"_qs.repeated(n);
    // Neither bracket form closes, so each stays text with its backslash escape resolved.
    QTest::newRow("unclosed math") << u"$$"_qs + u"\\[ \\( "_qs.repeated(n) << (u"$$"_qs + u"[ ( "_qs.repeated(n)).trimmed();
    QTest::newRow("bare URL followed by closing parentheses")
        << u"www.a.com/"_qs + QString(n, u')') << u"www.a.com/"_qs + QString(n, u')');
    QTest::newRow("deep emphasis past the nesting cap")
        << u"*a "_qs.repeated(n) + u"b"_qs + u" a*"_qs.repeated(n) << u"a "_qs.repeated(n) + u"b"_qs + u" a"_qs.repeated(n);
    // Each line is indented two spaces more than the one before, one level deeper each time.
    QTest::newRow("deeply indented list lines")
        << [] {
               QString s;
               for (int i = 0; i < 300; ++i)
                   s += QString(i * 2, u' ') + u"- x\n"_qs;
               return s;
           }()
        // 64 levels of lists fill the nesting cap; deeper items stay text
        // of the innermost paragraph.
        << u"x"_qs.repeated(64) + u"\n- x"_qs.repeated(236);
    // One definition used 2000 times; each use becomes a link whose text is "a".
    QTest::newRow("many link definitions used") << u"[a]: /u\n\n"_qs + u"[a] "_qs.repeated(n)
                                                << u"a "_qs.repeated(n).trimmed();
}

// Inputs that make naive parsers quadratic: here they must simply come out
// right (their speed is measured in the benchmark).
void TestMarkdownParser::pathologicalInputs()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expectedText);
    // Text contents of top-level blocks are joined with no separator.
    const Node::List nodes = mathDocument().parse(markdown);
    QString text;
    for (const auto &node : nodes)
        text += node->textContent();
    QCOMPARE(text, expectedText);
}

void TestMarkdownParser::deepNestingIsCapped_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("expectedText");

    // Far deeper than the caps, so every row exercises them.
    const int n = 1000;
    QString lists;
    for (int i = 0; i < n; ++i)
        lists += QString(i * 2, u' ') + u"- x\n"_qs;
    // A quote is one level: once the cap is reached the markers stay text.
    QTest::newRow("block quotes") << QString(n, u'>') + u" deep"_qs
                                  << QString(n - Markdown::InlineParser::MaxNesting, u'>') + u" deep"_qs;
    // 64 levels of lists, then the deeper items stay text.
    QTest::newRow("lists") << lists << u"x"_qs.repeated(64) + u"\n- x"_qs.repeated(n - 64);
    QTest::newRow("emphasis") << u"*a "_qs.repeated(n) + u"b"_qs + u" c*"_qs.repeated(n)
                              << u"a "_qs.repeated(n) + u"b"_qs + u" c"_qs.repeated(n);
    // Links may not contain links: only the innermost brackets make one.
    QTest::newRow("links") << u"["_qs.repeated(n) + u"x"_qs + u"](/u)"_qs.repeated(n)
                           << u"["_qs.repeated(n - 1) + u"x"_qs + u"](/u)"_qs.repeated(n - 1);
}

// Nesting far deeper than anyone writes: the tree stays bounded and the text
// stays whole.
void TestMarkdownParser::deepNestingIsCapped()
{
    QFETCH(QString, markdown);
    QFETCH(QString, expectedText);
    const Node::List nodes = mathDocument().parse(markdown);
    QVERIFY(!nodes.empty());
    QString text;
    for (const auto &node : nodes) {
        // Depth stays within twice the inline cap plus a small margin, however deep the input.
        QVERIFY(maxDepth(*node) <= 2 * Markdown::InlineParser::MaxNesting + 8);
        text += node->textContent();
    }
    QCOMPARE(text, expectedText);
}

QTEST_GUILESS_MAIN(TestMarkdownParser)
#include "tst_markdownparser.moc"
