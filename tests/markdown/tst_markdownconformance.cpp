// The CommonMark 0.31.2 examples and GitHub's extension examples, run through
// the parser and the HTML writer. Every example must pass unless it is in the
// exceptions list below, with its reason.
//
// Normalisation follows the suites' runners: "→" in the examples stands for a
// tab; the GitHub suite's expected HTML has its attributes sorted and no
// self-closing slashes, so both sides get the same treatment. Like GitHub's
// own runner, examples outside the "(extension)" sections are run with the
// extensions off, and the extension sections with them (and the raw-HTML tag
// filter) on.
#include "markdown/parser/document.h"
#include "markdown/parser/htmlwriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include "testsupport.h"

namespace {

struct Exception
{
    const char *suite;
    int number;
    const char *reason;
};

const Exception kExceptions[] = {
    {"gfm", 649, "the GitHub suite still has the HTML comment rule of CommonMark 0.29; since 0.31 a comment "
                 "may contain \"--\", so this is a comment (as in CommonMark 0.31.2 example 625)"},
    {"gfm", 650, "same change: \"<!-->\" and \"<!--->\" are complete comments since CommonMark 0.31 "
                 "(CommonMark 0.31.2 example 626)"},
};

QString exceptionReason(const QString &suite, int number)
{
    for (const Exception &e : kExceptions) {
        if (suite == QLatin1StringView(e.suite) && e.number == number)
            return QString::fromUtf8(e.reason);
    }
    return {};
}

QString dataDir()
{
    const QByteArray env = qgetenv("PARVELLO_TESTDATA_DIR");
    return env.isEmpty() ? QStringLiteral(PARVELLO_DEFAULT_TESTDATA_DIR) : QString::fromLocal8Bit(env);
}

// Sorted attributes, no " /" before ">" (only for tags, never inside text).
QString normaliseTags(const QString &html)
{
    static const QRegularExpression tagPattern(QStringLiteral(R"(<([A-Za-z][A-Za-z0-9-]*)([^<>]*?)\s*/?>)"));
    static const QRegularExpression attrPattern(
        QStringLiteral(R"re(\s+([^\s="'<>/]+)(?:\s*=\s*("[^"]*"|'[^']*'|[^\s"'=<>`]+))?)re"));
    QString out;
    qsizetype last = 0;
    auto it = tagPattern.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(html).mid(last, m.capturedStart() - last);
        QStringList attrs;
        auto ai = attrPattern.globalMatch(m.captured(2));
        while (ai.hasNext()) {
            const auto a = ai.next();
            attrs << (a.captured(2).isEmpty() ? a.captured(1) : a.captured(1) + u'=' + a.captured(2));
        }
        attrs.sort();
        out += u'<' + m.captured(1);
        if (!attrs.isEmpty())
            out += u' ' + attrs.join(u' ');
        out += u'>';
        last = m.capturedEnd();
    }
    out += QStringView(html).mid(last);
    return out;
}

QString render(const QString &markdown, bool extensions)
{
    const Markdown::Document document({}, extensions);
    return Markdown::HtmlWriter::toHtml(document.parse(markdown), extensions);
}

} // namespace

class TestMarkdownConformance final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void suite_data();
    void suite();
};

void TestMarkdownConformance::suite_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expectedCount");
    QTest::newRow("CommonMark 0.31.2") << u"commonmark"_qs << 652;
    QTest::newRow("GitHub extensions") << u"gfm"_qs << 677;
}

void TestMarkdownConformance::suite()
{
    QFETCH(QString, name);
    QFETCH(int, expectedCount);

    QFile file(dataDir() + u"/"_qs + name + u".json"_qs);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString message = u"conformance data missing: %1 (run scripts/testdata.sh)"_qs.arg(file.fileName());
        if (qgetenv("CI") == "true")
            QFAIL(qPrintable(message));
        QSKIP(qPrintable(message));
    }
    const QJsonArray examples = QJsonDocument::fromJson(file.readAll()).array();
    QCOMPARE(examples.size(), expectedCount);

    int passed = 0;
    int excepted = 0;
    QStringList failures;
    QStringList unexpectedPasses;
    for (const QJsonValue &value : examples) {
        const QJsonObject example = value.toObject();
        const int number = example.value(u"number").toInt();
        const QString section = example.value(u"section").toString();
        QString markdown = example.value(u"markdown").toString();
        QString expected = example.value(u"html").toString();
        markdown.replace(u'→', u'\t');
        expected.replace(u'→', u'\t');
        const bool extensions = name == u"gfm" && section.contains(u"(extension)");
        const QString actual = render(markdown, extensions);
        const bool ok = actual == expected || normaliseTags(actual) == normaliseTags(expected);
        const QString reason = exceptionReason(name, number);
        if (!reason.isEmpty()) {
            ++excepted;
            if (ok)
                unexpectedPasses << QString::number(number);
            continue;
        }
        if (ok) {
            ++passed;
        } else {
            failures << u"#%1 [%2]\n  markdown: %3\n  expected: %4\n  actual:   %5"_qs.arg(number).arg(section,
                            markdown.toHtmlEscaped(), expected, actual);
        }
    }
    qInfo("%s: %d passed, %d excepted, %d failed of %d", qPrintable(name), passed, excepted,
          int(failures.size()), int(examples.size()));
    for (const QString &f : std::as_const(failures))
        qWarning().noquote() << f;
    QVERIFY2(failures.isEmpty(), qPrintable(u"%1 examples failed"_qs.arg(failures.size())));
    // An exception that no longer fails must leave the list.
    QVERIFY2(unexpectedPasses.isEmpty(), qPrintable(u"listed as exceptions but pass: "_qs + unexpectedPasses.join(u", ")));
}

QTEST_GUILESS_MAIN(TestMarkdownConformance)
#include "tst_markdownconformance.moc"
