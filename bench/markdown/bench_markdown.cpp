// Markdown throughput: our parser (UTF-8 in, element tree, HTML out — the
// same work the cmark-gfm command does) next to the cmark-gfm command on the
// same files, in the same run. Also the parse alone, and large pathological
// inputs that must stay linear.
//
//   bench_markdown [--benchmark_filter=…]
// The CommonMark spec text comes from the conformance data folder
// (scripts/testdata.sh; PARVELLO_TESTDATA_DIR moves it). Set
// PARVELLO_CMARK_GFM to another command path, or to "" to leave it out.
#include "common/pathologicalcorpus.h"
#include "markdown/math/latexsyntax.h"
#include "markdown/parser/document.h"
#include "markdown/parser/htmlwriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// main points this at a folder that lives for the whole of main. writeTemp puts the command inputs
// there.
QTemporaryDir *tempDir = nullptr;

// Returns an empty array if the spec file cannot be opened, and main then leaves that corpus out.
QByteArray specCorpus()
{
    const QByteArray env = qgetenv("PARVELLO_TESTDATA_DIR");
    const QString dir = env.isEmpty() ? QStringLiteral(PARVELLO_DEFAULT_TESTDATA_DIR) : QString::fromLocal8Bit(env);
    QFile file(dir + QStringLiteral("/node_modules/commonmark-spec/spec.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray spec = file.readAll();
    QByteArray out;
    // Repeats the spec with blank lines between copies. The result passes 4 MB by less than one
    // copy.
    while (out.size() < 4 * 1024 * 1024)
        out += spec + "\n\n";
    return out;
}

// Replies the way language models write them: headings, paragraphs with
// emphasis and inline code, fenced code, tables, math, lists, quotes, links.
QByteArray chatCorpus()
{
    // The fixed seed gives the same corpus on every run.
    QRandomGenerator random(42);
    const char *words[] = {"the", "model", "returns", "a", "value", "function", "parser", "token", "stream",
                           "because", "each", "request", "memory", "cache", "result", "faster", "simple"};
    auto sentence = [&](int n) {
        QByteArray s;
        for (int i = 0; i < n; ++i) {
            QByteArray w = words[random.bounded(int(std::size(words)))];
            // r runs from 0 to 39, so each of the five decorations has a 1 in 40 chance and a word
            // stays plain 35 times in 40.
            const int r = int(random.bounded(40));
            if (r == 0)
                w = "**" + w + "**";
            else if (r == 1)
                w = "*" + w + "*";
            else if (r == 2)
                w = "`" + w + "()`";
            else if (r == 3)
                w = "$x_" + QByteArray::number(i) + "^2$";
            else if (r == 4)
                w = "[" + w + "](https://example.com/" + w + ")";
            s += (i ? " " : "") + w;
        }
        return s + ".";
    };
    QByteArray out;
    int reply = 0;
    // Appends whole replies built from one template with fresh sentences until the text reaches at
    // least 512 KB.
    while (out.size() < 512 * 1024) {
        out += "## Answer " + QByteArray::number(++reply) + "\n\n";
        out += sentence(30) + " " + sentence(20) + "\n" + sentence(25) + "\n\n";
        out += "```python\ndef f(x):\n    # compute the value\n    return [i * x for i in range(10)]\n\nprint(f(3))\n```\n\n";
        out += "| Name | Type | Notes |\n|:-----|:----:|------:|\n";
        for (int r = 0; r < 5; ++r)
            out += "| `item" + QByteArray::number(r) + "` | int | " + sentence(5) + " |\n";
        out += "\n$$\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n$$\n\n";
        out += "1. " + sentence(8) + "\n2. " + sentence(8) + "\n   - " + sentence(6) + "\n   - " + sentence(6) + "\n";
        out += "3. " + sentence(8) + "\n\n";
        out += "> **Note:** " + sentence(15) + "\n\n";
        out += "- [x] " + sentence(4) + "\n- [ ] " + sentence(4) + "\n\n";
        out += sentence(20) + " See https://docs.example.org/page_" + QByteArray::number(reply) + ".\n\n";
    }
    return out;
}

// Turns spaces and slashes into underscores, so "pathological/nested lists" becomes
// "pathological_nested_lists.md". The path is returned even if the file could not be opened.
QString writeTemp(const QByteArray &name, const QByteArray &data)
{
    QString file = QString::fromLatin1(name);
    file.replace(QLatin1Char(' '), QLatin1Char('_')).replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString path = tempDir->filePath(file + QStringLiteral(".md"));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
    return path;
}

// The Document is built once. Each iteration decodes the UTF-8, parses, writes HTML and encodes it
// back, so input and output match what a command does.
void oursFull(benchmark::State &state, const QByteArray &data, bool math)
{
    std::vector<std::shared_ptr<Markdown::InlineSyntax>> syntaxes;
    if (math)
        syntaxes.push_back(std::make_shared<Markdown::LatexSyntax>());
    const Markdown::Document document(std::move(syntaxes), true);
    for (auto _ : state) {
        const QString text = QString::fromUtf8(data);
        const QByteArray html = Markdown::HtmlWriter::toHtml(document.parse(text)).toUtf8();
        benchmark::DoNotOptimize(html.size());
    }
    // The rate counts input bytes, the same as the command figures.
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}

// Bytes are counted as UTF-8 input, like the other figures.
void oursParseOnly(benchmark::State &state, const QString &text, qint64 utf8Bytes)
{
    // Always includes the math syntax, like the gfm+math variant.
    const Markdown::Document document({std::make_shared<Markdown::LatexSyntax>()}, true);
    for (auto _ : state) {
        // The caller decoded the text once, so decoding is not timed here.
        auto nodes = document.parse(text);
        benchmark::DoNotOptimize(nodes.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * utf8Bytes);
}

// Runs a command once per iteration with the file on standard input and
// the output thrown away: process start-up is part of the figure.
void command(benchmark::State &state, const QString &program, const QStringList &args, const QString &file,
             qint64 bytes)
{
    for (auto _ : state) {
        QProcess p;
        p.setStandardInputFile(file);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(program, args);
        // A non-zero exit or a ten-minute timeout marks the benchmark failed and abandons its
        // remaining iterations.
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            state.SkipWithError("command failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    tempDir = &dir;
    // If the variable is set but empty, cmark stays empty and the command figures are skipped. If
    // it is unset, the program is looked up on PATH.
    const QByteArray envCmark = qgetenv("PARVELLO_CMARK_GFM");
    const QString cmark = qEnvironmentVariableIsSet("PARVELLO_CMARK_GFM")
        ? QString::fromLocal8Bit(envCmark)
        : QStandardPaths::findExecutable(QStringLiteral("cmark-gfm"));
    if (cmark.isEmpty())
        std::fprintf(stderr, "cmark-gfm not found: only our own figures are measured\n");

    struct Corpus
    {
        QByteArray name;
        QByteArray data;
    };
    std::vector<Corpus> corpora;
    const QByteArray spec = specCorpus();
    if (spec.isEmpty())
        std::fprintf(stderr, "CommonMark spec text missing (run scripts/testdata.sh): spec corpus left out\n");
    else
        corpora.push_back({"spec x" + QByteArray::number(spec.size() / 1024) + "KB", spec});
    corpora.push_back({"chat replies", chatCorpus()});
    for (const auto &[name, data] : pathologicalCorpus())
        corpora.push_back({"pathological/" + name, data});

    for (const Corpus &c : corpora) {
        // Copied by value into each lambda, since the registered benchmarks run after this loop
        // has ended.
        const QByteArray data = c.data;
        // Integer division sets the size in the label, so 600,000 bytes shows as "(585 KB)".
        const std::string base = c.name.toStdString() + " (" + std::to_string(data.size() / 1024) + " KB)";
        benchmark::RegisterBenchmark((base + "/ours gfm+math").c_str(), [data](benchmark::State &s) {
            oursFull(s, data, true);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((base + "/ours gfm").c_str(), [data](benchmark::State &s) {
            oursFull(s, data, false);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
        // Decoded once here, so the parse-only figure leaves decoding out.
        const QString text = QString::fromUtf8(data);
        const qint64 utf8Bytes = data.size();
        benchmark::RegisterBenchmark((base + "/ours parse only").c_str(), [text, utf8Bytes](benchmark::State &s) {
            oursParseOnly(s, text, utf8Bytes);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
        // Written once per corpus, outside any timing, and read by every command iteration.
        const QString file = writeTemp(c.name, data);
        const qint64 bytes = data.size();
#ifdef PARVELLO_MDHTML
        const QString mdhtml = QStringLiteral(PARVELLO_MDHTML);
        benchmark::RegisterBenchmark((base + "/mdhtml command").c_str(), [mdhtml, file, bytes](benchmark::State &s) {
            command(s, mdhtml, {QStringLiteral("--math")}, file, bytes);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
        if (!cmark.isEmpty()) {
            // Turns on the same GFM extensions the parser handles: tables, strikethrough,
            // autolinks and task lists.
            const QStringList args = {QStringLiteral("-e"), QStringLiteral("table"), QStringLiteral("-e"),
                                      QStringLiteral("strikethrough"), QStringLiteral("-e"),
                                      QStringLiteral("autolink"), QStringLiteral("-e"), QStringLiteral("tasklist")};
            benchmark::RegisterBenchmark((base + "/cmark-gfm command").c_str(),
                                         [cmark, args, file, bytes](benchmark::State &s) {
                                             command(s, cmark, args, file, bytes);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    // Initialize runs after registration, and any filter on the command line then selects among
    // all registered benchmarks.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
