// The start-up reference as a program of its own: a window of the main
// window's size with one line of text, linking Qt Widgets only. It prints
// the same steps as bench_window's start-up children (CLOCK_MONOTONIC ns),
// so bench_window places them on its time line.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <time.h>

#include <cstdio>

namespace {

long long monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void mark(const char *step, long long ns)
{
    std::printf("step %s %lld\n", step, ns);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const long long entered = monotonicNs();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    mark("main", entered);
    mark("application", monotonicNs());
    QWidget window;
    // The main window's first size (startup.h; not included, to link nothing of ours).
    window.resize(1140, 900);
    auto *label = new QLabel(QStringLiteral("Start-up reference: one line of text"), &window);
    label->move(20, 20);
    mark("made", monotonicNs());
    window.show();
    mark("shown", monotonicNs());
    QCoreApplication::processEvents();
    window.repaint();
    mark("ready", monotonicNs());
    return 0;
}
