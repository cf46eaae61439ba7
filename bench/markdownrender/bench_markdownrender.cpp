// Markdown view timings and memory, each beside a reference from the same run:
//  - one streamed piece on replies of 1 KB, 10 KB and 100 KB: the view's
//    incremental update against a full rebuild of the same text (what a
//    rebuild-everything view pays per piece); the same for a piece into the
//    last item of a 60-item list;
//  - the first paint of the messages a chat opens with (the items on screen
//    of a 500-message chat), formatted, against the same texts as plain
//    labels;
//  - memory of views for 5,000 messages when only the ones on screen exist
//    (as the message list keeps them), against 5,000 built views;
//  - the worst single step for hostile input and a 5 MB reply.
// Prints medians; run from a Release build (preset "bench").
#include "markdown/markdownrenderer.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/markdownwidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>

#include <algorithm>
#include <cstdio>

using namespace Markdown;

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

QString formattedReply(int bytes)
{
    const QString unit = QStringLiteral(
        "## Step\n\nA paragraph with **strong**, *emphasis*, `code` and a [link](https://example.com).\n\n"
        "- first point\n- second point\n  - nested\n\n```cpp\nint main() {\n    return 0;\n}\n```\n\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n> A quote.\n\n");
    QString text;
    while (text.size() < bytes)
        text += unit;
    return text;
}

// Appends a few words to text 40 times, each time laid out again at 800 px:
// the median time of one such piece, and of a full rebuild of the same text
// (measured every fourth piece).
std::pair<double, double> streamPieces(const QString &base)
{
    MarkdownRenderer streamed(chatMarkdownConfig(), chatMarkdownGenerator());
    streamed.setText(base);
    streamed.heightForWidth(800);
    QString text = base;
    QList<double> piece;
    QList<double> full;
    for (int i = 0; i < 40; ++i) {
        text += QStringLiteral(" more words");
        QElapsedTimer timer;
        timer.start();
        streamed.setText(text);
        streamed.heightForWidth(800);
        piece.append(timer.nsecsElapsed() / 1e6);
        if (i % 4 == 0) {
            timer.restart();
            MarkdownRenderer rebuilt(chatMarkdownConfig(), chatMarkdownGenerator());
            rebuilt.setText(text);
            rebuilt.heightForWidth(800);
            full.append(timer.nsecsElapsed() / 1e6);
        }
    }
    return {median(piece), median(full)};
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // ---- one streamed piece ----
    for (int kb : {1, 10, 100}) {
        const auto [piece, full] = streamPieces(formattedReply(kb * 1024) + QStringLiteral("The last paragraph grows"));
        std::printf("one piece on a %3d KB reply: %.3f ms incremental; full rebuild (reference) %.3f ms\n", kb, piece,
                    full);
    }

    // ---- one streamed piece into the last item of a long list ----
    // (the list is one top-level block: a piece changes only its last item)
    {
        QString base;
        for (int i = 0; i < 60; ++i)
            base += QStringLiteral("- item %1 with a few words that wrap on a narrow view, and **a strong part**\n").arg(i);
        const auto [piece, full] = streamPieces(base + QStringLiteral("- the last item grows"));
        std::printf("one piece into the last item of a 60-item list: %.3f ms incremental; full rebuild (reference) %.3f ms\n",
                    piece, full);
    }

    // ---- first paint of the items a chat opens with ----
    {
        QStringList texts;
        for (int i = 0; i < 12; ++i)
            texts << formattedReply(600 + 150 * (i % 5));
        QList<double> formatted;
        QList<double> plain;
        for (int run = 0; run < 7; ++run) {
            QWidget host;
            host.resize(820, 900);
            QElapsedTimer timer;
            timer.start();
            int y = 0;
            for (const QString &t : texts) {
                auto *view = new MarkdownWidget(t, chatMarkdownConfig(), chatMarkdownGenerator(), &host);
                const int h = view->heightForWidth(800);
                view->setGeometry(0, y, 800, h);
                y += h;
            }
            host.grab();
            formatted.append(timer.nsecsElapsed() / 1e6);

            QWidget reference;
            reference.resize(820, 900);
            timer.restart();
            y = 0;
            for (const QString &t : texts) {
                auto *label = new QLabel(t, &reference);
                label->setTextFormat(Qt::PlainText);
                label->setWordWrap(true);
                const int h = label->heightForWidth(800);
                label->setGeometry(0, y, 800, h);
                y += h;
            }
            reference.grab();
            plain.append(timer.nsecsElapsed() / 1e6);
        }
        std::printf("first paint of 12 on-screen messages: formatted %.2f ms; plain labels (reference) %.2f ms\n",
                    median(formatted), median(plain));
    }

    // ---- memory ----
    {
        const QString text = formattedReply(800);
        const long before = rssKb();
        {
            // What the virtualised list holds for a 5,000-message chat: the
            // texts, and views only for the messages on screen.
            QStringList chat;
            for (int i = 0; i < 5000; ++i)
                chat << text + QString::number(i);
            QWidget host;
            for (int i = 0; i < 12; ++i)
                (new MarkdownWidget(chat.at(i), chatMarkdownConfig(), chatMarkdownGenerator(), &host))->heightForWidth(800);
            const long visibleOnly = rssKb();
            QWidget all;
            for (int i = 0; i < 5000; ++i)
                (new MarkdownWidget(chat.at(i), chatMarkdownConfig(), chatMarkdownGenerator(), &all))->heightForWidth(800);
            const long everything = rssKb();
            std::printf("memory, 5,000 messages: %ld KB with views on screen only; %ld KB with all 5,000 views "
                        "built (reference)\n",
                        visibleOnly - before, everything - before);
        }
    }

    // ---- hostile input and a 5 MB reply: the longest single step ----
    if (!app.arguments().contains(QStringLiteral("--quick"))) {
        const QList<QPair<QString, QString>> inputs{
            {QStringLiteral("5 MB reply"), formattedReply(5 * 1024 * 1024)},
            {QStringLiteral("20,000 brackets"), QString(QStringLiteral("[")).repeated(20000)},
            {QStringLiteral("3,000 nested quotes"), QString(QStringLiteral("> ")).repeated(3000) + u'x'},
            {QStringLiteral("20,000 dollars"), QString(QStringLiteral("$")).repeated(20000)},
        };
        for (const auto &[name, text] : inputs) {
            QElapsedTimer timer;
            timer.start();
            MarkdownRenderer renderer(chatMarkdownConfig(), chatMarkdownGenerator());
            renderer.setText(text);
            const double build = timer.nsecsElapsed() / 1e6;
            timer.restart();
            renderer.heightForWidth(800);
            const double layout = timer.nsecsElapsed() / 1e6;
            std::printf("%s: build %.1f ms, layout %.1f ms (one frame is 16 ms)\n", qPrintable(name), build, layout);
        }
        // Streaming the 5 MB reply: the step per piece stays small.
        MarkdownRenderer renderer(chatMarkdownConfig(), chatMarkdownGenerator());
        QString text = formattedReply(5 * 1024 * 1024);
        renderer.setText(text);
        renderer.heightForWidth(800);
        double worst = 0;
        for (int i = 0; i < 20; ++i) {
            text += QStringLiteral(" piece");
            QElapsedTimer timer;
            timer.start();
            renderer.setText(text);
            renderer.heightForWidth(800);
            worst = std::max(worst, timer.nsecsElapsed() / 1e6);
        }
        std::printf("5 MB reply streaming: worst piece %.2f ms\n", worst);
    }
    return 0;
}
