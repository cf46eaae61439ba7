// The render side of Markdown: configuration registry, node kinds and
// styles, the documents and decorations built for each block kind, plug-ins
// (math, highlighting), safety of links and images, and the incremental
// rebuild giving the same result as a full one.
#include "markdown/blocks/container/containernodes.h"
#include "markdown/blocks/leaf/leafnodes.h"
#include "markdown/documentbuilder.h"
#include "markdown/inlines/imageloader.h"
#include "markdown/inlines/inlinenodes.h"
#include "markdown/markdowngenerator.h"
#include "markdown/markdownrenderer.h"
#include "markdown/math/latexsyntax.h"
#include "testsupport.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextTable>
#include <QPainter>
#include <QImage>

using namespace Markdown;

namespace {

// Parses with the chat panel's syntaxes and returns the roots.
struct Walk
{
    MarkdownConfig config;
    Node::List nodes;
    std::vector<std::unique_ptr<ConcreteElementNode>> roots;
};

std::unique_ptr<Walk> walk(const QString &text)
{
    auto w = std::make_unique<Walk>();
    Document document({std::make_shared<LatexSyntax>()});
    w->nodes = document.parse(text);
    WidgetVisitor visitor(w->config, {latexGenerator()});
    w->roots = visitor.visit(w->nodes);
    return w;
}

// Depth-first search for the first node of a kind.
const SpanNode *find(const SpanNode *node, SpanNode::Kind kind, int skip = 0)
{
    std::vector<const SpanNode *> stack{node};
    while (!stack.empty()) {
        const SpanNode *n = stack.back();
        stack.pop_back();
        if (n->kind() == kind && skip-- == 0)
            return n;
        if (auto *e = dynamic_cast<const ElementNode *>(n)) {
            for (auto it = e->children().rbegin(); it != e->children().rend(); ++it)
                stack.push_back(it->get());
        }
    }
    return nullptr;
}

const TextNode *findText(const SpanNode *node, const QString &text)
{
    std::vector<const SpanNode *> stack{node};
    while (!stack.empty()) {
        const SpanNode *n = stack.back();
        stack.pop_back();
        if (auto *t = dynamic_cast<const TextNode *>(n); t && t->text().contains(text))
            return t;
        if (auto *e = dynamic_cast<const ElementNode *>(n)) {
            for (auto it = e->children().rbegin(); it != e->children().rend(); ++it)
                stack.push_back(it->get());
        }
    }
    return nullptr;
}

std::vector<std::unique_ptr<BlockDocument>> build(const QString &text, const MarkdownConfig &config = MarkdownConfig(),
                                                  MarkdownGenerator generator = MarkdownGenerator::withMath())
{
    auto blocks = generator.buildWidgets(text, config);
    for (auto &b : blocks)
        b->heightForWidth(600);
    return blocks;
}

QList<Decoration> decorationsOf(const BlockDocument &block, Decoration::Kind kind)
{
    QList<Decoration> out;
    for (const Decoration &d : block.decorations())
        if (d.kind == kind)
            out << d;
    return out;
}

QTextCharFormat formatOf(const BlockDocument &block, const QString &text)
{
    for (QTextBlock b = block.document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().text().contains(text))
                return it.fragment().charFormat();
    return {};
}

QTextBlock blockWith(const BlockDocument &block, const QString &text)
{
    for (QTextBlock b = block.document()->begin(); b.isValid(); b = b.next())
        if (b.text().contains(text))
            return b;
    return {};
}

class FakeFormula final : public TypesetFormula
{
public:
    double width() const override { return 40; }
    double height() const override { return 12; }
    double depth() const override { return 4; }
    void draw(QPainter *, QPointF) const override { }
};

// Typesets anything but formulas containing "\bad".
class FakeTypesetter final : public MathTypesetter
{
public:
    std::shared_ptr<const TypesetFormula> typeset(const QString &tex, double, const QColor &color, bool) override
    {
        lastColor = color;
        if (tex.contains(u"\\bad"))
            return nullptr;
        return std::make_shared<FakeFormula>();
    }
    QColor lastColor;
};

// Colours words starting with "k" and carries an open "/*" comment over lines.
class FakeHighlighter final : public CodeHighlighter
{
public:
    struct InComment final : LineState
    {
        bool equals(const LineState &other) const override { return dynamic_cast<const InComment *>(&other); }
    };
    Line highlightLine(const QString &, QStringView line, const State &state, bool) override
    {
        ++calls;
        Line out;
        QTextCharFormat keyword;
        keyword.setForeground(QColor(0x79, 0x28, 0xA1));
        QTextCharFormat comment;
        comment.setForeground(QColor(0x69, 0x69, 0x69));
        const bool open = state != nullptr;
        if (open || line.contains(u"/*")) {
            out.spans.append({0, int(line.size()), comment});
            if (!line.contains(u"*/"))
                out.endState = std::make_shared<InComment>();
            return out;
        }
        qsizetype i = 0;
        while (i < line.size()) {
            qsizetype j = i;
            while (j < line.size() && line[j].isLetter())
                ++j;
            if (j > i && line[i] == u'k')
                out.spans.append({int(i), int(j - i), keyword});
            i = j + 1;
        }
        return out;
    }
    int calls = 0;
};

// Replies for the incremental test: every block kind, nesting, streaming
// hazards (fences, setext underlines, tables growing, lazy lines, "\r\n").
const QStringList corpus = {
    QStringLiteral("# Title\n\nSome *text* with `code` and a [link](https://a.example).\n\n- one\n- two\n  - nested\n\n"
                   "1. first\n2. second\n\n> quote\n> more\n\n```cpp\nint main() {\n  return 0;\n}\n```\n\nEnd."),
    QStringLiteral("Para line one\nline two\n===\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\nafter table\n---\n"
                   "text\n\n***\n\n- [x] done\n- [ ] open\n"),
    QStringLiteral("Intro $x^2$ and\n$$\n\\frac{1}{2}\n$$\nafter.\n\n    indented code\n    more\n\n"
                   "> - quoted list\n>   continued\n> > deeper\n\n![img](file://nope.png) <b>raw</b>"),
    QStringLiteral("Use [ref] here.\n\n[ref]: https://r.example \"T\"\n\nThen [ref] again.\n\nFootless."),
    QStringLiteral("Line\r\nwith CRLF\r\n\r\n- item\r\n\r\n  loose\r\n- next\r\n\r\n```\r\nfence\r\n```\r\n"),
    QStringLiteral("Text[^1] with a note.\n\n[^1]: The note.\n\nMore text."),
    QStringLiteral("1) a\n2) b\n\n3. c\n\n<div>\nhtml block\n</div>\n\n~~~\nunclosed fence\nstill code"),
};

// Replies that stream into long code blocks, for the same test: each piece
// that lands inside a fenced block grows it in place.
QString codeLines(int count, int seed)
{
    QString out;
    for (int i = 0; i < count; ++i) {
        switch ((i + seed) % 7) {
        case 0:
            out += QStringLiteral("keep value_%1 = compute(%1);\n").arg(i);
            break;
        case 1:
            out += QStringLiteral("/* a comment that opens\n");
            break;
        case 2:
            out += QStringLiteral("   still inside, kept plain %1 */ kdone\n").arg(i);
            break;
        case 3:
            out += QStringLiteral("\n");
            break;
        case 4:
            out += QStringLiteral("  \n\tkindent tab %1\n").arg(i);
            break;
        case 5:
            out += QStringLiteral("``not a fence`` and ~~~ inside %1\n").arg(i);
            break;
        default:
            out += QStringLiteral("return kresult; // %1\n").arg(i);
            break;
        }
    }
    return out;
}

const QStringList codeCorpus = {
    // Closed later, then more text.
    QStringLiteral("Intro line.\n\n```c\n") + codeLines(40, 0) + QStringLiteral("```\n\nAfter the block.\n"),
    // Never closed; blank lines at its end.
    QStringLiteral("```python\n\n\n") + codeLines(45, 3) + QStringLiteral("\n\n  \n"),
    // A language change: one block closes, the next opens.
    QStringLiteral("```py\n") + codeLines(20, 1) + QStringLiteral("```\n```rust\n") + codeLines(25, 2),
    // Tilde fences: a shorter fence and backticks inside do not close it.
    QStringLiteral("~~~~ c\n") + codeLines(20, 4) + QStringLiteral("~~~\n```\n") + codeLines(10, 5)
        + QStringLiteral("~~~~~\ntext after\n"),
    // Indented code (grown by the general path) and an indented fence.
    QStringLiteral("Para\n\n    kcode one\n    more\n\n    kafter blank\n\n  ```c\n    kfour\n  ktwo\n ")
        + codeLines(15, 6),
    // A fence whose info grows, CRLF lines, a long line past the block limit
    // and another past the length where the open line is no longer reread.
    QStringLiteral("```cp") + QStringLiteral("p\r\nkfirst\r\n") + QString(600, u'k')
        + QStringLiteral("\r\n/* ") + QString(4500, u'x') + QStringLiteral(" */ kend\r\n") + codeLines(8, 0),
    // A fence in a list item (not a top-level block).
    QStringLiteral("- item\n\n  ```c\n") + codeLines(12, 1).replace(u'\n', QStringLiteral("\n  ")),
};

// Text a model might send by mistake: random code units, among them line
// ends, NUL, paragraph separators, frame marks and lone surrogates.
QString garbage(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    const QList<char16_t> special{u'\n', u'\r', 0, 0x2029, 0x2028, 0xFDD0, 0xFDD1, 0xD800, 0xDC00, 0xFFFC, u'`', u'~', u'\t'};
    QString out;
    for (int i = 0; i < size; ++i) {
        const quint32 roll = random.bounded(100);
        if (roll < 12)
            out += QChar(special[qsizetype(random.bounded(quint32(special.size())))]);
        else if (roll < 60)
            out += QChar(char16_t(0x20 + random.bounded(0x5F)));
        else
            out += QChar(char16_t(random.bounded(0x10000)));
    }
    return out;
}

// Same blocks, after the colours still due are put in.
void compareRenderers(MarkdownRenderer &streamed, MarkdownRenderer &full, qsizetype at)
{
    streamed.finishColouring();
    full.finishColouring();
    QCOMPARE(streamed.blocks().size(), full.blocks().size());
    for (size_t i = 0; i < full.blocks().size(); ++i) {
        QString why;
        QVERIFY2(streamed.blocks()[i]->sameAs(*full.blocks()[i], &why),
                 qPrintable(QStringLiteral("after %1 chars, block %2: %3\n--- streamed\n%4--- full\n%5")
                                .arg(at)
                                .arg(i)
                                .arg(why, streamed.blocks()[i]->dump(), full.blocks()[i]->dump())));
    }
    QCOMPARE(streamed.heightForWidth(500), full.heightForWidth(500));
}

} // namespace

class TestMarkdownRender : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }

    // ---- configuration ----
    void configRegistry()
    {
        auto first = std::make_shared<PreConfig>();
        first->language = QStringLiteral("python");
        auto second = std::make_shared<PreConfig>();
        second->language = QStringLiteral("rust");
        // Registered under "pre"'s tag? No: a PConfig answers to "p" only.
        const MarkdownConfig config({first, second});
        QCOMPARE(config.pre()->language, QStringLiteral("rust"));
        QCOMPARE(config.p()->textStyle.fontSize, 16.0);

        // An entry of the wrong kind under a tag is ignored.
        class Impostor final : public WidgetConfig
        {
        public:
            QString tag() const override { return QStringLiteral("pre"); }
        };
        const MarkdownConfig wrong({std::make_shared<Impostor>()});
        QCOMPARE(wrong.pre()->language, QStringLiteral("bash"));
        QCOMPARE(wrong.pre()->padding, 16.0);
        QCOMPARE(wrong.heading(1)->style().fontSize, 32.0);
        QCOMPARE(wrong.heading(3)->divider()->space, 2.4);
        QVERIFY(!wrong.heading(4)->divider());
        QCOMPARE(wrong.blockquote()->sideWidth, 4.0);
        QCOMPARE(wrong.li()->markerWidth, 32.0);
        QCOMPARE(wrong.hr()->height, 2.0);
        QCOMPARE(wrong.code()->style.background->rgba(), 0xCCEFF1F3u);
        QCOMPARE(wrong.a()->style.color->rgba(), 0xFF0969DAu);
    }

    // ---- node kinds and styles ----
    void styles_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("weight");
        QTest::addColumn<QString>("color");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<bool>("underline");
        QTest::addColumn<double>("lineHeight");
        QTest::newRow("paragraph") << "plain" << "plain" << 16.0 << 0 << "" << false << false << 0.0;
        QTest::newRow("h1 text") << "# Big" << "Big" << 32.0 << 700 << "" << false << false << 1.25;
        QTest::newRow("h4 text") << "#### Four" << "Four" << 16.0 << 700 << "" << false << false << 1.25;
        QTest::newRow("strong in link") << "[**bold**](https://x.example)" << "bold" << 16.0 << 700 << "#ff0969da"
                                        << false << true << 0.0;
        QTest::newRow("em in h2") << "## *it*" << "it" << 24.0 << 700 << "" << true << false << 1.25;
        QTest::newRow("quote text") << "> quoted" << "quoted" << 16.0 << 0 << "#ff57606a" << false << false << 0.0;
        QTest::newRow("list in quote keeps paragraph style")
            << "> - item" << "item" << 16.0 << 0 << "" << false << false << 0.0;
        QTest::newRow("table in quote") << "> | h |\n> |---|\n> | cell |" << "cell" << 16.0 << 0 << "" << false
                                        << false << 0.0;
    }

    void styles()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        const auto w = walk(markdown);
        QCOMPARE(w->roots.size(), size_t(1));
        const TextNode *node = findText(w->roots[0].get(), text);
        QVERIFY(node);
        const auto style = node->style();
        QVERIFY(style);
        QTEST(style->fontSize.value_or(0), "size");
        QTEST(style->fontWeight.value_or(0), "weight");
        QTEST(style->color ? style->color->name(QColor::HexArgb) : QString(), "color");
        QTEST(style->italic.value_or(false), "italic");
        QTEST(style->underline.value_or(false), "underline");
        QTEST(style->lineHeight.value_or(0), "lineHeight");
    }

    void nodeKinds()
    {
        // An element outside the tag table renders as its plain text.
        auto w = walk(QStringLiteral("Note[^1]\n\n[^1]: the note"));
        const SpanNode *sup = nullptr;
        for (const auto &root : w->roots)
            if (const TextNode *t = findText(root.get(), QStringLiteral("1")); t && t->text() == u"1")
                sup = t;
        QVERIFY(sup);
        // No style of its own: exactly the paragraph's.
        QCOMPARE(*sup->style(), *sup->parentStyle());

        // Ordered lists number from their start; items count in "ul" too.
        w = walk(QStringLiteral("3. a\n4. b\n5. c"));
        QCOMPARE(static_cast<const ListNode *>(find(w->roots[0].get(), SpanNode::Kind::List, 2))->index(), 4);
        w = walk(QStringLiteral("0. zero\n1. one"));
        QCOMPARE(static_cast<const ListNode *>(find(w->roots[0].get(), SpanNode::Kind::List))->index(), -1);

        // Depth counts list containers above the item's own list.
        w = walk(QStringLiteral("- a\n  - b\n    - c"));
        QCOMPARE(static_cast<const ListNode *>(find(w->roots[0].get(), SpanNode::Kind::List, 2))->depth(), 2);

        // Headings give table-of-contents entries, even inside a quote.
        QList<Toc> toc;
        MarkdownGenerator::withMath().buildWidgets(QStringLiteral("# a\n\ntext\n\n> ## b"), MarkdownConfig(),
                                                   [&toc](const QList<Toc> &entries) { toc = entries; });
        QCOMPARE(toc.size(), 2);
        QCOMPARE(toc[1].level, 2);
        QCOMPARE(toc[1].blockIndex, 2);
    }

    // ---- documents ----
    void blockStructure()
    {
        QVERIFY(build(QString()).empty());
        // Line ends of every kind give the same document.
        const auto lf = build(QStringLiteral("one\ntwo\n\nthree"));
        const auto crlf = build(QStringLiteral("one\r\ntwo\r\n\r\nthree"));
        const auto cr = build(QStringLiteral("one\rtwo\r\rthree"));
        QCOMPARE(lf.size(), size_t(2));
        for (size_t i = 0; i < lf.size(); ++i) {
            QString why;
            QVERIFY2(lf[i]->sameAs(*crlf[i], &why), qPrintable(why));
            QVERIFY2(lf[i]->sameAs(*cr[i], &why), qPrintable(why));
            const QTextFrameFormat frame = lf[i]->document()->rootFrame()->frameFormat();
            QCOMPARE(frame.topMargin(), 8.0);
            QCOMPARE(frame.bottomMargin(), 8.0);
            QCOMPARE(lf[i]->height(), 8 + lf[i]->document()->documentLayout()->blockBoundingRect(lf[i]->document()->firstBlock()).height() + 8);
            QCOMPARE(frame.leftMargin(), 0.0);
        }
    }

    void headings()
    {
        const auto blocks = build(QStringLiteral("# One\n\n#### Four"));
        const QTextBlock h1 = blockWith(*blocks[0], QStringLiteral("One"));
        // The heading's padding and rule space, added to the block margin.
        QCOMPARE(blocks[0]->document()->rootFrame()->frameFormat().topMargin(), 8.0 + 8.0);
        QCOMPARE(blocks[0]->document()->rootFrame()->frameFormat().bottomMargin(), 8.0 + 4.8 + 1.0 + 4.0);
        QCOMPARE(h1.blockFormat().lineHeight(), 125.0);
        const auto rules = decorationsOf(*blocks[0], Decoration::Kind::HeadingRule);
        QCOMPARE(rules.size(), 1);
        QCOMPARE(rules[0].space, 4.8);
        QCOMPARE(rules[0].size, 1.0);
        QCOMPARE(rules[0].color.rgba(), 0xFFD7DDE3u);
        QCOMPARE(formatOf(*blocks[0], QStringLiteral("One")).property(QTextFormat::FontPixelSize).toInt(), 32);

        const QTextBlock h4 = blockWith(*blocks[1], QStringLiteral("Four"));
        QCOMPARE(h4.blockFormat().topMargin(), 0.0);
        QCOMPARE(blocks[1]->document()->rootFrame()->frameFormat().topMargin(), 8.0);
        QCOMPARE(blocks[1]->document()->rootFrame()->frameFormat().bottomMargin(), 8.0);
        QVERIFY(decorationsOf(*blocks[1], Decoration::Kind::HeadingRule).isEmpty());

        // Inline code keeps its background in a heading and takes its size.
        const auto code = build(QStringLiteral("## a `b` c"));
        const QTextCharFormat f = formatOf(*code[0], QStringLiteral("b"));
        QCOMPARE(f.background().color().rgba(), 0xCCEFF1F3u);
        QCOMPARE(f.property(QTextFormat::FontPixelSize).toInt(), 24);
    }

    void quotes()
    {
        const auto blocks = build(QStringLiteral("> first\n>\n> second\n> > inner"));
        const auto bars = decorationsOf(*blocks[0], Decoration::Kind::QuoteBar);
        QCOMPARE(bars.size(), 2);
        // The inner quote is built first (it closes first).
        QCOMPARE(bars[1].x, 0.0);
        QCOMPARE(bars[1].size, 4.0);
        QCOMPARE(bars[1].color.rgba(), 0xFFD0D7DEu);
        QCOMPARE(bars[0].x, 20.0);
        const QTextBlock first = blockWith(*blocks[0], QStringLiteral("first"));
        QCOMPARE(first.blockFormat().leftMargin(), 20.0);
        QCOMPARE(blocks[0]->document()->rootFrame()->frameFormat().topMargin(), 8.0 + 10.0);
        // Two paragraphs in a quote stay two lines of text.
        const QTextBlock second = blockWith(*blocks[0], QStringLiteral("second"));
        QVERIFY(second.blockNumber() != first.blockNumber());
        QCOMPARE(blocks[0]->plainText(0, blocks[0]->length()), QStringLiteral("first\nsecond\ninner"));
    }

    void lists()
    {
        const auto blocks = build(QStringLiteral("- a\n  - b\n    - c\n      - d\n\n"));
        const auto bullets = decorationsOf(*blocks[0], Decoration::Kind::Bullet);
        QCOMPARE(bullets.size(), 4);
        for (int depth = 0; depth < 4; ++depth) {
            QCOMPARE(bullets[depth].depth, depth);
            QCOMPARE(bullets[depth].x, 32.0 * (depth + 1));
            QCOMPARE(bullets[depth].size, 32.0);
        }
        QCOMPARE(blockWith(*blocks[0], QStringLiteral("c")).blockFormat().leftMargin(), 96.0);
        // Nested list on the line after the item's text.
        QVERIFY(blockWith(*blocks[0], QStringLiteral("a")).text() == u"a");

        const auto ordered = build(QStringLiteral("3. x\n4. y\n5. z"));
        QStringList numbers;
        for (const Decoration &d : decorationsOf(*ordered[0], Decoration::Kind::Number))
            numbers << d.text;
        QCOMPARE(numbers, QStringList({QStringLiteral("3."), QStringLiteral("4."), QStringLiteral("5.")}));
        QCOMPARE(decorationsOf(*build(QStringLiteral("0. x"))[0], Decoration::Kind::Number)[0].text, QStringLiteral("0."));
        // Numbers are not text: copying leaves them out.
        QCOMPARE(ordered[0]->plainText(0, ordered[0]->length()), QStringLiteral("x\ny\nz"));

        const auto tasks = build(QStringLiteral("- [x] done\n- [ ] open\n- [X] also"));
        const auto boxes = decorationsOf(*tasks[0], Decoration::Kind::CheckBox);
        QCOMPARE(boxes.size(), 3);
        QVERIFY(boxes[0].checked);
        QVERIFY(!boxes[1].checked);
        QVERIFY(boxes[2].checked);
        QVERIFY(decorationsOf(*tasks[0], Decoration::Kind::Bullet).isEmpty());
        QCOMPARE(tasks[0]->plainText(0, tasks[0]->length()), QStringLiteral(" done\n open\n also"));
    }

    void tables()
    {
        const auto blocks = build(QStringLiteral("| L | C | R | N |\n|:--|:-:|--:|---|\n| a | b | c | d |\n| e |"));
        auto *table = qobject_cast<QTextTable *>(
            blocks[0]->document()->frameAt(blockWith(*blocks[0], QStringLiteral("a")).position()));
        QVERIFY(table);
        QCOMPARE(table->rows(), 3);
        QCOMPARE(table->columns(), 4);
        QCOMPARE(table->format().border(), 1.0);
        QCOMPARE(table->format().borderBrush().color().rgba(), 0xFF9E9E9Eu);
        const auto alignAt = [&](int r, int c) {
            return table->cellAt(r, c).firstCursorPosition().block().blockFormat().alignment() & Qt::AlignHorizontal_Mask;
        };
        QCOMPARE(alignAt(0, 0), Qt::AlignHCenter); // header cells stay centred
        QCOMPARE(alignAt(0, 2), Qt::AlignHCenter);
        QCOMPARE(alignAt(1, 0), Qt::AlignLeft);
        QCOMPARE(alignAt(1, 1), Qt::AlignHCenter);
        QCOMPARE(alignAt(1, 2), Qt::AlignRight);
        // Cell padding: 4 above and below (the table's), 8 at the sides (the text's).
        QCOMPARE(table->format().cellPadding(), 4.0);
        QCOMPARE(table->cellAt(1, 0).firstCursorPosition().block().blockFormat().leftMargin(), 8.0);
        QCOMPARE(table->cellAt(1, 0).firstCursorPosition().block().blockFormat().rightMargin(), 8.0);
        // The short row is padded with empty cells.
        QCOMPARE(table->cellAt(2, 3).firstCursorPosition().block().text(), QString());
        QCOMPARE(formatOf(*blocks[0], QStringLiteral("L")).fontWeight(), 700);
        // Copying a table: cells by tabs, rows by line ends.
        QCOMPARE(blocks[0]->plainText(0, blocks[0]->length()), QStringLiteral("L\tC\tR\tN\na\tb\tc\td\ne\t\t\t"));
        // The table's block is as tall as the table: its last row, the
        // cell padding, the border and the block margin.
        const QTextBlock lastCell = table->cellAt(2, 3).firstCursorPosition().block();
        const double rowBottom = blocks[0]->document()->documentLayout()->blockBoundingRect(lastCell).bottom();
        QVERIFY(blocks[0]->height() >= rowBottom + 4 + 1 + 8);
    }

    void tableHeightAtAnyWidth()
    {
        // Laid out at one width, then another: the block still holds the table.
        const auto blocks = build(QStringLiteral("| Left | Centre | Right |\n|:-----|:------:|------:|\n| a | b | c |\n"
                                                 "| longer cell text | mid | 1.00 |"));
        auto *doc = blocks[0]->document();
        auto *table = qobject_cast<QTextTable *>(doc->frameAt(blockWith(*blocks[0], QStringLiteral("mid")).position()));
        QVERIFY(table);
        for (double width : {120.0, 804.0, 300.0, 1000.0}) {
            const double height = blocks[0]->heightForWidth(width);
            const QTextBlock lastCell = table->cellAt(2, 2).firstCursorPosition().block();
            const double rowBottom = doc->documentLayout()->blockBoundingRect(lastCell).bottom();
            QVERIFY2(height >= rowBottom + 4 + 1 + 8, qPrintable(QStringLiteral("width %1: %2 < %3").arg(width).arg(height).arg(rowBottom)));
        }
    }

    void rulesAndInlines()
    {
        const auto hr = build(QStringLiteral("---"));
        const auto rules = decorationsOf(*hr[0], Decoration::Kind::Rule);
        QCOMPARE(rules.size(), 1);
        QCOMPARE(rules[0].size, 2.0);
        QCOMPARE(rules[0].color.rgba(), 0xFFD0D7DEu);

        const auto p = build(QStringLiteral("a ~~del~~ [word](https://w.example) x  \ny <b>raw</b> and https://bare.example"));
        QVERIFY(formatOf(*p[0], QStringLiteral("del")).fontStrikeOut());
        const QTextCharFormat link = formatOf(*p[0], QStringLiteral("word"));
        QCOMPARE(link.anchorHref(), QStringLiteral("https://w.example"));
        QCOMPARE(link.foreground().color().rgba(), 0xFF0969DAu);
        // One space after the link that is not part of it.
        const QString text = p[0]->document()->toRawText();
        QVERIFY(text.contains(QStringLiteral("word  x")));
        QVERIFY(formatOf(*p[0], QStringLiteral("bare.example")).isAnchor());
        // A hard break continues on the next line of the same block.
        QVERIFY(text.contains(QChar::LineSeparator));
        // Raw HTML stays literal.
        QVERIFY(text.contains(QStringLiteral("<b>raw</b>")));
    }

    void links_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("openable");
        QTest::newRow("https") << "https://example.com/a?b" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        QTest::newRow("upper case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("custom") << "ms-settings:privacy" << false;
        QTest::newRow("relative") << "#fn-1" << false;
        QTest::newRow("empty") << "" << false;
    }

    void links()
    {
        QFETCH(QString, href);
        QTEST(isOpenableLink(href), "openable");
    }

    // ---- plug-ins ----
    void math()
    {
        // No typesetter: the source in the surrounding style.
        MarkdownGenerator plain = MarkdownGenerator::withMath();
        plain.setTypesetter(nullptr);
        auto blocks = build(QStringLiteral("Area $\\pi r^2$ here"), MarkdownConfig(), plain);
        QVERIFY(blocks[0]->document()->toPlainText().contains(QStringLiteral("$\\pi r^2$")));

        auto typesetter = std::make_shared<FakeTypesetter>();
        MarkdownGenerator withMath = MarkdownGenerator::withMath();
        withMath.setTypesetter(typesetter);
        blocks = build(QStringLiteral("Area $\\pi r^2$ and $\\bad{x}$ and\n$$\nx\n$$\nafter"), MarkdownConfig(), withMath);
        const QString text = blocks[0]->document()->toPlainText();
        QCOMPARE(text.count(QChar::ObjectReplacementCharacter), 2);
        // Rejected: the source with delimiters, in red.
        QCOMPARE(formatOf(*blocks[0], QStringLiteral("$\\bad{x}$")).foreground().color(), MarkdownConfig().errorColor);
        // Display math: a centred block of its own, 16 above and below.
        const QTextBlock display = blockWith(*blocks[0], QString(QChar::ObjectReplacementCharacter) );
        QTextBlock centred;
        for (QTextBlock b = blocks[0]->document()->begin(); b.isValid(); b = b.next())
            if (b.blockFormat().alignment() & Qt::AlignHCenter)
                centred = b;
        QVERIFY(centred.isValid() && display.isValid());
        QCOMPARE(centred.text(), QString(QChar::ObjectReplacementCharacter));
        QCOMPARE(centred.blockFormat().topMargin(), 16.0);
        QCOMPARE(centred.blockFormat().bottomMargin(), 16.0);
        QCOMPARE(centred.next().text(), QStringLiteral("after"));
        // Copying a formula gives its source.
        QVERIFY(blocks[0]->plainText(0, blocks[0]->length()).contains(QStringLiteral("$\\pi r^2$")));
        QCOMPARE(typesetter->lastColor, QColor(Qt::black));
        MarkdownConfig dark;
        dark.darkMode = true;
        build(QStringLiteral("$y$"), dark, withMath);
        QCOMPARE(typesetter->lastColor, QColor(Qt::white));
    }

    void code()
    {
        // No highlighter: monospaced text in the grey box, indentation kept.
        MarkdownGenerator plain = MarkdownGenerator::withMath();
        plain.setHighlighter(nullptr);
        auto blocks = build(QStringLiteral("```\n  indented\nnext\n\n```"), MarkdownConfig(), plain);
        const auto boxes = decorationsOf(*blocks[0], Decoration::Kind::CodeBox);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].fill.rgba(), 0xFFEFF1F3u);
        QCOMPARE(boxes[0].radius, 8.0);
        QCOMPARE(boxes[0].space, 16.0);
        QCOMPARE(blocks[0]->document()->blockCount(), 2);
        QCOMPARE(blockWith(*blocks[0], QStringLiteral("indented")).text(), QStringLiteral("  indented"));
        // The box's room: margin and padding above the first line, below the last.
        QVERIFY(blocks[0]->height() >= 8 + 8 + 16 + 16 + 8 + 8 + 2 * 16);
        QVERIFY(formatOf(*blocks[0], QStringLiteral("indented")).fontFamilies().toStringList().contains(
            QStringLiteral("monospace")));
        // An empty fence still shows its box.
        blocks = build(QStringLiteral("```\n```"), MarkdownConfig(), plain);
        QCOMPARE(decorationsOf(*blocks[0], Decoration::Kind::CodeBox).size(), 1);

        // The wrapper gets the code as parsed and the language ("bash" when none).
        auto pre = std::make_shared<PreConfig>();
        QStringList seen;
        pre->wrapper = [&seen](const QString &code, const QString &language) {
            seen << language << code;
            CodeWrapper w;
            w.language = language;
            w.code = code;
            w.bodyStyle = TextStyle{.fontSize = 14.0, .lineHeight = 1.5, .fontFamily = QStringLiteral("monospace")};
            return std::optional<CodeWrapper>(w);
        };
        build(QStringLiteral("```\nls\n```\n\n```c-sharp\nx\n```"), MarkdownConfig({pre}), plain);
        QCOMPARE(seen, QStringList({QStringLiteral("bash"), QStringLiteral("ls\n"), QStringLiteral("sharp"),
                                    QStringLiteral("x\n")}));

        // With a highlighter: token colours, the carried state, and the
        // quote's colour winning over token colours.
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator coloured = MarkdownGenerator::withMath();
        coloured.setHighlighter(highlighter);
        blocks = build(QStringLiteral("```c\nkeep x\n/* open\nstill\n*/ done\n```\n\n> ```\n> kept\n> ```"),
                       MarkdownConfig(), coloured);
        QCOMPARE(formatOf(*blocks[0], QStringLiteral("keep")).foreground().color(), QColor(0x79, 0x28, 0xA1));
        QCOMPARE(formatOf(*blocks[0], QStringLiteral("still")).foreground().color(), QColor(0x69, 0x69, 0x69));
        QVERIFY(!formatOf(*blocks[0], QStringLiteral(" x")).hasProperty(QTextFormat::ForegroundBrush));
        QCOMPARE(formatOf(*blocks[1], QStringLiteral("kept")).foreground().color().rgba(), 0xFF57606Au);
    }

    void streamedCodeIsHighlightedOnce()
    {
        // While a code block streams, lines already highlighted are reused.
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        MarkdownRenderer renderer(MarkdownConfig(), generator);
        QString text = QStringLiteral("```c\n");
        renderer.setText(text);
        for (int i = 0; i < 50; ++i) {
            text += QStringLiteral("kline %1\n").arg(i);
            renderer.setText(text);
        }
        // Each line once, plus the last line again on each chunk at most.
        QVERIFY2(highlighter->calls <= 50 + 50, qPrintable(QString::number(highlighter->calls)));
        QVERIFY(renderer.lastUpdateWasIncremental());
    }

    // ---- incremental = full ----
    void incrementalEqualsFull_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<bool>("growsCode");
        QTest::addColumn<int>("step"); // longest piece
        for (int i = 0; i < corpus.size(); ++i)
            for (quint32 seed : {1u, 7u, 42u})
                QTest::addRow("reply %d seed %u", i, seed) << corpus[i] << seed << false << 12;
        const char *names[] = {"closed later", "never closed", "language change", "tilde fences",
                               "indented code", "crlf and long lines", "fence in list"};
        for (int i = 0; i < codeCorpus.size(); ++i)
            for (quint32 seed : {3u, 11u})
                QTest::addRow("code %s seed %u", names[i], seed)
                    << codeCorpus[i] << seed << (i != 6) << (codeCorpus[i].size() > 4000 ? 80 : 12);
        for (quint32 seed : {5u, 9u})
            QTest::addRow("garbage in a fence seed %u", seed)
                << QStringLiteral("```c\n") + garbage(800, seed) << seed << false << 40;
    }

    void incrementalEqualsFull()
    {
        QFETCH(QString, text);
        QFETCH(quint32, seed);
        QFETCH(bool, growsCode);
        QFETCH(int, step);
        QRandomGenerator random(seed);
        auto highlighter = std::make_shared<FakeHighlighter>();
        auto typesetter = std::make_shared<FakeTypesetter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        generator.setTypesetter(typesetter);
        MarkdownRenderer streamed(MarkdownConfig(), generator);
        int incremental = 0;
        int appended = 0;
        int grew = 0;
        qsizetype at = 0;
        while (at < text.size()) {
            at = std::min(text.size(), at + 1 + qsizetype(random.bounded(step)));
            const QString piece = text.left(at);
            streamed.setText(piece);
            incremental += streamed.lastUpdateWasIncremental();
            appended += streamed.lastUpdateAppendedCode();
            grew += streamed.lastUpdateGrewText();
            MarkdownRenderer full(MarkdownConfig(), generator);
            full.setText(piece);
            compareRenderers(streamed, full, at);
            if (QTest::currentTestFailed())
                return;
        }
        // The point is to rebuild less: most pieces must take the short way
        // (footnotes force full rebuilds by design), and pieces inside a long
        // fenced block grow it in place.
        if (!text.contains(u"[^"))
            QVERIFY2(incremental > 0, "no piece was rebuilt incrementally");
        if (growsCode)
            QVERIFY2(appended > incremental / 2, qPrintable(QStringLiteral("%1 of %2").arg(appended).arg(incremental)));
        // Replies hold prose: some pieces only go on in the text block being
        // written, and are added to it in place.
        if (QByteArray(QTest::currentDataTag()).startsWith("reply"))
            QVERIFY2(grew > 0, qPrintable(QStringLiteral("none of %1 pieces grew in place").arg(incremental)));
    }

    void codeGrowsInPlace()
    {
        // A piece inside a long fenced block keeps the block's document (its
        // frame, layout and scroll) and highlights only the line that was
        // open and the new ones.
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        MarkdownRenderer renderer(MarkdownConfig(), generator);
        QString text = QStringLiteral("Intro\n\n```c\n") + codeLines(300, 0);
        renderer.setText(text);
        renderer.finishColouring();
        renderer.heightForWidth(500);
        const BlockDocument *block = renderer.blocks().back().get();
        const int lines = block->codeLines(0)->lines.size();
        int calls = highlighter->calls;
        text += QStringLiteral("keep partial");
        renderer.setText(text);
        QVERIFY(renderer.lastUpdateAppendedCode());
        QCOMPARE(renderer.blocks().back().get(), block);
        QCOMPARE(highlighter->calls - calls, 1);
        calls = highlighter->calls;
        text += QStringLiteral(" line\nkone more\n\n");
        renderer.setText(text);
        QVERIFY(renderer.lastUpdateAppendedCode());
        QCOMPARE(highlighter->calls - calls, 2);
        QCOMPARE(block->codeLines(0)->lines.size(), lines + 2);
        QCOMPARE(formatOf(*block, QStringLiteral("kone")).foreground().color(), QColor(0x79, 0x28, 0xA1));
        // The closing fence, and what follows it, keep the block too.
        for (const char *piece : {"``", "`", "\n", "\nAfter", "."}) {
            text += QString::fromLatin1(piece);
            renderer.setText(text);
            QVERIFY(renderer.lastUpdateWasIncremental());
            QVERIFY2(renderer.blocks()[1].get() == block, piece);
        }
        QCOMPARE(renderer.blocks().size(), size_t(3));
        MarkdownRenderer full(MarkdownConfig(), generator);
        full.setText(text);
        compareRenderers(renderer, full, text.size());
    }

    void longCodeLineRows()
    {
        // A long code line goes on in rows of limited length (drawing a row
        // costs all its glyphs); copying joins them to one line again.
        const QString line = QStringLiteral("k") + QString(1233, u'x');
        MarkdownRenderer renderer;
        renderer.setText(QStringLiteral("```\n") + line + QStringLiteral("\nnext\n```"));
        const BlockDocument &block = *renderer.blocks().front();
        QCOMPARE(block.document()->blockCount(), 4);
        for (QTextBlock b = block.document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() - 1 <= CodeLines::rowChars);
        QCOMPARE(block.plainText(0, block.length()), line + QStringLiteral("\nnext"));
    }

    // Binary data in a fence (mostly unassigned and private code points,
    // lone surrogates, controls) is shown plain in short rows, without font
    // fallback, whatever its language says; code with a few odd characters
    // in it is still highlighted. Grown piece by piece, it ends as built at
    // once.
    void binaryDataInAFence_data()
    {
        QTest::addColumn<int>("oddPercent");
        QTest::addColumn<bool>("binary");
        QTest::newRow("random code units") << 60 << true;
        QTest::newRow("source with a few odd characters") << 5 << false;
    }

    void binaryDataInAFence()
    {
        QFETCH(int, oddPercent);
        QFETCH(bool, binary);
        QRandomGenerator random(5);
        QString code;
        while (code.size() < 3000) {
            if (int(random.bounded(100)) < oddPercent)
                code += QChar(char16_t(0xE000 + random.bounded(0x1800))); // private use
            else
                code += QStringLiteral("kword ");
        }
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        const QString text = QStringLiteral("```c\n") + code + QStringLiteral("\nkend\n```");
        MarkdownRenderer renderer(MarkdownConfig(), generator);
        for (qsizetype at = 0; at < text.size(); at += 700)
            renderer.setText(text.left(at + 1));
        renderer.setText(text);
        renderer.heightForWidth(600);
        renderer.finishColouring();
        const BlockDocument &block = *renderer.blocks().front();
        const CodeLines &lines = *block.codeLines(0);
        QCOMPARE(lines.binary, binary);
        QCOMPARE(formatOf(block, QStringLiteral("kend")).hasProperty(QTextFormat::ForegroundBrush), !binary);
        QCOMPARE(formatOf(block, QStringLiteral("kend")).fontStyleStrategy() & QFont::NoFontMerging,
                 binary ? QFont::NoFontMerging : 0);
        const qsizetype row = binary ? CodeLines::binaryRowChars : CodeLines::rowChars;
        for (QTextBlock b = block.document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() - 1 <= row);
        QCOMPARE(block.plainText(0, block.length()), code + QStringLiteral("\nkend"));
        MarkdownRenderer whole(MarkdownConfig(), generator);
        whole.setText(text);
        whole.heightForWidth(600);
        whole.finishColouring();
        compareRenderers(renderer, whole, text.size());
    }

    // A new width lays a document of code only not out again (a huge block
    // would stop the window for as long as building it took): its rows never
    // wrap and run left to right even when they start in a right-to-left
    // script, and its box follows the width. Anything with flowing text
    // beside the code wraps again.
    void newWidthLaysOutOnlyWhatWraps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("laidOutAgain");
        const QString code = QStringLiteral("```\nshort\n\u05e9\u05dc\u05d5\u05dd = 1\n") + QString(200, u'x')
            + QStringLiteral("\n```");
        QTest::newRow("a fenced block") << code << false;
        QTest::newRow("in a list item, beside words that wrap")
            << QStringLiteral("- a list item with enough words in it to wrap at the narrower width\n\n  ")
                   + QString(code).replace(u'\n', QStringLiteral("\n  "))
            << true;
    }

    void newWidthLaysOutOnlyWhatWraps()
    {
        QFETCH(QString, text);
        QFETCH(bool, laidOutAgain);
        MarkdownRenderer renderer;
        renderer.setText(text);
        QCOMPARE(renderer.blocks().size(), size_t(1));
        BlockDocument &block = *renderer.blocks().front();
        block.heightForWidth(700);
        int box = -1;
        for (int i = 0; i < block.decorations().size(); ++i) {
            if (block.decorations()[i].kind == Decoration::Kind::CodeBox)
                box = i;
        }
        QVERIFY(box >= 0);
        const QRectF wide = block.codeViewport(box);
        const double overflow = block.codeOverflow(box);
        const QTextBlock first = block.document()->findBlockByNumber(block.decorations()[box].firstBlock);
        const auto lineLeft = [](const QTextBlock &b) {
            return b.layout()->position().x() + b.layout()->lineAt(0).x();
        };
        // The Hebrew line starts where the Latin one does.
        QCOMPARE(lineLeft(first.next()), lineLeft(first));

        QSignalSpy relaid(block.document()->documentLayout(), &QAbstractTextDocumentLayout::update);
        const double height = block.heightForWidth(300);
        QCOMPARE(!relaid.isEmpty(), laidOutAgain);
        QCOMPARE(block.codeViewport(box).width(), wide.width() - 400);
        QCOMPARE(block.codeOverflow(box), overflow + 400);
        QCOMPARE(lineLeft(first.next()), lineLeft(first));
        // What wraps is taller at the narrower width; code alone is not.
        QCOMPARE(height > block.heightForWidth(700), laidOutAgain);
    }

    // A long line still coming in is coloured again as it grows: only the
    // rows whose colours change are given formats again (a row given new
    // formats is laid out again), a line's rows get theirs over several
    // slices, and a piece arriving in the middle of that leaves the result
    // of one pass over the whole text.
    void longOpenLineColoursByRows()
    {
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        MarkdownRenderer renderer(MarkdownConfig(), generator);
        QString text = QStringLiteral("```c\nkeep first\n");
        for (int i = 0; text.size() < 6000; ++i)
            text += QStringLiteral("kword%1 plain ").arg(i);
        renderer.setText(text);
        renderer.heightForWidth(500);
        renderer.finishColouring();
        const BlockDocument &block = *renderer.blocks().back();
        CodeLines *code = block.codeLines(0);
        QVERIFY(code->lines.last().size() > CodeLines::syncLineChars);

        // The line grows by a few words: the new ones are coloured on the
        // next slice, and only the last rows are touched.
        text += QStringLiteral("kmore words kand more");
        renderer.setText(text);
        QVERIFY(renderer.lastUpdateAppendedCode());
        QVERIFY(renderer.colouringPending());
        QVERIFY(!renderer.colourSome(QDeadlineTimer(QDeadlineTimer::Forever)));
        QVERIFY2(code->touched <= 2 * CodeLines::rowChars, qPrintable(QString::number(code->touched)));
        QCOMPARE(formatOf(block, QStringLiteral("kand")).foreground().color(), QColor(0x79, 0x28, 0xA1));
        MarkdownRenderer full(MarkdownConfig(), generator);
        full.setText(text);
        compareRenderers(renderer, full, text.size());
        if (QTest::currentTestFailed())
            return;

        // A comment opening on the line gives every row new formats, a
        // slice at a time, and pieces keep coming meanwhile.
        for (int piece = 0; piece < 4; ++piece) {
            text += piece == 0 ? QStringLiteral(" /* kopens") : QStringLiteral(" kpiece%1").arg(piece);
            renderer.setText(text);
            QVERIFY(renderer.lastUpdateAppendedCode());
            QVERIFY(renderer.colourSome(QDeadlineTimer(QDeadlineTimer::Forever)));
            QVERIFY(code->touched >= code->sliceTouchChars());
            QVERIFY(code->touched < code->sliceTouchChars() + CodeLines::rowChars);
        }
        MarkdownRenderer once(MarkdownConfig(), generator);
        once.setText(text);
        compareRenderers(renderer, once, text.size());
    }

    void hugeCodeColoursInSlices()
    {
        // A block too big to colour at once shows plain lines first; slices
        // colour the rest, also while it grows, as one synchronous pass would.
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        MarkdownRenderer renderer(MarkdownConfig(), generator);
        QString text = QStringLiteral("```c\n") + codeLines(3000, 0);
        renderer.setText(text);
        QVERIFY(renderer.colouringPending());
        const CodeLines *code = renderer.blocks().back()->codeLines(0);
        QVERIFY(code->coloured > 0);
        QVERIFY(code->coloured < code->lines.size() / 2);
        const QTextBlock late = blockWith(*renderer.blocks().back(), QStringLiteral("// 2995"));
        QTextCursor plain(late);
        plain.setPosition(late.position() + 8); // the "k" of "kresult"
        QVERIFY(!plain.charFormat().hasProperty(QTextFormat::ForegroundBrush));
        // A slice says what it drew differently: the rows it coloured, near
        // the block's start, not the whole block.
        const double height = renderer.heightForWidth(500);
        QRectF changed;
        QVERIFY(renderer.colourSome(QDeadlineTimer(1), &changed));
        QVERIFY(!changed.isEmpty());
        QVERIFY2(changed.bottom() < height / 2, qPrintable(QStringLiteral("%1 of %2").arg(changed.bottom()).arg(height)));
        int slices = 0;
        while (renderer.colourSome(QDeadlineTimer(1))) {
            if (++slices == 3) {
                text += codeLines(60, 2) + QStringLiteral("keep tail");
                renderer.setText(text);
                QVERIFY(renderer.lastUpdateAppendedCode());
            }
        }
        QVERIFY(slices > 3);
        MarkdownGenerator once = MarkdownGenerator::withMath();
        once.setHighlighter(std::make_shared<FakeHighlighter>());
        MarkdownRenderer full(MarkdownConfig(), once);
        full.setText(text);
        compareRenderers(renderer, full, text.size());
        // Every line against the highlighter called line by line.
        FakeHighlighter reference;
        CodeHighlighter::State state;
        const BlockDocument &block = *renderer.blocks().back();
        code = block.codeLines(0);
        for (qsizetype i = 0; i < code->lines.size(); ++i) {
            const CodeHighlighter::Line out = reference.highlightLine(QString(), code->lines[i], state, false);
            state = out.endState;
            const QTextBlock line = block.document()->findBlockByNumber(code->blocks[i]);
            QCOMPARE(line.text(), code->lines[i]);
            for (const CodeHighlighter::Span &span : out.spans) {
                QTextCursor cursor(line);
                cursor.setPosition(line.position() + span.start + 1);
                QCOMPARE(cursor.charFormat().foreground().color(), span.format.foreground().color());
            }
        }
    }

    void codeReplacedWhileColouring()
    {
        // The block being coloured goes away or becomes another one: the
        // colours that follow belong to the new text.
        auto highlighter = std::make_shared<FakeHighlighter>();
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setHighlighter(highlighter);
        MarkdownRenderer renderer(MarkdownConfig(), generator);
        renderer.setText(QStringLiteral("```c\n") + codeLines(3000, 0));
        renderer.colourSome(QDeadlineTimer(1));
        QVERIFY(renderer.colouringPending());
        const QString other = QStringLiteral("Other text\n\n```c\n") + codeLines(2500, 3);
        renderer.setText(other);
        QVERIFY(renderer.colouringPending());
        renderer.colourSome(QDeadlineTimer(1));
        MarkdownRenderer full(MarkdownConfig(), generator);
        full.setText(other);
        compareRenderers(renderer, full, other.size());
        renderer.setText(QStringLiteral("```c\n") + codeLines(3000, 1));
        renderer.setText(QStringLiteral("plain now"));
        QVERIFY(!renderer.colouringPending());
        QVERIFY(!renderer.colourSome(QDeadlineTimer(1)));
    }

    // A paragraph long enough to be laid out in several pieces, streamed
    // in pieces of a few hundred characters, with a list after it: the
    // pieces are rebuilt together and come out as a full build.
    void longParagraphStreamsLikeFull()
    {
        QString text = QStringLiteral("Intro.\n\n");
        for (int i = 0; text.size() < 14000; ++i)
            text += QStringLiteral("word%1 **strong** ").arg(i);
        text += QStringLiteral("\n\n- after\n- the paragraph\n");
        MarkdownRenderer streamed;
        for (qsizetype at = 300; at < text.size() + 300; at += 300) {
            const QString piece = text.left(at);
            streamed.setText(piece);
            MarkdownRenderer full;
            full.setText(piece);
            QCOMPARE(streamed.blocks().size(), full.blocks().size());
            for (size_t i = 0; i < full.blocks().size(); ++i) {
                QString why;
                QVERIFY2(streamed.blocks()[i]->sameAs(*full.blocks()[i], &why),
                         qPrintable(QStringLiteral("after %1 chars, block %2: %3").arg(at).arg(i).arg(why)));
                QCOMPARE(streamed.blocks()[i]->continuesPrevious, full.blocks()[i]->continuesPrevious);
            }
        }
        // Intro, the paragraph in pieces, the list.
        QCOMPARE(streamed.blocks().size(), size_t(4));
        QVERIFY(streamed.blocks()[2]->continuesPrevious);
        QVERIFY(streamed.lastUpdateWasIncremental());
    }

    void incrementalKeepsEarlierBlocks()
    {
        MarkdownRenderer renderer;
        QString text;
        for (int i = 0; i < 100; ++i)
            text += QStringLiteral("Paragraph %1 with *some* text.\n\n").arg(i);
        renderer.setText(text);
        const BlockDocument *first = renderer.blocks().front().get();
        const BlockDocument *last = renderer.blocks().back().get();
        // The last paragraph was already closed by its blank line: it stays too.
        renderer.setText(text + QStringLiteral("More"));
        QVERIFY(renderer.lastUpdateWasIncremental());
        QCOMPARE(renderer.lastUpdateKeptBlocks(), 100);
        QCOMPARE(renderer.blocks().front().get(), first);
        QCOMPARE(renderer.blocks()[99].get(), last);
        // A paragraph that grows is rebuilt.
        renderer.setText(text + QStringLiteral("More text"));
        QCOMPARE(renderer.lastUpdateKeptBlocks(), 100);
        // A reference definition at the end changes an earlier paragraph.
        renderer.setText(QStringLiteral("see [x]\n\n"));
        renderer.setText(QStringLiteral("see [x]\n\n[x]: https://x.example"));
        QVERIFY(!renderer.lastUpdateWasIncremental());
        QVERIFY(formatOf(*renderer.blocks()[0], QStringLiteral("x")).isAnchor());
    }

    // Text that only goes on at the end of the last block's last text block
    // is added to the old document: the text blocks before it are not laid
    // out again, and the result is that of a full build. Anything that
    // changes what came before (an emphasis closed, a new list item) builds
    // the block again.
    void textGrowsInPlace_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("added");
        QTest::addColumn<bool>("inPlace");
        const QString words = QStringLiteral("words that stream in and wrap over more than one line of the block ");
        QTest::newRow("paragraph") << QStringLiteral("Intro.\n\n") + words << words + QStringLiteral("and **more**") << true;
        QTest::newRow("hard line break") << words + QStringLiteral("  \nnext") << QStringLiteral(" line ") + words << true;
        QTest::newRow("list item") << QStringLiteral("- first ") + words + QStringLiteral("\n- second ") << words << true;
        QTest::newRow("quote") << QStringLiteral("> quoted ") + words + QStringLiteral("\n>\n> next ") << words << true;
        QTest::newRow("emphasis closed") << QStringLiteral("Plain *emphasis ") + words << QStringLiteral("ends*") << false;
        QTest::newRow("new list item") << QStringLiteral("- first ") + words << QStringLiteral("\n- second") << false;
        QTest::newRow("heading underline") << words << QStringLiteral("\n===") << false;
        QTest::newRow("inline code opened") << words << QStringLiteral("`code") << true;
    }

    void textGrowsInPlace()
    {
        QFETCH(QString, before);
        QFETCH(QString, added);
        QFETCH(bool, inPlace);
        MarkdownRenderer renderer;
        renderer.setText(before);
        renderer.heightForWidth(300);
        const BlockDocument *last = renderer.blocks().back().get();
        // Where the text blocks before the last one end: nothing above may be
        // laid out again.
        const QTextBlock lastText = last->document()->lastBlock();
        const double above = lastText.previous().isValid()
            ? last->document()->documentLayout()->blockBoundingRect(lastText.previous()).bottom()
            : 0;
        QList<QRectF> relaid;
        connect(last->document()->documentLayout(), &QAbstractTextDocumentLayout::update, this,
                [&relaid](const QRectF &rect) { relaid.append(rect); });

        renderer.setText(before + added);
        QCOMPARE(renderer.lastUpdateGrewText(), inPlace);
        QCOMPARE(renderer.blocks().back().get() == last, inPlace);
        if (inPlace) {
            QVERIFY(!relaid.isEmpty());
            for (const QRectF &rect : std::as_const(relaid))
                QVERIFY2(rect.top() >= above, qPrintable(QStringLiteral("laid out again from %1, text above ends at %2")
                                                             .arg(rect.top())
                                                             .arg(above)));
            QVERIFY(renderer.lastUpdateChangedFrom() >= renderer.blockTop(int(renderer.blocks().size()) - 1) + above);
        }
        MarkdownRenderer full;
        full.setText(before + added);
        compareRenderers(renderer, full, (before + added).size());
        QCOMPARE(renderer.heightForWidth(300), full.heightForWidth(300));
    }

    // The old last block is kept when the new text only closes it; whatever
    // the new text does to its lines, the result is that of a full build.
    void closedLastBlockEqualsFull_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        // 1: the old block object stays; 0: it is rebuilt; 2: it takes the
        // new text of its last text block in place; -1: not looked at (code
        // blocks grow and close in place, see the code tests).
        QTest::addColumn<int>("kept");
        QTest::newRow("paragraph closed") << "one\n\ntwo" << "one\n\ntwo\n\nthree" << 1;
        QTest::newRow("paragraph closed, no line end before") << "one\n\ntwo" << "one\n\ntwo\n\n# three" << 1;
        QTest::newRow("CRLF closed") << "one\r\n\r\ntwo\r" << "one\r\n\r\ntwo\r\n\r\nthree" << 1;
        QTest::newRow("last line grew, then closed") << "one\n\ntw" << "one\n\ntwo\n\nthree" << 2;
        QTest::newRow("setext underline") << "one\n\ntwo\n" << "one\n\ntwo\n===\n\nthree" << 0;
        QTest::newRow("table delimiter") << "one\n\na | b\n" << "one\n\na | b\n--|--\n\nthree" << 0;
        QTest::newRow("fence closed") << "one\n\n```c\nx\n```" << "one\n\n```c\nx\n```\n\nthree" << -1;
        QTest::newRow("fence grew") << "one\n\n```c\nx\n``" << "one\n\n```c\nx\n```\nthree" << -1;
        QTest::newRow("list item added") << "one\n\n- a\n" << "one\n\n- a\n- b\n\nthree" << 0;
        QTest::newRow("list closed") << "one\n\n- a\n- b" << "one\n\n- a\n- b\n\nthree" << 1;
        QTest::newRow("quote lazy line") << "one\n\n> a\n" << "one\n\n> a\nb\n\nthree" << 2;
        QTest::newRow("emphasis closed, then closed") << "one\n\n*tw" << "one\n\n*two*\n\nthree" << 0;
    }

    void closedLastBlockEqualsFull()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, kept);
        MarkdownRenderer renderer;
        renderer.setText(before);
        renderer.heightForWidth(400);
        const BlockDocument *old = renderer.blocks().back().get();
        const size_t oldCount = renderer.blocks().size();
        renderer.setText(after);
        QVERIFY(renderer.lastUpdateWasIncremental());
        if (kept >= 0) {
            QCOMPARE(renderer.blocks()[oldCount - 1].get() == old, kept != 0);
            QCOMPARE(renderer.lastUpdateGrewText(), kept == 2);
            QCOMPARE(renderer.lastUpdateKeptBlocks(), int(oldCount - (kept == 1 ? 0 : 1)));
        }
        MarkdownRenderer full;
        full.setText(after);
        QCOMPARE(renderer.blocks().size(), full.blocks().size());
        for (size_t i = 0; i < full.blocks().size(); ++i) {
            QString why;
            QVERIFY2(renderer.blocks()[i]->sameAs(*full.blocks()[i], &why), qPrintable(QStringLiteral("block %1: %2").arg(i).arg(why)));
        }
        QCOMPARE(renderer.heightForWidth(400), full.heightForWidth(400));
    }

    // ---- images ----
    void localImages()
    {
        QTemporaryDir root;
        const QString images = root.filePath(QStringLiteral("images"));
        QDir().mkpath(images);
        QImage(4, 3, QImage::Format_RGB32).save(images + QStringLiteral("/ok.png"));
        QDir().mkpath(root.filePath(QStringLiteral("outside")));
        QImage(2, 2, QImage::Format_RGB32).save(root.filePath(QStringLiteral("outside/secret.png")));
        QFile::link(root.filePath(QStringLiteral("outside/secret.png")), images + QStringLiteral("/link.png"));
        QFile::link(root.filePath(QStringLiteral("outside")), images + QStringLiteral("/dir"));

        ImageLoader *loader = ImageLoader::instance();
        loader->clear();
        loader->setImagesFolder(images);
        QCOMPARE(loader->localPath(QStringLiteral("file://ok.png")), QFileInfo(images + QStringLiteral("/ok.png")).canonicalFilePath());
        for (const char *bad : {"file://../outside/secret.png", "file:///etc/passwd", "file://link.png",
                                "file://dir/secret.png", "file://missing.png", "file://", "file://C:/x.png",
                                "file://a/../../outside/secret.png"})
            QVERIFY2(loader->localPath(QString::fromLatin1(bad)).isEmpty(), bad);

        QSignalSpy changed(loader, &ImageLoader::imageChanged);
        QCOMPARE(loader->lookup(QStringLiteral("file://ok.png")).state, ImageLoader::State::Loading);
        QTRY_COMPARE(loader->lookup(QStringLiteral("file://ok.png")).state, ImageLoader::State::Ready);
        QCOMPARE(loader->lookup(QStringLiteral("file://ok.png")).image.size(), QSize(4, 3));
        QCOMPARE(loader->lookup(QStringLiteral("file://../outside/secret.png")).state, ImageLoader::State::Failed);
        QCOMPARE(loader->lookup(QStringLiteral("relative.png")).state, ImageLoader::State::Failed);
        QCOMPARE(loader->lookup(QStringLiteral("data:image/png;base64,AAAA")).state, ImageLoader::State::Failed);
        QVERIFY(!changed.isEmpty());
        loader->setImagesFolder({});
    }

    void networkImages()
    {
        // A local server answering by path: a small PNG, an oversized body,
        // a picture with too many pixels, and one that never answers.
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            QImage(8, 8, QImage::Format_RGB32).save(&buffer, "PNG");
        }
        QByteArray huge;
        {
            QBuffer buffer(&huge);
            buffer.open(QIODevice::WriteOnly);
            QImage(3000, 3000, QImage::Format_Mono).save(&buffer, "PNG");
        }
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> held;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                    const QByteArray request = socket->readAll();
                    QByteArray body;
                    if (request.contains("GET /ok.png"))
                        body = png;
                    else if (request.contains("GET /big.png"))
                        body = QByteArray(300 * 1024, 'x');
                    else if (request.contains("GET /pixels.png"))
                        body = huge;
                    else {
                        held << socket; // never answers
                        return;
                    }
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
        ImageLoader *loader = ImageLoader::instance();
        loader->clear();
        loader->setLimits(100 * 1024, 1'000'000, 500);
        const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
        for (const char *name : {"ok.png", "big.png", "pixels.png", "slow.png"})
            loader->lookup(base + QString::fromLatin1(name));
        QTRY_COMPARE(loader->lookup(base + QStringLiteral("ok.png")).state, ImageLoader::State::Ready);
        QTRY_COMPARE(loader->lookup(base + QStringLiteral("big.png")).state, ImageLoader::State::Failed);
        QTRY_COMPARE(loader->lookup(base + QStringLiteral("pixels.png")).state, ImageLoader::State::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(loader->lookup(base + QStringLiteral("slow.png")).state, ImageLoader::State::Failed,
                                  10000);
        loader->setLimits(20 * 1024 * 1024, 40'000'000, 15000);
        loader->clear();
    }

    // ---- hostile input ----
    void pathologicalInputRenders_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("deep quotes") << QString(QStringLiteral("> ")).repeated(3000) + QStringLiteral("x");
        QTest::newRow("deep lists") << [] {
            QString s;
            for (int i = 0; i < 300; ++i)
                s += QString(i * 2, u' ') + QStringLiteral("- x\n");
            return s;
        }();
        QTest::newRow("brackets") << QString(QStringLiteral("[")).repeated(20000);
        QTest::newRow("emphasis") << QString(QStringLiteral("*a_")).repeated(10000);
        QTest::newRow("dollars") << QString(QStringLiteral("$")).repeated(20000);
        QTest::newRow("wide table") << QStringLiteral("|") + QString(QStringLiteral("a|")).repeated(500) + u'\n'
                                           + QStringLiteral("|") + QString(QStringLiteral("-|")).repeated(500);
        QTest::newRow("nul and controls") << QStringLiteral("a\0b\x01\x1b[31m\r\r\n\t") ;
    }

    // A build that pauses whenever it may (its deadline long past) and is
    // resumed until done gives exactly the blocks of a build run at once:
    // every kind of block and inline, nesting, and texts big enough to
    // pause inside one block (a long paragraph, a table, a deep list).
    void steppedBuildEqualsFull_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("pausesInsideABlock");
        for (int i = 0; i < corpus.size(); ++i)
            QTest::addRow("reply %d", i) << corpus[i] << false;
        QString paragraph;
        for (int i = 0; paragraph.size() < 30000; ++i)
            paragraph += QStringLiteral("word%1 **strong _em_** `c` [l](https://l.example) ").arg(i);
        QTest::newRow("long paragraph") << QStringLiteral("# Head\n\n") + paragraph + QStringLiteral("\n\nEnd.") << true;
        QString grid = QStringLiteral("| a | b | c |\n|:-|:-:|-:|\n");
        for (int r = 0; r < 300; ++r)
            grid += QStringLiteral("| *%1* | b | `c` |\n").arg(r);
        QTest::newRow("grid table") << grid << true;
        QString rows = QStringLiteral("|") + QStringLiteral(" h |").repeated(40) + QStringLiteral("\n|")
            + QStringLiteral("-|").repeated(40) + u'\n';
        for (int r = 0; r < 300; ++r)
            rows += QStringLiteral("| **b** |").repeated(40) + u'\n';
        QTest::newRow("table as rows") << rows << true;
        QString lists;
        for (int i = 0; i < 150; ++i)
            lists += QString(i * 2, u' ') + QStringLiteral("- *x* y\n");
        QTest::newRow("deep lists") << lists << true;
        QTest::newRow("deep quotes") << QString(QStringLiteral("> ")).repeated(300) + QStringLiteral("x *y*") << false;
        QTest::newRow("backtick runs") << QString(QStringLiteral("`a``b")).repeated(3000) << true;
        QTest::newRow("unclosed math") << QString(QStringLiteral("\\[ $$ \\( $")).repeated(3000) << true;
    }

    void steppedBuildEqualsFull()
    {
        QFETCH(QString, text);
        QFETCH(bool, pausesInsideABlock);
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        generator.setTypesetter(std::make_shared<FakeTypesetter>());
        const MarkdownConfig config;
        const Document::Result parsed = generator.parse(text);
        const auto full = generator.build(parsed.nodes, config, nullptr, 0, nullptr);
        BuildJob job(generator, parsed.nodes, config, nullptr, 0, nullptr);
        int runs = 0;
        while (!job.run(QDeadlineTimer(0)))
            QVERIFY(++runs < 1000000);
        const auto stepped = job.takeBlocks();
        QCOMPARE(stepped.size(), full.size());
        if (pausesInsideABlock)
            QVERIFY2(runs > int(parsed.nodes.size()), qPrintable(QString::number(runs)));
        for (size_t i = 0; i < full.size(); ++i) {
            QString why;
            QVERIFY2(stepped[i]->sameAs(*full[i], &why), qPrintable(QStringLiteral("block %1: %2").arg(i).arg(why)));
            QCOMPARE(stepped[i]->continuesPrevious, full[i]->continuesPrevious);
            QCOMPARE(stepped[i]->startsNewLine, full[i]->startsNewLine);
            QCOMPARE(stepped[i]->plainText(0, stepped[i]->length()), full[i]->plainText(0, full[i]->length()));
        }
    }

    // A quoted list of hundreds of items goes on in further documents
    // between two items: each piece draws its part of the quote's bar, the
    // markers stay with their items, and the copied text is the whole list.
    void longQuotedListInPieces()
    {
        QString text;
        for (int i = 0; i < 400; ++i)
            text += QStringLiteral("> - item %1\n").arg(i);
        MarkdownRenderer renderer;
        renderer.setText(text);
        const auto &blocks = renderer.blocks();
        QVERIFY(blocks.size() > 2);
        QString copied;
        int bullets = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const BlockDocument &block = *blocks[i];
            QCOMPARE(block.continuesPrevious, i > 0);
            QVERIFY(block.document()->blockCount() <= DocumentBuilder::maxPieceBlocks + 1);
            int bars = 0;
            for (const Decoration &d : block.decorations()) {
                bars += d.kind == Decoration::Kind::QuoteBar;
                bullets += d.kind == Decoration::Kind::Bullet;
                QVERIFY(d.firstBlock >= 0 && d.lastBlock < block.document()->blockCount());
            }
            QCOMPARE(bars, 1);
            if (i > 0)
                copied += u'\n';
            copied += block.plainText(0, block.length());
        }
        QCOMPARE(bullets, 400);
        const QStringList lines = copied.split(u'\n');
        QCOMPARE(lines.size(), 400);
        for (int i = 0; i < 400; ++i)
            QCOMPARE(lines[i], QStringLiteral("item %1").arg(i));
        QVERIFY(renderer.heightForWidth(400) > 400 * 16);
    }

    // A job dropped half-way (the text changed meanwhile) leaves nothing
    // behind: its paused builds are destroyed with it.
    void droppedBuildJob()
    {
        QString text;
        for (int i = 0; i < 2000; ++i)
            text += QStringLiteral("> - *item %1* with **bold `code`**\n").arg(i);
        MarkdownGenerator generator = MarkdownGenerator::withMath();
        const MarkdownConfig config;
        const Document::Result parsed = generator.parse(text);
        auto job = std::make_unique<BuildJob>(generator, parsed.nodes, config, nullptr, 0, nullptr);
        QVERIFY(!job->run(QDeadlineTimer(0)));
        QVERIFY(!job->run(QDeadlineTimer(0)));
        job.reset();
    }

    // A table of more cells than Qt lays out within a frame is laid out in
    // bands of rows, each a table of its own in a further document, drawn
    // over the band above by one border; all bands take the same column
    // widths, so the columns line up from the first row to the last. A
    // table of many columns is laid out as a grid of our own, in bands too.
    void longTableInBands_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("bands");
        QTest::newRow("20 x 5 and a head: one table") << 20 << 5 << 1;
        QTest::newRow("45 x 5 and a head: bands of 12 rows") << 45 << 5 << 4;
        QTest::newRow("300 x 4 and a head") << 300 << 4 << 19;
        QTest::newRow("40 x 8 and a head") << 40 << 8 << 6;
        QTest::newRow("60 x 17 and a head: grid bands of 11 rows") << 60 << 17 << 6;
        QTest::newRow("2 x 65 and a head: grid bands of 2 rows") << 2 << 65 << 2;
        QTest::newRow("4 x 200 and a head: grid bands of a row") << 4 << 200 << 5;
        QTest::newRow("2 x 1000 and a head: grid bands of a row") << 2 << 1000 << 3;
    }

    void longTableInBands()
    {
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(int, bands);
        QString text = QStringLiteral("|") + QStringLiteral(" head |").repeated(columns) + u'\n' + QStringLiteral("|")
            + QStringLiteral("---|").repeated(columns) + u'\n';
        // Cells of different widths in different bands: the widest of a
        // column is far down, so a band laid out on its own would differ.
        for (int r = 0; r < rows; ++r) {
            text += QStringLiteral("| r%1 |").arg(r);
            for (int c = 1; c < columns; ++c)
                text += r == rows - 2 && c == 1 ? QStringLiteral(" a much longer cell than the others |")
                                                : QStringLiteral(" c%1 |").arg(c);
            text += u'\n';
        }
        MarkdownRenderer renderer;
        renderer.setText(text);
        const auto &blocks = renderer.blocks();
        QCOMPARE(int(blocks.size()), std::max(bands, 1));
        const double width = 900;
        const bool grid = columns > 16;
        QVERIFY(renderer.heightForWidth(width) > rows * 10);
        QString copied;
        for (size_t i = 0; i < blocks.size(); ++i) {
            QCOMPARE(blocks[i]->continuesPrevious, i > 0);
            QCOMPARE(blocks[i]->startsNewLine, i > 0);
            QCOMPARE(blocks[i]->overlapAbove > 0, i > 0);
            QCOMPARE(blocks[i]->document()->rootFrame()->childFrames().size(), grid ? 0 : 1);
            QCOMPARE(bool(blocks[i]->grid()), grid);
            // Each band starts where the one above ends, less one border.
            if (i > 0)
                QCOMPARE(renderer.blockTop(int(i)), renderer.blockTop(int(i) - 1) + blocks[i - 1]->height() - blocks[i]->overlapAbove);
            if (i > 0)
                copied += u'\n';
            copied += blocks[i]->plainText(0, blocks[i]->length());
        }
        // Every row is there to read and copy, in order.
        qsizetype at = 0;
        for (int r = 0; r < rows; ++r) {
            at = copied.indexOf(QStringLiteral("r%1").arg(r), at);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("row %1").arg(r)));
        }
        // Copied as a table: cells by tabs, rows by line ends.
        QCOMPARE(copied.count(u'\n'), rows);
        QCOMPARE(copied.count(u'\t'), (rows + 1) * (columns - 1));
        // The left and right edges of every column's body cells, band by band.
        QList<QList<QPair<double, double>>> edges;
        for (const auto &block : blocks) {
            QAbstractTextDocumentLayout *layout = block->document()->documentLayout();
            QList<QPair<double, double>> row;
            if (grid) {
                // The cells of the second row of the band (or its only one).
                QList<QTextBlock> cells;
                for (QTextBlock b = block->document()->begin(); b.isValid(); b = b.next()) {
                    if (b.blockFormat().hasProperty(GridCellProperty))
                        cells.append(b);
                }
                QVERIFY(cells.size() % columns == 0);
                const int body = cells.size() > columns ? columns : 0;
                for (int c = 0; c < columns; ++c) {
                    const QRectF cell = layout->blockBoundingRect(cells[body + c]);
                    row.append({std::round(cell.left()), std::round(cell.right())});
                }
            } else {
                auto *table = qobject_cast<QTextTable *>(block->document()->rootFrame()->childFrames().front());
                QVERIFY(table);
                const int body = table->format().headerRowCount() > 0 || block == blocks.front() ? 1 : 0;
                for (int c = 0; c < columns; ++c) {
                    const QRectF cell = layout->blockBoundingRect(table->cellAt(body, c).firstCursorPosition().block());
                    row.append({cell.left(), cell.right()});
                }
            }
            edges.append(row);
        }
        // Every band's columns start at the same places (a cell's text
        // ends where it ends).
        for (qsizetype i = 1; i < edges.size(); ++i) {
            for (int c = 0; c < columns; ++c)
                QCOMPARE(edges[i][c].first, edges.front()[c].first);
        }
        // The long cell's column is as wide as that cell wherever it is, and
        // a table of few columns fits the width.
        // A grid too wide for the view is not squeezed: every column is as
        // wide as its content (here all narrower than the view), so every
        // cell is one line, and the table scrolls sideways.
        if (grid) {
            for (const auto &block : blocks) {
                for (QTextBlock b = block->document()->begin(); b.isValid(); b = b.next())
                    QVERIFY2(b.layout()->lineCount() == 1, qPrintable(b.text()));
            }
            // Wider than the view: it scrolls sideways as far as it reaches.
            QVERIFY(blocks.front()->tableOverflow() > 0);
            QVERIFY(blocks.back()->setTableScroll(1e9));
            QCOMPARE(blocks.front()->tableScroll(), blocks.front()->tableOverflow());
            QVERIFY(blocks.front()->setTableScroll(-5));
            QCOMPARE(blocks.back()->tableScroll(), 0.0);
        } else {
            QVERIFY(edges.front()[2].first - edges.front()[1].first >= (bands > 1 ? 200 : 20));
            QVERIFY(edges.front().back().second < width);
        }

        // Drawn as the view draws them, the bands make one grid: one border
        // line between two rows (none doubled where two bands meet), and the
        // left border unbroken from the top line to the bottom one.
        QImage image(int(width), int(std::ceil(renderer.heightForWidth(width))), QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            for (size_t i = 0; i < blocks.size(); ++i) {
                painter.save();
                painter.translate(0, renderer.blockTop(int(i)));
                blocks[i]->paint(&painter, QRectF(0, 0, width, image.height()), QPalette(), 0, 0);
                painter.restore();
            }
        }
        const auto dark = [&image](int x, int y) { return qGray(image.pixel(x, y)) < 200; };
        // In the first column, left of its text; above a grid's sideways
        // scroll bar.
        const auto gridLayout = [](const auto &block) {
            return static_cast<const TableGridLayout *>(block->document()->documentLayout());
        };
        const int inside = grid ? int(gridLayout(blocks.front())->columnEdges().front()) + 3
                                : int(edges.front()[0].first) + 2;
        const int tableBottom = grid ? int(renderer.blockTop(int(blocks.size()) - 1)
                                           + gridLayout(blocks.back())->rowEdges().back()) + 1
                                     : image.height() - 1;
        QList<int> lines;
        for (int y = 0; y <= tableBottom; ++y) {
            if (dark(inside, y) && (lines.isEmpty() || lines.back() != y - 1))
                lines.append(y);
        }
        QCOMPARE(lines.size(), rows + 2);
        for (qsizetype i = 1; i < lines.size(); ++i)
            QVERIFY2(lines[i] - lines[i - 1] > 10, qPrintable(QStringLiteral("lines at %1 and %2").arg(lines[i - 1]).arg(lines[i])));
        int left = inside;
        while (left > 0 && !dark(left, lines.front()))
            --left;
        while (left > 0 && dark(left - 1, lines.front()))
            --left;
        for (int y = lines.front(); y <= lines.back(); ++y)
            QVERIFY2(dark(left, y), qPrintable(QStringLiteral("gap in the left border at %1").arg(y)));
    }

    void pathologicalInputRenders()
    {
        QFETCH(QString, text);
        MarkdownRenderer renderer;
        renderer.setText(text);
        QVERIFY(renderer.heightForWidth(400) >= 0);
        for (const auto &block : renderer.blocks())
            QVERIFY(block->plainText(0, block->length()).size() >= 0);
    }
};

QTEST_MAIN(TestMarkdownRender)
#include "tst_markdownrender.moc"
