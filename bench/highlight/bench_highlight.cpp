// Highlighting speed.
//
// Throughput: the same 1 MB of mixed source (C++, Python, JavaScript,
// TypeScript, JSON, HTML, CSS, Rust, Go, Java, made by repeating the test
// samples) tokenized line by line, the rule stack carried over, by our engine
// and by vscode-textmate in node (the editor's own engine, from the test data
// of scripts/testdata.sh), side by side in this run. Both are warm: grammars
// loaded and regexes compiled by one pass before timing. The node figure
// leaves out node's start-up and grammar loading. Both figures are processor
// time (ours: Google Benchmark's CPU time, which its bytes-per-second rate
// uses; node's: process.cpuUsage per pass), so a busy machine skews neither.
//
// Streaming: the cost of one new line at the end of a block of 200, 2,000 and
// 20,000 lines that is already highlighted (update with the grown text, then
// highlight what is pending), next to highlighting the 2,000-line block from
// scratch.
//
//   bench_highlight [--benchmark_filter=…]
#include "markdown/highlight/codehighlighter.h"
#include "markdown/highlight/grammarregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace Highlight;

struct SourceFile
{
    QString language;
    QString path;
    QStringList lines;
    qint64 bytes = 0;
};

std::vector<SourceFile> corpus;
qint64 corpusBytes = 0;
QTemporaryDir *tempDir = nullptr;
GrammarRegistry *registry = nullptr;

void makeCorpus()
{
    const char *files[] = {"cpp.cpp", "python.py", "javascript.js", "typescript.ts", "json.json",
                           "html.html", "css.css", "rust.rs", "go.go", "java.java"};
    const qint64 perFile = 1024 * 1024 / qint64(std::size(files)) + 1;
    for (const char *name : files) {
        QFile in(QStringLiteral(PARVELLO_HIGHLIGHT_SAMPLES "/") + QLatin1StringView(name));
        if (!in.open(QIODevice::ReadOnly))
            qFatal("missing sample %s", name);
        const QByteArray sample = in.readAll();
        QByteArray text;
        while (text.size() < perFile)
            text += sample;
        SourceFile f;
        f.language = QString::fromLatin1(name).section(u'.', 0, 0);
        f.path = tempDir->filePath(QString::fromLatin1(name));
        QFile out(f.path);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(f.path));
        out.write(text);
        f.lines = QString::fromUtf8(text).split(u'\n');
        f.bytes = text.size();
        corpusBytes += f.bytes;
        corpus.push_back(std::move(f));
    }
}

void tokenizeCorpus()
{
    TokenizeLimits limits;
    limits.timeBudgetMs = 0; // as the reference run: no budget
    for (const SourceFile &f : corpus) {
        Grammar *g = registry->grammarForLanguage(f.language);
        StatePtr state;
        for (const QString &line : f.lines) {
            LineTokens r = g->tokenizeLine(line, state, limits);
            state = std::move(r.state);
            benchmark::DoNotOptimize(r.tokens.data());
        }
    }
}

void ours(benchmark::State &state)
{
    tokenizeCorpus(); // warm-up
    for (auto _ : state)
        tokenizeCorpus();
    state.SetBytesProcessed(state.iterations() * corpusBytes);
}

std::vector<double> referencePasses; // milliseconds

void runReference(int passes)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QByteArray env = qgetenv("PARVELLO_TESTDATA_DIR");
    const QString modules = (env.isEmpty() ? QStringLiteral(PARVELLO_DEFAULT_TESTDATA_DIR) : QString::fromLocal8Bit(env))
                            + QStringLiteral("/node_modules");
    if (node.isEmpty() || !QFile::exists(modules + QStringLiteral("/vscode-textmate/package.json"))) {
        std::fprintf(stderr, "node or vscode-textmate missing (scripts/testdata.sh): no reference figure\n");
        return;
    }
    QStringList args{QStringLiteral(PARVELLO_REFERENCE_BENCH), modules, QStringLiteral(PARVELLO_GRAMMAR_PACK),
                     QString::number(passes)};
    for (const SourceFile &f : corpus)
        args << f.language + u'=' + f.path;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(node, args);
    if (!p.waitForFinished(600'000) || p.exitCode() != 0) {
        std::fprintf(stderr, "the reference run failed\n");
        return;
    }
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            referencePasses.push_back(line.toDouble());
    }
}

void reference(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime(referencePasses[i++ % referencePasses.size()] / 1000.0);
    state.SetBytesProcessed(state.iterations() * corpusBytes);
}

QString pythonBlock(int lines)
{
    QString out;
    for (int i = 0; i < lines; ++i)
        out += QStringLiteral("value_%1 = compute(%1, \"text\")  # note\n").arg(i);
    return out;
}

void appendLine(benchmark::State &state)
{
    const int lines = int(state.range(0));
    CodeHighlighter h(*registry, QStringLiteral("python"));
    const QString base = pythonBlock(lines);
    h.update(base);
    h.highlightAll();
    // Alternate between two texts that differ in their last line only.
    const QString a = base + QStringLiteral("result = total(values)  # new line\n");
    const QString b = base + QStringLiteral("result = total(others)  # new line\n");
    bool flip = false;
    for (auto _ : state) {
        h.update(flip ? a : b);
        h.highlightAll();
        flip = !flip;
    }
    state.counters["lines tokenized per update"] = h.tokenizedSinceUpdate();
}

void wholeBlock(benchmark::State &state)
{
    const QString text = pythonBlock(int(state.range(0)));
    for (auto _ : state) {
        CodeHighlighter h(*registry, QStringLiteral("python"));
        h.update(text);
        h.highlightAll();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    tempDir = &dir;
    GrammarRegistry reg;
    registry = &reg;
    makeCorpus();
    std::fprintf(stderr, "corpus: %lld bytes in %zu files\n", corpusBytes, corpus.size());

    benchmark::Initialize(&argc, argv);
    runReference(5);
    benchmark::RegisterBenchmark("tokenize 1 MB mixed/ours", ours)->Unit(benchmark::kMillisecond)->MinTime(2);
    if (!referencePasses.empty()) {
        benchmark::RegisterBenchmark("tokenize 1 MB mixed/vscode-textmate (node)", reference)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(int64_t(referencePasses.size()));
    }
    benchmark::RegisterBenchmark("new line at the end of a block/ours", appendLine)
        ->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("whole block from scratch/ours", wholeBlock)->Arg(2000)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
