// The typesetter against MathJax 3 on the formula corpus (corpus.tex, one
// formula per line): MathJax runs in node on the same file (mathjax_ref.js)
// and reports, per formula, whether it accepts it and its width, height and
// depth. We must accept exactly the formulas it accepts, and measure within
// 10 % of it: the width within 10 % of MathJax's width, the height and the
// depth within 10 % of its whole vertical extent (height plus depth), so
// that the ink of one glyph (MathJax's "=" reaches 0.08 em below the
// baseline, Latin Modern's stays above it) does not count as a 700 % error
// of a depth near zero. exceptions.txt lists the formulas where we differ
// on purpose, each with its reason.
//
// Sizes are compared in em. MathJax states them in ex of its TeX font;
// the script converts with that font's x-height (0.442 em).
#include "markdown/math/tex/qt/qtmathtypesetter.h"
#include "markdown/math/tex/typesetter.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

QString testDataDir()
{
    const QByteArray env = qgetenv("PARVELLO_TESTDATA_DIR");
    return env.isEmpty() ? QStringLiteral(PARVELLO_DEFAULT_TESTDATA_DIR) : QString::fromLocal8Bit(env);
}

QString testDir()
{
    return QStringLiteral(PARVELLO_MATH_TEST_DIR);
}

struct Exception
{
    QString kind; // "accept" or "size"
    QString reason;
};

} // namespace

class TestMathReference final : public QObject
{
    Q_OBJECT

private slots:
    void corpus();
};

void TestMathReference::corpus()
{
    const QString node = QStandardPaths::findExecutable(u"node"_s);
    const QString modules = testDataDir() + u"/node_modules"_s;
    if (node.isEmpty() || !QFile::exists(modules + u"/mathjax-full/package.json"_s)) {
        const QString message = u"MathJax missing in %1 (run scripts/testdata.sh)"_s.arg(modules);
        if (qgetenv("CI") == "true")
            QFAIL(qPrintable(message));
        QSKIP(qPrintable(message));
    }

    QFile corpusFile(testDir() + u"/corpus.tex"_s);
    QVERIFY(corpusFile.open(QIODevice::ReadOnly));
    QList<QByteArray> formulas = corpusFile.readAll().split('\n');
    if (!formulas.isEmpty() && formulas.last().isEmpty())
        formulas.removeLast();
    QVERIFY2(formulas.size() >= 600, "the corpus holds at least 600 formulas");

    QHash<QString, Exception> exceptions;
    QFile exceptionFile(testDir() + u"/exceptions.txt"_s);
    QVERIFY(exceptionFile.open(QIODevice::ReadOnly));
    for (const QByteArray &raw : exceptionFile.readAll().split('\n')) {
        if (raw.isEmpty() || raw.startsWith('#'))
            continue;
        const QList<QByteArray> parts = raw.split('\t');
        QVERIFY2(parts.size() == 3, raw.constData());
        exceptions.insert(QString::fromUtf8(parts[0]), {QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2])});
    }

    QProcess mathjax;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"NODE_PATH"_s, modules);
    mathjax.setProcessEnvironment(env);
    mathjax.start(node, {testDir() + u"/mathjax_ref.js"_s, corpusFile.fileName()});
    QVERIFY(mathjax.waitForFinished(120000));
    QCOMPARE(mathjax.exitCode(), 0);
    QList<QByteArray> reference = mathjax.readAllStandardOutput().split('\n');
    if (!reference.isEmpty() && reference.last().isEmpty())
        reference.removeLast();
    QCOMPARE(reference.size(), formulas.size());

    const QString fontPath = MathQt::QtMathTypesetter::locateMathFont();
    QVERIFY2(!fontPath.isEmpty(), "Latin Modern Math is installed (fonts-lmodern)");
    std::string error;
    auto font = Math::MathFont::load(fontPath.toStdString(), &error);
    QVERIFY2(font, error.c_str());
    const Math::Typesetter typesetter(font);

    int accepted = 0, rejected = 0, sized = 0, excepted = 0;
    QStringList failures;
    QSet<QString> used;
    for (qsizetype i = 0; i < formulas.size(); ++i) {
        const QString formula = QString::fromUtf8(formulas[i]);
        const QJsonObject ref = QJsonDocument::fromJson(reference[i]).object();
        const Math::TypesetResult ours = typesetter.typeset(formulas[i].toStdString(), 1.0);
        const bool refOk = ref.value(u"ok"_s).toBool();
        const auto ex = exceptions.constFind(formula);
        if (bool(ours.formula) != refOk) {
            if (ex != exceptions.constEnd() && ex->kind == u"accept"_s) {
                ++excepted;
                used.insert(formula);
                continue;
            }
            failures << u"line %1: %2: MathJax %3, we %4"_s.arg(i + 1).arg(formula,
                                                                          refOk ? u"accepts"_s : u"rejects ("_s + ref.value(u"error"_s).toString() + u")"_s,
                                                                          ours.formula ? u"accept"_s : u"reject ("_s + QString::fromStdString(ours.error) + u")"_s);
            continue;
        }
        if (!refOk) {
            ++rejected;
            continue;
        }
        ++accepted;
        struct Dim
        {
            const char *name;
            double ours, theirs;
            double extent; // what the 10 % are taken of
        };
        const double refWidth = ref.value(u"width"_s).toDouble();
        const double refHeight = ref.value(u"height"_s).toDouble();
        const double refDepth = ref.value(u"depth"_s).toDouble();
        const Dim dims[] = {{"width", ours.formula->width(), refWidth, refWidth},
                            {"height", ours.formula->height(), refHeight, refHeight + refDepth},
                            {"depth", ours.formula->depth(), refDepth, refHeight + refDepth}};
        QStringList off;
        for (const Dim &d : dims) {
            // 0.02 em: formulas of no size (\mathclap{x}) come out at 0.016 em.
            const double tolerance = std::max(0.1 * d.extent, 0.02);
            if (std::abs(d.ours - d.theirs) > tolerance)
                off << u"%1 %2 vs %3"_s.arg(QLatin1String(d.name)).arg(d.ours, 0, 'f', 3).arg(d.theirs, 0, 'f', 3);
        }
        if (off.isEmpty()) {
            ++sized;
            continue;
        }
        if (ex != exceptions.constEnd() && (ex->kind == u"size"_s || ex->kind == u"width"_s)) {
            if (ex->kind == u"width"_s && !off.join(u' ').contains(u"height"_s) && !off.join(u' ').contains(u"depth"_s)) {
                ++excepted;
                used.insert(formula);
                continue;
            }
            if (ex->kind == u"size"_s) {
                ++excepted;
                used.insert(formula);
                continue;
            }
        }
        failures << u"line %1: %2: %3"_s.arg(i + 1).arg(formula, off.join(u", "_s));
    }
    for (auto it = exceptions.constBegin(); it != exceptions.constEnd(); ++it) {
        if (!used.contains(it.key()))
            failures << u"exception no longer needed (or not in the corpus): %1"_s.arg(it.key());
    }
    qInfo("%d formulas: %d accepted and measured alike, %d rejected by both, %d listed exceptions, %d failures",
          int(formulas.size()), sized, rejected, excepted, int(failures.size()));
    for (const QString &f : failures)
        qWarning("%s", qPrintable(f));
    QVERIFY2(failures.isEmpty(), qPrintable(u"%1 formulas differ from MathJax"_s.arg(failures.size())));
    Q_UNUSED(accepted);
}

QTEST_GUILESS_MAIN(TestMathReference)
#include "tst_mathreference.moc"
