// Chat panel timings and memory on the real window offscreen, each figure
// beside a reference measured in the same run:
//  - opening a chat of 500 formatted messages (select -> the newest messages
//    laid out and the window painted) against the same chats shown as plain
//    labels (MessageItem's plain-text mode);
//  - resident memory with a chat of 500 and one of 5,000 formatted messages
//    open, and after paging through the whole 5,000-message chat;
//  - the longest pause of the event loop while a chat ending in a 5 MB reply
//    opens, and while a 5 MB reply streams into the open chat (pieces of
//    2.5 KB appended to the transcript model every 2 ms, as the chat process
//    does with a provider's pieces), against the idle loop's longest pause;
//    the same for every input of the pathological corpus, opened and
//    streamed;
//  - applying one streamed piece to a 100 KB reply.
// With --code instead: opening chats whose reply is one huge code block (a
// 100,000-line block, a 10 MB single line, 1 MB of binary garbage in a
// fence) and streaming a 100,000-line block into the open chat: the time
// until shown, built and coloured, the longest event-loop pause and the
// pauses over a frame (16 ms), beside the idle loop's in the same run.
// Prints medians; run from a Release build (preset "bench").
// `--code lines line garbage stream resize` runs only the code cases named
// (resize: the window resized with a 100,000-line block open).
//
//   bench_chatpanel [open] [memory] [big] [stream] [pathological] [piece]
// runs only the sections named (all by default); names of the pathological
// corpus's inputs among them ("nested emphasis") run only those inputs. With PARVELLO_TRACE_STEPS
// set, every event delivery of more than 10 ms is printed with its receiver,
// and every pause over a frame with the steps it was made of (those over
// 2 ms of CPU), its CPU time and the time the UI thread waited for a core
// (on a loaded machine, what the pause owes to other processes).
#include "common/pathologicalcorpus.h"
#include "app/myapp.h"
#include "app/startup.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homepage.h"
#include "screens/home/chatselectionstate.h"
#include "screens/home/homepagestate.h"
#include "screens/home/messageitem.h"
#include "screens/home/messagelistview.h"
#include "markdown/view/markdownwidget.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "utils/appsetting.h"
#include "utils/preferencesstore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// With PARVELLO_TRACE_STEPS set, prints every event delivery (outermost
// only) that kept the UI thread busy for more than 10 ms of CPU time, with
// its receiver's class and the event type, to trace a long pause to its cause.
class TracingApplication final : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!_trace || _depth > 0) {
            ++_depth;
            const bool handled = QApplication::notify(receiver, event);
            --_depth;
            return handled;
        }
        ++_depth;
        const QByteArray what = QByteArray(receiver->metaObject()->className()) + " event "
            + QByteArray::number(int(event->type()));
        const double start = cpuMs();
        const bool handled = QApplication::notify(receiver, event);
        const double ms = cpuMs() - start;
        --_depth;
        if (ms > 10)
            std::fprintf(stderr, "long step: %.1f ms CPU in %s\n", ms, what.constData());
        if (ms > 2)
            _steps.append(QByteArray::number(ms, 'f', 1) + " ms " + what);
        return handled;
    }
    // The steps over 2 ms of CPU since the last call (tracing only): what
    // a long pause was made of.
    QByteArrayList takeSteps() { return std::exchange(_steps, {}); }

private:
    static double cpuMs()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    const bool _trace = qEnvironmentVariableIsSet("PARVELLO_TRACE_STEPS");
    int _depth = 0;
    QByteArrayList _steps;
};

const QString notebook = QStringLiteral("Default");

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

double residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

void pump(const std::function<bool()> &until, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!until() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

double threadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Time the UI thread spent ready to run but waiting for a core (ms): on a
// loaded machine, what a pause owes to other processes.
double runQueueMs()
{
    QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    return stat.readAll().split(' ').value(1).toDouble() / 1e6;
}

// The longest gap between two turns of the event loop while it runs: a
// 1 ms timer notes when it fires. Beside the wall-clock gap, the UI thread's
// own CPU time inside its longest such gap: on a loaded machine the wall
// clock also counts the time other processes held the core.
class PauseProbe
{
public:
    PauseProbe()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const double cpu = threadCpuMs();
            const double gap = _since.nsecsElapsed() / 1e6;
            _worst = std::max(_worst, gap);
            _long += gap > 16;
            _worstCpu = std::max(_worstCpu, cpu - _cpuSince);
            auto *app = static_cast<TracingApplication *>(QCoreApplication::instance());
            const QByteArrayList steps = app->takeSteps();
            const double queued = _trace ? runQueueMs() : 0;
            // The monotonic clock's reading (s) at the pause's end, to find
            // it in a profiler's record (perf record -k CLOCK_MONOTONIC).
            if (gap > 16 && _trace)
                std::fprintf(stderr, "pause: %.1f ms (CPU %.1f ms, waiting for a core %.1f ms) at %lld ms (clock %.3f s): %s\n",
                             gap, cpu - _cpuSince, queued - _queuedSince, static_cast<long long>(_started.elapsed()),
                             monotonicSeconds(), steps.join(", ").constData());
            _queuedSince = queued;
            _since.restart();
            _cpuSince = cpu;
        });
        _since.start();
        _started.start();
        _cpuSince = threadCpuMs();
        _queuedSince = runQueueMs();
        _timer.start();
    }
    double worst() const { return _worst; }
    double worstCpu() const { return _worstCpu; }
    // Pauses longer than a frame (16 ms).
    int longPauses() const { return _long; }

private:
    QTimer _timer;
    QElapsedTimer _since;
    QElapsedTimer _started;
    double _cpuSince = 0;
    double _queuedSince = 0;
    const bool _trace = qEnvironmentVariableIsSet("PARVELLO_TRACE_STEPS");
    double _worst = 0;
    double _worstCpu = 0;
    int _long = 0;
};

// A reply of about `bytes` characters in the shapes models answer with.
QString formattedReply(int bytes, int seed)
{
    QString text;
    int i = seed;
    while (text.size() < bytes) {
        switch (i++ % 5) {
        case 0:
            text += QStringLiteral("## Part %1\n\nThe answer has **strong words**, *emphasis*, `inline code` and a "
                                   "[link](https://example.com/%1). It goes on for a while, so that the paragraph "
                                   "wraps over a few lines at the window's width.\n\n")
                        .arg(i);
            break;
        case 1:
            text += QStringLiteral("1. First step with `make`\n2. Second step, a longer one that wraps\n"
                                   "   - a nested point\n   - another one\n3. Done\n\n");
            break;
        case 2:
            text += QStringLiteral("```cpp\nint main(int argc, char **argv)\n{\n    return run(argc, argv, %1);\n}\n```\n\n")
                        .arg(i);
            break;
        case 3:
            text += QStringLiteral("| name | value | note |\n|:---|---:|:---:|\n| alpha | %1 | first |\n"
                                   "| beta | 22 | second |\n\n")
                        .arg(i);
            break;
        default:
            text += QStringLiteral("> A quoted remark with *style*.\n\nA closing paragraph of plain words.\n\n");
            break;
        }
    }
    return text;
}

QString insertChat(const QString &title, int messages, const QString &firstPrompt, const QString &lastReply = {})
{
    auto &db = DatabaseService::instance();
    const QDateTime now = QDateTime::currentDateTime();
    const QString id = db.insertNote(notebook, Note(Note::Fields{.title = title, .createdAt = now, .updatedAt = now}));
    QJsonArray transcript;
    for (int i = 0; i < messages; ++i) {
        const bool user = i % 2 == 0;
        QString content = user ? QStringLiteral("Question %1: how does this work?").arg(i)
                               : formattedReply(800 + 300 * (i % 7), i);
        if (i == 0)
            content = firstPrompt;
        if (i == messages - 1 && !lastReply.isEmpty())
            content = lastReply;
        transcript.append(QJsonObject{{QStringLiteral("role"), user ? QStringLiteral("user") : QStringLiteral("assistant")},
                                      {QStringLiteral("content"), content}});
    }
    db.saveConversation(notebook, id, QStringLiteral("m"),
                        QString::fromUtf8(QJsonDocument(transcript).toJson(QJsonDocument::Compact)));
    return id;
}

// Replies that are one huge code block.
QString pythonBlock(int lines)
{
    QString text = QStringLiteral("Here is the file:\n\n```python\n");
    for (int i = 0; i < lines; ++i) {
        switch (i % 4) {
        case 0:
            text += QStringLiteral("def step_%1(values, scale=2.5):\n").arg(i);
            break;
        case 1:
            text += QStringLiteral("    \"\"\"Scale the values (%1).\"\"\"\n").arg(i);
            break;
        case 2:
            text += QStringLiteral("    total = sum(v * scale for v in values if v > %1)  # running\n").arg(i);
            break;
        default:
            text += QStringLiteral("    return {\"step\": %1, \"total\": total}\n").arg(i);
            break;
        }
    }
    return text;
}

QString oneLongLine(qsizetype chars)
{
    QString text = QStringLiteral("One line:\n\n```javascript\n");
    const QString part = QStringLiteral("var a = [1, 2, 3]; ");
    text.reserve(chars + 64);
    while (text.size() < chars)
        text += part;
    return text + QStringLiteral("\n```\n");
}

QString garbageBlock(int chars)
{
    QString text = QStringLiteral("```c\n");
    quint32 x = 12345;
    for (int i = 0; i < chars; ++i) {
        x = x * 1103515245u + 12345u;
        text += QChar(char16_t((x >> 8) & 0xFFFF));
    }
    return text + QStringLiteral("\n```\n");
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TracingApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir scratch;
    PreferencesStore::useFile(scratch.filePath(QStringLiteral("preferences.json")));
    for (const char *key : {"downCfgUrl", "downCfgUrlbackup", "downModelsUrl", "backupModelsUrl"})
        AppSetting::setUserStringConfig(QString::fromLatin1(key), QStringLiteral("http://127.0.0.1:9/cfg.json"));
    auto &db = DatabaseService::instance();
    db.setDatabasesDirectory(scratch.path());
    db.initialize();
    db.createNotebook(Notebook(notebook, notebook));

    const bool codeOnly = QCoreApplication::arguments().contains(QStringLiteral("--code"));
    QList<QPair<QString, QString>> codeChats;
    // The code cases named after --code, all when none is.
    const QStringList codeCases = QCoreApplication::arguments().mid(QCoreApplication::arguments().indexOf(QStringLiteral("--code")) + 1);
    const auto codeCase = [&](const char *name) {
        return codeOnly && (codeCases.isEmpty() || codeCases.contains(QLatin1String(name)));
    };
    if (codeCase("lines"))
        codeChats.append({QStringLiteral("a 100,000-line code block"),
                          insertChat(QStringLiteral("100k lines"), 2, QStringLiteral("lines"), pythonBlock(100000)
                                                                                                  + QStringLiteral("```\n\nThat is all."))});
    if (codeCase("line"))
        codeChats.append({QStringLiteral("a 10 MB single-line code block"),
                          insertChat(QStringLiteral("10 MB line"), 2, QStringLiteral("line"), oneLongLine(10 * 1024 * 1024))});
    if (codeCase("garbage"))
        codeChats.append({QStringLiteral("1 MB of binary garbage in a fence"),
                          insertChat(QStringLiteral("garbage"), 2, QStringLiteral("garbage"), garbageBlock(1024 * 1024))});
    const QString resizeChat = codeCase("resize") ? insertChat(QStringLiteral("resize"), 2, QStringLiteral("resize"),
                                                               pythonBlock(100000) + QStringLiteral("```\n\nThat is all."))
                                                  : QString();

    // Chats of 500 messages (every one with a last reply of its own, so that
    // seeing it proves that chat is open), one of 5,000.
    const int rounds = codeOnly ? 0 : 6;
    QStringList chats;
    for (int k = 0; k < 2 * rounds + 1; ++k)
        chats.append(insertChat(QStringLiteral("long chat %1").arg(k), 500, QStringLiteral("chat %1").arg(k),
                                formattedReply(1200, k) + QStringLiteral("End of chat %1.").arg(k)));
    const QString hugeChat = insertChat(QStringLiteral("5,000 messages"), 5000, QStringLiteral("long"));
    const QString streamChat = insertChat(QStringLiteral("stream"), 2, QStringLiteral("stream"));

    // Chats for the long and hostile replies, made before the window starts
    // (the search index reads new notes as they come).
    const int bigRuns = codeOnly ? 0 : 3;
    QStringList bigChats, streamChats;
    const QString bigReply = formattedReply(5 * 1024 * 1024, 0);
    for (int k = 0; k < bigRuns; ++k) {
        bigChats << insertChat(QStringLiteral("5 MB reply %1").arg(k), 2, QStringLiteral("big"), bigReply);
        streamChats << insertChat(QStringLiteral("stream %1").arg(k), 2, QStringLiteral("stream"));
    }
    // Inputs of the corpus named on the command line ("nested emphasis"),
    // all when none is.
    auto corpus = codeOnly ? decltype(pathologicalCorpus())() : pathologicalCorpus();
    const QStringList arguments = QCoreApplication::arguments();
    if (std::any_of(corpus.cbegin(), corpus.cend(),
                    [&](const auto &entry) { return arguments.contains(QString::fromUtf8(entry.first)); }))
        corpus.removeIf([&](const auto &entry) { return !arguments.contains(QString::fromUtf8(entry.first)); });
    QStringList hostileChats, hostileStreams;
    for (const auto &[name, data] : corpus) {
        hostileChats << insertChat(QString::fromUtf8(name), 2, QStringLiteral("hostile"), QString::fromUtf8(data));
        hostileStreams << insertChat(QString::fromUtf8(name) + QStringLiteral(" streamed"), 2, QStringLiteral("hostile"));
    }

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    state->continueWithoutDownload();
    pump([state] { return !state->isLoading(); });
    ChatPanel *panel = home->chatPanel();
    MessageListView *list = panel->messageList();

    const auto showsEnd = [&](const QString &id) {
        ChatProcess *process = state->selection()->chatProcess(id);
        if (!process || list->model() != process->messageModel() || list->model()->size() == 0)
            return false;
        MessageItem *last = list->itemForRow(list->model()->size() - 1);
        return last && last->content() == list->model()->at(list->model()->size() - 1).content;
    };
    const auto open = [&](const QString &id) {
        QElapsedTimer timer;
        timer.start();
        state->selection()->_selectNote(db.getNote(notebook, id));
        pump([&] { return showsEnd(id); });
        runtime.window->repaint();
        return timer.nsecsElapsed() / 1e6;
    };

    if (codeOnly) {
        open(chats.at(0)); // warm-up: fonts, grammars, the first notebook query
        double idle = 0;
        double idleCpu = 0;
        int idleLong = 0;
        {
            PauseProbe probe;
            QElapsedTimer timer;
            timer.start();
            pump([&] { return timer.elapsed() > 1000; });
            idle = probe.worst();
            idleCpu = probe.worstCpu();
            idleLong = probe.longPauses();
        }
        const auto lastBody = [&]() -> MarkdownWidget * {
            MessageItem *last = list->itemForRow(list->model()->size() - 1);
            return last ? last->body() : nullptr;
        };
        for (const auto &[what, id] : std::as_const(codeChats)) {
            PauseProbe probe;
            const double shown = open(id);
            QElapsedTimer timer;
            timer.start();
            pump([&] { return lastBody() && !lastBody()->isBuilding(); }, 600000);
            const double built = shown + timer.nsecsElapsed() / 1e6;
            pump([&] { return lastBody() && !lastBody()->isColouring(); }, 600000);
            const double coloured = shown + timer.nsecsElapsed() / 1e6;
            std::printf("open %s: %.0f ms until shown, %.0f ms until built, %.0f ms until coloured; longest "
                        "event-loop pause %.1f ms (longest UI-thread CPU between two turns %.1f ms), %d pauses over "
                        "16 ms; idle loop (reference) %.1f ms (CPU %.1f ms), %d\n",
                        qPrintable(what), shown, built, coloured, probe.worst(), probe.worstCpu(), probe.longPauses(),
                        idle, idleCpu, idleLong);
            std::fflush(stdout);
        }
        if (!resizeChat.isEmpty()) {
            // The window made 100 px wider, then as wide as before, with a
            // 100,000-line block open (coloured): every view gets a new width.
            open(resizeChat);
            pump([&] { return lastBody() && !lastBody()->isBuilding() && !lastBody()->isColouring(); }, 600000);
            const QSize size = runtime.window->size();
            PauseProbe probe;
            QElapsedTimer timer;
            timer.start();
            runtime.window->resize(size.width() + 100, size.height());
            pump([&] { return timer.elapsed() > 500; });
            runtime.window->resize(size);
            pump([&] { return timer.elapsed() > 1000; });
            std::printf("resize the window with a 100,000-line code block open (100 px wider, then back): longest "
                        "event-loop pause %.1f ms (longest UI-thread CPU between two turns %.1f ms), %d pauses over "
                        "16 ms; idle loop (reference) %.1f ms (CPU %.1f ms), %d\n",
                        probe.worst(), probe.worstCpu(), probe.longPauses(), idle, idleCpu, idleLong);
            std::fflush(stdout);
        }
        if (codeCase("stream")) {
            open(streamChat);
            ChatMessageModel *model = state->selection()->chatProcess(streamChat)->messageModel();
            model->append(ChatMessage{.role = QStringLiteral("assistant"), .content = QString()});
            const int row = model->size() - 1;
            const QString whole = pythonBlock(100000);
            constexpr qsizetype piece = 2560;
            qsizetype sent = 0;
            PauseProbe probe;
            QTimer feeder;
            feeder.setTimerType(Qt::PreciseTimer);
            QObject::connect(&feeder, &QTimer::timeout, [&] {
                model->appendContent(row, QStringView(whole).mid(sent, piece));
                sent += piece;
                if (sent >= whole.size())
                    feeder.stop();
            });
            QElapsedTimer timer;
            timer.start();
            feeder.start(2);
            pump([&] { return sent >= whole.size(); }, 600000);
            const double streamed = timer.nsecsElapsed() / 1e6;
            pump([&] { return lastBody() && !lastBody()->isBuilding() && !lastBody()->isColouring(); }, 600000);
            std::printf("stream a 100,000-line code block (%.1f MB) in %lld pieces: %.0f ms, coloured after %.0f ms; "
                        "longest event-loop pause %.1f ms (longest UI-thread CPU between two turns %.1f ms), %d pauses "
                        "over 16 ms; idle loop (reference) %.1f ms (CPU %.1f ms), %d\n",
                        whole.size() / 1048576.0, static_cast<long long>(whole.size() / piece), streamed,
                        timer.nsecsElapsed() / 1e6, probe.worst(), probe.worstCpu(), probe.longPauses(), idle, idleCpu,
                        idleLong);
        }
        return 0;
    }

    // Sections to run: all, or those named on the command line.
    QStringList only = app.arguments().mid(1);
    const auto wanted = [&only](const char *name) { return only.isEmpty() || only.contains(QLatin1String(name)); };

    // ---- opening a chat: formatted against plain labels, alternately ----
    if (wanted("open")) {
        open(chats.at(0)); // warm-up: fonts, grammars, the first notebook query
        QList<double> formatted, plain;
        for (int k = 0; k < rounds; ++k) {
            MessageItem::setPlainText(false);
            formatted.append(open(chats.at(1 + 2 * k)));
            MessageItem::setPlainText(true);
            plain.append(open(chats.at(2 + 2 * k)));
        }
        MessageItem::setPlainText(false);
        std::printf("open a 500-message formatted chat (newest messages on screen, painted): median %.2f ms; "
                    "plain labels (reference) %.2f ms (ratio %.2f) over %d runs each\n",
                    median(formatted), median(plain), median(formatted) / std::max(0.001, median(plain)), rounds);
    }

    // ---- memory: 500 against 5,000 messages ----
    if (wanted("memory")) {
        // The notebook's search index is built on a worker when the notebook
        // is first opened; its page cache is not the chats' memory.
        pump([&] { return !state->tree()->searchIndexProgress(); });
        const double base = residentMb();
        open(chats.at(1));
        const double with500 = residentMb();
        open(hugeChat);
        const double with5000 = residentMb();
        QScrollBar *bar = list->verticalScrollBar();
        int pages = 0;
        while (bar->value() > 0 && pages < 3000) {
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            list->layoutNow();
            // Each step is a key press of its own in the program: the
            // event loop turns between them.
            QCoreApplication::processEvents();
            ++pages;
        }
        QCoreApplication::processEvents();
        const double afterPaging = residentMb();
        // The chats' own data, for comparison: their stored transcripts (UTF-8).
        const auto storedMb = [&db](const QString &id) {
            const auto row = db.getConversation(notebook, id);
            return row ? row->value(QStringLiteral("messages")).toString().toUtf8().size() / (1024.0 * 1024.0) : 0.0;
        };
        std::printf("resident memory: %.1f MB before; +%.1f MB with the 500-message chat open; +%.1f MB with the "
                    "5,000-message chat open as well; +%.1f MB after paging up through it (%d pages of %d px, %d message "
                    "widgets built); stored transcripts: 500 messages %.1f MB, 5,000 messages %.1f MB\n",
                    base, with500 - base, with5000 - base, afterPaging - base, pages, list->viewport()->height(),
                    list->builtItemCount(), storedMb(chats.at(1)), storedMb(hugeChat));
    }

    // ---- long and hostile replies: the event loop's longest pause ----
    struct Pauses
    {
        double wall = 0;    // longest pause, ms
        double cpu = 0;     // the UI thread's CPU time in its longest pause, ms
        double idle = 0;    // the same for the idle loop just before (reference)
        double idleCpu = 0;
        double ms = 0;      // until the reply was built
    };
    const auto lastBuilt = [&] {
        MessageItem *last = list->itemForRow(list->model()->size() - 1);
        return last && !last->body()->isBuilding();
    };
    const auto idleInto = [&](Pauses &p) {
        PauseProbe probe;
        QElapsedTimer timer;
        timer.start();
        pump([&] { return timer.elapsed() > 500; });
        p.idle = probe.worst();
        p.idleCpu = probe.worstCpu();
    };
    // Opens a chat (ending in a long reply) that has not been open before.
    const auto openReply = [&](const QString &id) {
        Pauses p;
        idleInto(p);
        PauseProbe probe;
        QElapsedTimer timer;
        timer.start();
        open(id);
        pump(lastBuilt);
        p.ms = timer.nsecsElapsed() / 1e6;
        p.wall = probe.worst();
        p.cpu = probe.worstCpu();
        return p;
    };
    // Streams `reply` into an open chat in pieces of 2.5 KB every 2 ms, as
    // the chat process appends a provider's pieces to the transcript model.
    const auto streamReply = [&](const QString &id, const QString &reply) {
        open(id);
        ChatMessageModel *model = state->selection()->chatProcess(id)->messageModel();
        model->append(ChatMessage{.role = QStringLiteral("assistant"), .content = QString()});
        const int row = model->size() - 1;
        constexpr qsizetype piece = 2560;
        qsizetype sent = 0;
        Pauses p;
        idleInto(p);
        PauseProbe probe;
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            model->appendContent(row, QStringView(reply).mid(sent, piece));
            sent += piece;
            if (sent >= reply.size())
                feeder.stop();
        });
        QElapsedTimer timer;
        timer.start();
        feeder.start(2);
        pump([&] { return sent >= reply.size(); }, 600000);
        pump([&] { return showsEnd(id) && lastBuilt(); });
        p.ms = timer.nsecsElapsed() / 1e6;
        p.wall = probe.worst();
        p.cpu = probe.worstCpu();
        return p;
    };
    const auto report = [](const char *what, const QList<Pauses> &runs) {
        QList<double> wall, cpu, idle, idleCpu, ms;
        for (const Pauses &p : runs) {
            wall << p.wall;
            cpu << p.cpu;
            idle << p.idle;
            idleCpu << p.idleCpu;
            ms << p.ms;
        }
        std::printf("%s: longest event-loop pause median %.1f ms (UI thread CPU in it %.1f ms), worst run %.1f ms; "
                    "idle loop's longest pause (reference) %.1f ms (CPU %.1f ms); %.0f ms until built; %lld runs\n",
                    what, median(wall), median(cpu), *std::max_element(wall.begin(), wall.end()), median(idle),
                    median(idleCpu), median(ms), static_cast<long long>(runs.size()));
        std::fflush(stdout);
    };
    // Whatever the start left to do (the search index) is done first.
    pump([] { return false; }, 3000);
    if (wanted("big")) {
        QList<Pauses> runs;
        for (int k = 0; k < bigRuns; ++k)
            runs << openReply(bigChats.at(k));
        report("open a chat ending in a 5 MB reply", runs);
    }
    if (wanted("stream")) {
        const QString reply = formattedReply(5 * 1024 * 1024, 3);
        QList<Pauses> runs;
        for (int k = 0; k < bigRuns; ++k)
            runs << streamReply(streamChats.at(k), reply);
        report("stream a 5 MB reply in 2.5 KB pieces every 2 ms", runs);
    }
    if (wanted("pathological")) {
        // Every hostile input, opened as the last reply of a chat and
        // streamed into an open one.
        double worst = 0;
        QString worstName;
        for (qsizetype i = 0; i < corpus.size(); ++i) {
            const auto &[name, data] = corpus.at(i);
            const QByteArray label = "pathological \"" + name + "\" (" + QByteArray::number(data.size() / 1024) + " KB)";
            const Pauses opened = openReply(hostileChats.at(i));
            report((label + ", opened").constData(), {opened});
            const Pauses streamed = streamReply(hostileStreams.at(i), QString::fromUtf8(data));
            report((label + ", streamed").constData(), {streamed});
            for (const auto &[p, how] : {std::pair{opened, "opened"}, std::pair{streamed, "streamed"}}) {
                if (p.wall > worst) {
                    worst = p.wall;
                    worstName = QString::fromUtf8(name) + QStringLiteral(", ") + QLatin1String(how);
                }
            }
        }
        std::printf("pathological corpus: worst pause %.1f ms (%s)\n", worst, qPrintable(worstName));
    }

    // ---- one streamed piece on a 100 KB reply, as the visible item sees it ----
    if (!wanted("piece"))
        return 0;
    MessageItem item;
    item.resize(800, 100);
    QString reply = formattedReply(100 * 1024, 1) + QStringLiteral("The last paragraph grows");
    ChatMessage message{.role = QStringLiteral("assistant"), .content = reply};
    item.setMessage(1, message, true, true, false, QStringLiteral("Model"));
    item.show();
    pump([&item] { return !item.body()->isBuilding(); });
    item.heightForWidth(800);
    QList<double> piece;
    for (int i = 0; i < 60; ++i) {
        reply += QStringLiteral(" more words");
        message.content = reply;
        QElapsedTimer timer;
        timer.start();
        item.setMessage(1, message, true, true, false, QStringLiteral("Model"));
        const int h = item.heightForWidth(800);
        piece.append(timer.nsecsElapsed() / 1e6);
        if (h <= 0)
            return 1;
    }
    std::printf("apply one piece to a %lld KB reply: median %.2f ms over %lld pieces\n",
                static_cast<long long>(reply.size() / 1024), median(piece), static_cast<long long>(piece.size()));
    return 0;
}
