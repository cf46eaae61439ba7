// Math typesetting speed, with MathJax 3 (tex2svg in node) measured in the
// same run on the same corpus (tests/math/corpus.tex):
//   ours/core           parse, layout and draw to a null painter, no cache
//   ours/qt             the Qt adapter without its cache (\text measured in
//                       the UI font)
//   ours/qt cached      the same formulas again through the cache
//   mathjax/tex2svg     MathJax converting each formula to SVG, timed inside
//                       node (startup excluded)
//   first formula       a new typesetter: font found, read and parsed, the
//                       first formula typeset and drawn into an image
// Every row reports formulas per second ("formulas/s").
//   bench_math [--benchmark_filter=…]
#include "markdown/math/tex/qt/qtmathtypesetter.h"
#include "markdown/math/tex/typesetter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Each draw call adds its glyph id or x position to sum. Because DoNotOptimize is applied to sum
// after the timed loop, the typesetting and drawing stay observable and cannot be optimised away,
// even though nothing is rasterised.
class NullPainter final : public Math::Painter
{
public:
    void drawGlyph(Math::GlyphId g, double x, double, double, uint32_t) override { sum += g + x; }
    void fillRect(double x, double, double, double, uint32_t) override { sum += x; }
    void drawLine(double x, double, double, double, double, uint32_t) override { sum += x; }
    void drawText(std::string_view, int, double x, double, double, uint32_t) override { sum += x; }
    double sum = 0;
};

// The directory comes from the PARVELLO_MATH_TEST_DIR macro at build time, so the corpus is read
// from the source tree and not from the working directory.
QString corpusPath()
{
    return QStringLiteral(PARVELLO_MATH_TEST_DIR "/corpus.tex");
}

// The corpus holds one formula per line. split leaves an empty element after a final newline, and
// that element is dropped so it is not timed as a formula. If the file cannot be opened, the
// result is an empty list, which main reports as a missing corpus.
QList<QByteArray> corpus()
{
    QFile file(corpusPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The font is loaded once, outside the timed loop. Each iteration then typesets every formula at
// size 16 and draws it. A formula that fails to typeset is not drawn but still counts toward the
// rate. With 600 formulas and 50 ms per iteration, formulas/s reads 600 / 0.05 = 12,000.
void oursCore(benchmark::State &state)
{
    const QList<QByteArray> formulas = corpus();
    std::string error;
    auto font = Math::MathFont::load(MathQt::QtMathTypesetter::locateMathFont().toStdString(), &error);
    if (!font) {
        state.SkipWithError("no math font");
        return;
    }
    const Math::Typesetter typesetter(font);
    NullPainter painter;
    for (auto _ : state) {
        for (const QByteArray &f : formulas) {
            const auto r = typesetter.typeset(std::string_view(f.constData(), size_t(f.size())), 16);
            if (r.formula)
                r.formula->draw(painter, 0, 0);
        }
    }
    benchmark::DoNotOptimize(painter.sum);
    state.counters["formulas/s"] = benchmark::Counter(double(formulas.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// When cached is true, every text is typeset once before timing. As a result, each timed typeset
// call finds its formula already cached. The uncached run calls typesetUncached on the same texts.
// In both runs, ok counts the non-null results.
void oursQt(benchmark::State &state, bool cached)
{
    const QList<QByteArray> formulas = corpus();
    QStringList texts;
    for (const QByteArray &f : formulas)
        texts << QString::fromUtf8(f);
    MathQt::QtMathTypesetter typesetter;
    if (cached) {
        for (const QString &t : texts)
            typesetter.typeset(t, 16, Qt::black);
    }
    size_t ok = 0;
    for (auto _ : state) {
        for (const QString &t : texts) {
            const auto f = cached ? typesetter.typeset(t, 16, Qt::black) : typesetter.typesetUncached(t, 16, Qt::black);
            ok += f ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(ok);
    state.counters["formulas/s"] = benchmark::Counter(double(formulas.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// node runs the reference script once (Iterations(1)). The script repeats the corpus itself and
// reports JSON carrying seconds and perSecond. Its seconds value becomes the manual iteration
// time, so process startup falls outside the timing. NODE_PATH points node at the test-data
// modules, taken from PARVELLO_TESTDATA_DIR or the build-time default.
void mathJax(benchmark::State &state)
{
    const QByteArray env = qgetenv("PARVELLO_TESTDATA_DIR");
    const QString modules =
        (env.isEmpty() ? QStringLiteral(PARVELLO_DEFAULT_TESTDATA_DIR) : QString::fromLocal8Bit(env)) + QStringLiteral("/node_modules");
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty() || !QFile::exists(modules + QStringLiteral("/mathjax-full/package.json"))) {
        state.SkipWithError("MathJax not installed (scripts/testdata.sh)");
        return;
    }
    double perSecond = 0;
    for (auto _ : state) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("NODE_PATH"), modules);
        p.setProcessEnvironment(e);
        // Three rounds: the first warms node's compiler up.
        p.start(node, {QStringLiteral(PARVELLO_MATH_TEST_DIR "/mathjax_ref.js"), corpusPath(), QStringLiteral("--time"),
                       QStringLiteral("3")});
        // The script gets up to 600,000 ms (ten minutes). If it produces no parsable JSON, both
        // values read as 0.
        p.waitForFinished(600000);
        const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        perSecond = o.value(QStringLiteral("perSecond")).toDouble();
        state.SetIterationTime(o.value(QStringLiteral("seconds")).toDouble());
    }
    state.counters["formulas/s"] = perSecond;
}

// A fresh QtMathTypesetter is created inside each timed iteration, so locating and loading the
// font is part of every measurement. The image gets a 2 px margin on each side, and the baseline
// sits at 2 + height. With a counter of 1 per iteration, formulas/s is the inverse of the time per
// iteration.
void firstFormula(benchmark::State &state)
{
    const QList<QByteArray> formulas = corpus();
    const QString first = QString::fromUtf8(formulas.value(0));
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        MathQt::QtMathTypesetter typesetter;
        const auto f = typesetter.typeset(first, 16, Qt::black);
        QImage image(int(f->width()) + 4, int(f->height() + f->depth()) + 4, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        f->draw(&p, QPointF(2, 2 + f->height()));
        p.end();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["formulas/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "parvello.math.info=false");
    // The offscreen platform is used only when the caller has not chosen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // A corpus shorter than 600 lines is treated as missing, which also covers an unreadable file.
    if (corpus().size() < 600) {
        std::fprintf(stderr, "bench_math: corpus missing at %s\n", qPrintable(corpusPath()));
        return 1;
    }
    // Wall-clock time throughout, as node's own timing is.
    benchmark::RegisterBenchmark("ours/core", oursCore)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/qt", [](benchmark::State &s) { oursQt(s, false); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/qt cached", [](benchmark::State &s) { oursQt(s, true); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // Manual time with a single iteration, because the node script does its own rounds and timing.
    benchmark::RegisterBenchmark("mathjax/tex2svg", mathJax)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("first formula (font loading included)", firstFormula)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
