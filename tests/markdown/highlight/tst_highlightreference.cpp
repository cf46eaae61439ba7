// Our tokens against the reference engine's, line by line, for the sample
// files of thirty languages. The reference (vscode-textmate 9.3.2 on
// vscode-oniguruma 2.0.1) runs once in node over all samples, reading the same
// grammar pack as our engine; every line of every sample must give identical
// tokens (start, end, scope list) unless the exceptions list below names it
// with its reason.
#include "markdown/highlight/grammarregistry.h"
#include "markdown/highlight/tokenjson.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

#include "testsupport.h"

namespace {

// A sample line whose tokens may differ from the reference; the reason is logged when the line
// differs.
struct Exception
{
    const char *sample;
    int line; // 1-based
    const char *reason;
};

// Lines known to differ, with the reason. None at present.
const std::vector<Exception> kExceptions = {};

// Linear search over kExceptions; an empty result means the line is not listed, which with the
// empty list holds for every line.
QString exceptionReason(const QString &sample, int line)
{
    for (const Exception &e : kExceptions) {
        if (sample == QLatin1StringView(e.sample) && line == e.line)
            return QString::fromUtf8(e.reason);
    }
    return {};
}

QString testDataDir()
{
    // The environment variable, when set and non-empty, overrides the build-time default
    // directory.
    const QByteArray env = qgetenv("PARVELLO_TESTDATA_DIR");
    return env.isEmpty() ? QStringLiteral(PARVELLO_DEFAULT_TESTDATA_DIR) : QString::fromLocal8Bit(env);
}

QString languageOf(const QString &fileName)
{
    // The text before the first dot: "c.c" gives "c", "cpp.cpp" gives "cpp".
    return fileName.section(u'.', 0, 0);
}

QStringList splitLines(const QByteArray &bytes)
{
    // "a\nb\n" splits into "a", "b", "" and the trailing empty item is dropped; empty text would
    // split into one empty line, so it becomes no lines.
    const QString text = QString::fromUtf8(bytes);
    QStringList lines = text.split(u'\n');
    if (text.endsWith(u'\n'))
        lines.removeLast();
    if (text.isEmpty())
        lines.clear();
    return lines;
}

} // namespace

class TestHighlightReference final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sample_data();
    void sample();

private:
    // Receives one .tokens file per sample from the reference run.
    QTemporaryDir _out;
    // Non-empty when a prerequisite is missing; holds the message used to skip or fail each row.
    QString _missing;
    Highlight::GrammarRegistry _registry;
};

void TestHighlightReference::initTestCase()
{
    ParvelloTest::isolate();
    QVERIFY(_out.isValid());
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString modules = testDataDir() + QStringLiteral("/node_modules");
    // The checks run in order and record only the first missing prerequisite: node, then the
    // reference engine, then the grammar pack.
    if (node.isEmpty())
        _missing = QStringLiteral("node is not installed");
    else if (!QFile::exists(modules + QStringLiteral("/vscode-textmate/package.json")))
        _missing = QStringLiteral("reference engine missing in %1 (run scripts/testdata.sh)").arg(modules);
    else if (!QFile::exists(QStringLiteral(PARVELLO_GRAMMAR_PACK "/index.json")))
        _missing = QStringLiteral("grammar pack missing (run scripts/grammars.sh)");
    if (!_missing.isEmpty())
        return;

    // Script, module directory, grammar pack and output directory come first, then one
    // language=path argument per sample.
    QStringList args{QStringLiteral(PARVELLO_REFERENCE_SCRIPT), modules, QStringLiteral(PARVELLO_GRAMMAR_PACK),
                     _out.path()};
    const QDir samples(QStringLiteral(PARVELLO_HIGHLIGHT_SAMPLES));
    for (const QString &f : samples.entryList(QDir::Files, QDir::Name))
        args << languageOf(f) + u'=' + samples.filePath(f);
    QProcess p;
    // The script's error output goes straight to the test's own, so reference failures show in the
    // log.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(node, args);
    // One run covers all samples; five minutes before giving up.
    QVERIFY2(p.waitForFinished(300'000), "the reference engine did not finish");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

void TestHighlightReference::sample_data()
{
    QTest::addColumn<QString>("file");
    const QDir samples(QStringLiteral(PARVELLO_HIGHLIGHT_SAMPLES));
    const QStringList files = samples.entryList(QDir::Files, QDir::Name);
    // Guards against an empty or misconfigured sample directory quietly passing every row.
    QVERIFY(files.size() >= 30);
    for (const QString &f : files)
        QTest::newRow(qPrintable(f)) << f;
}

void TestHighlightReference::sample()
{
    QFETCH(QString, file);
    if (!_missing.isEmpty()) {
        // Under CI a missing prerequisite fails the row instead of skipping it.
        if (qgetenv("CI") == "true")
            QFAIL(qPrintable(_missing));
        QSKIP(qPrintable(_missing));
    }
    QFile source(QStringLiteral(PARVELLO_HIGHLIGHT_SAMPLES) + u'/' + file);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QStringList lines = splitLines(source.readAll());
    QFile expectedFile(_out.filePath(file + QStringLiteral(".tokens")));
    QVERIFY(expectedFile.open(QIODevice::ReadOnly));
    // One JSON line per source line; a trailing newline leaves an extra empty item, hence at least
    // as many as lines.
    const QList<QByteArray> expected = expectedFile.readAll().split('\n');
    QVERIFY(expected.size() >= lines.size());

    Highlight::Grammar *grammar = _registry.grammarForLanguage(languageOf(file));
    QVERIFY(grammar);
    // Generous budget: this compares results, not speed, on a loaded machine.
    Highlight::TokenizeLimits limits;
    limits.timeBudgetMs = 10'000;
    // Null at the first line; each line's end state feeds the next, as the reference engine does.
    Highlight::StatePtr state;
    int differing = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Highlight::LineTokens r = grammar->tokenizeLine(lines[i], state, limits);
        state = r.state;
        const QByteArray ours = Highlight::tokensToJson(r.tokens);
        if (ours == expected[i])
            continue;
        // Exceptions count lines from 1, the index from 0.
        const QString reason = exceptionReason(file, int(i + 1));
        if (!reason.isEmpty()) {
            qInfo("%s:%lld differs as listed: %s", qPrintable(file), i + 1, qPrintable(reason));
            continue;
        }
        ++differing;
        qWarning("%s:%lld: %s\n  ours:      %s\n  reference: %s", qPrintable(file), i + 1,
                 qPrintable(lines[i]), ours.constData(), expected[i].constData());
    }
    // All differing lines are logged first, then the row fails once on their count.
    QCOMPARE(differing, 0);
}

QTEST_GUILESS_MAIN(TestHighlightReference)
#include "tst_highlightreference.moc"
