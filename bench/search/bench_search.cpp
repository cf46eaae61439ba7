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
// and the longest pause of the UI thread's event loop meanwhile are printed.
// The notebooks are written once, outside the timings, in a temporary folder
// (set PARVELLO_BENCH_DIR to put it elsewhere).
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "utils/commonutil.h"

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

const QString kRareWord = QStringLiteral("quokkaphile");
const QString kAbsentWord = QStringLiteral("xylophonist");
const QString kCommonWord = QStringLiteral("because");
const int kSizes[] = {100, 1000, 10000};

DatabaseService *g_store = nullptr;

const QStringList &vocabulary()
{
    static const QStringList words = QStringLiteral(
        "the model answer question code function value table window folder note chat stream token request "
        "response server client python rust query index result error message context prompt system user "
        "assistant temperature latency buffer memory thread render markdown latex matrix vector sum product "
        "example however therefore simple detail reason summary explain compare improve measure")
                                         .split(QLatin1Char(' '));
    return words;
}

QString sentence(QRandomGenerator &random, int minChars)
{
    QString text;
    const QStringList &words = vocabulary();
    while (text.size() < minChars) {
        text += words.at(random.bounded(words.size()));
        text += random.bounded(12) == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    return text;
}

// A transcript of about bytes; the common word once in every chat.
QString transcript(QRandomGenerator &random, int bytes, bool withRareWord)
{
    QJsonArray messages;
    int size = 0;
    for (int i = 0; size < bytes; ++i) {
        QString content = sentence(random, i % 2 == 0 ? 300 : 1900);
        if (i == 1)
            content += QLatin1Char(' ') + kCommonWord;
        if (withRareWord && i == 0)
            content += QLatin1Char(' ') + kRareWord;
        size += content.size() + 40;
        messages.append(QJsonObject{{QStringLiteral("role"), i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant")},
                                    {QStringLiteral("content"), content}});
    }
    return QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact));
}

bool generate(const QString &path, int chats, int transcriptBytes)
{
    QRandomGenerator random(20240501 + chats);
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("generator"));
        db.setDatabaseName(path);
        ok = db.open() && db.transaction();
        QSqlQuery item(db);
        item.prepare(QStringLiteral("INSERT INTO titleitems (id, title, is_folder, parent_id, content, tags, "
                                    "created_at, updated_at) VALUES (?, ?, 0, '0', '', '', ?, ?)"));
        QSqlQuery conversation(db);
        conversation.prepare(QStringLiteral("INSERT INTO conversations (id, titleitem_id, messages, model_id, "
                                            "created_at, updated_at) VALUES (?, ?, ?, 'gpt-4o', ?, ?)"));
        const QDateTime start(QDate(2024, 1, 1), QTime(8, 0), Qt::LocalTime);
        for (int c = 0; ok && c < chats; ++c) {
            const QString id = CommonUtil::generateCompactUuid();
            const QString when = start.addSecs(60 * c).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
            item.addBindValue(id);
            item.addBindValue(sentence(random, 30).trimmed());
            item.addBindValue(when);
            item.addBindValue(when);
            conversation.addBindValue(CommonUtil::generateCompactUuid());
            conversation.addBindValue(id);
            conversation.addBindValue(transcript(random, transcriptBytes, c == chats / 2));
            conversation.addBindValue(when);
            conversation.addBindValue(when);
            ok = item.exec() && conversation.exec();
            if (!ok)
                std::fprintf(stderr, "generation failed: %s %s\n", qPrintable(item.lastError().text()),
                             qPrintable(conversation.lastError().text()));
        }
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("generator"));
    return ok;
}

// Builds the index as the program does and reports what it cost.
bool buildIndex(const QString &notebook, const QString &path)
{
    SearchIndex *index = g_store->searchIndex(notebook);
    // Measures how long the event loop is kept from running meanwhile.
    qint64 longestPause = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestPause = std::max(longestPause, sinceTick.restart());
    });
    QElapsedTimer timer;
    timer.start();
    const std::clock_t cpuStart = std::clock();
    tick.start();
    sinceTick.restart();
    index->ensureCurrent();
    while (index->state() == SearchIndex::State::Building)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    tick.stop();
    const double seconds = double(timer.elapsed()) / 1e3;
    const double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (index->state() != SearchIndex::State::Ready) {
        std::fprintf(stderr, "index build failed: %s\n", qPrintable(index->lastError()));
        return false;
    }
    // The reference: the longest pause of the same event loop with nothing
    // to do, over as long a time (at most 10 s), on this machine as loaded
    // as it is now.
    qint64 idlePause = 0;
    {
        const qint64 building = longestPause;
        longestPause = 0;
        QElapsedTimer idle;
        idle.start();
        tick.start();
        sinceTick.restart();
        while (idle.elapsed() < std::min<qint64>(timer.elapsed(), 10000))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        tick.stop();
        idlePause = longestPause;
        longestPause = building;
    }
    std::printf("%s: index built in %.1f s (%.1f s of CPU, both threads); index %.1f MB beside a %.1f MB notebook; "
                "longest event-loop pause during the build %lld ms (idle loop: %lld ms)\n",
                qPrintable(notebook), seconds, cpuSeconds, double(QFileInfo(index->path()).size()) / 1e6,
                double(QFileInfo(path).size()) / 1e6, static_cast<long long>(longestPause), static_cast<long long>(idlePause));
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
    const int chatKb = qEnvironmentVariableIsSet("PARVELLO_BENCH_CHAT_KB")
        ? qEnvironmentVariableIntValue("PARVELLO_BENCH_CHAT_KB")
        : 20;

    QTemporaryDir scratch(qEnvironmentVariable("PARVELLO_BENCH_DIR", QDir::tempPath()) + QStringLiteral("/parvello-bench-XXXXXX"));
    DatabaseService store;
    store.setDatabasesDirectory(scratch.path());
    g_store = &store;
    try {
        store.initialize();
        for (const int size : kSizes) {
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
    for (const int size : kSizes) {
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
    for (const int size : kSizes)
        QSqlDatabase::database(QStringLiteral("like.chats%1").arg(size), false).close();
    return 0;
}
