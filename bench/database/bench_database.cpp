// Notebook store figures on a generated notebook: 10,000 chats with about
// 20 KB of transcript each, in 10 top folders of 20 sub-folders of 50 chats.
// Measures root and folder listings, a search for a word that occurs in one
// transcript only, copying and deleting a 1,020-item top folder, and saving
// a 100 KB transcript. The same single-chat writes are then measured again
// with the notebook's search index open and current, as in the running
// program, where the index follows every write on the UI thread. The
// notebook is built once, outside the timings, in a temporary folder (set
// PARVELLO_BENCH_DIR to keep it elsewhere).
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
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Both main and generate use this name. main creates the notebook under it, and generate fills the
// file named after it.
const QString kNotebook = QStringLiteral("Bench");
// The same sort clause goes to every listing, so the figures compare.
const QString kOrder = QStringLiteral("updated_at DESC");
// The word is added to chat number 7777 only, so the search must return exactly one hit. A
// vocabulary word would match thousands.
const QString kRareWord = QStringLiteral("quokkaphile");
// There are 10 × 20 × 50 = 10,000 chats under 10 + 200 folders.
constexpr int kTopFolders = 10;
constexpr int kSubFolders = 20;
constexpr int kChatsPerFolder = 50;
// This is a target in characters, compared against transcript's running estimate, not against the
// exact JSON length.
constexpr int kTranscriptBytes = 20 * 1024;

// generate fills in the ids and main sets the store. The benchmark functions read them only after
// both have run.
struct Fixture
{
    DatabaseService *store = nullptr;
    QString topFolder;    // 20 sub-folders, 1,000 chats
    QString topicFolder;  // 50 chats
    QString chat;         // target of the transcript saves
} g;

// Split on spaces once, on the first call. The static list is shared by every sentence.
const QStringList &vocabulary()
{
    static const QStringList words = QStringLiteral(
        "the model answer question code function value table window folder note chat stream token request "
        "response server client python rust query index result error message context prompt system user "
        "assistant temperature latency buffer memory thread render markdown latex matrix vector sum product "
        "example because however therefore simple detail reason summary explain compare improve measure")
                                         .split(QLatin1Char(' '));
    return words;
}

// Adds random words until the text holds at least minBytes characters, so it can overshoot by one
// word and its separator. About one separator in twelve is ". ".
QString sentence(QRandomGenerator &random, int minBytes)
{
    QString text;
    const QStringList &words = vocabulary();
    while (text.size() < minBytes) {
        text += words.at(random.bounded(words.size()));
        text += random.bounded(12) == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    return text;
}

// Alternates user messages (even i, about 300 characters) with assistant messages (odd i, about
// 1,900). It stops once the estimate of content plus 40 per message reaches bytes. For 20 KB, each
// pair adds about 2,280, so the text holds about 18 messages.
QString transcript(QRandomGenerator &random, int bytes, bool withRareWord)
{
    QJsonArray messages;
    int size = 0;
    for (int i = 0; size < bytes; ++i) {
        QString content = sentence(random, i % 2 == 0 ? 300 : 1900);
        // i == 3 is an assistant message, so the rare word lands inside an assistant reply.
        if (withRareWord && i == 3)
            content += QLatin1Char(' ') + kRareWord;
        size += content.size() + 40;
        messages.append(QJsonObject{{QStringLiteral("role"), i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant")},
                                    {QStringLiteral("content"), content}});
    }
    return QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact));
}

// Binds args to the ? placeholders by position. On failure it prints the SQL error, and the false
// result ends generation.
bool exec(QSqlQuery &query, const QVariantList &args)
{
    for (int i = 0; i < args.size(); ++i)
        query.bindValue(i, args.at(i));
    if (query.exec())
        return true;
    std::fprintf(stderr, "generation failed: %s\n", qPrintable(query.lastError().text()));
    return false;
}

// Writes the folders and chats straight into the file in one transaction;
// the store is only used to create the notebook and for the measurements.
bool generate(const QString &path)
{
    // The fixed seed gives the same titles and transcripts on every run, so the fixture ids always
    // point to comparable chats.
    QRandomGenerator random(20240501);
    // Uses a separately named connection, removed at the end, so the store's own connections are
    // untouched.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("generator"));
    db.setDatabaseName(path);
    // All 10,210 items and 10,000 conversations go into one transaction. ok is chained through
    // every loop so the first failure stops the work.
    bool ok = db.open() && db.transaction();
    {
        QSqlQuery item(db);
        item.prepare(QStringLiteral("INSERT INTO titleitems (id, title, is_folder, parent_id, content, tags, "
                                    "created_at, updated_at) VALUES (?, ?, ?, ?, '', '', ?, ?)"));
        QSqlQuery conversation(db);
        conversation.prepare(QStringLiteral("INSERT INTO conversations (id, titleitem_id, messages, model_id, "
                                            "created_at, updated_at) VALUES (?, ?, ?, 'gpt-4o', ?, ?)"));
        const QDateTime start(QDate(2024, 1, 1), QTime(8, 0), Qt::LocalTime);
        qint64 tick = 0;
        // Each call moves a shared counter forward by one minute, so every timestamp is distinct
        // and later rows are newer. The first call gives 08:01 and the second 08:02.
        const auto time = [&] {
            return start.addSecs(60 * ++tick).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        };
        int chatNumber = 0;
        for (int t = 0; ok && t < kTopFolders; ++t) {
            const QString top = CommonUtil::generateCompactUuid();
            // Top folders get parent "0", the root id that rootListing lists.
            ok = exec(item, {top, QStringLiteral("Project %1").arg(t), 1, QStringLiteral("0"), time(), time()});
            // The first top folder becomes the copy and delete target: 20 sub-folders plus 1,000
            // chats make 1,020 items inside it.
            if (t == 0)
                g.topFolder = top;
            for (int s = 0; ok && s < kSubFolders; ++s) {
                const QString sub = CommonUtil::generateCompactUuid();
                ok = exec(item, {sub, QStringLiteral("Topic %1.%2").arg(t).arg(s), 1, top, time(), time()});
                // The folder listing and new chats use a sub-folder of the second top folder. New
                // chats therefore never enlarge the folder being copied.
                if (t == 1 && s == 0)
                    g.topicFolder = sub;
                for (int c = 0; ok && c < kChatsPerFolder; ++c, ++chatNumber) {
                    const QString chat = CommonUtil::generateCompactUuid();
                    const QString when = time();
                    // The chat row and its conversation row share one timestamp. The conversation
                    // gets its own fresh id and links to the chat through titleitem_id.
                    ok = exec(item, {chat, sentence(random, 30).trimmed(), 0, sub, when, when})
                        && exec(conversation, {CommonUtil::generateCompactUuid(), chat,
                                               transcript(random, kTranscriptBytes, chatNumber == 7777), when, when});
                    // Chat 4321 is the one whose transcript is saved and whose title is renamed.
                    if (chatNumber == 4321)
                        g.chat = chat;
                }
            }
        }
    }
    // Commits only if every insert succeeded. Otherwise the transaction is left uncommitted when
    // the connection closes.
    ok = ok && db.commit();
    db.close();
    // Drops the last handle before removeDatabase, which Qt expects once no QSqlDatabase still
    // refers to the connection.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("generator"));
    return ok;
}

void rootListing(benchmark::State &state)
{
    // DoNotOptimize keeps the listing result in use, so the call cannot be optimised away.
    for (auto _ : state)
        benchmark::DoNotOptimize(g.store->getNotes(kNotebook, QStringLiteral("0"), kOrder));
    // The item count comes from one extra call made outside the timed loop.
    state.counters["items"] = double(g.store->getNotes(kNotebook, QStringLiteral("0"), kOrder).size());
}

void folderListing(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g.store->getNotes(kNotebook, g.topicFolder, kOrder));
    state.counters["items"] = double(g.store->getNotes(kNotebook, g.topicFolder, kOrder).size());
}

void searchRareWord(benchmark::State &state)
{
    qsizetype hits = 0;
    for (auto _ : state)
        hits = g.store->searchNotes(kNotebook, kRareWord).size();
    // Checks the hit count from the last iteration. Any count other than one marks the run as
    // failed.
    if (hits != 1)
        state.SkipWithError("the rare word should be found in exactly one chat");
    state.counters["hits"] = double(hits);
}

void copyFolder(benchmark::State &state)
{
    // The folder is read once. Each iteration copies this same folder to the root.
    const Note folder = g.store->getNote(kNotebook, g.topFolder);
    for (auto _ : state) {
        const QString copy = g.store->copyNoteToParent(kNotebook, folder, QStringLiteral("0"));
        // The copy is deleted untimed, so every iteration starts from the same notebook and only
        // the copy counts.
        state.PauseTiming();
        g.store->deleteNote(kNotebook, copy);
        state.ResumeTiming();
    }
}

void deleteFolder(benchmark::State &state)
{
    const Note folder = g.store->getNote(kNotebook, g.topFolder);
    for (auto _ : state) {
        // This mirrors copyFolder: the copy is made untimed, and only the delete is measured.
        state.PauseTiming();
        const QString copy = g.store->copyNoteToParent(kNotebook, folder, QStringLiteral("0"));
        state.ResumeTiming();
        g.store->deleteNote(kNotebook, copy);
    }
}

void saveTranscript(benchmark::State &state)
{
    // Two different 100 KB texts take turns, so each save replaces the stored transcript with a
    // different one.
    QRandomGenerator random(7);
    const QString texts[2] = {transcript(random, 100 * 1024, false), transcript(random, 100 * 1024, false)};
    int i = 0;
    for (auto _ : state)
        g.store->saveConversation(kNotebook, g.chat, QStringLiteral("gpt-4o"), texts[i++ % 2]);
    // Reports the UTF-8 size of the first text.
    state.counters["bytes"] = double(texts[0].toUtf8().size());
}

// Opens the search index and waits until its build on the worker is done.
bool indexReady()
{
    SearchIndex *index = g.store->searchIndex(kNotebook);
    QElapsedTimer waited;
    waited.start();
    // Polls until the index reports itself current. Processing events lets results from the worker
    // reach this thread, and the short sleep avoids spinning. It gives up if the index fails or
    // after ten minutes.
    while (!index->ensureCurrent()) {
        if (index->state() == SearchIndex::State::Failed || waited.elapsed() > 10 * 60 * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return true;
}

// Makes a chat note in the topic folder, stamped with the current time. insertNote returns the id
// it is stored under.
Note newChat(const QString &title)
{
    Note::Fields fields;
    fields.title = title;
    fields.parentId = g.topicFolder;
    fields.createdAt = fields.updatedAt = QDateTime::currentDateTime();
    return Note(fields);
}

void newChatIndexed(benchmark::State &state)
{
    if (!indexReady()) {
        state.SkipWithError("the search index did not become ready");
        return;
    }
    for (auto _ : state) {
        // Only the insert is timed. The untimed delete keeps the topic folder at 50 chats.
        const QString id = g.store->insertNote(kNotebook, newChat(QStringLiteral("New chat")));
        state.PauseTiming();
        g.store->deleteNote(kNotebook, id);
        state.ResumeTiming();
    }
}

void renameIndexed(benchmark::State &state)
{
    if (!indexReady()) {
        state.SkipWithError("the search index did not become ready");
        return;
    }
    int i = 0;
    // A new title on each iteration means every update changes the stored value.
    for (auto _ : state)
        g.store->updateNoteTitle(kNotebook, g.chat, QStringLiteral("Renamed %1").arg(++i));
}

void deleteChatIndexed(benchmark::State &state)
{
    if (!indexReady()) {
        state.SkipWithError("the search index did not become ready");
        return;
    }
    // The 20 KB transcript is built once before the loop, from its own seed.
    const QString transcriptText = [] {
        QRandomGenerator random(11);
        return transcript(random, kTranscriptBytes, false);
    }();
    for (auto _ : state) {
        // Insert and save run untimed, so only the delete of a chat with a transcript is measured
        // while the index follows.
        state.PauseTiming();
        const QString id = g.store->insertNote(kNotebook, newChat(QStringLiteral("Doomed chat")));
        g.store->saveConversation(kNotebook, id, QStringLiteral("gpt-4o"), transcriptText);
        state.ResumeTiming();
        g.store->deleteNote(kNotebook, id);
    }
}

void saveTranscriptIndexed(benchmark::State &state)
{
    if (!indexReady()) {
        state.SkipWithError("the search index did not become ready");
        return;
    }
    // Runs the same body as saveTranscript, but only after the index is current.
    saveTranscript(state);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    // QTemporaryDir replaces the XXXXXX, and the folder is removed when scratch goes out of scope
    // at the end of main.
    QTemporaryDir scratch(qEnvironmentVariable("PARVELLO_BENCH_DIR", QDir::tempPath()) + QStringLiteral("/parvello-bench-XXXXXX"));
    DatabaseService store;
    store.setDatabasesDirectory(scratch.path());
    g.store = &store;

    QElapsedTimer timer;
    timer.start();
    try {
        // Creates the notebook through the store so the file gets its tables, then closes it so
        // generate can write into the file directly.
        store.initialize();
        store.createLocalNotebook(kNotebook);
        store.closeCurrentDatabase();
    } catch (const DatabaseError &e) {
        std::fprintf(stderr, "cannot create the notebook: %s\n", qPrintable(e.message()));
        return 1;
    }
    const QString path = QDir(store.notebooksDirectory()).filePath(kNotebook + QStringLiteral(".covdata"));
    if (!generate(path))
        return 1;
    // The timer covers notebook creation plus generation, reported before any benchmark runs.
    std::printf("Generated %d chats in %d folders: %.1f MB in %.1f s\n", kTopFolders * kSubFolders * kChatsPerFolder,
                kTopFolders * (kSubFolders + 1), double(QFileInfo(path).size()) / 1e6, double(timer.elapsed()) / 1e3);
    std::fflush(stdout);

    const auto ms = benchmark::kMillisecond;
    benchmark::RegisterBenchmark("root listing", rootListing)->Unit(ms);
    benchmark::RegisterBenchmark("folder listing (50 chats)", folderListing)->Unit(ms);
    benchmark::RegisterBenchmark("search for a rare word", searchRareWord)->Unit(ms);
    // A fixed five iterations, because each one copies more than a thousand rows.
    benchmark::RegisterBenchmark("copy of a 1,020-item folder", copyFolder)->Unit(ms)->Iterations(5);
    benchmark::RegisterBenchmark("delete of a 1,020-item folder", deleteFolder)->Unit(ms)->Iterations(5);
    benchmark::RegisterBenchmark("save of a 100 KB transcript", saveTranscript)->Unit(ms);
    // These benchmarks come after the plain ones. The index is first opened by indexReady here, so
    // by the default registration order the earlier figures run without it.
    benchmark::RegisterBenchmark("new chat, index ready", newChatIndexed)->Unit(ms);
    benchmark::RegisterBenchmark("rename of a chat, index ready", renameIndexed)->Unit(ms);
    benchmark::RegisterBenchmark("delete of a chat, index ready", deleteChatIndexed)->Unit(ms);
    benchmark::RegisterBenchmark("save of a 100 KB transcript, index ready", saveTranscriptIndexed)->Unit(ms);
    // A DatabaseError thrown by any benchmark ends the whole run with exit code 1.
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const DatabaseError &e) {
        std::fprintf(stderr, "store failure: %s\n", qPrintable(e.message()));
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
