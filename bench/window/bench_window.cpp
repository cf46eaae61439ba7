// The main window as a user feels it, measured on the real program
// offscreen, each figure printed beside a reference measured in the same run:
//  - streaming: CPU time the program spends on a reply streamed from a local
//    server (a child process) beside the CPU time curl spends receiving the
//    same stream; CPU per piece with 10 vs 5,000 messages in the chat, 10 vs
//    10,000 notes in the tree, and early (1 KB) vs late (100 KB) in a reply;
//  - scrolling a 5,000-message chat (page and wheel steps, laid out and
//    painted) beside a 100-message chat and the 16 ms frame;
//  - a keystroke in the message field with the 5,000-message chat open,
//    beside a keystroke in a bare plain-text field;
//  - start-up to a settled main window beside a minimal Qt window of the
//    same size (both as fresh processes, with a stored model list);
//  - resident memory while the same 100 chats are opened again and again.
//  - a 10 MB text pasted into the message field and sent: the longest pause
//    of the event loop beside the idle loop's.
// Run from a Release build (preset "bench"): build/bench/bench/window/bench_window
// [startup] [streaming] [scrolling] [keys] [memory] [paste] (no names: all of them);
// profile-stream [hidden] [slow] [long] [big] streams one reply alone for a profiler
// (into a chat not on screen, 20 ms apart instead of 5, into the 5,000-message
// chat, into a chat of the notebook with 10,000 notes).
#include "app/myapp.h"
#include "app/startup.h"
#include "models/aimodel.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "screens/home/messagelistview.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "utils/appsetting.h"
#include "utils/encryptionutil.h"
#include "utils/preferencesstore.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QPaintEvent>
#include <QProcess>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>

namespace {

const QString notebook = QStringLiteral("Default");

double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double childrenCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double residentKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * sysconf(_SC_PAGESIZE) / 1024.0;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

double maximum(const QList<double> &values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.cbegin(), values.cend());
}

// The CPU time at a change of a streaming reply, and how many of the bench
// server's pieces the reply held then.
struct Mark
{
    double cpu = 0;
    int pieces = 0;
};

// Whole pieces in the first `length` characters of the bench server's reply
// (see serve(): 49 characters each, 2 more after every eighth).
int piecesIn(qsizetype length)
{
    int pieces = 0;
    qsizetype end = 0;
    while (true) {
        end += 49 + (pieces % 8 == 7 ? 2 : 0);
        if (end > length)
            return pieces;
        ++pieces;
    }
}

// Runs the event loop until `until` holds. It sleeps between events: the
// timed processEvents() overload polls without waiting, and that spinning
// would be counted as the program's CPU time. A slow tick wakes the loop to
// look at the condition and the time-out when no event comes.
void pump(const std::function<bool()> &until, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(50);
    while (!until() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Counts the paint events of each widget class and the pixels they cover
// (the profile run prints them: what is painted per second of a stream).
class PaintCounter final : public QObject
{
public:
    struct Count
    {
        int events = 0;
        qint64 pixels = 0;
    };
    QMap<QByteArray, Count> counts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            Count &count = counts[watched->metaObject()->className()];
            ++count.events;
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                count.pixels += qint64(r.width()) * r.height();
        }
        return false;
    }
};

// ---------------------------------------------------------------- server

// One OpenAI-compatible reply: `pieces` pieces of about 51 characters
// (100 KB in 2,000 pieces), a paragraph break every eighth, `interval` ms
// apart; then "[DONE]" and the connection closes.
int serve(int pieces, int interval)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    std::printf("%d\n", server.serverPort());
    std::fflush(stdout);
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, pieces, interval] {
        QTcpSocket *socket = server.nextPendingConnection();
        auto *buffer = new QByteArray;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, pieces, interval] {
            buffer->append(socket->readAll());
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0 || socket->property("started").toBool())
                return;
            socket->setProperty("started", true);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
            auto *timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            auto *sent = new int(0);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, pieces] {
                if (*sent == pieces) {
                    socket->write("data: [DONE]\n\n");
                    socket->disconnectFromHost();
                    timer->stop();
                    return;
                }
                QByteArray text = QByteArray("streaming text arrives in small pieces now ") + QByteArray::number(*sent % 1000);
                text = text.leftJustified(49, ' ');
                if (*sent % 8 == 7)
                    text += "\\n\\n";
                socket->write(R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + "\"}}]}\n\n");
                ++*sent;
            });
            timer->start(interval);
        });
    });
    return QCoreApplication::exec();
}

struct Server
{
    QProcess process;
    int port = 0;
    Server(int pieces, int interval)
    {
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--serve"), QString::number(pieces), QString::number(interval)});
        process.waitForReadyRead(10000);
        port = process.readLine().trimmed().toInt();
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(port); }
};

// CPU time curl spends receiving the whole stream (user + system).
double curlCpuMs(int pieces, int interval)
{
    Server server(pieces, interval);
    const double before = childrenCpuMs();
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sN"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                        QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-d"),
                                        QStringLiteral("{}"), server.url() + QStringLiteral("/chat/completions")});
    curl.waitForFinished(600000);
    return childrenCpuMs() - before;
}

// ---------------------------------------------------------------- data

QString insertChat(const QString &notebookId, const QString &title, int messages, int length, const QDateTime &when)
{
    auto &db = DatabaseService::instance();
    const QString id = db.insertNote(notebookId, Note(Note::Fields{.title = title, .createdAt = when, .updatedAt = when}));
    if (messages > 0) {
        const QString paragraph = QStringLiteral("A message of the long chat, with some words to wrap. ");
        QJsonArray transcript;
        for (int i = 0; i < messages; ++i)
            transcript.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                          {QStringLiteral("content"), QStringLiteral("%1: ").arg(i)
                                                                          + paragraph.repeated(1 + (i * 7) % length)}});
        db.saveConversation(notebookId, id, QStringLiteral("bench-local"),
                            QString::fromUtf8(QJsonDocument(transcript).toJson(QJsonDocument::Compact)));
    }
    return id;
}

// Points the program at the store in `dir`.
void useStore(const QString &dir)
{
    PreferencesStore::useFile(dir + QStringLiteral("/preferences.json"));
    DatabaseService::instance().setDatabasesDirectory(dir);
}

// Writes the preferences an earlier run would have left and creates the store.
void prepareStore(const QString &dir)
{
    useStore(dir);
    for (const char *key : {"downCfgUrl", "downCfgUrlbackup", "downModelsUrl", "backupModelsUrl"})
        AppSetting::setUserStringConfig(QString::fromLatin1(key), QStringLiteral("http://127.0.0.1:9/cfg.json"));
    // A model list stored by an earlier run: the window need not wait.
    AppSetting::setUserStringConfig(QStringLiteral("keyDefaultModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText(AIModel::fallbackModels()))));
    DatabaseService::instance().initialize();
}

// ---------------------------------------------------------------- start-up

// CLOCK_MONOTONIC in ns: the same clock in the parent and its children, so
// a child's steps can be placed on the parent's time line from the spawn.
qint64 monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// When main() was entered (after the dynamic linker and static constructors).
qint64 mainEnteredNs = 0;

// A start-up child tells the parent when it reached each step.
void mark(const char *step)
{
    std::printf("step %s %lld\n", step, static_cast<long long>(monotonicNs()));
    std::fflush(stdout);
}

int startupChild(const QString &mode, const QString &dir, qint64 applicationMadeNs)
{
    std::printf("step main %lld\n", static_cast<long long>(mainEnteredNs));
    std::printf("step application %lld\n", static_cast<long long>(applicationMadeNs));
    if (mode == u"--startup-minimal" || mode == u"--startup-label") {
        // The references: an empty window, and one that draws a line of text
        // (the program's window draws text, which needs the font database
        // and a first font).
        QWidget window;
        window.resize(minimumWindowSize);
        if (mode == u"--startup-label") {
            auto *label = new QLabel(QStringLiteral("Start-up reference: one line of text"), &window);
            label->move(20, 20);
        }
        mark("made");
        window.show();
        mark("shown");
        QCoreApplication::processEvents();
        window.repaint();
        mark("ready");
        return 0;
    }
    // PARVELLO_BENCH_STEPS=1 prints when each step is reached, with the CPU
    // time of the UI thread and of the whole process since the start.
    const bool steps = qEnvironmentVariableIsSet("PARVELLO_BENCH_STEPS");
    const auto step = [&](const char *what) {
        if (!steps)
            return;
        const auto cpuMs = [](clockid_t clock) {
            timespec t{};
            clock_gettime(clock, &t);
            return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
        };
        std::fprintf(stderr, "%8.1f ms (UI thread CPU %6.1f ms, process CPU %6.1f ms) %s\n",
                     (monotonicNs() - applicationMadeNs) / 1e6, cpuMs(CLOCK_THREAD_CPUTIME_ID),
                     cpuMs(CLOCK_PROCESS_CPUTIME_ID), what);
    };
    // The store and preferences as an earlier run left them (written by
    // the parent): the program reads them as it starts.
    step("application made");
    QStandardPaths::setTestModeEnabled(true);
    useStore(dir);
    AppRuntime runtime = startApplication(nullptr);
    bool firstFrameDone = false;
    QObject::connect(runtime.window.get(), &MyApp::firstFrameDrawn, [&firstFrameDone] { firstFrameDone = true; });
    step("window made");
    mark("made");
    runtime.window->show();
    step("shown");
    mark("shown");
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    pump([&] {
        static bool loaded = false, selected = false;
        if (!loaded && !home->state()->isLoading()) {
            loaded = true;
            step("loading screen gone");
        }
        if (!selected && home->state()->selection()->selectedNote()) {
            selected = true;
            step("chat selected");
        }
        static bool transcript = false, listed = false;
        const auto &note = home->state()->selection()->selectedNote();
        ChatProcess *process = note && note->id() ? home->state()->selection()->chatProcess(*note->id()) : nullptr;
        if (!transcript && process && process->loadState() == ChatProcess::LoadState::Loaded) {
            transcript = true;
            step("transcript loaded");
        }
        if (!listed && process && home->chatPanel()->messageList()->model() == process->messageModel()) {
            listed = true;
            step("list given the chat");
        }
        return !home->state()->isLoading() && home->state()->selection()->selectedNote()
            && !home->chatPanel()->messageList()->visibleItems().isEmpty();
    });
    step("messages shown");
    QCoreApplication::processEvents();
    runtime.window->repaint();
    step("settled");
    mark("ready");
    // Not counted: what the program does once its first frame is drawn (it
    // notes what that frame needed, for the next start), as a real run
    // does before it is closed.
    pump([&firstFrameDone] { return firstFrameDone; }, 5000);
    return 0;
}

// One start-up as a fresh process, in ms from the spawn: to each step the
// child reached ("main", "application", "made", "shown", "ready") and to its
// end ("exit").
QHash<QString, double> startupSteps(const QString &program, const QStringList &arguments)
{
    const qint64 spawned = monotonicNs();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    child.waitForFinished(60000);
    QHash<QString, double> steps;
    steps.insert(QStringLiteral("exit"), (monotonicNs() - spawned) / 1e6);
    while (child.canReadLine()) {
        const QList<QByteArray> fields = child.readLine().trimmed().split(' ');
        if (fields.size() == 3 && fields.at(0) == "step")
            steps.insert(QString::fromLatin1(fields.at(1)), (fields.at(2).toLongLong() - spawned) / 1e6);
    }
    return steps;
}

QHash<QString, double> startupSteps(const QString &mode, const QString &dir)
{
    return startupSteps(QCoreApplication::applicationFilePath(), {mode, dir});
}

// Start-up to a settled main window beside the references, medians over
// several rounds, with where the program's time goes.
void measureStartup(const QString &dir)
{
    // A program of its own that links Qt Widgets only: what a minimal Qt
    // window pays for loading, where the references above share this
    // program's libraries.
    const QString separate = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_minimal_window");
    const bool haveSeparate = QFileInfo::exists(separate);
    QHash<QString, QList<QHash<QString, double>>> runs;
    const int rounds = qEnvironmentVariableIntValue("PARVELLO_BENCH_STARTUP_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("PARVELLO_BENCH_STARTUP_ROUNDS")
        : 9;
    // A first start of each, not counted: it writes what the program
    // remembers from a run (the last notebook and chat) and warms the
    // system's caches, as any earlier start would have.
    startupSteps(QStringLiteral("--startup-app"), dir);
    startupSteps(QStringLiteral("--startup-label"), dir);
    if (haveSeparate)
        startupSteps(separate, QStringList());
    double loadBefore[3] = {};
    getloadavg(loadBefore, 3);
    for (int round = 0; round < rounds; ++round) {
        runs[QStringLiteral("minimal")].append(startupSteps(QStringLiteral("--startup-minimal"), dir));
        runs[QStringLiteral("label")].append(startupSteps(QStringLiteral("--startup-label"), dir));
        if (haveSeparate)
            runs[QStringLiteral("separate")].append(startupSteps(separate, QStringList()));
        runs[QStringLiteral("program")].append(startupSteps(QStringLiteral("--startup-app"), dir));
    }
    double loadAfter[3] = {};
    getloadavg(loadAfter, 3);
    const auto at = [&runs](const QString &mode, const char *step) {
        QList<double> values;
        for (const auto &run : runs.value(mode))
            values.append(run.value(QString::fromLatin1(step)));
        return median(values);
    };
    const double program = at(QStringLiteral("program"), "ready");
    const double minimal = at(QStringLiteral("minimal"), "ready");
    const double label = at(QStringLiteral("label"), "ready");
    std::printf("start-up to a settled main window: median %.0f ms; minimal Qt window of the same size: %.0f ms "
                "(ratio %.2f); the same window drawing one label: %.0f ms (ratio %.2f)",
                program, minimal, program / minimal, label, program / label);
    if (haveSeparate) {
        const double own = at(QStringLiteral("separate"), "ready");
        std::printf("; a separate program linking Qt Widgets only, drawing one label: %.0f ms (ratio %.2f)", own,
                    program / own);
    }
    std::printf("\n  (%d rounds, load average %.2f before, %.2f after)\n", rounds, loadBefore[0], loadAfter[0]);
    // Where the time goes, from the spawn: medians of each step's end.
    for (const QString &mode : {QStringLiteral("program"), QStringLiteral("label"), QStringLiteral("minimal"),
                                QStringLiteral("separate")}) {
        if (!runs.contains(mode))
            continue;
        std::printf("  %-8s spawn to main() %5.1f ms | QApplication %5.1f ms | window made %5.1f ms | shown %5.1f "
                    "ms | settled and painted %5.1f ms | to exit %5.1f ms | total %5.1f ms\n",
                    qPrintable(mode), at(mode, "main"), at(mode, "application") - at(mode, "main"),
                    at(mode, "made") - at(mode, "application"), at(mode, "shown") - at(mode, "made"),
                    at(mode, "ready") - at(mode, "shown"), at(mode, "exit") - at(mode, "ready"), at(mode, "exit"));
    }
}

// ---------------------------------------------------------------- message field

// Wall and CPU time of each keystroke (press, release and the event loop
// until it is idle again), in ms.
struct KeyCosts
{
    QList<double> wall, cpu;
    int growths = 0;      // keystrokes after which the field was a line taller
    double growthMax = 0;  // the slowest of those
};

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

KeyCosts typeInto(QWidget *field, int count)
{
    KeyCosts costs;
    field->setFocus();
    QCoreApplication::processEvents();
    for (int i = 0; i < count; ++i) {
        const QString letter(QChar(u'a' + i % 26));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, letter);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + i % 26, Qt::NoModifier, letter);
        const int height = field->height();
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        QCoreApplication::sendEvent(field, &press);
        QCoreApplication::sendEvent(field, &release);
        QCoreApplication::processEvents();
        const double wall = timer.nsecsElapsed() / 1e6;
        costs.wall.append(wall);
        costs.cpu.append(threadCpuMs() - cpu);
        if (field->height() != height) {
            ++costs.growths;
            costs.growthMax = std::max(costs.growthMax, wall);
        }
        // Words, so that the text wraps as typed text does.
        if (i % 7 == 6) {
            QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(field, &space);
        }
    }
    return costs;
}

// Keystrokes in the message field with the 5,000-message chat open, beside
// the same keystrokes in a bare plain-text field in a window of the same size.
void measureKeystrokes(ChatPanel *panel)
{
    QPlainTextEdit *field = panel->messageField();
    field->clear();
    const KeyCosts program = typeInto(field, 600);
    field->clear();
    QCoreApplication::processEvents();

    QWidget window;
    window.resize(panel->window()->size());
    auto *bare = new QPlainTextEdit(&window);
    bare->setGeometry(20, window.height() - 140, panel->messageField()->width(), 100);
    window.show();
    QCoreApplication::processEvents();
    const KeyCosts reference = typeInto(bare, 600);
    std::printf("keystroke in the message field, 5,000-message chat open: median %.3f ms, max %.3f ms (CPU median "
                "%.3f ms, max %.3f ms; %d keystrokes grew the field, slowest %.3f ms); bare plain-text field: median "
                "%.3f ms, max %.3f ms (CPU median %.3f ms, max %.3f ms); budget 1 ms\n",
                median(program.wall), maximum(program.wall), median(program.cpu), maximum(program.cpu),
                program.growths, program.growthMax, median(reference.wall), maximum(reference.wall),
                median(reference.cpu), maximum(reference.cpu));
}

// Resident memory while the same 100 chats are opened again and again.
void measureReopeningMemory(const std::function<void(const QString &, const QString &)> &open,
                            const QStringList &chats)
{
    QList<double> rss;
    for (int round = 0; round < 8; ++round) {
        for (const QString &id : chats)
            open(notebook, id);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        rss.append(residentKb());
    }
    QStringList shown;
    for (double kb : rss)
        shown.append(QString::number(kb, 'f', 0));
    std::printf("resident size after each round of opening the same 100 chats (KB): %s; growth per opening after the "
                "second round: %.2f KB (reference: the first round itself grew to %.1f MB)\n",
                qPrintable(shown.join(QStringLiteral(", "))), (rss.last() - rss.at(1)) / ((rss.size() - 2) * 100.0),
                rss.first() / 1024.0);
}

// The longest time the event loop went without turning, while it runs.
class PauseMeter
{
public:
    PauseMeter()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        _longest = 0;
        _clock.start();
        _last = 0;
        _timer.start();
    }
    double stop()
    {
        _timer.stop();
        tick();
        return _longest;
    }

private:
    void tick()
    {
        const double now = _clock.nsecsElapsed() / 1e6;
        _longest = std::max(_longest, now - _last);
        _last = now;
    }
    QTimer _timer;
    QElapsedTimer _clock;
    double _last = 0;
    double _longest = 0;
};

// A text of `bytes` characters as people paste it: lines of prose and code.
QString pastedText(qsizetype bytes)
{
    QString text;
    text.reserve(bytes + 200);
    for (int line = 0; text.size() < bytes; ++line) {
        if (line % 5 == 4)
            text += QStringLiteral("    if (value_%1 > limit) { total += value_%1 * 2; }\n").arg(line);
        else
            text += QStringLiteral("Line %1 of the pasted text, long enough to wrap in a narrow field now and then.\n").arg(line);
    }
    text.truncate(bytes);
    return text;
}

// A 10 MB text pasted into the message field through the clipboard and sent
// to a local server: the longest pause of the event loop during each step,
// beside the longest pause of the idle loop over the same time.
void measureHugePaste(HomePageState *state, ChatPanel *panel)
{
    constexpr qsizetype size = 10 * 1024 * 1024;
    Server source(20, 5);
    state->tree()->_createNewNote();
    const QString id = *state->selection()->selectedNote()->id();
    pump([&] { return state->selection()->chatProcess(id) && panel->messageField()->isEnabled(); });
    state->selection()->updateModel(AIModel(QStringLiteral("bench-paste"), QStringLiteral("Bench"), QStringLiteral("m"),
                                            source.url(), QStringLiteral("me"), QStringLiteral("sk-bench"), 0.3, 256,
                                            ModelType::openai));
    QPlainTextEdit *field = panel->messageField();
    field->clear();
    field->setFocus();
    QGuiApplication::clipboard()->setText(pastedText(size));
    PauseMeter meter;

    // Idle reference.
    meter.start();
    pump([] { return false; }, 2000);
    const double idle = meter.stop();

    // Paste.
    QElapsedTimer timer;
    timer.start();
    meter.start();
    QCoreApplication::postEvent(field, new QKeyEvent(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier));
    QCoreApplication::postEvent(field, new QKeyEvent(QEvent::KeyRelease, Qt::Key_V, Qt::ControlModifier));
    pump([&] { return field->document()->characterCount() > size; }, 120000);
    const double pasted = timer.nsecsElapsed() / 1e6;
    pump([] { return false; }, 1000);
    const double pastePause = meter.stop();
    const QRect fieldRect(field->mapTo(panel, QPoint(0, 0)), field->size());
    const QRect selectorRect(panel->modelSelector()->mapTo(panel, QPoint(0, 0)), panel->modelSelector()->size());
    std::printf("paste of 10 MB into the message field: %.0f ms until in the field, longest event-loop pause %.1f ms; "
                "idle loop's longest pause %.1f ms; field %d px high, its bottom %d px above the model selector\n",
                pasted, pastePause, idle, field->height(), selectorRect.top() - fieldRect.bottom() - 1);

    // Send.
    ChatProcess *process = state->selection()->chatProcess(id);
    const qsizetype before = process->messages().size();
    timer.start();
    meter.start();
    QCoreApplication::postEvent(field, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    const auto done = [&] { return process->messages().size() == before + 2 && !process->isProcessing(); };
    pump(done, 120000);
    const double sent = timer.nsecsElapsed() / 1e6;
    pump([] { return false; }, 1000);
    const double sendPause = meter.stop();
    std::printf("send of the 10 MB prompt: %s after %.0f ms, longest event-loop pause %.1f ms; idle loop's longest "
                "pause %.1f ms; title %lld characters\n",
                done() ? "reply complete" : "NOT COMPLETE", sent, sendPause, idle,
                static_cast<long long>(state->selection()->selectedNote()->title().size()));
}

} // namespace

int main(int argc, char **argv)
{
    mainEnteredNs = monotonicNs();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QStringList args = [&] {
        QStringList out;
        for (int i = 1; i < argc; ++i)
            out.append(QString::fromLocal8Bit(argv[i]));
        return out;
    }();
    if (args.value(0) == u"--serve") {
        QCoreApplication app(argc, argv);
        return serve(args.value(1).toInt(), args.value(2).toInt());
    }
    // The program's own main() starts reading the font configuration before
    // it makes its QApplication; the references do not.
    if (args.value(0) == u"--startup-app")
        beginStartupBeforeApplication();
    QApplication app(argc, argv);
    if (args.value(0).startsWith(u"--startup-"))
        return startupChild(args.value(0), args.value(1), monotonicNs());
    const auto wanted = [&args](const char *section) {
        return args.isEmpty() || args.contains(QString::fromLatin1(section));
    };

    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir scratch;
    // PARVELLO_BENCH_KEEP=1 keeps the store for looking at a start-up alone
    // (bench_window --startup-app DIR).
    scratch.setAutoRemove(!qEnvironmentVariableIsSet("PARVELLO_BENCH_KEEP"));
    prepareStore(scratch.path());
    auto &db = DatabaseService::instance();
    db.createNotebook(Notebook(notebook, notebook));
    db.createNotebook(Notebook(QStringLiteral("Big"), QStringLiteral("Big")));
    const QDateTime now = QDateTime::currentDateTime();
    const QString chat10 = insertChat(notebook, QStringLiteral("ten messages"), 10, 5, now.addSecs(50));
    const QString chat100 = insertChat(notebook, QStringLiteral("hundred messages"), 100, 9, now.addSecs(40));
    const QString chat5000 = insertChat(notebook, QStringLiteral("5,000 messages"), 5000, 9, now.addSecs(30));
    QStringList hundredChats;
    for (int i = 0; i < 100; ++i)
        hundredChats.append(insertChat(notebook, QStringLiteral("chat %1").arg(i), 20, 6, now.addSecs(-i)));
    // A tree of 10,000 notes in the second notebook.
    const QString bigChat = insertChat(QStringLiteral("Big"), QStringLiteral("in a big tree"), 10, 5, now.addSecs(60));
    {
        // Written in one transaction, as the store's own inserts would take minutes.
        db.closeCurrentDatabase();
        QSqlDatabase big = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-seed"));
        big.setDatabaseName(db.notebooksDirectory() + QStringLiteral("/Big.covdata"));
        big.open();
        big.transaction();
        QSqlQuery insert(big);
        insert.prepare(QStringLiteral("INSERT INTO titleitems (id, title, is_folder, parent_id, content, tags, "
                                      "created_at, updated_at) VALUES (?, ?, 0, '0', '', '', ?, ?)"));
        for (int i = 0; i < 9999; ++i) {
            const QString when = now.addSecs(-i).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
            insert.addBindValue(QStringLiteral("benchnote%1").arg(i, 8, 10, QLatin1Char('0')));
            insert.addBindValue(QStringLiteral("note %1").arg(i));
            insert.addBindValue(when);
            insert.addBindValue(when);
            insert.exec();
        }
        big.commit();
        big.close();
        big = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-seed"));
    }

    // Start-up first, on this store as written (fresh processes each round,
    // taking turns so that a change in the machine's load hits all alike).
    if (wanted("startup")) {
        // An earlier run would have left the search index of the notebook
        // it showed.
        if (SearchIndex *index = db.searchIndex(notebook)) {
            index->ensureCurrent();
            pump([index] { return index->state() != SearchIndex::State::Building; });
        }
        measureStartup(scratch.path());
    }
    if (!args.contains(QStringLiteral("profile-stream")) && !wanted("streaming") && !wanted("scrolling")
        && !wanted("keys") && !wanted("memory") && !wanted("paste"))
        return 0;

    // The window in this process.
    Server server(2000, 5);
    const AIModel local(QStringLiteral("bench-local"), QStringLiteral("Bench"), QStringLiteral("m"), server.url(),
                        QStringLiteral("me"), QStringLiteral("sk-bench"), 0.3, 256, ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("bench-local"));
    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *state = home->state();
    pump([state] { return !state->isLoading(); });
    ChatPanel *panel = home->chatPanel();
    MessageListView *list = panel->messageList();

    const auto open = [&](const QString &notebookId, const QString &id) {
        if (!state->tree()->selectedNotebook() || state->tree()->selectedNotebook()->id() != notebookId) {
            for (const Notebook &n : state->tree()->notebooks())
                if (n.id() == notebookId)
                    state->tree()->_selectNotebook(n);
        }
        state->selection()->_selectNote(db.getNote(notebookId, id));
        // Open means shown: the panel shows the list (it switches faces on
        // its next frame) and the list has built its items.
        pump([&] { return state->selection()->chatProcess(id) && list->model() == state->selection()->chatProcess(id)->messageModel()
                          && list->isVisible() && !list->visibleItems().isEmpty(); });
        // A notebook opened for the first time builds its search index on a
        // worker thread: let that finish, it is not what is measured here.
        // The window starts the build a turn or two after the chat is read,
        // so the index's own state is waited for, not the progress shown.
        pump([&] {
            SearchIndex *index = db.searchIndex(notebookId);
            if (index && index->state() == SearchIndex::State::Closed)
                index->ensureCurrent();
            return !index || index->state() == SearchIndex::State::Ready || index->state() == SearchIndex::State::Failed;
        });
        pump([&] { return !state->tree()->searchIndexProgress(); });
    };

    // Streams one reply into a chat process; returns the CPU ms at each
    // change of the reply's row with the pieces it holds by then (the chat
    // may hand several pieces to its model at once).
    const auto streamInto = [&](ChatProcess *process, int pieces, int interval) {
        Server source(pieces, interval);
        const AIModel model(QStringLiteral("bench-local"), QStringLiteral("Bench"), QStringLiteral("m"), source.url(),
                            QStringLiteral("me"), QStringLiteral("sk-bench"), 0.3, 256, ModelType::openai);
        QList<Mark> marks;
        const QMetaObject::Connection counting =
            QObject::connect(process->messageModel(), &QAbstractItemModel::dataChanged, [&marks, process] {
                marks.append({cpuMs(), piecesIn(process->messages().constLast().content.size())});
            });
        const double start = cpuMs();
        marks.append({start, 0});
        process->sendMessage(QStringLiteral("Stream, please."), model);
        pump([process] { return !process->isProcessing(); }, 600000);
        QCoreApplication::processEvents();
        marks.append({cpuMs(), pieces});
        QObject::disconnect(counting);
        return marks;
    };
    // ... into the chat shown.
    const auto stream = [&](const QString &notebookId, const QString &id, int pieces, int interval) {
        open(notebookId, id);
        return streamInto(state->selection()->chatProcess(id), pieces, interval);
    };
    // ... into a chat of the open notebook that is not on screen (what the
    // program spends receiving, parsing and storing a reply, without drawing).
    const auto streamHidden = [&](const QString &id, int pieces, int interval) {
        ChatProcess process(id, notebook, {});
        bool loaded = false;
        QObject::connect(&process, &ChatProcess::loadFinished, [&loaded] { loaded = true; });
        pump([&loaded] { return loaded; });
        return streamInto(&process, pieces, interval);
    };
    // CPU per piece from the first change holding `from` pieces to the first
    // holding `to`.
    const auto perPiece = [](const QList<Mark> &marks, int from, int to) {
        const auto reaching = [&marks](int pieces, qsizetype after) {
            qsizetype i = after + 1;
            while (i < marks.size() - 1 && marks.at(i).pieces < pieces)
                ++i;
            return i;
        };
        const qsizetype a = reaching(from, 0);
        const qsizetype b = reaching(to, a);
        return (marks.at(b).cpu - marks.at(a).cpu) / std::max(1, marks.at(b).pieces - marks.at(a).pieces);
    };

    // One reply alone, for a profiler (not part of the default run).
    if (args.contains(QStringLiteral("profile-stream"))) {
        // The monotonic clock's seconds, as perf record -k CLOCK_MONOTONIC
        // stamps its samples: perf report --time FROM,TO shows the reply alone.
        const auto monotonic = [] {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            return t.tv_sec + t.tv_nsec / 1e9;
        };
        open(notebook, chat10);
        const bool hidden = args.contains(QStringLiteral("hidden"));
        PaintCounter paints;
        qApp->installEventFilter(&paints);
        const double from = monotonic();
        const int slow = args.contains(QStringLiteral("slow")) ? 4 : 1;
        const bool big = args.contains(QStringLiteral("big"));
        const QString &shown = big ? bigChat : args.contains(QStringLiteral("long")) ? chat5000 : chat10;
        const QList<Mark> marks = hidden ? streamHidden(chat100, 2000 / slow, 5 * slow)
                                         : stream(big ? QStringLiteral("Big") : notebook, shown, 2000 / slow, 5 * slow);
        std::printf("reply of %d pieces, %d ms apart%s: program %.0f ms CPU, %d changes of the reply's row "
                    "(monotonic %.6f to %.6f)\n",
                    2000 / slow, 5 * slow, hidden ? " into a chat not on screen" : "", marks.last().cpu - marks.first().cpu,
                    static_cast<int>(marks.size()) - 2, from, monotonic());
        qApp->removeEventFilter(&paints);
        for (auto it = paints.counts.cbegin(); it != paints.counts.cend(); ++it)
            std::printf("  paint events of %s: %d, %.1f Mpx\n", it.key().constData(), it->events, it->pixels / 1e6);
    }

    // Streaming beside curl.
    if (wanted("streaming")) {
        for (const auto &[pieces, interval] : {std::pair{2000, 5}, std::pair{500, 20}}) {
            const double curl = curlCpuMs(pieces, interval);
            const QList<Mark> marks = stream(notebook, chat10, pieces, interval);
            const double program = marks.last().cpu - marks.first().cpu;
            std::printf("reply of %d pieces, %d ms apart: program %.0f ms CPU (%.3f ms per piece); curl %.0f ms CPU "
                        "(ratio %.1f)\n",
                        pieces, interval, program, program / pieces, curl, program / std::max(1.0, curl));
            if (pieces == 2000)
                std::printf("  per piece at the start (first KB) %.3f ms, at the end (near 100 KB) %.3f ms (ratio %.2f)\n",
                            perPiece(marks, 20, 220), perPiece(marks, 1780, 1980),
                            perPiece(marks, 1780, 1980) / perPiece(marks, 20, 220));
        }
        const double small = perPiece(stream(notebook, chat10, 400, 5), 20, 380);
        const double longChat = perPiece(stream(notebook, chat5000, 400, 5), 20, 380);
        const double bigTree = perPiece(stream(QStringLiteral("Big"), bigChat, 400, 5), 20, 380);
        std::printf("CPU per piece: chat of 10 messages, tree of 10 notes %.3f ms; chat of 5,000 messages %.3f ms "
                    "(ratio %.2f); tree of 10,000 notes %.3f ms (ratio %.2f)\n",
                    small, longChat, longChat / small, bigTree, bigTree / small);
    }

    // Scrolling, laid out and painted.
    if (wanted("scrolling")) {
        const auto scrolling = [&](const QString &id) {
            open(notebook, id);
            QScrollBar *bar = list->verticalScrollBar();
            bar->setValue(0);
            list->layoutNow();
            QList<double> pages, wheels;
            for (int i = 0; i < 40 && bar->value() < bar->maximum(); ++i) {
                QElapsedTimer timer;
                timer.start();
                bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
                list->viewport()->repaint();
                pages.append(timer.nsecsElapsed() / 1e6);
            }
            for (int i = 0; i < 80; ++i) {
                const QPointF at(list->viewport()->width() / 2.0, list->viewport()->height() / 2.0);
                QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, i < 40 ? -120 : 120),
                                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                QElapsedTimer timer;
                timer.start();
                QCoreApplication::sendEvent(list->viewport(), &wheel);
                list->viewport()->repaint();
                wheels.append(timer.nsecsElapsed() / 1e6);
            }
            return std::pair{pages, wheels};
        };
        const auto [pages100, wheels100] = scrolling(chat100);
        const auto [pages5000, wheels5000] = scrolling(chat5000);
        std::printf("page step, 5,000 messages: median %.2f ms, max %.2f ms; 100 messages: median %.2f ms, max %.2f ms; "
                    "frame 16.7 ms\n",
                    median(pages5000), maximum(pages5000), median(pages100), maximum(pages100));
        std::printf("wheel step, 5,000 messages: median %.2f ms, max %.2f ms; 100 messages: median %.2f ms, max %.2f ms; "
                    "frame 16.7 ms\n",
                    median(wheels5000), maximum(wheels5000), median(wheels100), maximum(wheels100));
    }

    if (wanted("keys"))
        measureKeystrokes(panel);
    if (wanted("memory"))
        measureReopeningMemory(open, hundredChats);
    if (wanted("paste"))
        measureHugePaste(state, panel);
    return 0;
}
