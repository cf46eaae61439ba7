// The message view on the real widget offscreen: height, selection across
// blocks and copying, the context menu, links, the code copy button, and
// measures that can only be seen drawn.
#include "markdown/documentbuilder.h"
#include "markdown/highlight/grammarregistry.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/highlightplugin.h"
#include "markdown/view/markdownwidget.h"
#include "markdown/view/imageviewer.h"
#include "markdown/inlines/imageloader.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "testsupport.h"
#include "utils/dependencycontainer.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cstring>
#include <QTextBlock>
#include <QTextTable>
#include <QPointer>
#include <QScreen>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>

using namespace Markdown;

namespace {

MarkdownWidget *makeView(const QString &text, QWidget *parent, int width = 600)
{
    auto *view = new MarkdownWidget(text, MarkdownConfig(), MarkdownGenerator::withMath(), parent);
    view->resize(width, view->heightForWidth(width));
    return view;
}

// The cells of row `row` of wideTable(): "r<row>c<column>".
QStringList wideTableRow(int row, int columns)
{
    QStringList cells;
    for (int c = 0; c < columns; ++c)
        cells << QStringLiteral("r%1c%2").arg(row).arg(c);
    return cells;
}

// A table of `columns` columns headed `head` and the column's number, its
// delimiter cells `rule` ("---", ":-:"), and `rows` rows of wideTableRow().
QString wideTable(int columns, int rows, const QString &head, const QString &rule)
{
    QStringList heads;
    for (int c = 0; c < columns; ++c)
        heads << head + QString::number(c);
    QString text = u'|' + heads.join(u'|') + QStringLiteral("|\n|") + QStringList(columns, rule).join(u'|')
        + QStringLiteral("|\n");
    for (int r = 0; r < rows; ++r)
        text += u'|' + wideTableRow(r, columns).join(u'|') + QStringLiteral("|\n");
    return text;
}

// The centre of the first occurrence of `text` in the view.
QPoint pointOf(MarkdownWidget *view, const QString &text, int offsetInText = 0)
{
    const auto &blocks = view->renderer().blocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        QTextDocument *doc = blocks[i]->document();
        const QTextCursor found = doc->find(text);
        if (found.isNull())
            continue;
        const int pos = found.selectionStart() + offsetInText;
        const QTextBlock block = doc->findBlock(pos);
        const QRectF rect = doc->documentLayout()->blockBoundingRect(block);
        const QTextLine line = block.layout()->lineForTextPosition(pos - block.position());
        const double x = rect.left() + line.cursorToX(pos - block.position());
        const double y = rect.top() + line.y() + line.height() / 2 + view->renderer().blockTop(int(i));
        return QPoint(int(x) + 1, int(y));
    }
    return QPoint(-1, -1);
}

// The index of the block's (last) code box among its decorations, or -1.
int codeBoxIndex(const BlockDocument &block)
{
    int code = -1;
    for (int i = 0; i < block.decorations().size(); ++i)
        if (block.decorations()[i].kind == Decoration::Kind::CodeBox)
            code = i;
    return code;
}

bool near(QRgb a, QRgb b, int tolerance = 8)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
           && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Python lines with docstrings that span lines (the state carried over).
QString pythonLines(int count, int seed)
{
    QString out;
    for (int i = 0; i < count; ++i) {
        switch ((i + seed) % 5) {
        case 0:
            out += QStringLiteral("def step_%1(values, scale=2.5):\n").arg(i);
            break;
        case 1:
            out += QStringLiteral("    \"\"\"Scale the values\n");
            break;
        case 2:
            out += QStringLiteral("    across lines (%1).\"\"\"\n").arg(i);
            break;
        case 3:
            out += QStringLiteral("    total = sum(v * scale for v in values if v > %1)  # running\n").arg(i);
            break;
        default:
            out += QStringLiteral("    return {\"step\": %1, \"total\": total}\n").arg(i);
            break;
        }
    }
    return out;
}

// A wall-clock budget per line would cut lines at random on a loaded
// machine; the colours compared must not depend on it.
constexpr int lineBudgetMs = 5000;

// The program's highlighter on a grammar that takes its time: about 0.3 ms
// a line, so a block cannot be coloured while it is built.
class SlowHighlighter final : public CodeHighlighter
{
public:
    Line highlightLine(const QString &language, QStringView line, const State &state, bool dark) override
    {
        QElapsedTimer spent;
        spent.start();
        Line out = _inner.highlightLine(language, line, state, dark);
        while (spent.nsecsElapsed() < 300'000) {
        }
        return out;
    }

private:
    GrammarHighlighter _inner{nullptr, lineBudgetMs};
};

// With PARVELLO_SCREENSHOT_DIR set, saves a picture of the widget there.
void saveShot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("PARVELLO_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        widget->grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

// Every block of the view as a renderer building the text at once and
// colouring it in one go makes it.
void compareWithWhole(MarkdownWidget *view, const QString &text, const MarkdownConfig &config)
{
    MarkdownGenerator generator = chatMarkdownGenerator();
    generator.setHighlighter(std::make_shared<GrammarHighlighter>(nullptr, lineBudgetMs));
    MarkdownRenderer whole(config, generator);
    whole.setText(text);
    whole.finishColouring();
    QCOMPARE(view->renderer().text(), text);
    QCOMPARE(view->renderer().blocks().size(), whole.blocks().size());
    for (size_t i = 0; i < whole.blocks().size(); ++i) {
        QString why;
        QVERIFY2(view->renderer().blocks()[i]->sameAs(*whole.blocks()[i], &why), qPrintable(why));
    }
}

} // namespace

class TestMarkdownView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ParvelloTest::isolate();
        _translations.initTranslations();
        DependencyContainer::put(&_translations);
    }

    void heightIsContent()
    {
        QWidget host;
        auto *empty = makeView(QString(), &host);
        QCOMPARE(empty->heightForWidth(600), 0);
        auto *view = makeView(QStringLiteral("one\n\ntwo"), &host);
        const int h = view->heightForWidth(600);
        QCOMPARE(h, int(std::ceil(view->renderer().blocks()[0]->height() + view->renderer().blocks()[1]->height())));
        // Narrower means taller for a long paragraph.
        auto *longer = makeView(QString(QStringLiteral("word ")).repeated(200), &host);
        QVERIFY(longer->heightForWidth(200) > longer->heightForWidth(800));
    }

    void selectAcrossBlocksAndCopy()
    {
        QWidget host;
        host.resize(600, 600);
        auto *view = makeView(QStringLiteral("Intro paragraph here.\n\n```\nlet x = 1;\nlet y = 2;\n```\n\nOutro text."),
                              &host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QPoint from = pointOf(view, QStringLiteral("paragraph"));
        const QPoint to = pointOf(view, QStringLiteral("= 1"));
        QVERIFY(from.y() >= 0 && to.y() > from.y());
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        QTest::mouseMove(view, to);
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        QCOMPARE(view->selectedText(), QStringLiteral("paragraph here.\nlet x "));
        // And out again into the paragraph after the code.
        const QPoint out = pointOf(view, QStringLiteral("text"));
        QTest::mousePress(view, Qt::LeftButton, {}, pointOf(view, QStringLiteral("y = 2")));
        QTest::mouseMove(view, out);
        QTest::mouseRelease(view, Qt::LeftButton, {}, out);
        QCOMPARE(view->selectedText(), QStringLiteral("y = 2;\nOutro "));
        view->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("y = 2;\nOutro "));
    }

    void copyLeavesListNumbersOut()
    {
        QWidget host;
        auto *view = makeView(QStringLiteral("1. first\n2. second\n\n- [x] task"), &host);
        view->selectAll();
        QCOMPARE(view->selectedText(), QStringLiteral("first\nsecond\n task"));
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("first\nsecond\n task"));
    }

    void contextMenu()
    {
        QWidget host;
        host.resize(600, 300);
        auto *view = makeView(QStringLiteral("Some text"), &host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QStringList texts;
        QList<bool> enabled;
        QTimer::singleShot(0, this, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction *a : menu->actions()) {
                texts << a->text();
                enabled << a->isEnabled();
            }
            // "Select all", then the menu closes.
            menu->actions().at(1)->trigger();
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 10), view->mapToGlobal(QPoint(5, 10)));
        QApplication::sendEvent(view, &event);
        QCOMPARE(texts, QStringList({QStringLiteral("Copy"), QStringLiteral("Select all")}));
        QCOMPARE(enabled, QList<bool>({false, true}));
        QCOMPARE(view->selectedText(), QStringLiteral("Some text"));
    }

    void links_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.com/page" << true;
        QTest::newRow("mailto") << "mailto:a@example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
    }

    void links()
    {
        QFETCH(QString, href);
        QFETCH(bool, opened);
        QList<QUrl> launched;
        MarkdownWidget::setLinkOpener([&launched](const QUrl &url) { launched << url; });
        QWidget host;
        host.resize(600, 300);
        auto *view = makeView(QStringLiteral("Go [there](%1) now").arg(href), &host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QSignalSpy activated(view, &MarkdownWidget::linkActivated);
        QTest::mouseClick(view, Qt::LeftButton, {}, pointOf(view, QStringLiteral("there"), 2));
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), href);
        QCOMPARE(activated.at(0).at(1).toBool(), opened);
        QCOMPARE(launched.size(), opened ? 1 : 0);
        // A drag over a link selects instead of opening.
        QTest::mousePress(view, Qt::LeftButton, {}, pointOf(view, QStringLiteral("there")));
        QTest::mouseMove(view, pointOf(view, QStringLiteral("now")));
        QTest::mouseRelease(view, Qt::LeftButton, {}, pointOf(view, QStringLiteral("now")));
        QCOMPARE(activated.size(), 1);
        MarkdownWidget::setLinkOpener([](const QUrl &) { });
    }

    void codeCopyButton()
    {
        QWidget host;
        host.resize(600, 300);
        auto pre = std::make_shared<PreConfig>();
        pre->wrapper = [](const QString &code, const QString &language) {
            CodeWrapper w;
            w.language = language;
            w.code = code;
            w.frameFill = Qt::lightGray;
            w.headerFill = Qt::gray;
            w.foreground = Qt::black;
            w.bodyStyle = TextStyle{.fontSize = 14.0, .lineHeight = 1.5, .fontFamily = QStringLiteral("monospace")};
            return std::optional<CodeWrapper>(w);
        };
        auto *view = new MarkdownWidget(QStringLiteral("```python\n  print(1)\n```"), MarkdownConfig({pre}),
                                        MarkdownGenerator::withMath(), &host);
        view->resize(600, view->heightForWidth(600));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const auto &block = view->renderer().blocks()[0];
        const int code = codeBoxIndex(*block);
        QVERIFY(code >= 0);
        const Decoration *box = &block->decorations()[code];
        QVERIFY(box->wrapper);
        QCOMPARE(box->wrapper->language, QStringLiteral("python"));
        QSignalSpy copied(view, &MarkdownWidget::codeCopied);
        QTest::mouseClick(view, Qt::LeftButton, {}, block->copyButtonRect(*box).center().toPoint());
        QCOMPARE(copied.size(), 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("  print(1)\n"));
    }

    void blocksDoNotOverlap()
    {
        // Every block starts below the end of the one before, as drawn.
        QFile file(QFINDTESTDATA("render/every-element.md"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QWidget host;
        auto *view = new MarkdownWidget(QString::fromUtf8(file.readAll()), chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        // The table's last row, drawn, ends above the next block's top.
        for (size_t i = 0; i + 1 < view->renderer().blocks().size(); ++i) {
            view->heightForWidth(804);
            QTextDocument *doc = view->renderer().blocks()[i]->document();
            auto *table = qobject_cast<QTextTable *>(doc->rootFrame()->childFrames().value(0));
            if (!table)
                continue;
            const QTextBlock last = table->cellAt(table->rows() - 1, 0).firstCursorPosition().block();
            const double bottom = doc->documentLayout()->blockBoundingRect(last).bottom() + 4 + 1;
            QVERIFY2(view->renderer().blockTop(int(i)) + bottom <= view->renderer().blockTop(int(i) + 1),
                     qPrintable(QStringLiteral("table block %1 ends at %2, next starts at %3").arg(i).arg(view->renderer().blockTop(int(i)) + bottom).arg(view->renderer().blockTop(int(i) + 1))));
        }
        for (int w : {640, 804, 803})
            view->resize(w, view->heightForWidth(w));
        host.resize(900, 2000);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        view->grab();
        const auto &blocks = view->renderer().blocks();
        for (size_t i = 0; i + 1 < blocks.size(); ++i) {
            QTextDocument *doc = blocks[i]->document();
            double bottom = 0;
            for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
                bottom = std::max(bottom, doc->documentLayout()->blockBoundingRect(b).bottom());
            QVERIFY2(view->renderer().blockTop(int(i)) + bottom <= view->renderer().blockTop(int(i) + 1),
                     qPrintable(QStringLiteral("block %1: %2 + %3 > %4").arg(i).arg(view->renderer().blockTop(int(i))).arg(bottom).arg(view->renderer().blockTop(int(i) + 1))));
        }
    }

    // A streamed piece repaints only from the first line that changed; what
    // is on screen after every piece (the window's backing store, painted
    // bit by bit) must equal the text drawn afresh.
    void streamedPiecesRepaintWhatChanged_data()
    {
        QTest::addColumn<QString>("text");
        const QString words = QStringLiteral("streaming text arrives in small pieces and wraps over several lines ");
        QTest::newRow("one paragraph") << words.repeated(6);
        QTest::newRow("paragraphs") << (words.repeated(3) + QStringLiteral("\n\n")).repeated(3);
        QTest::newRow("emphasis closed later") << QStringLiteral("Plain *emphasis that runs on ") + words.repeated(2)
                                                      + QStringLiteral("and ends here* then more ") + words;
        QTest::newRow("code span closed later") << QStringLiteral("A `code span over ") + words.repeated(2)
                                                       + QStringLiteral("closed` and after ") + words;
        QTest::newRow("setext heading") << words.repeated(2) + QStringLiteral("\n=====\n\n") + words;
        QTest::newRow("list grows") << QStringLiteral("- one ") + words + QStringLiteral("\n- two ") + words
                                          + QStringLiteral("\n- three ") + words;
        QTest::newRow("reference defined later")
            << QStringLiteral("See [the ref] and ") + words.repeated(2) + QStringLiteral("\n\n[the ref]: http://a.example\n\n")
                   + words;
        QTest::newRow("right-to-left after digits") << QStringLiteral("123 456 789 ") + QStringLiteral("\u05e9\u05dc\u05d5\u05dd ").repeated(40);
        QTest::newRow("hard break") << words + QStringLiteral("  \n") + words.repeated(2);
    }

    void streamedPiecesRepaintWhatChanged()
    {
        QFETCH(QString, text);
        QWidget host;
        host.setAutoFillBackground(true);
        host.resize(620, 700);
        auto *view = new MarkdownWidget(QString(), chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        view->resize(600, 0);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        int partial = 0;
        for (qsizetype end = 7; end < text.size() + 7; end += 7) {
            const QString shown = text.left(end);
            view->setInputs(shown, chatMarkdownConfig(), chatMarkdownGenerator());
            if (view->renderer().lastUpdateWasIncremental())
                ++partial;
            view->resize(600, view->heightForWidth(600));
            // Paint what was marked dirty, and only that.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const QImage onScreen = host.screen()->grabWindow(host.winId()).toImage().convertToFormat(QImage::Format_RGB32);
            const QImage afresh = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
            QVERIFY2(onScreen.size() == afresh.size(), "the window's picture has another size");
            if (onScreen != afresh) {
                saveShot(&host, QStringLiteral("stream-afresh"));
                QFAIL(qPrintable(QStringLiteral("after %1 characters the screen differs from the text drawn afresh").arg(end)));
            }
        }
        QVERIFY(partial > 0);
    }

private:
    TranslationController _translations;

private slots:
    // A long new text is built over several turns of the event loop; the
    // result is the same as building it at once, and text streaming in
    // meanwhile is taken along.
    // One paragraph far longer than a block is laid out in pieces: blocks
    // cut after a space, a few to a document, one after the other without a
    // gap; it still reads, selects and copies as the one text it is.
    void hugeParagraphCopiesWhole()
    {
        QString text;
        for (int i = 0; text.size() < 30000; ++i)
            text += QStringLiteral("word%1 ").arg(i);
        text = text.trimmed();
        QWidget host;
        MarkdownWidget *view = makeView(text, &host);
        QTRY_VERIFY(!view->isBuilding());
        const auto &blocks = view->renderer().blocks();
        QVERIFY(blocks.size() > 3);
        QString joined;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const BlockDocument &piece = *blocks[i];
            QCOMPARE(piece.continuesPrevious, i > 0);
            QTextDocument *doc = piece.document();
            const QTextFrameFormat frame = doc->rootFrame()->frameFormat();
            // The block's margin above the first piece and below the last only.
            QCOMPARE(frame.topMargin() > 0, i == 0);
            QCOMPARE(frame.bottomMargin() > 0, i + 1 == blocks.size());
            for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
                QVERIFY(b.length() <= 4001);
                if (b.next().isValid() || i + 1 < blocks.size())
                    QVERIFY2(b.text().endsWith(u' '), qPrintable(b.text().right(20)));
                if (b.next().isValid())
                    QCOMPARE(doc->documentLayout()->blockBoundingRect(b.next()).top(),
                             doc->documentLayout()->blockBoundingRect(b).bottom());
            }
            joined += piece.plainText(0, piece.length());
        }
        QCOMPARE(joined, text);
        view->selectAll();
        QCOMPARE(view->selectedText(), text);
        view->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    void longTextBuildsInSlices()
    {
        QString text;
        for (int i = 0; text.size() < 60000; ++i)
            text += QStringLiteral("## Part %1\n\nSome **bold** words and a list:\n\n- one\n- two\n\n```cpp\nint x = %1;\n```\n\n"
                                   "| a | b |\n|---|---|\n| %1 | 2 |\n\n")
                        .arg(i);
        const MarkdownConfig config = chatMarkdownConfig();
        QWidget host;
        auto *view = new MarkdownWidget(QString(), config, chatMarkdownGenerator(), &host);
        view->resize(600, 100);
        QSignalSpy grew(view, &MarkdownWidget::contentHeightChanged);
        view->setInputs(text, config, chatMarkdownGenerator());
        QVERIFY(view->isBuilding());
        QCOMPARE(view->text(), text);
        QVERIFY(view->renderer().text().size() < 10000);
        const QString more = text + QStringLiteral("And the reply goes on.");
        view->setInputs(more, config, chatMarkdownGenerator());
        QTRY_VERIFY(!view->isBuilding());
        QVERIFY(grew.size() > 2);
        QCOMPARE(view->renderer().text(), more);

        MarkdownRenderer whole(config, chatMarkdownGenerator());
        whole.setText(more);
        QCOMPARE(view->renderer().blocks().size(), whole.blocks().size());
        for (size_t i = 0; i < whole.blocks().size(); ++i) {
            QString why;
            QVERIFY2(view->renderer().blocks()[i]->sameAs(*whole.blocks()[i], &why), qPrintable(why));
        }
        QCOMPARE(view->heightForWidth(600), int(std::ceil(whole.heightForWidth(600))));

        // A new width lays the blocks out again over several turns: an
        // estimate meanwhile (drawing only what is laid out), then the
        // exact height.
        QVERIFY(view->heightForWidth(300) > 0);
        view->resize(300, view->heightForWidth(300));
        view->grab();
        QTRY_VERIFY(!view->isBuilding());
        QCOMPARE(view->heightForWidth(300), int(std::ceil(whole.heightForWidth(300))));

        // A different text stops the building of the old one.
        view->setInputs(text, config, chatMarkdownGenerator());
        view->setInputs(QStringLiteral("short"), config, chatMarkdownGenerator());
        QVERIFY(!view->isBuilding());
        QCOMPARE(view->renderer().text(), QStringLiteral("short"));
    }

    // One enormous top-level block (a paragraph, a table) is parsed on a
    // worker and built over several turns, whether it is opened whole or
    // streams in; meanwhile the view shows what it had, and at the end it
    // equals a full build block by block and in height.
    void hugeBlockBuildsOffTheWay_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("streamed");
        QString paragraph = QStringLiteral("Intro.\n\n");
        for (int i = 0; paragraph.size() < 40000; ++i)
            paragraph += QStringLiteral("w%1 *e* `c` $x$ [l](https://l.example) ").arg(i);
        QString table = QStringLiteral("Intro.\n\n|") + QStringLiteral(" h |").repeated(30) + QStringLiteral("\n|")
            + QStringLiteral("-|").repeated(30) + u'\n';
        while (table.size() < 40000)
            table += QStringLiteral("| **b** |").repeated(30) + u'\n';
        const QString backticks = QStringLiteral("Intro.\n\n") + QStringLiteral("`a``b").repeated(8000);
        for (bool streamed : {false, true}) {
            const char *how = streamed ? "streamed" : "opened";
            QTest::addRow("paragraph %s", how) << paragraph << streamed;
            QTest::addRow("long table %s", how) << table << streamed;
            QTest::addRow("backtick runs %s", how) << backticks << streamed;
        }
    }

    void hugeBlockBuildsOffTheWay()
    {
        QFETCH(QString, text);
        QFETCH(bool, streamed);
        const MarkdownConfig config = chatMarkdownConfig();
        QWidget host;
        auto *view = new MarkdownWidget(QStringLiteral("Intro."), config, chatMarkdownGenerator(), &host);
        view->resize(600, 100);
        host.show();
        QCOMPARE(view->renderer().blocks().size(), size_t(1));
        int sawBusy = 0;
        if (streamed) {
            for (qsizetype at = 0; at < text.size(); at += 2500) {
                view->setInputs(text.left(at + 2500), config, chatMarkdownGenerator());
                sawBusy += view->renderer().busy();
                QCoreApplication::processEvents();
            }
        } else {
            view->setInputs(text, config, chatMarkdownGenerator());
            QTRY_VERIFY(view->renderer().busy());
            // Still the blocks of before, and painted.
            QVERIFY(!view->renderer().blocks().empty());
            view->grab();
            sawBusy = 1;
        }
        QVERIFY(sawBusy > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!view->isBuilding(), 60000);
        QCOMPARE(view->renderer().text(), text);
        MarkdownRenderer whole(config, chatMarkdownGenerator());
        whole.setText(text);
        QCOMPARE(view->renderer().blocks().size(), whole.blocks().size());
        QVERIFY(whole.blocks().size() > 2);
        for (size_t i = 0; i < whole.blocks().size(); ++i) {
            QString why;
            QVERIFY2(view->renderer().blocks()[i]->sameAs(*whole.blocks()[i], &why),
                     qPrintable(QStringLiteral("block %1: %2").arg(i).arg(why)));
        }
        QCOMPARE(view->heightForWidth(600), int(std::ceil(whole.heightForWidth(600))));
        // All of it copies as the blocks built at once read, pieces of one
        // block joined without a line end unless cut between two lines.
        QString expected;
        for (size_t i = 0; i < whole.blocks().size(); ++i) {
            const auto &block = whole.blocks()[i];
            if (i > 0 && (!block->continuesPrevious || block->startsNewLine))
                expected += u'\n';
            expected += block->plainText(0, block->length());
        }
        view->selectAll();
        QCOMPARE(view->selectedText(), expected);
        QVERIFY(expected.size() > text.size() / 20);
    }

    // Text that arrives while a long last block is parsed again on a worker
    // waits for that parse; when it is the last piece, its own parse on the
    // worker ends the build, and the view still ends built and coloured
    // exactly as a full build.
    void piecesDuringWorkerParseEndBuilt_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("during");
        QTest::addColumn<QString>("after");
        QString paragraph = QStringLiteral("Intro.\n\n");
        for (int i = 0; paragraph.size() < 40000; ++i)
            paragraph += QStringLiteral("word%1 *em* ").arg(i);
        QTest::newRow("paragraph, then a code block")
            << paragraph << QStringLiteral(" more") << QStringLiteral("\n\n```python\n") + pythonLines(300, 0);
        QString line;
        while (line.size() < 30000)
            line += QStringLiteral("var a = [1, 2, 3]; ");
        QTest::newRow("paragraph, then a long single-line code block")
            << paragraph << QStringLiteral(" more") << QStringLiteral("\n\n```javascript\n") + line;
    }

    void piecesDuringWorkerParseEndBuilt()
    {
        QFETCH(QString, before);
        QFETCH(QString, during);
        QFETCH(QString, after);
        const MarkdownConfig config = chatMarkdownConfig();
        MarkdownGenerator generator = chatMarkdownGenerator();
        generator.setHighlighter(std::make_shared<SlowHighlighter>());
        QWidget host;
        host.resize(620, 400);
        auto *view = new MarkdownWidget(QStringLiteral("Intro."), config, generator, &host);
        view->resize(600, 300);
        host.show();
        view->setInputs(before, config, generator);
        QTRY_VERIFY_WITH_TIMEOUT(!view->isBuilding() && !view->isColouring(), 20000);
        view->setInputs(before + during, config, generator);
        QVERIFY(view->renderer().busy());
        QVERIFY(!view->renderer().parsing().isFinished());
        view->setInputs(before + during + after, config, generator);
        QTRY_VERIFY_WITH_TIMEOUT(!view->isBuilding(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!view->isColouring(), 20000);
        compareWithWhole(view, before + during + after, config);
    }

    // The UI thread never waits for the parse worker: with the worker held
    // by another job, a long text is handed to it and the view goes on
    // painting, measuring, taking other texts and being deleted. (Were any
    // of these to wait, it would return only once the held job gave up.)
    void viewNeverWaitsForTheWorker()
    {
        const auto nested = [](int depth) {
            return QStringLiteral("*a ").repeated(depth) + u'b' + QStringLiteral(" a*").repeated(depth);
        };
        const QString first = nested(4000);
        const QString second = QStringLiteral("Intro.\n\n") + nested(5000);
        QVERIFY(first.size() > MarkdownRenderer::workerParseChars);
        const MarkdownConfig config = chatMarkdownConfig();

        QSemaphore gate;
        std::atomic<bool> gaveUp = false;
        MarkdownRenderer::workerPool().start([&gate, &gaveUp] {
            if (!gate.tryAcquire(1, 10000))
                gaveUp = true;
        });
        const auto release = qScopeGuard([&gate] {
            gate.release();
            MarkdownRenderer::workerPool().waitForDone();
        });

        QWidget host;
        host.resize(620, 400);
        auto *view = new MarkdownWidget(QStringLiteral("Intro."), config, chatMarkdownGenerator(), &host);
        view->resize(600, 300);
        host.show();
        view->setInputs(first, config, chatMarkdownGenerator());
        // Its first slices are parsed here; the long paragraph then goes to
        // the worker.
        QTRY_VERIFY(view->renderer().busy() && !view->renderer().parsing().isFinished());
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents();
        host.grab();
        QVERIFY(view->heightForWidth(300) > 0);
        // What was built before is still shown while the rest waits.
        QVERIFY(!view->renderer().blocks().empty());
        view->setInputs(second, config, chatMarkdownGenerator());
        view->setInputs(first + QStringLiteral(" more"), config, chatMarkdownGenerator());
        host.grab();
        delete view;
        auto *other = new MarkdownWidget(second, config, chatMarkdownGenerator(), &host);
        other->resize(600, 300);
        other->show();
        QTRY_VERIFY(other->renderer().busy() && !other->renderer().parsing().isFinished());
        host.grab();
        QVERIFY(other->isBuilding());
        QVERIFY(!gaveUp);

        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(!other->isBuilding(), 20000);
        QVERIFY(!gaveUp);
        compareWithWhole(other, second, config);
    }

    // Opening a huge code block builds it in slices that stay small: the
    // open block only grows by each slice, it is not built again, so the
    // slices must not grow with it as they do for a long paragraph.
    void hugeCodeBlockOpensInEvenSlices()
    {
        const MarkdownConfig config = chatMarkdownConfig();
        MarkdownGenerator generator = chatMarkdownGenerator();
        generator.setHighlighter(nullptr);
        QString text = QStringLiteral("```javascript\n");
        while (text.size() < 150000)
            text += QStringLiteral("var a = [1, 2, 3]; ");
        QWidget host;
        auto *view = new MarkdownWidget(QString(), config, generator, &host);
        view->resize(600, 100);
        view->setInputs(text, config, generator);
        QVERIFY(view->isBuilding());
        qsizetype before = view->renderer().text().size();
        qsizetype largest = 0;
        int turns = 0;
        while (view->isBuilding() && turns < 100000) {
            QCoreApplication::processEvents();
            const qsizetype now = view->renderer().text().size();
            largest = std::max(largest, now - before);
            before = now;
            ++turns;
        }
        QVERIFY(!view->isBuilding());
        QCOMPARE(view->renderer().text(), text);
        // A turn builds a few slices of at most 16 K characters.
        QVERIFY2(largest <= 3 * 16384, qPrintable(QString::number(largest)));
    }

    // A code block growing in place (streamed, or opened in slices) is
    // redrawn only from its first changed row down: what is on screen must
    // still be the view drawn whole. (Plain code: the end of colouring
    // draws the whole block again, which would hide a missed row.)
    void codeGrowingInPlaceKeepsTheScreenRight()
    {
        const MarkdownConfig config = chatMarkdownConfig();
        MarkdownGenerator generator = chatMarkdownGenerator();
        generator.setHighlighter(nullptr);
        QWidget host;
        host.resize(640, 1400);
        auto *view = new MarkdownWidget(QString(), config, generator, &host);
        view->resize(620, 100);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const auto onScreen = [&] {
            QWindow *window = host.windowHandle();
            const QRect r(view->mapTo(&host, QPoint(0, 0)), view->size());
            return window->screen()->grabWindow(window->winId(), r.x(), r.y(), r.width(), r.height()).toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        const auto drawnWhole = [&] { return view->grab().toImage().convertToFormat(QImage::Format_RGB32); };
        const auto settle = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(!view->isBuilding() && !view->isColouring(), 20000);
            view->resize(620, view->heightForWidth(620));
            QCoreApplication::processEvents();
        };

        // Streamed in small pieces: whole lines, a line that grows over
        // several rows, a string opening on it that colours what follows.
        QString text = QStringLiteral("Some code:\n\n```python\n") + pythonLines(12, 0) + QStringLiteral("values = [");
        for (int i = 0; i < 260; ++i)
            text += QStringLiteral("%1, ").arg(i);
        text += QStringLiteral("\"open\nstring\"\"\" goes on]\n") + pythonLines(6, 1);
        QRandomGenerator random(5);
        for (qsizetype at = 0; at < text.size();) {
            at = std::min(text.size(), at + 1 + qsizetype(random.bounded(60)));
            view->setInputs(text.left(at), config, generator);
            view->resize(620, view->heightForWidth(620));
            QCoreApplication::processEvents();
        }
        settle();
        QVERIFY(view->renderer().lastUpdateAppendedCode());
        QTRY_COMPARE(onScreen(), drawnWhole());

        // A long piece at once: built in slices, each growing the block.
        for (int i = 0; i < 1600; ++i)
            text += QStringLiteral("k%1 ").arg(i);
        text += QStringLiteral("\n") + pythonLines(8, 2);
        view->setInputs(text, config, generator);
        QVERIFY(view->isBuilding());
        while (view->isBuilding()) {
            view->resize(620, view->heightForWidth(620));
            QCoreApplication::processEvents();
        }
        settle();
        QVERIFY(view->height() < host.height());
        QTRY_COMPARE(onScreen(), drawnWhole());
    }

    // A code block too big to colour at once shows at once, plain, and is
    // coloured on later turns of the event loop; the colours are those of one
    // pass over the whole block, also when the block grows, is replaced or
    // goes away meanwhile.
    void hugeCodeColoursLater()
    {
        const MarkdownConfig config = chatMarkdownConfig();
        MarkdownGenerator generator = chatMarkdownGenerator();
        generator.setHighlighter(std::make_shared<SlowHighlighter>());
        QWidget host;
        host.resize(620, 400);
        QString text = QStringLiteral("```python\n") + pythonLines(1500, 0);
        auto *view = new MarkdownWidget(text, config, generator, &host);
        view->resize(600, view->heightForWidth(600));
        host.show();
        QVERIFY(view->isColouring());
        QTRY_VERIFY_WITH_TIMEOUT(!view->isBuilding(), 20000);
        QVERIFY(view->isColouring());
        const auto *code = view->renderer().blocks().back()->codeLines(0);
        QVERIFY(code->coloured < code->lines.size());

        // It grows while it is being coloured.
        text += pythonLines(40, 3) + QStringLiteral("    tail = \"open string");
        view->setInputs(text, config, generator);
        QVERIFY(view->renderer().lastUpdateAppendedCode());
        QVERIFY(view->isColouring());
        QTRY_VERIFY_WITH_TIMEOUT(!view->isColouring(), 20000);
        compareWithWhole(view, text, config);
        if (QTest::currentTestFailed())
            return;
        view->resize(600, view->heightForWidth(600));
        view->move(0, 400 - view->height());
        saveShot(&host, QStringLiteral("code-grown-end"));
        view->move(0, 0);

        // Replaced by another block while being coloured.
        const QString other = QStringLiteral("Another reply.\n\n```python\n") + pythonLines(1400, 2);
        view->setInputs(other, config, generator);
        QVERIFY(view->isColouring());
        QTRY_VERIFY_WITH_TIMEOUT(!view->isColouring(), 20000);
        compareWithWhole(view, other, config);
        if (QTest::currentTestFailed())
            return;

        // Gone while being coloured.
        view->setInputs(QStringLiteral("```python\n") + pythonLines(1500, 1), config, generator);
        QVERIFY(view->isColouring());
        view->setInputs(QStringLiteral("Just text."), config, generator);
        QVERIFY(!view->isColouring());
        QTest::qWait(20);
        QCOMPARE(view->renderer().text(), QStringLiteral("Just text."));
    }

    // Random code units in a fence (NUL, line and paragraph separators,
    // frame marks, lone surrogates) show and colour without harm, streamed
    // or at once.
    void garbageInAFence()
    {
        const MarkdownConfig config = chatMarkdownConfig();
        MarkdownGenerator generator = chatMarkdownGenerator();
        generator.setHighlighter(std::make_shared<GrammarHighlighter>(nullptr, lineBudgetMs));
        const QList<char16_t> special{u'\n', u'\r', 0, 0x2029, 0x2028, 0xFDD0, 0xFDD1, 0xD800, 0xDC00, 0xFFFC, u'`',
                                      u'"', u'\t'};
        QRandomGenerator random(17);
        QString text = QStringLiteral("```javascript\n");
        for (int i = 0; i < 6000; ++i) {
            const quint32 roll = random.bounded(100);
            if (roll < 10)
                text += QChar(special[qsizetype(random.bounded(quint32(special.size())))]);
            else if (roll < 70)
                text += QChar(char16_t(0x20 + random.bounded(0x5F)));
            else
                text += QChar(char16_t(random.bounded(0x10000)));
        }
        QWidget host;
        host.resize(620, 400);
        auto *view = new MarkdownWidget(QString(), config, generator, &host);
        view->resize(600, 100);
        host.show();
        for (qsizetype at = 0; at < text.size();) {
            at = std::min(text.size(), at + 1 + qsizetype(random.bounded(300)));
            view->setInputs(text.left(at), config, generator);
            view->resize(600, view->heightForWidth(600));
            view->repaint();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!view->isColouring(), 20000);
        compareWithWhole(view, text, config);
        saveShot(&host, QStringLiteral("code-garbage"));
        view->selectAll();
        QVERIFY(!view->selectedText().isEmpty());
    }

    // A language whose grammar is not made yet: its block shows at once in
    // the body colour while a worker makes the grammar, then gets the same
    // colours as a block highlighted with the grammar made on the spot.
    void grammarMadeInTheBackground()
    {
        const MarkdownConfig config = chatMarkdownConfig();
        Highlight::GrammarRegistry registry; // nothing made in it yet
        QVERIFY(!registry.isLoaded(QStringLiteral("javascript")));
        MarkdownGenerator generator = chatMarkdownGenerator();
        generator.setHighlighter(std::make_shared<GrammarHighlighter>(&registry, lineBudgetMs, true));
        const QString text = QStringLiteral("```javascript\nconst s = \"text\"; // note\nlet n = 42;\n```\n");
        MarkdownWidget view(text, config, generator);
        view.resize(600, view.heightForWidth(600));
        auto colourOf = [&view](const QString &what) {
            QTextDocument *doc = view.renderer().blocks()[0]->document();
            QTextCursor at = doc->find(what);
            if (at.isNull())
                return QColor();
            at.setPosition(at.selectionStart() + 1);
            return at.charFormat().foreground().color();
        };
        QVERIFY(colourOf(QStringLiteral("const")).isValid());
        QCOMPARE(colourOf(QStringLiteral("const")), colourOf(QStringLiteral("// note")));
        QCOMPARE(colourOf(QStringLiteral("const")), colourOf(QStringLiteral("\"text\"")));
        QTRY_VERIFY(colourOf(QStringLiteral("const")) != colourOf(QStringLiteral("// note")));
        QTRY_VERIFY(!view.isColouring());
        compareWithWhole(&view, text, config);
    }

    // The image viewer: fitted and centred over the window, zoomed by the
    // wheel within its bounds, moved by dragging, closed by a click beside
    // the image, the close button or Escape; it follows the window's size.
    void imageViewer()
    {
        QWidget window;
        window.resize(800, 600);
        window.show();
        QImage small(400, 300, QImage::Format_RGB32);
        small.fill(Qt::red);
        QPointer<ImageViewer> viewer = ImageViewer::show(&window, small);
        QCOMPARE(viewer->geometry(), window.rect());
        QRectF shown = viewer->imageRect();
        QCOMPARE(shown.size(), QSizeF(400, 300));
        QCOMPARE(shown.center().x(), 400.0);
        QVERIFY(shown.bottom() < viewer->closeRect().top());
        // Drawn where it says, over the dimmed window.
        const QImage drawn = viewer->grab().toImage();
        QVERIFY(near(drawn.pixel(shown.center().toPoint()), qRgb(255, 0, 0)));
        QVERIFY(!near(drawn.pixel(20, 20), qRgb(255, 0, 0)));

        const auto wheel = [&](int steps) {
            const QPointF at = shown.center();
            QWheelEvent event(at, viewer->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(viewer, &event);
        };
        wheel(1);
        QCOMPARE(viewer->imageRect().size(), QSizeF(480, 360));
        wheel(-1);
        QCOMPARE(viewer->imageRect().size(), QSizeF(400, 300));
        wheel(30);
        QCOMPARE(viewer->zoom(), 10.0);
        wheel(-60);
        QCOMPARE(viewer->zoom(), 0.2);
        QCOMPARE(viewer->imageRect().size(), QSizeF(80, 60));

        // Dragging moves the picture and does not close the viewer.
        shown = viewer->imageRect();
        const QPoint from = shown.center().toPoint();
        QTest::mousePress(viewer, Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, from + QPoint(60, 40), viewer->mapToGlobal(from + QPoint(60, 40)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewer, &move);
        QTest::mouseRelease(viewer, Qt::LeftButton, {}, from + QPoint(60, 40));
        QVERIFY(viewer);
        QVERIFY((viewer->imageRect().center() - (shown.center() + QPointF(60, 40))).manhattanLength() < 1);

        // A click on the picture keeps it; the window's new size is followed.
        QTest::mouseClick(viewer, Qt::LeftButton, {}, viewer->imageRect().center().toPoint());
        QVERIFY(viewer);
        window.resize(1000, 700);
        QCOMPARE(viewer->geometry(), window.rect());

        // A click beside the picture closes it.
        QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!viewer);

        // A picture larger than the window is fitted, keeping its shape.
        QImage large(4000, 1000, QImage::Format_RGB32);
        large.fill(Qt::blue);
        viewer = ImageViewer::show(&window, large);
        shown = viewer->imageRect();
        QVERIFY(shown.width() <= window.width() * 0.9 + 0.5);
        QVERIFY(std::abs(shown.width() / shown.height() - 4.0) < 0.01);
        QTest::keyClick(viewer, Qt::Key_Escape);
        QTRY_VERIFY(!viewer);

        viewer = ImageViewer::show(&window, small);
        QTest::mouseClick(viewer, Qt::LeftButton, {}, viewer->closeRect().center().toPoint());
        QTRY_VERIFY(!viewer);
    }

    // A click on a loaded picture in a reply opens it in the viewer.
    void clickOpensImageViewer()
    {
        QTemporaryDir root;
        QImage(120, 90, QImage::Format_RGB32).save(root.filePath(QStringLiteral("shot.png")));
        ImageLoader *loader = ImageLoader::instance();
        loader->clear();
        loader->setImagesFolder(root.path());
        QWidget window;
        window.resize(800, 600);
        auto *view = makeView(QStringLiteral("Look:\n\n![shot](file://shot.png)"), &window);
        window.show();
        QTRY_COMPARE(loader->lookup(QStringLiteral("file://shot.png")).state, ImageLoader::State::Ready);
        QTRY_VERIFY(view->heightForWidth(600) > 90);
        view->resize(600, view->heightForWidth(600));
        // The picture is the last block's object: find it by probing its row.
        const int top = int(view->renderer().blockTop(1));
        QPoint onImage(-1, -1);
        for (int y = top; y < view->height() && onImage.x() < 0; y += 4)
            for (int x = 2; x < 200 && onImage.x() < 0; x += 4)
                if (!view->renderer().blocks()[1]->imageAt(QPointF(x, y - top)).isEmpty())
                    onImage = QPoint(x, y);
        QVERIFY(onImage.x() >= 0);
        QTest::mouseClick(view, Qt::LeftButton, {}, onImage);
        auto *viewer = window.findChild<ImageViewer *>();
        QVERIFY(viewer);
        QCOMPARE(viewer->imageRect().size(), QSizeF(120, 90));
        viewer->close();
        loader->setImagesFolder({});
        loader->clear();
    }

    // Measures that can only be seen drawn.
    void drawnMeasures()
    {
        QWidget host;
        auto *view = makeView(QStringLiteral("# Title\n\n> quoted\n\n- a\n  - b\n    - c\n\n| h |\n|---|\n| cell |\n\n---"),
                              &host, 500);
        const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const auto &blocks = view->renderer().blocks();
        const auto findRow = [&](int x, int fromY, int toY, QRgb colour) {
            for (int y = std::max(0, fromY); y < std::min(image.height(), toY); ++y)
                if (near(image.pixel(x, y), colour))
                    return y;
            return -1;
        };
        // Heading rule: 1 px of 0xD7DDE3 4.8 below the heading's text.
        const QRectF heading = blocks[0]->document()->documentLayout()->blockBoundingRect(blocks[0]->document()->begin());
        const int ruleY = findRow(250, int(heading.bottom()), int(heading.bottom()) + 12, 0xD7DDE3);
        QVERIFY(ruleY >= 0);
        QVERIFY2(std::abs(ruleY - (heading.bottom() + 4.8)) <= 1.0, qPrintable(QStringLiteral("%1 %2").arg(ruleY).arg(heading.bottom())));
        QVERIFY(!near(image.pixel(250, ruleY + 2), 0xD7DDE3));

        // Quote bar: 4 px wide at the left edge, nothing beyond.
        const int quoteY = int(view->renderer().blockTop(1) + blocks[1]->height() / 2);
        for (int x = 0; x < 4; ++x)
            QVERIFY(near(image.pixel(x, quoteY), 0xD0D7DE));
        QVERIFY(!near(image.pixel(5, quoteY), 0xD0D7DE));

        // Bullets: filled disc, ring (hollow centre), filled square (corner).
        const auto bullets = [&] {
            QList<QPoint> centres;
            const auto &list = blocks[2];
            for (const Decoration &d : list->decorations()) {
                if (d.kind != Decoration::Kind::Bullet)
                    continue;
                const QTextBlock b = list->document()->findBlockByNumber(d.firstBlock);
                const QRectF r = list->document()->documentLayout()->blockBoundingRect(b);
                const QTextLine line = b.layout()->lineAt(0);
                centres << QPoint(int(d.x - d.size / 2),
                                  int(view->renderer().blockTop(2) + r.top() + line.y() + line.height() / 2));
            }
            return centres;
        }();
        QCOMPARE(bullets.size(), 3);
        const QRgb ink = qRgb(0, 0, 0);
        QVERIFY(near(image.pixel(bullets[0]), ink, 60));
        QVERIFY(!near(image.pixel(bullets[1]), ink, 60));                      // ring: empty centre
        QVERIFY(near(image.pixel(bullets[1] + QPoint(-3, 0)), ink, 120));       // ... drawn edge
        QVERIFY(near(image.pixel(bullets[2] + QPoint(-2, -2)), ink, 60));      // square corner
        QVERIFY(!near(image.pixel(bullets[0] + QPoint(-3, -3)), ink, 60));     // disc corner stays empty

        // Table border: 0x9E9E9E around the cells.
        const int tableTop = int(view->renderer().blockTop(3));
        QVERIFY(findRow(3, tableTop, tableTop + 20, 0x9E9E9E) >= 0);

        // Thematic break: a 2 px grey rule.
        const int hrTop = int(view->renderer().blockTop(4));
        const int hrY = findRow(250, hrTop, hrTop + 20, 0xD0D7DE);
        QVERIFY(hrY >= 0);
        QVERIFY(near(image.pixel(250, hrY + 1), 0xD0D7DE));
        QVERIFY(!near(image.pixel(250, hrY + 3), 0xD0D7DE));
    }

    // A table laid out as a grid of our own draws its borders itself:
    // 1 px of the table grey on every column and row edge it placed, the
    // cells' padding clear of it, and nothing past the view's right edge.
    void gridBordersDrawn()
    {
        QString text = QStringLiteral("|") + QStringLiteral(" head |").repeated(20) + QStringLiteral("\n|")
            + QStringLiteral("---|").repeated(20) + QStringLiteral("\n|") + QStringLiteral(" cell |").repeated(20);
        QWidget host;
        auto *view = makeView(text, &host, 500);
        const auto &blocks = view->renderer().blocks();
        QCOMPARE(int(blocks.size()), 1);
        QVERIFY(blocks[0]->grid());
        const auto *grid = static_cast<const TableGridLayout *>(blocks[0]->document()->documentLayout());
        const std::vector<double> &xs = grid->columnEdges();
        const std::vector<double> &ys = grid->rowEdges();
        QCOMPARE(int(xs.size()), 21);
        QCOMPARE(int(ys.size()), 3);
        QVERIFY(xs.back() > 500); // wider than the view: it scrolls
        const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb grey = 0x9E9E9E;
        const int middle = int((ys[1] + ys[2]) / 2);
        int seen = 0;
        for (double x : xs) {
            if (x >= image.width())
                break;
            QVERIFY2(near(image.pixel(int(x), middle), grey), qPrintable(QStringLiteral("edge at %1").arg(x)));
            QVERIFY(!near(image.pixel(int(x) + 3, middle), grey));
            ++seen;
        }
        QVERIFY(seen >= 3);
        for (double y : ys) {
            QVERIFY(near(image.pixel(int((xs[0] + xs[1]) / 2), int(y)), grey));
            QVERIFY(!near(image.pixel(int((xs[0] + xs[1]) / 2), int(y) + 3), grey));
        }
    }

    // ---- the code frame ----
    void codeFrame_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("copied");
        QTest::newRow("no language: bash, light")
            << QStringLiteral("```\n  ls -l\n```") << false << QStringLiteral("bash") << QStringLiteral("  ls -l\n");
        QTest::newRow("named, dark") << QStringLiteral("```Python\nx = 1\n\n```") << true << QStringLiteral("Python")
                                     << QStringLiteral("x = 1\n\n");
        QTest::newRow("hyphenated name keeps its last part")
            << QStringLiteral("```objective-c\nint x;\n```") << false << QStringLiteral("c") << QStringLiteral("int x;\n");
        QTest::newRow("indented block, dark")
            << QStringLiteral("    \n    echo hi\n") << true << QStringLiteral("bash") << QStringLiteral("echo hi\n");
    }

    void codeFrame()
    {
        // The chat panel's frame: label, colours of the mode, and the copy
        // button putting the code on the clipboard exactly as parsed.
        QFETCH(QString, markdown);
        QFETCH(bool, dark);
        QFETCH(QString, label);
        QFETCH(QString, copied);
        ThemeController theme;
        if (theme.isDarkMode() != dark)
            theme.toggleTheme();
        DependencyContainer::put(&theme);
        QWidget host;
        host.resize(600, 300);
        auto *view = new MarkdownWidget(markdown, chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        view->resize(600, view->heightForWidth(600));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const auto &block = view->renderer().blocks()[0];
        const int code = codeBoxIndex(*block);
        QVERIFY(code >= 0);
        const Decoration *box = &block->decorations()[code];
        QVERIFY(box->wrapper);
        QCOMPARE(box->wrapper->language, label);
        QCOMPARE(box->fill.rgba(), dark ? 0xFF1E1E1Eu : box->fill.rgba());
        QCOMPARE(box->border.isValid(), dark);
        if (dark) {
            QCOMPARE(box->border.rgba(), 0xFF404040u);
            QCOMPARE(box->wrapper->foreground.rgba(), 0xFFD4D4D4u);
        } else {
            QCOMPARE(box->fill.alpha(), 128); // half the surface-variant colour
        }
        // The label is drawn in the header's left part.
        const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRectF button = block->copyButtonRect(*box);
        int ink = 0;
        for (int x = 16; x < 16 + 30; ++x)
            for (int y = int(button.top()); y < int(button.bottom()); ++y)
                ink += near(image.pixel(x, y), box->wrapper->foreground.rgb(), 40);
        QVERIFY2(ink > 5, qPrintable(QString::number(ink)));
        QGuiApplication::clipboard()->clear();
        QSignalSpy done(view, &MarkdownWidget::codeCopied);
        QTest::mouseClick(view, Qt::LeftButton, {}, button.center().toPoint());
        QCOMPARE(done.size(), 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), copied);
        // Pressing the button starts no selection.
        QVERIFY(!view->hasSelection());
        DependencyContainer::clear();
        DependencyContainer::put(&_translations);
    }

    // A code box that scrolls sideways is drawn apart from the rest of its
    // document: the text above and below it in the same block (a quote)
    // shows exactly as beside a box that fits.
    void textAroundAScrollingCodeBox()
    {
        const auto quote = [](const QString &line) {
            return QStringLiteral("> Before.\n>\n> ```\n> short\n> %1\n> ```\n>\n> After.").arg(line);
        };
        QWidget host;
        host.resize(420, 400);
        auto *wide = new MarkdownWidget(quote(QString(300, u'a')), chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        auto *fits = new MarkdownWidget(quote(QStringLiteral("aaa")), chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        for (MarkdownWidget *view : {wide, fits})
            view->resize(400, view->heightForWidth(400));
        QCOMPARE(wide->height(), fits->height());
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(wide->renderer().blocks().size(), size_t(1));
        const auto &block = *wide->renderer().blocks().front();
        const int code = codeBoxIndex(block);
        QVERIFY(code >= 0);
        QVERIFY(block.codeOverflow(code) > 0);
        QCOMPARE(fits->renderer().blocks().front()->codeOverflow(code), 0.0);
        const QRectF viewport = block.codeViewport(code);

        const QImage a = wide->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage b = fits->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(a.size(), b.size());
        QSet<QRgb> above;
        for (int y = 0; y < a.height(); ++y) {
            if (y >= int(viewport.top()) - 1 && y <= int(viewport.bottom()) + 1)
                continue;
            QVERIFY2(std::memcmp(a.constScanLine(y), b.constScanLine(y), size_t(a.bytesPerLine())) == 0,
                     qPrintable(QStringLiteral("row %1").arg(y)));
            if (y < viewport.top())
                for (int x = 0; x < a.width(); ++x)
                    above.insert(a.pixel(x, y));
        }
        // (Some text was drawn there at all.)
        QVERIFY(above.size() > 3);
    }

    // A wide table's height while it is still being laid out (taken from
    // its rows) is close to the height it turns out to have, and it keeps
    // that height at any width its columns fit the same: the chat's scroll
    // bar, coming and going with the width, would otherwise change the
    // height it is shown for and show and hide for ever.
    void wideTableHeightKeepsAcrossWidths()
    {
        const QString text = QStringLiteral("A wide one:\n\n")
            + wideTable(200, 12, QStringLiteral("Col "), QStringLiteral(":-:")) + QStringLiteral("\nAfter the table.");
        // Laid out a block at a time, as over turns of the event loop.
        MarkdownRenderer renderer(chatMarkdownConfig(), chatMarkdownGenerator());
        renderer.setText(text);
        QVERIFY(!renderer.layOut(890, 0, 0));
        const double estimate = renderer.estimatedHeight();
        const double laidOut = renderer.heightForWidth(890);
        QVERIFY2(std::abs(estimate - laidOut) < laidOut / 4,
                 qPrintable(QStringLiteral("estimated %1, laid out %2").arg(estimate).arg(laidOut)));

        QWidget host;
        host.resize(900, 900);
        auto *view = new MarkdownWidget(text, chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTRY_VERIFY(!view->isBuilding() && view->renderer().isLaidOut());
        const int height = view->heightForWidth(890);
        for (int width : {904, 700, 1200, 890})
            QCOMPARE(view->heightForWidth(width), height);
    }

    // A table of many columns is laid out as a grid of our own: selecting
    // from the text above into it and copying reads its cells by tabs and
    // rows by line ends; wider than the view, it scrolls sideways as a whole
    // (all its bands), and the mouse hits what is seen.
    void wideTableSelectsCopiesAndScrolls()
    {
        const int columns = 30;
        const QString text = QStringLiteral("Intro words.\n\n")
            + wideTable(columns, 12, QStringLiteral("h"), QStringLiteral("---")) + QStringLiteral("\nOutro.");
        QStringList rows;
        for (int r = 0; r < 12; ++r)
            rows << wideTableRow(r, columns).join(u'\t');
        QWidget host;
        host.resize(600, 900);
        auto *view = new MarkdownWidget(text, chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        view->resize(600, view->heightForWidth(600));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTRY_VERIFY(!view->isBuilding());
        view->resize(600, view->heightForWidth(600));
        const auto &blocks = view->renderer().blocks();
        std::vector<int> grids;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i]->grid())
                grids.push_back(int(i));
        }
        QVERIFY(grids.size() >= 2); // in bands

        QString head;
        for (int c = 0; c < columns; ++c)
            head += (c ? QStringLiteral("\th%1") : QStringLiteral("h%1")).arg(c);
        const QPoint from = pointOf(view, QStringLiteral("words"));
        const QPoint to = pointOf(view, QStringLiteral("r1c2"), 2);
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        QTest::mouseMove(view, to);
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        const QString expected = QStringLiteral("words.\n") + head + u'\n' + rows[0] + QStringLiteral("\nr1c0\tr1c1\tr1");
        QCOMPARE(view->selectedText(), expected);
        view->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        view->selectAll();
        QCOMPARE(view->selectedText(),
                 QStringLiteral("Intro words.\n") + head + u'\n' + rows.join(u'\n') + QStringLiteral("\nOutro."));
        view->clearSelection();

        // Sideways: Shift and the wheel over the table moves every band.
        const auto &first = blocks[size_t(grids.front())];
        const auto &last = blocks[size_t(grids.back())];
        QVERIFY(first->tableOverflow() > 0);
        const QPoint inTable = pointOf(view, QStringLiteral("r0c1"));
        const QPointF local = inTable - QPointF(0, view->renderer().blockTop(grids.front()));
        const int hitBefore = first->hitTest(local + QPointF(60, 0));
        const QImage before = view->grab().toImage();
        QWheelEvent plain(inTable, view->mapToGlobal(inTable), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &plain);
        QVERIFY(!plain.isAccepted());
        QWheelEvent shifted(inTable, view->mapToGlobal(inTable), QPoint(), QPoint(0, -120), Qt::NoButton,
                            Qt::ShiftModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &shifted);
        QVERIFY(shifted.isAccepted());
        QCOMPARE(first->tableScroll(), 60.0);
        QCOMPARE(last->tableScroll(), 60.0);
        QVERIFY(view->grab().toImage() != before);
        // What is under the mouse now is what was 60 px to its right.
        QCOMPARE(first->hitTest(local), hitBefore);
        // Never past either end.
        QVERIFY(last->setTableScroll(1e9));
        QCOMPARE(first->tableScroll(), first->tableOverflow());
        first->setTableScroll(-10);
        QCOMPARE(last->tableScroll(), 0.0);
    }

    void longCodeLinesScrollSideways()
    {
        // A line wider than the box stays one line; the box scrolls sideways
        // (Shift and the wheel, a horizontal wheel, its scroll bar) and the
        // long line never shows outside the box's body.
        const QString longLine = QStringLiteral("value = ") + QString(300, u'a') + QStringLiteral(" + tail");
        const QString text = QStringLiteral("Before.\n\n```\nshort\n") + longLine + QStringLiteral("\nend\n```");
        QWidget host;
        host.resize(420, 400);
        auto *view = new MarkdownWidget(text, chatMarkdownConfig(), chatMarkdownGenerator(), &host);
        view->resize(400, view->heightForWidth(400));
        auto *same = new MarkdownWidget(QStringLiteral("Before.\n\n```\nshort\nvalue\nend\n```"), chatMarkdownConfig(),
                                        chatMarkdownGenerator(), &host);
        QCOMPARE(view->heightForWidth(400), same->heightForWidth(400));
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        const auto &block = view->renderer().blocks()[1];
        const double top = view->renderer().blockTop(1);
        const int code = codeBoxIndex(*block);
        QVERIFY(code >= 0);
        const QRectF viewport = block->codeViewport(code);
        QVERIFY(block->codeOverflow(code) > 1000);
        QCOMPARE(block->codeScroll(code), 0.0);
        // Nothing of the long line in the right padding: the same colour as
        // beside the short line above it.
        const QTextBlock longBlock = block->document()->findBlockByNumber(block->decorations()[code].firstBlock + 1);
        const QTextBlock shortBlock = longBlock.previous();
        const auto middle = [&](const QTextBlock &b) {
            return int(top + block->document()->documentLayout()->blockBoundingRect(b).center().y());
        };
        QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int x = int(viewport.right()) + 2; x < view->width() - 2; x += 3)
            QCOMPARE(image.pixel(x, middle(longBlock)), image.pixel(x, middle(shortBlock)));

        // Shift and the wheel scrolls the box, a plain turn is left to the list.
        const QPointF inBody(viewport.center().x(), middle(longBlock));
        QWheelEvent plain(inBody, view->mapToGlobal(inBody), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &plain);
        QVERIFY(!plain.isAccepted());
        QCOMPARE(block->codeScroll(code), 0.0);
        QWheelEvent shifted(inBody, view->mapToGlobal(inBody), QPoint(), QPoint(0, -120), Qt::NoButton,
                            Qt::ShiftModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &shifted);
        QVERIFY(shifted.isAccepted());
        const double afterWheel = block->codeScroll(code);
        QVERIFY(afterWheel > 0);
        QWheelEvent sideways(inBody, view->mapToGlobal(inBody), QPoint(-40, 0), QPoint(-120, 0), Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &sideways);
        QCOMPARE(block->codeScroll(code), afterWheel + 40);

        // The scroll bar: dragging its thumb scrolls, and selects nothing.
        const QRectF thumb = block->codeScrollThumb(code).translated(0, top);
        QVERIFY(!thumb.isEmpty());
        const double before = block->codeScroll(code);
        QTest::mousePress(view, Qt::LeftButton, {}, thumb.center().toPoint());
        QTest::mouseMove(view, thumb.center().toPoint() + QPoint(60, 0));
        QTest::mouseRelease(view, Qt::LeftButton, {}, thumb.center().toPoint() + QPoint(60, 0));
        QVERIFY(block->codeScroll(code) > before + 60);
        QVERIFY(!view->hasSelection());
        // Dragging far past the end stops at the end of the line.
        QTest::mousePress(view, Qt::LeftButton, {}, block->codeScrollThumb(code).translated(0, top).center().toPoint());
        QTest::mouseMove(view, QPoint(view->width() + 2000, int(thumb.center().y())));
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() + 2000, int(thumb.center().y())));
        QCOMPARE(block->codeScroll(code), block->codeOverflow(code));
        image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int x = int(viewport.right()) + 2; x < view->width() - 2; x += 3)
            QCOMPARE(image.pixel(x, middle(longBlock)), image.pixel(x, middle(shortBlock)));

        // Selecting reads what is seen: from the paragraph to the left edge
        // of the scrolled line ends near the line's end.
        const QPoint from = pointOf(view, QStringLiteral("Before"));
        const QPoint to(int(viewport.left()) + 1, middle(longBlock));
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        QTest::mouseMove(view, to);
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        const QString selected = view->selectedText();
        QVERIFY2(selected.startsWith(QStringLiteral("Before.\nshort\nvalue = aaa")), qPrintable(selected));
        const int seenFrom = int(selected.size() - QStringLiteral("Before.\nshort\n").size());
        QVERIFY2(seenFrom > longLine.size() / 2, qPrintable(QString::number(seenFrom)));

        // The reply grows: the box keeps its scroll.
        const double scrolled = block->codeScroll(code);
        view->setInputs(text + QStringLiteral("\nmore"), chatMarkdownConfig(), chatMarkdownGenerator());
        view->resize(400, view->heightForWidth(400));
        QVERIFY(view->renderer().lastUpdateWasIncremental());
        QCOMPARE(view->renderer().blocks()[1]->codeScroll(code), scrolled);
    }
};

QTEST_MAIN(TestMarkdownView)
#include "tst_markdownview.moc"
