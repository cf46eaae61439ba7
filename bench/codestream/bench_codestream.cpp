// A reply whose Python code block streams in one line per piece, up to 2,000
// lines, through the view's renderer with the program's grammar highlighter
// and the chat panel's settings (what the message view does with each piece).
//
// At 250, 500, 1,000 and 2,000 lines it prints, as medians over the pieces
// around that length:
//  - highlighting per piece: time spent in the highlighter and lines it was
//    asked for (only the changed lines should be: flat in the block's size);
//  - the whole piece: parse, highlight, build and lay out the growing block;
// beside the reference measured in the same run: highlighting that block
// from scratch (every line, the state carried), what a view pays per piece
// when it re-highlights the whole block.
// Run from a Release build (preset "bench").
#include "markdown/markdownrenderer.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/highlightplugin.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace Markdown;

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Times and counts the calls of the real highlighter.
class TimedHighlighter final : public CodeHighlighter
{
public:
    Line highlightLine(const QString &language, QStringView line, const State &state, bool dark) override
    {
        QElapsedTimer timer;
        timer.start();
        Line out = _inner.highlightLine(language, line, state, dark);
        nanoseconds += timer.nsecsElapsed();
        ++calls;
        return out;
    }
    qint64 nanoseconds = 0;
    qint64 calls = 0;

private:
    GrammarHighlighter _inner;
};

QString codeLine(int i)
{
    switch (i % 4) {
    case 0:
        return QStringLiteral("def step_%1(values, scale=2.5):\n").arg(i);
    case 1:
        return QStringLiteral("    \"\"\"Scale the values (%1).\"\"\"\n").arg(i);
    case 2:
        return QStringLiteral("    total = sum(v * scale for v in values if v > %1)  # running\n").arg(i);
    default:
        return QStringLiteral("    return {\"step\": %1, \"total\": total}\n").arg(i);
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const MarkdownConfig config = chatMarkdownConfig();

    auto highlighter = std::make_shared<TimedHighlighter>();
    MarkdownGenerator generator = chatMarkdownGenerator();
    generator.setHighlighter(highlighter);
    MarkdownRenderer renderer(config, generator);
    QString text = QStringLiteral("Here is the module:\n\n```python\n");
    renderer.setText(text);
    renderer.heightForWidth(800);
    // Grammar loading and regex compiling belong to the first piece only.
    text += codeLine(0);
    renderer.setText(text);
    renderer.heightForWidth(800);

    const QList<int> marks{250, 500, 1000, 2000};
    QList<double> highlightMs;
    QList<double> highlightLines;
    QList<double> pieceMs;
    std::printf("%-12s %-34s %-22s %s\n", "block lines", "highlighting per piece", "whole piece",
                "reference: re-highlight whole block");
    for (int i = 1; i <= marks.back(); ++i) {
        text += codeLine(i);
        const qint64 ns = highlighter->nanoseconds;
        const qint64 calls = highlighter->calls;
        QElapsedTimer timer;
        timer.start();
        renderer.setText(text);
        renderer.heightForWidth(800);
        pieceMs.append(timer.nsecsElapsed() / 1e6);
        highlightMs.append((highlighter->nanoseconds - ns) / 1e6);
        highlightLines.append(double(highlighter->calls - calls));
        if (!marks.contains(i))
            continue;
        // The reference: the same block highlighted from its first line.
        QList<double> full;
        for (int run = 0; run < 3; ++run) {
            auto fresh = std::make_shared<TimedHighlighter>();
            MarkdownGenerator once = chatMarkdownGenerator();
            once.setHighlighter(fresh);
            // Warm: the grammar is compiled by the first run's first line.
            MarkdownRenderer rebuilt(config, once);
            rebuilt.setText(text);
            full.append(fresh->nanoseconds / 1e6);
        }
        // Medians over the last 50 pieces.
        const auto last = [](const QList<double> &v) { return v.mid(std::max<qsizetype>(0, v.size() - 50)); };
        std::printf("%-12d %8.3f ms (%4.1f lines asked)      %8.3f ms           %8.3f ms (%d lines)\n", i,
                    median(last(highlightMs)), median(last(highlightLines)), median(last(pieceMs)), median(full),
                    i + 1);
        std::fflush(stdout);
    }
    return 0;
}
