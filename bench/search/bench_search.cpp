// Search figures on generated notebooks of 100, 1,000 and 10,000 chats with
// about 20 KB of transcript each (PARVELLO_BENCH_CHAT_KB changes the size).
//
// For a rare word (one chat), an absent word and a common word (every
// chat), each size is searched three ways in the same run:
//   indexed      the store's search with the notebook's index ready
//   text scan    the same search with the index switched off: every
//                transcript's message texts are read (what runs while the
//                index is built)
//   JSON LIKE    the former search: LIKE '%word%' over the transcripts' JSON
// Before the searches, the index of each notebook is built as the program
// builds it (worker thread), and its time, its size beside the notebook's,
// and the pauses of the UI thread's event loop meanwhile (the longest, and
// how many were longer than a 16 ms frame) are printed beside the same
// loop's pauses when idle. bench_search_window measures the same in the
// real window. PARVELLO_BENCH_SIZES="1000" runs fewer sizes.
// The notebooks are written once, outside the timings, in a temporary folder
// (set PARVELLO_BENCH_DIR to put it elsewhere).
#include "services/databaseservice.h"
#include "services/searchindex.h"

#include "benchnotebook.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

namespace {


DatabaseService *g_store = nullptr;

using namespace BenchNotebook;

// Pauses of the UI thread's event loop: a 1 ms timer notes how long it was
// kept waiting each time.
class PauseMeter final
{
public:
    PauseMeter()
    {
        _tick.setInterval(1);
        _tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_tick, &QTimer::timeout, [this] {
            const qint64 gap = _since.restart();
            _longest = std::max(_longest, gap);
            if (gap > 16)
                ++_overFrame;
        });
    }
    void start()
    {
        _longest = 0;
        _overFrame = 0;
        _tick.start();
        _since.start();
    }
    void stop() { _tick.stop(); }
    qint64 longest() const { return _longest; }
    int overFrame() const { return _overFrame; }

private:
    QTimer _tick;
    QElapsedTimer _since;
    qint64 _longest = 0;
    int _overFrame = 0;
};

// Builds the index as the program does and reports what it cost.
bool buildIndex(const QString &notebook, const QString &path)
{
    SearchIndex *index = g_store->searchIndex(notebook);
    PauseMeter meter;
    QElapsedTimer timer;
    timer.start();
    const std::clock_t cpuStart = std::clock();
    meter.start();
    index->ensureCurrent();
    while (index->state() == SearchIndex::State::Building)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    meter.stop();
    const qint64 buildMs = timer.elapsed();
    const double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (index->state() != SearchIndex::State::Ready) {
        std::fprintf(stderr, "index build failed: %s\n", qPrintable(index->lastError()));
        return false;
    }
    const qint64 building = meter.longest();
    const int buildingOver = meter.overFrame();
    // The reference: the same event loop with nothing to do, over as long a
    // time (at most 30 s), on this machine as loaded as it is now.
    const qint64 idleMs = std::min<qint64>(buildMs, 30000);
    QElapsedTimer idle;
    idle.start();
    meter.start();
    while (idle.elapsed() < idleMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    meter.stop();
    std::printf("%s: index built in %.1f s (%.1f s of CPU, both threads); index %.1f MB beside a %.1f MB notebook; "
                "event-loop pauses during the build: longest %lld ms, %d over 16 ms (%.2f/s); idle loop over %.1f s: "
                "longest %lld ms, %d over 16 ms (%.2f/s)\n",
                qPrintable(notebook), buildMs / 1e3, cpuSeconds, double(QFileInfo(index->path()).size()) / 1e6,
                double(QFileInfo(path).size()) / 1e6, static_cast<long long>(building), buildingOver,
                buildingOver * 1e3 / std::max<qint64>(1, buildMs), idleMs / 1e3, static_cast<long long>(meter.longest()),
                meter.overFrame(), meter.overFrame() * 1e3 / std::max<qint64>(1, idleMs));
    std::fflush(stdout);
    return true;
}

enum class Way { Indexed, TextScan, JsonLike };

void search(benchmark::State &state, QString notebook, QString word, Way way, qsizetype expected)
{
    qsizetype hits = 0;
    if (way == Way::JsonLike) {
        // The former query B, on a connection of its own.
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("like.") + notebook);
        for (auto _ : state) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT * FROM titleitems WHERE id IN (SELECT titleitem_id FROM "
                                         "conversations WHERE messages LIKE ?) AND is_folder = 0 "
                                         "ORDER BY updated_at DESC"));
            query.addBindValue(QLatin1Char('%') + word + QLatin1Char('%'));
            query.exec();
            // As the former search did: every row becomes a Note.
            QList<Note> notes;
            while (query.next()) {
                QVariantMap row;
                for (int i = 0; i < query.record().count(); ++i)
                    row.insert(query.record().fieldName(i), query.value(i));
                notes.append(Note::fromMap(row));
            }
            hits = notes.size();
        }
    } else {
        g_store->setSearchIndexEnabled(way == Way::Indexed);
        for (auto _ : state)
            hits = g_store->searchNotes(notebook, word).size();
        g_store->setSearchIndexEnabled(true);
    }
    if (hits != expected)
        state.SkipWithError("unexpected number of hits");
    state.counters["hits"] = double(hits);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // PARVELLO_BENCH_SIZES="1000" runs fewer sizes.
    QList<int> sizes;
    for (const QString &size : qEnvironmentVariable("PARVELLO_BENCH_SIZES", QStringLiteral("100,1000,10000"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts))
        sizes.append(size.toInt());
    const int chatKb = qEnvironmentVariableIsSet("PARVELLO_BENCH_CHAT_KB")
        ? qEnvironmentVariableIntValue("PARVELLO_BENCH_CHAT_KB")
        : 20;

    QTemporaryDir scratch(qEnvironmentVariable("PARVELLO_BENCH_DIR", QDir::tempPath()) + QStringLiteral("/parvello-bench-XXXXXX"));
    DatabaseService store;
    store.setDatabasesDirectory(scratch.path());
    g_store = &store;
    try {
        store.initialize();
        for (const int size : sizes) {
            const QString notebook = QStringLiteral("chats%1").arg(size);
            store.createLocalNotebook(notebook);
            store.closeCurrentDatabase();
            const QString path = QDir(store.notebooksDirectory()).filePath(notebook + QStringLiteral(".covdata"));
            QElapsedTimer timer;
            timer.start();
            if (!generate(path, size, chatKb * 1024))
                return 1;
            std::printf("%s: generated %d chats of about %d KB, %.1f MB, in %.1f s\n", qPrintable(notebook), size,
                        chatKb, double(QFileInfo(path).size()) / 1e6, double(timer.elapsed()) / 1e3);
            if (!buildIndex(notebook, path))
                return 1;
            QSqlDatabase like = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("like.") + notebook);
            like.setDatabaseName(path);
            like.open();
        }
    } catch (const DatabaseError &e) {
        std::fprintf(stderr, "store failure: %s\n", qPrintable(e.message()));
        return 1;
    }

    const auto ms = benchmark::kMillisecond;
    for (const int size : sizes) {
        const QString notebook = QStringLiteral("chats%1").arg(size);
        const struct
        {
            const char *name;
            QString word;
            qsizetype hits;
        } words[] = {{"rare", kRareWord, 1}, {"absent", kAbsentWord, 0}, {"common", kCommonWord, size}};
        for (const auto &w : words) {
            const std::string base = std::to_string(size) + " chats, " + w.name + " word, ";
            benchmark::RegisterBenchmark((base + "indexed").c_str(), search, notebook, w.word, Way::Indexed, w.hits)
                ->Unit(ms);
            benchmark::RegisterBenchmark((base + "text scan").c_str(), search, notebook, w.word, Way::TextScan, w.hits)
                ->Unit(ms);
            benchmark::RegisterBenchmark((base + "JSON LIKE").c_str(), search, notebook, w.word, Way::JsonLike, w.hits)
                ->Unit(ms);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const int size : sizes)
        QSqlDatabase::database(QStringLiteral("like.chats%1").arg(size), false).close();
    return 0;
}
