// A reply whose Python code block streams in one line per piece, shown in
// the message view (MarkdownWidget, offscreen) with the program's grammar
// highlighter and the chat panel's settings.
//
// For blocks of 10, 200 and 2,000 lines it prints, as medians over 80
// pieces of one new line each:
//  - the whole piece in the view: the new text handed over, the block grown,
//    laid out and the window of 800 x 600 px showing its end painted; and
//    the same before painting (painting 600 px of code is the same work at
//    any length and the noisiest part on a loaded machine);
//  - lines the highlighter was asked for per piece (only the changed ones
//    should be);
// beside the reference measured in the same run: the same piece when the
// block is built again (as every piece was before blocks grew in place),
// with every earlier line's colours remembered, and laid out (no painting).
// The piece must cost the same at any block length (within ~1.2x).
// Run from a Release build (preset "bench").
#include "markdown/markdownrenderer.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/highlightplugin.h"
#include "markdown/view/markdownwidget.h"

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

// Counts the calls of the real highlighter.
class CountingHighlighter final : public CodeHighlighter
{
public:
    Line highlightLine(const QString &language, QStringView line, const State &state, bool dark) override
    {
        ++calls;
        return _inner.highlightLine(language, line, state, dark);
    }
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
    auto highlighter = std::make_shared<CountingHighlighter>();
    MarkdownGenerator generator = chatMarkdownGenerator();
    generator.setHighlighter(highlighter);
    constexpr int width = 800;
    constexpr int pieces = 80;

    std::printf("%-12s %-30s %-30s %-20s %s\n", "block lines", "one new line in the view",
                "of it: before painting", "lines highlighted", "reference: block built again, laid out");
    double first = 0;
    double firstUpdate = 0;
    for (int lines : {10, 200, 2000}) {
        QString text = QStringLiteral("Here is the module:\n\n```python\n");
        for (int i = 0; i < lines; ++i)
            text += codeLine(i);
        // The view in a window of 800 x 600 showing the block's end, as the
        // chat's list does.
        QWidget window;
        window.resize(width, 600);
        auto &view = *new MarkdownWidget(text, config, generator, &window);
        view.resize(width, view.heightForWidth(width));
        window.show();
        QElapsedTimer settle;
        settle.start();
        while (view.isBuilding() || view.isColouring() || settle.elapsed() < 200)
            QCoreApplication::processEvents();
        MarkdownRenderer rebuilt(config, generator);
        rebuilt.setText(text);
        rebuilt.finishColouring();
        rebuilt.heightForWidth(width);

        QList<double> piece;
        QList<double> update;
        QList<double> asked;
        QList<double> reference;
        for (int k = 0; k < pieces; ++k) {
            text += codeLine(lines + k);
            const qint64 calls = highlighter->calls;
            QElapsedTimer timer;
            timer.start();
            view.setInputs(text, config, generator);
            const int height = view.heightForWidth(width);
            view.setGeometry(0, 600 - height, width, height);
            update.append(timer.nsecsElapsed() / 1e6);
            window.repaint();
            piece.append(timer.nsecsElapsed() / 1e6);
            asked.append(double(highlighter->calls - calls));
            if (!view.renderer().lastUpdateAppendedCode())
                std::printf("  (piece %d did not grow the block in place)\n", k);

            timer.restart();
            rebuilt.setInputs(text, config, generator, true);
            rebuilt.finishColouring();
            rebuilt.heightForWidth(width);
            reference.append(timer.nsecsElapsed() / 1e6);
        }
        const double ms = median(piece);
        const double before = median(update);
        if (first == 0) {
            first = ms;
            firstUpdate = before;
        }
        std::printf("%-12d %8.3f ms (%4.2fx of 10)      %8.3f ms (%4.2fx of 10)      %4.1f per piece        %8.3f ms\n",
                    lines, ms, ms / first, before, before / firstUpdate, median(asked), median(reference));
        std::fflush(stdout);
    }
    return 0;
}
