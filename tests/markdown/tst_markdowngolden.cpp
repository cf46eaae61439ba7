// Golden files: each golden/*.md is parsed with the GitHub extensions and the
// math syntax on, written as HTML and compared with golden/*.html. After a
// deliberate change, refresh them with golden/refresh.sh and review the diff.
#include "markdown/math/latexsyntax.h"
#include "markdown/parser/document.h"
#include "markdown/parser/htmlwriter.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include "testsupport.h"

class TestMarkdownGolden final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void golden_data();
    void golden();
};

void TestMarkdownGolden::golden_data()
{
    QTest::addColumn<QString>("base");
    const QDir dir(QStringLiteral(PARVELLO_GOLDEN_DIR));
    const QStringList inputs = dir.entryList({u"*.md"_qs}, QDir::Files, QDir::Name);
    QVERIFY(!inputs.isEmpty());
    for (const QString &input : inputs) {
        const QString base = dir.filePath(input.chopped(3));
        QTest::newRow(qPrintable(input)) << base;
    }
}

void TestMarkdownGolden::golden()
{
    QFETCH(QString, base);
    QFile md(base + u".md"_qs);
    QFile html(base + u".html"_qs);
    QVERIFY(md.open(QIODevice::ReadOnly));
    QVERIFY2(html.open(QIODevice::ReadOnly), "missing golden HTML: run golden/refresh.sh");
    const Markdown::Document document({std::make_shared<Markdown::LatexSyntax>()}, true);
    const QString actual = Markdown::HtmlWriter::toHtml(document.parse(QString::fromUtf8(md.readAll())));
    QCOMPARE(actual, QString::fromUtf8(html.readAll()));
}

QTEST_GUILESS_MAIN(TestMarkdownGolden)
#include "tst_markdowngolden.moc"
