// Search as a user feels it, in the real window (offscreen), on a generated
// notebook of 10,000 chats of about 20 KB (PARVELLO_BENCH_CHATS and
// PARVELLO_BENCH_CHAT_KB change that). Each figure is printed beside a
// reference measured in the same run:
//  - the build of the notebook's search index that the window starts when
//    it opens the notebook: pauses of the UI thread's event loop meanwhile
//    (the longest, how many were longer than a 16 ms frame, per second),
//    beside the same loop's pauses while the window sits idle afterwards,
//    over as long a time (at most 30 s); and the progress steps drawn;
//  - typing a word letter by letter with results following each key: the
//    UI thread's time per key (search, notes panel refreshed and painted),
//    for a common word (in every chat), a rare word (one chat) and an
//    absent word, beside one search of the same word that scans the
//    transcripts (the index switched off: what runs without it).
// The load average is printed first and last: the machine is shared.
// Run from a Release build (preset "bench"):
//   build/bench/bench/search/bench_search_window
#include "app/myapp.h"
#include "app/startup.h"
#include "models/aimodel.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "screens/home/notespanel.h"
#include "screens/home/notestreestate.h"
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "utils/appsetting.h"
#include "utils/encryptionutil.h"
#include "utils/preferencesstore.h"

#include "benchnotebook.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const QString kNotebook = QStringLiteral("Chats");

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

void pump(const std::function<bool()> &until, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!until() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Pauses of the event loop: a 1 ms timer notes how long it was kept waiting.
struct Pauses
{
    qint64 longest = 0;
    int overFrame = 0;
    qint64 spanMs = 0;
};

Pauses measurePauses(const std::function<bool()> &until, qint64 maxMs)
{
    Pauses pauses;
    QElapsedTimer since;
    QTimer tick;
    tick.setInterval(1);
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 gap = since.restart();
        pauses.longest = std::max(pauses.longest, gap);
        if (gap > 16)
            ++pauses.overFrame;
    });
    QElapsedTimer span;
    span.start();
    since.start();
    tick.start();
    while (!until() && span.elapsed() < maxMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    tick.stop();
    pauses.spanMs = span.elapsed();
    return pauses;
}

QString describe(const Pauses &p)
{
    return QStringLiteral("longest %1 ms, %2 over 16 ms (%3 per s) in %4 s")
        .arg(p.longest)
        .arg(p.overFrame)
        .arg(p.overFrame * 1e3 / std::max<qint64>(1, p.spanMs), 0, 'f', 2)
        .arg(p.spanMs / 1e3, 0, 'f', 1);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int chats = qEnvironmentVariableIsSet("PARVELLO_BENCH_CHATS") ? qEnvironmentVariableIntValue("PARVELLO_BENCH_CHATS")
                                                                         : 10000;
    const int chatKb = qEnvironmentVariableIsSet("PARVELLO_BENCH_CHAT_KB")
        ? qEnvironmentVariableIntValue("PARVELLO_BENCH_CHAT_KB")
        : 20;
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));
    std::fflush(stdout);

    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir scratch(qEnvironmentVariable("PARVELLO_BENCH_DIR", QDir::tempPath())
                          + QStringLiteral("/parvello-bench-XXXXXX"));
    PreferencesStore::useFile(scratch.filePath(QStringLiteral("preferences.json")));
    for (const char *key : {"downCfgUrl", "downCfgUrlbackup", "downModelsUrl", "backupModelsUrl"})
        AppSetting::setUserStringConfig(QString::fromLatin1(key), QStringLiteral("http://127.0.0.1:9/cfg.json"));
    AppSetting::setUserStringConfig(
        QStringLiteral("keyDefaultModels"),
        EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText(AIModel::fallbackModels()))));
    auto &db = DatabaseService::instance();
    db.setDatabasesDirectory(scratch.path());
    db.initialize();
    db.createNotebook(Notebook(kNotebook, kNotebook));
    db.closeCurrentDatabase();
    const QString path = QDir(db.notebooksDirectory()).filePath(kNotebook + QStringLiteral(".covdata"));
    {
        QElapsedTimer timer;
        timer.start();
        if (!BenchNotebook::generate(path, chats, chatKb * 1024))
            return 1;
        std::printf("generated %d chats of about %d KB: %.1f MB in %.1f s\n", chats, chatKb,
                    double(QFileInfo(path).size()) / 1e6, timer.elapsed() / 1e3);
        std::fflush(stdout);
    }
    // The notebook the window opens: this one, with no index yet.
    AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), kNotebook);

    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    HomePageState *homeState = home->state();
    NotesTreeState *state = homeState->tree();
    NotesPanel *panel = home->notesPanel();
    pump([homeState, state] { return !homeState->isLoading() && state->selectedNotebook(); }, 60000);
    if (!state->selectedNotebook() || state->selectedNotebook()->id() != kNotebook) {
        for (const Notebook &n : state->notebooks())
            if (n.id() == kNotebook)
                state->_selectNotebook(n);
    }
    SearchIndex *index = db.searchIndex(kNotebook);
    index->ensureCurrent();
    if (index->state() != SearchIndex::State::Building) {
        std::fprintf(stderr, "the window did not start building the index (state %d)\n", int(index->state()));
        return 1;
    }

    // The build, as the window runs it.
    auto *bar = panel->findChild<QProgressBar *>(QStringLiteral("indexBar"));
    int stepsDrawn = 0;
    int lastValue = -1;
    QTimer watchBar;
    QObject::connect(&watchBar, &QTimer::timeout, [&] {
        if (bar && bar->isVisible() && bar->value() != lastValue) {
            lastValue = bar->value();
            ++stepsDrawn;
        }
    });
    watchBar.start(50);
    QElapsedTimer buildTimer;
    buildTimer.start();
    // The window's first second belongs to opening it (the last chat is
    // loaded and drawn); the build's pauses are counted after it.
    pump([index] { return index->state() != SearchIndex::State::Building; }, 1000);
    const Pauses building = measurePauses([index] { return index->state() != SearchIndex::State::Building; }, 3600000);
    const qint64 buildMs = buildTimer.elapsed();
    watchBar.stop();
    if (index->state() != SearchIndex::State::Ready) {
        std::fprintf(stderr, "index build failed: %s\n", qPrintable(index->lastError()));
        return 1;
    }
    QCoreApplication::processEvents();
    const Pauses idle = measurePauses([] { return false; }, std::min<qint64>(buildMs, 30000));
    std::printf("index built by the window in %.1f s: %.1f MB beside a %.1f MB notebook; progress drawn in %d steps\n",
                buildMs / 1e3, double(QFileInfo(index->path()).size()) / 1e6, double(QFileInfo(path).size()) / 1e6,
                stepsDrawn);
    std::printf("UI-thread pauses during the build (after the window's first second): %s\n",
                qPrintable(describe(building)));
    std::printf("UI-thread pauses of the idle window:  %s\n", qPrintable(describe(idle)));
    std::fflush(stdout);

    // Typing, letter by letter: what the UI thread does for each key.
    QTreeView *tree = panel->treeView();
    const auto typeWord = [&](const QString &word) {
        QList<double> perKey;
        int shown = 0;
        for (qsizetype n = 1; n <= word.size(); ++n) {
            const QString prefix = word.left(n);
            QElapsedTimer timer;
            timer.start();
            state->setSearchText(prefix);
            state->searchAsYouType();
            panel->refresh();
            tree->viewport()->repaint();
            perKey.append(timer.nsecsElapsed() / 1e6);
            shown = static_cast<int>(state->notes().size());
        }
        state->_performEndSearch();
        panel->refresh();
        QCoreApplication::processEvents();
        return std::pair{perKey, shown};
    };
    const auto scanOnce = [&](const QString &word) {
        db.setSearchIndexEnabled(false);
        QElapsedTimer timer;
        timer.start();
        state->setSearchText(word);
        state->_performSearch();
        panel->refresh();
        tree->viewport()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        db.setSearchIndexEnabled(true);
        state->_performEndSearch();
        panel->refresh();
        QCoreApplication::processEvents();
        return ms;
    };
    const struct
    {
        const char *name;
        QString word;
    } words[] = {{"common", BenchNotebook::kCommonWord},
                 {"rare", BenchNotebook::kRareWord},
                 {"absent", BenchNotebook::kAbsentWord}};
    for (const auto &w : words) {
        typeWord(w.word);  // warm-up: the same caches as the reference has
        const auto [perKey, shown] = typeWord(w.word);
        const double scan = scanOnce(w.word);
        QStringList keys;
        for (const double ms : perKey)
            keys.append(QString::number(ms, 'f', 1));
        std::printf("typing the %s word \"%s\" (%d results): per key %s ms (median %.1f, longest %.1f); one search "
                    "scanning the transcripts: %.1f ms\n",
                    w.name, qPrintable(w.word), shown, qPrintable(keys.join(QStringLiteral(", "))), median(perKey),
                    *std::max_element(perKey.cbegin(), perKey.cend()), scan);
        std::fflush(stdout);
    }
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    return 0;
}
