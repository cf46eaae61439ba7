// The chat process on a real notebook file and a local OpenAI-compatible
// server: loading, sending, streaming, cancelling, deleting and saving; and
// what must not lose messages: a transcript that cannot be read, a save
// that fails, another program writing the same chat, a connection cut in
// the middle of a reply, and the program killed while a reply streams
// (child processes of this executable, killed at random moments).
#include "models/aimodel.h"
#include "scriptedhttpserver.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "services/failurecause.h"
#include "testsupport.h"
#include "utils/appsetting.h"

#include <QCoroTask>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include "utils/preferencesstore.h"

using namespace Qt::StringLiterals;
using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

namespace {

// Every test and every crash child keep their chats in a notebook of this name, so all chats share
// one notebook file under the databases folder.
const QString notebook = QStringLiteral("Chats");

// One call of the owner callback that a ChatProcess is given. makeProcess records these calls so
// tests can count reports and check their order.
struct Report
{
    QString noteId;
    // False for the load report and for each streamed piece; true once the reply has ended, failed
    // or been cancelled.
    bool finished;
    // The model id the process reported with this call. For the load report this is the model that
    // was chosen at start.
    QString modelId;
};

// Builds one server-sent event of a streamed completion whose delta content is text, ended by the
// blank line that separates events. The text goes into the JSON string unescaped, so callers pass
// JSON escapes themselves, as the odd-character exchanges do. For example, chunk("Hel") gives
// data: {...,"content":"Hel"},...} followed by two newlines.
QByteArray chunk(const QByteArray &text)
{
    return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + text
        + R"("},"finish_reason":null}]})" + "\n\n";
}

// Reads the chat's row through the shared service and parses its messages column. A missing row
// gives an empty list. Stored text that is not a JSON array also gives an empty list, because
// array() of a non-array document is empty. Each message becomes a QVariantMap so a test can check
// its exact set of keys.
QList<QVariantMap> storedMessages(const QString &noteId)
{
    const auto row = DatabaseService::instance().getConversation(notebook, noteId);
    if (!row)
        return {};
    QList<QVariantMap> out;
    for (const QJsonValue &v : QJsonDocument::fromJson(row->value(QStringLiteral("messages")).toString().toUtf8()).array())
        out.append(v.toObject().toVariantMap());
    return out;
}

// The file that the service opens for the notebook under a given databases folder. The external
// lock, the second writer and the crash checks all open this same file.
QString notebookPath(const QString &databasesDirectory)
{
    return QDir(databasesDirectory).filePath(QStringLiteral("parvello/conversations/") + notebook + QStringLiteral(".covdata"));
}

// Roles alternate starting with user, so even indexes are prompts. Each content begins with the
// note id's first four characters, so transcripts of different notes differ. With count 3 the
// contents read "<id4> message 0" (user), "<id4> message 1" (assistant) and "<id4> message 2"
// (user).
QJsonArray transcriptOf(const QString &noteId, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                 {QStringLiteral("content"), QStringLiteral("%1 message %2").arg(noteId.left(4)).arg(i)}});
    return array;
}

// Compact JSON, so tests can compare stored text as exact strings.
QString compact(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Writes a chat's stored transcript as another program would: through a
// connection of its own.
void writeAsAnotherProgram(const QString &path, const QString &noteId, const QString &messages)
{
    {
        // A named connection of its own, apart from the one the service holds, so the write really
        // comes from outside the service.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.prepare(QStringLiteral("UPDATE conversations SET messages = ? WHERE titleitem_id = ?")));
        query.addBindValue(messages);
        query.addBindValue(noteId);
        QVERIFY(query.exec());
        // Exactly one row must change. An UPDATE of a chat that has no stored row would change
        // nothing and still succeed.
        QCOMPARE(query.numRowsAffected(), 1);
        db.close();
    }
    // Called after the block has closed, because Qt warns when a connection is removed while a
    // QSqlDatabase object for it still exists.
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
}

ChatMessage message(const QString &role, const QString &content)
{
    // Only role and content are set; every other field keeps its default. A reloaded message has
    // this same shape, so tests can compare with it directly.
    return ChatMessage{.role = role, .content = content};
}

// 200 pieces at 50 ms take about 10 s. The latest kill comes 3.2 s after the first piece, so every
// child dies in the middle of its reply.
constexpr int crashPieceIntervalMs = 50;
constexpr int crashPieceCount = 200;

QByteArray crashPiece(int i)
{
    // "p", the index padded to three digits, and a space: every piece is exactly five characters,
    // for example 7 gives "p007 ". So reply length / 5 is the number of pieces saved, and any
    // saved text must be a prefix of the full text.
    return QByteArrayLiteral("p") + QByteArray::number(i).rightJustified(3, '0') + ' ';
}

// Child: streams one reply into a chat of the notebook under the given
// folder until it is killed.
int streamChatChild(const QString &databases, const QString &noteId, const QString &serverUrl)
{
    // QCoreApplication keeps references to argc and argv. These locals outlive it because
    // app.exec() returns before this function does.
    int argc = 1;
    char name[] = "chat";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The child sets itself up the way the parent does: test paths, a preferences file inside the
    // given folder, the endpoints, and the folder where the parent created the notebook.
    QStandardPaths::setTestModeEnabled(true);
    PreferencesStore::useFile(QDir(databases).filePath(QStringLiteral("preferences.json")));
    ParvelloTest::pointRemoteEndpointsAt();
    DatabaseService::instance().setDatabasesDirectory(databases);
    DatabaseService::instance().initialize();
    // No owner callback, since nobody reads reports in the child.
    ChatProcess process(noteId, notebook, {});
    const AIModel model(QStringLiteral("local-gpt"), QStringLiteral("Local GPT"), QStringLiteral("gpt-test"),
                        serverUrl + QStringLiteral("/v1"), QStringLiteral("OpenAI"), QStringLiteral("sk-test"), 0.7,
                        1024, ModelType::openai);
    // The prompt goes out only once the transcript has loaded, the same order the tests follow.
    QObject::connect(&process, &ChatProcess::loadFinished, &app,
                     [&] { process.sendMessage(QStringLiteral("tell me a long story"), model); });
    // The server's stream hangs and never ends, so this loop runs until the parent kills the
    // process. The parent expects a crash exit.
    return app.exec();
}

int countLines(const ParvelloTest::LogCapture &capture, const QString &fragment)
{
    int n = 0;
    // A line counts once however often it contains the fragment.
    for (const QString &line : capture.lines())
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

} // namespace

// Each slot is one test of ChatProcess against the shared notebook in _dir and a fresh scripted
// server. Slots with a _data partner run once per row.
class TestChatProcess final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyStartModelId_data();
    void emptyStartModelId();
    void sendStreamsSavesAndReloads();
    void secondSendWhileStreamingIsRefused();
    void cancelRemovesTheExchange();
    void deletePairs_data();
    void deletePairs();
    void clearSavesAnEmptyTranscript();
    void providerErrorGivesFixedText();
    void failedSetUpKeepsOnlyThePromptSaved();
    void twoProcessesStreamAtOnce();
    void streamedPiecesChangeOneRow();
    void lastPiecesAreShownAtOnce_data();
    void lastPiecesAreShownAtOnce();
    void failureCause_data();
    void failureCause();

    void unreadableTranscriptIsNeverOverwritten_data();
    void unreadableTranscriptIsNeverOverwritten();
    void briefLockIsWaitedOutOffTheUiThread();
    void largeTranscriptIsReadOffTheUiThread();
    void openedChatIsReadOnTheWorker();
    void failedSaveKeepsMessagesAndRetries();
    void readOnlyNotebookMarksTheChatNotSaved();
    void anotherWriterIsMergedNotDropped();
    void conflictingChangesAreRefused();
    void mergeTranscripts_data();
    void mergeTranscripts();
    void cutReplyKeepsReceivedText();
    void promptAndGrowingReplyAreSavedWhileStreaming();
    void killedWhileStreamingLosesAtMostTwoSeconds();
    void everySaveStoresTheFullTextAndTheIndexFollows();
    void closingWhileStreamingKeepsEveryPiece();
    void streamingReplyIsIndexedWithItsLastSave();

private:
    QString newNote(const QString &title = QStringLiteral("chat"));
    std::unique_ptr<ChatProcess> makeProcess(const QString &noteId);
    AIModel model() const;

    // One temporary databases folder for the whole test case. Every test's notes share the
    // notebook inside it.
    QTemporaryDir _dir;
    // A fresh server for each test, so a response script or request log never carries over.
    // cleanup() destroys it, which closes its connections.
    std::unique_ptr<ScriptedHttpServer> _server;
    // Filled by the callback that makeProcess installs, and emptied in init().
    QList<Report> _reports;
};

void TestChatProcess::initTestCase()
{
    // The process is isolated before the service is pointed at the folder, so no real user data is
    // touched.
    ParvelloTest::isolate();
    DatabaseService::instance().setDatabasesDirectory(_dir.path());
    DatabaseService::instance().initialize();
    // Created once. Each test only adds notes to it.
    DatabaseService::instance().createNotebook(Notebook(notebook, notebook));
}

void TestChatProcess::init()
{
    // Preferences are reset before every test, so model settings made by one row of
    // emptyStartModelId do not leak into the next test.
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    _server = std::make_unique<ScriptedHttpServer>();
    QVERIFY(_server->listen());
    _reports.clear();
}

void TestChatProcess::cleanup()
{
    _server.reset();
}

QString TestChatProcess::newNote(const QString &title)
{
    // The chat is keyed by the id of a new, empty note.
    const QDateTime now = QDateTime::currentDateTime();
    return DatabaseService::instance().insertNote(
        notebook, Note(Note::Fields{.title = title, .content = QString(), .createdAt = now, .updatedAt = now}));
}

std::unique_ptr<ChatProcess> TestChatProcess::makeProcess(const QString &noteId)
{
    // The callback appends one Report for each call, in the order the process makes them.
    auto process = std::make_unique<ChatProcess>(noteId, notebook, [this](const QString &id, bool finished, const QString &m) {
        _reports.append({id, finished, m});
    });
    // The transcript loads on the next turn of the event loop and reports once.
    const int before = static_cast<int>(_reports.size());
    // QTRY_VERIFY ends in a plain return, which cannot compile in a function that returns a
    // pointer, so it runs inside a void lambda. On failure only the lambda returns, and the
    // process is still handed back.
    [&] { QTRY_VERIFY(_reports.size() > before); }();
    return process;
}

AIModel TestChatProcess::model() const
{
    // Points at the test server's /v1. The id "local-gpt" and display name "Local GPT" are what
    // tests later find stored as model and modelName.
    return AIModel(QStringLiteral("local-gpt"), QStringLiteral("Local GPT"), QStringLiteral("gpt-test"),
                   _server->baseUrl() + QStringLiteral("/v1"), QStringLiteral("OpenAI"), QStringLiteral("sk-test"), 0.7,
                   1024, ModelType::openai);
}

void TestChatProcess::emptyStartModelId_data()
{
    QTest::addColumn<QString>("modelId");
    QTest::addColumn<QString>("defaultModelId");
    QTest::addColumn<QString>("expected");
    // Together the rows set the order of precedence: the modelId setting wins over defaultModelId,
    // which wins over the built-in fallback id.
    QTest::newRow("nothing set") << QString() << QString() << QStringLiteral("Gemini-2.0-exp");
    QTest::newRow("defaultModelId") << QString() << QStringLiteral("DeepSeek") << QStringLiteral("DeepSeek");
    QTest::newRow("modelId wins") << QStringLiteral("gpt-4") << QStringLiteral("DeepSeek") << QStringLiteral("gpt-4");
}

void TestChatProcess::emptyStartModelId()
{
    QFETCH(QString, modelId);
    QFETCH(QString, defaultModelId);
    QFETCH(QString, expected);
    // An empty column leaves the setting unset, as init() reset it.
    if (!modelId.isEmpty())
        AppSetting::setUserStringConfig(QStringLiteral("modelId"), modelId);
    if (!defaultModelId.isEmpty())
        AppSetting::setUserStringConfig(QStringLiteral("defaultModelId"), defaultModelId);
    auto process = makeProcess(newNote());
    QVERIFY(process->messages().isEmpty());
    QCOMPARE(process->modelId(), expected);
    // Just the load report: not finished, and carrying the chosen model id.
    QCOMPARE(_reports.size(), 1);
    QCOMPARE(_reports.first().finished, false);
    QCOMPARE(_reports.first().modelId, expected);
    QVERIFY(!process->isProcessing());
}

void TestChatProcess::sendStreamsSavesAndReloads()
{
    // The two pieces join to "Hello"; the [DONE] event ends the reply.
    _server->setResponse(ScriptedResponse::stream({chunk("Hel"), chunk("lo"), "data: [DONE]\n\n"}));
    const QString note = newNote();
    auto process = makeProcess(note);
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("Hi"), model());
    QVERIFY(process->isProcessing());
    // Straight after the send there are two messages, the prompt and an empty reply placeholder,
    // before any piece has arrived.
    QCOMPARE(process->messages().size(), 2);
    QTRY_VERIFY(!process->isProcessing());

    // The request: an empty history plus the prompt (after the system prompt).
    const QJsonArray sent = _server->lastRequest().json().value(QStringLiteral("messages")).toArray();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.at(0).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
    QCOMPARE(sent.at(1).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("Hi"));

    const ChatMessage reply = process->messages().at(1);
    QCOMPARE(reply.content, QStringLiteral("Hello"));
    QCOMPARE(reply.modelName, QStringLiteral("Local GPT"));
    QCOMPARE(reply.model, QStringLiteral("local-gpt"));
    QVERIFY(process->updatedAt());
    QCOMPARE(process->modelId(), QStringLiteral("local-gpt"));

    // Reports: one per piece (not finished), one finished, then none after.
    int finished = 0;
    for (const Report &r : _reports)
        finished += r.finished ? 1 : 0;
    QCOMPARE(finished, 1);
    QCOMPARE(_reports.last().finished, true);
    // Saved when the prompt went out and when the reply was complete (the
    // reply took less than the save interval).
    QCOMPARE(countLines(capture, QStringLiteral("ChatProcess: 保存消息成功，聊天ID: ") + note), 2);

    // Stored with timestamps; reloaded with role and content only.
    const QList<QVariantMap> stored = storedMessages(note);
    QCOMPARE(stored.size(), 2);
    // Exactly the members of the stored form, nothing more.
    QCOMPARE(QSet<QString>(stored.at(0).keyBegin(), stored.at(0).keyEnd()),
             (QSet<QString>{QStringLiteral("role"), QStringLiteral("content"), QStringLiteral("timestamp")}));
    QCOMPARE(QSet<QString>(stored.at(1).keyBegin(), stored.at(1).keyEnd()),
             (QSet<QString>{QStringLiteral("role"), QStringLiteral("content"), QStringLiteral("timestamp"),
                            QStringLiteral("model"), QStringLiteral("modelName")}));
    QCOMPARE(stored.at(1).value(QStringLiteral("modelName")).toString(), QStringLiteral("Local GPT"));
    QCOMPARE(DatabaseService::instance().getConversation(notebook, note)->value(QStringLiteral("model_id")).toString(),
             QStringLiteral("local-gpt"));
    // A second process on the same note reads only what the first one stored.
    auto reloaded = makeProcess(note);
    QCOMPARE(reloaded->messages().size(), 2);
    QCOMPARE(reloaded->messages().at(1),
             (ChatMessage{.role = QStringLiteral("assistant"), .content = QStringLiteral("Hello")}));
    QCOMPARE(reloaded->modelId(), QStringLiteral("local-gpt"));
    QVERIFY(reloaded->updatedAt());

    // The next send carries the first exchange as history.
    reloaded->sendMessage(QStringLiteral("And?"), model());
    QTRY_VERIFY(!reloaded->isProcessing());
    const QJsonArray second = _server->lastRequest().json().value(QStringLiteral("messages")).toArray();
    // Four entries: system, "Hi", "Hello" and "And?". So index 2 is the first reply.
    QCOMPARE(second.size(), 4);
    QCOMPARE(second.at(2).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("Hello"));
}

void TestChatProcess::secondSendWhileStreamingIsRefused()
{
    // The stream never ends, so the process stays busy and the second send arrives in the middle
    // of the reply.
    ScriptedResponse hanging = ScriptedResponse::stream({chunk("par")});
    hanging.ending = ScriptedResponse::Ending::Hang;
    _server->setResponse(hanging);
    auto process = makeProcess(newNote());
    process->sendMessage(QStringLiteral("first"), model());
    // Waiting for the first piece shows that streaming has begun.
    QTRY_COMPARE(process->messages().at(1).content, QStringLiteral("par"));
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("second"), model());
    QVERIFY(capture.contains(QStringLiteral("ChatProcess: 正在处理中，无法发送新消息")));
    QCOMPARE(process->messages().size(), 2);
    // Only the first prompt reached the server.
    QCOMPARE(_server->requests().size(), 1);
    // Cancelled so the hanging connection is gone before cleanup() destroys the server.
    process->cancel();
}

void TestChatProcess::cancelRemovesTheExchange()
{
    ScriptedResponse hanging = ScriptedResponse::stream({chunk("partial")});
    hanging.ending = ScriptedResponse::Ending::Hang;
    _server->setResponse(hanging);
    const QString note = newNote();
    auto process = makeProcess(note);
    process->sendMessage(QStringLiteral("question"), model());
    QTRY_COMPARE(process->messages().at(1).content, QStringLiteral("partial"));
    ParvelloTest::LogCapture capture;
    process->cancel();
    // Cancelling is immediate: the process is idle as soon as the call returns.
    QVERIFY(!process->isProcessing());
    // Both the prompt and the partial reply are removed from the chat.
    QVERIFY(process->messages().isEmpty());
    QCOMPARE(_reports.last().finished, true);
    QVERIFY(countLines(capture, QStringLiteral("保存消息成功")) >= 1);
    QVERIFY(storedMessages(note).isEmpty());
    // The request is gone at once: the server sees the connection close.
    QTRY_COMPARE(_server->openConnections(), 0);
    // Nothing arrives afterwards.
    QTest::qWait(50);
    QVERIFY(process->messages().isEmpty());
}

void TestChatProcess::deletePairs_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("left");
    // Deleting either half of an exchange removes the whole pair. At index 1 the reply takes its
    // prompt at 0; at index 0 the prompt takes its reply at 1. Indexes 4 and -1 are outside the
    // four messages and leave them all.
    QTest::newRow("assistant 1 takes its prompt") << 1 << QStringList{QStringLiteral("u2"), QStringLiteral("a2")};
    QTest::newRow("user 2 takes its reply") << 2 << QStringList{QStringLiteral("u1"), QStringLiteral("a1")};
    QTest::newRow("user 0 takes its reply") << 0 << QStringList{QStringLiteral("u2"), QStringLiteral("a2")};
    QTest::newRow("out of range") << 4 << QStringList{QStringLiteral("u1"), QStringLiteral("a1"), QStringLiteral("u2"), QStringLiteral("a2")};
    QTest::newRow("negative") << -1 << QStringList{QStringLiteral("u1"), QStringLiteral("a1"), QStringLiteral("u2"), QStringLiteral("a2")};
}

void TestChatProcess::deletePairs()
{
    QFETCH(int, index);
    QFETCH(QStringList, left);
    const QString note = newNote();
    QJsonArray transcript;
    for (const char *text : {"u1", "a1", "u2", "a2"})
        transcript.append(QJsonObject{{QStringLiteral("role"), text[0] == 'u' ? QStringLiteral("user") : QStringLiteral("assistant")},
                                      {QStringLiteral("content"), QString::fromLatin1(text)}});
    // Stored directly through the service under model id "m", so the process loads four messages
    // without any server involved.
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"),
                                                 QString::fromUtf8(QJsonDocument(transcript).toJson()));
    auto process = makeProcess(note);
    QCOMPARE(process->messages().size(), 4);
    process->deleteMessage(index);
    QStringList contents;
    for (const ChatMessage &m : process->messages())
        contents.append(m.content);
    QCOMPARE(contents, left);
    // For an index in range, the stored transcript must shrink along with the one shown.
    if (index >= 0 && index < 4)
        QCOMPARE(storedMessages(note).size(), left.size());
}

void TestChatProcess::clearSavesAnEmptyTranscript()
{
    _server->setResponse(ScriptedResponse::stream({chunk("x"), "data: [DONE]\n\n"}));
    const QString note = newNote();
    auto process = makeProcess(note);
    process->sendMessage(QStringLiteral("q"), model());
    QTRY_VERIFY(!process->isProcessing());
    QCOMPARE(storedMessages(note).size(), 2);
    process->clearMessages();
    QVERIFY(process->messages().isEmpty());
    QVERIFY(storedMessages(note).isEmpty());
    // Clearing reports, but not as finished.
    QCOMPARE(_reports.last().finished, false);
}

void TestChatProcess::providerErrorGivesFixedText()
{
    // A 401 with a JSON error body instead of a stream.
    _server->setResponse(ScriptedResponse::json(R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})", 401));
    const QString note = newNote();
    auto process = makeProcess(note);
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("hello"), model());
    QTRY_VERIFY(!process->isProcessing());
    const ChatMessage reply = process->messages().at(1);
    // The reply shows the fixed failure text, not the provider's message.
    QCOMPARE(reply.content, ChatProcess::failedReplyText);
    QCOMPARE(reply.error, true);
    // The cause in plain words, without the prefixes of the error chain.
    QCOMPARE(reply.errorCause, QStringLiteral("Incorrect API key provided"));
    // The provider's detail goes to the log only.
    QVERIFY(capture.contains(QStringLiteral("ChatProcess: 发送消息时出错: Error in Local GPT chat: ")));
    // Saved with the prompt, then by the error handler and the end handler;
    // both handlers report finished.
    QCOMPARE(countLines(capture, QStringLiteral("保存消息成功")), 3);
    int finished = 0;
    for (const Report &r : _reports)
        finished += r.finished ? 1 : 0;
    QCOMPARE(finished, 2);
    QCOMPARE(storedMessages(note).at(1).value(QStringLiteral("error")).toBool(), true);
    // After a reload the reply keeps its error look and its cause.
    auto reloaded = makeProcess(note);
    QCOMPARE(reloaded->messages().at(1).error, true);
    QCOMPARE(reloaded->messages().at(1).errorCause, QStringLiteral("Incorrect API key provided"));
    QCOMPARE(reloaded->messages().at(0).error, false);
}

void TestChatProcess::failedSetUpKeepsOnlyThePromptSaved()
{
    // A Cloudflare model without a key cannot be set up.
    const AIModel broken(QStringLiteral("cf"), QStringLiteral("CF"), QStringLiteral("@cf/x"), _server->baseUrl(),
                         QStringLiteral("Meta"), QString(), 0.7, 1024, ModelType::cloudflare);
    const QString note = newNote();
    auto process = makeProcess(note);
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("hi"), broken);
    QVERIFY(!process->isProcessing());
    // Three messages: the prompt, the empty reply, and a system message that carries the error.
    QCOMPARE(process->messages().size(), 3);
    QCOMPARE(process->messages().at(1).content, QString());
    const ChatMessage system = process->messages().at(2);
    QCOMPARE(system.role, QStringLiteral("system"));
    QVERIFY(system.content.startsWith(QStringLiteral("Error: ")));
    QCOMPARE(system.error, true);
    // The prompt was saved as it went out; the system message is not.
    QCOMPARE(countLines(capture, QStringLiteral("保存消息成功")), 1);
    const QList<QVariantMap> stored = storedMessages(note);
    // Two stored messages, the prompt and the empty reply, as saved when the prompt went out.
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).value(QStringLiteral("content")).toString(), QStringLiteral("hi"));
    // Finished, then the closing intermediate report.
    QCOMPARE(_reports.at(_reports.size() - 2).finished, true);
    QCOMPARE(_reports.last().finished, false);
    QCOMPARE(_server->requests().size(), 0);
}

void TestChatProcess::twoProcessesStreamAtOnce()
{
    // 20 ms between pieces, so the two replies stream interleaved.
    _server->setPieceInterval(20);
    _server->setResponse(ScriptedResponse::stream({chunk("one "), chunk("two "), chunk("three"), "data: [DONE]\n\n"}));
    const QString a = newNote(QStringLiteral("a"));
    const QString b = newNote(QStringLiteral("b"));
    auto first = makeProcess(a);
    auto second = makeProcess(b);
    first->sendMessage(QStringLiteral("to a"), model());
    second->sendMessage(QStringLiteral("to b"), model());
    // Both are busy at once; neither send waits for the other.
    QVERIFY(first->isProcessing() && second->isProcessing());
    QTRY_VERIFY(!first->isProcessing() && !second->isProcessing());
    QCOMPARE(first->messages().at(1).content, QStringLiteral("one two three"));
    QCOMPARE(second->messages().at(1).content, QStringLiteral("one two three"));
    // Each chat stored its own prompt, so the two exchanges did not cross.
    QCOMPARE(storedMessages(a).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("to a"));
    QCOMPARE(storedMessages(b).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("to b"));
    QSet<QString> reportedNotes;
    for (const Report &r : _reports)
        reportedNotes.insert(r.noteId);
    // Both chats reported, each under its own id.
    QCOMPARE(reportedNotes, (QSet<QString>{a, b}));
}

// Pieces reach the model in steps of the chat's cadence, each one change of
// the reply's row; the owner hears of the finished reply with all of its
// text in the model.
void TestChatProcess::streamedPiecesChangeOneRow()
{
    // 40 pieces, 5 ms apart, is about 200 ms of streaming. The bound below is count / 4 = 10
    // changes.
    constexpr int count = 40;
    _server->setPieceInterval(5);
    QList<QByteArray> pieces;
    for (int i = 0; i < count; ++i)
        pieces.append(chunk("piece "));
    pieces.append("data: [DONE]\n\n");
    _server->setResponse(ScriptedResponse::stream(pieces));
    const QString note = newNote();
    QString textWhenFinished;
    int finishedReports = 0;
    ChatProcess process(note, notebook, [&](const QString &, bool finished, const QString &) {
        if (finished) {
            ++finishedReports;
            textWhenFinished = process.messages().value(1).content;
        }
    });
    QSignalSpy loaded(&process, &ChatProcess::loadFinished);
    QVERIFY(loaded.wait());
    ChatMessageModel *model = process.messageModel();
    // The spies are set up after loading, so they see only what the exchange does to the model.
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> changedAt;
    // Times of each change, used to check the spacing between changes.
    connect(model, &QAbstractItemModel::dataChanged, this, [&] { changedAt.append(clock.elapsed()); });
    process.sendMessage(QStringLiteral("go"), this->model());
    QTRY_VERIFY(!process.isProcessing());
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(inserted.size(), 2);  // the prompt, then the empty reply
    QCOMPARE(reset.size(), 0);
    QCOMPARE(removed.size(), 0);
    for (const QList<QVariant> &args : std::as_const(changed)) {
        // Every change covers only row 1, the reply.
        QCOMPARE(args.at(0).toModelIndex().row(), 1);
        QCOMPARE(args.at(1).toModelIndex().row(), 1);
    }
    // 40 pieces over about 200 ms: a handful of changes, never two within
    // one step of the cadence (the last one, at the end, comes at once).
    QVERIFY2(changed.size() >= 1 && changed.size() <= count / 4, qPrintable(QString::number(changed.size())));
    // Gaps are checked between consecutive changes, except the gap before the last one, which
    // comes at once when the reply ends. 5 ms of slack is allowed for timer jitter.
    for (qsizetype i = 1; i + 1 < changedAt.size(); ++i)
        QVERIFY2(changedAt.at(i) - changedAt.at(i - 1) >= ChatProcess::pieceCadenceMs - 5,
                 qPrintable(QStringLiteral("changes at %1 and %2 ms").arg(changedAt.at(i - 1)).arg(changedAt.at(i))));
    // The model holds all 40 pieces: "piece " repeated 40 times.
    QCOMPARE(model->data(model->index(1), ChatMessageModel::ContentRole).toString(), QStringLiteral("piece ").repeated(count));
    QCOMPARE(model->data(model->index(1), ChatMessageModel::ModelNameRole).toString(), QStringLiteral("Local GPT"));
    QCOMPARE(finishedReports, 1);
    // Read inside the callback: the model already held the whole text when the owner was told the
    // reply had finished.
    QCOMPARE(textWhenFinished, QStringLiteral("piece ").repeated(count));

    // Deleting the pair removes both rows in one step.
    process.deleteMessage(0);
    // One rowsRemoved signal covers both rows of the pair.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(model->rowCount(), 0);
}

// Pieces that arrive together with the end of the reply, or with a failure,
// are in the model at once: nothing waits for the next step of the cadence.
void TestChatProcess::lastPiecesAreShownAtOnce_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("finished") << false;
    QTest::newRow("connection cut") << true;
}

void TestChatProcess::lastPiecesAreShownAtOnce()
{
    QFETCH(bool, fails);
    // One write: the pieces and the end arrive in the same turn.
    QByteArray body = chunk("alpha ") + chunk("beta ") + chunk("gamma");
    if (!fails)
        body += "data: [DONE]\n\n";
    ScriptedResponse response = ScriptedResponse::stream({body});
    // Reset cuts the connection after the body, with no [DONE].
    if (fails)
        response.ending = ScriptedResponse::Ending::Reset;
    _server->setResponse(response);
    const QString note = newNote();
    QString textWhenFinished;
    ChatProcess process(note, notebook, [&](const QString &, bool finished, const QString &) {
        // Only the first finished report is kept; a failure can report finished twice, as
        // providerErrorGivesFixedText counts.
        if (finished && textWhenFinished.isEmpty())
            textWhenFinished = process.messages().value(1).content;
    });
    QSignalSpy loaded(&process, &ChatProcess::loadFinished);
    QVERIFY(loaded.wait());
    process.sendMessage(QStringLiteral("go"), model());
    QTRY_VERIFY(!process.isProcessing());
    // startsWith, because a failure adds the fixed failure text after the received text.
    QVERIFY2(textWhenFinished.startsWith(QStringLiteral("alpha beta gamma")), qPrintable(textWhenFinished));
    QCOMPARE(process.messages().at(1).error, fails);
    // And the end is stored as it is shown.
    QTRY_VERIFY(!process.hasUnsavedChanges());
    QCOMPARE(storedMessages(note).at(1).value(QStringLiteral("content")).toString(), process.messages().at(1).content);
}

void TestChatProcess::failureCause_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("cause");
    // The rows show the rules: the provider's message after the last prefix of the chain is kept,
    // a key in it is masked and a link is cut down to its host, network and time-out errors become
    // fixed phrases, a bare status gets a phrase of its own, and credentials and queries are
    // removed from addresses.
    QTest::newRow("provider message") << QStringLiteral("Error in GPT chat: Error communicating: HTTP 401: Incorrect API key provided")
                                      << QStringLiteral("Incorrect API key provided");
    QTest::newRow("key in the message is hidden")
        << QStringLiteral("Error in GPT chat: Error communicating: HTTP 401: Incorrect API key provided: sk-proj-abcd****wxyz. "
                          "You can find your API key at https://platform.openai.com/account/api-keys.")
        << QStringLiteral("Incorrect API key provided: (hidden). You can find your API key at platform.openai.com.");
    QTest::newRow("no network") << QStringLiteral("Error in Claude chat: Error communicating with Claude: Host not found")
                                << QStringLiteral("No network connection");
    QTest::newRow("time-out") << QStringLiteral("Error in Qwen chat: Qwen API error: Request timed out")
                              << QStringLiteral("The request timed out");
    QTest::newRow("status without message") << QStringLiteral("Error in X chat: Error communicating: HTTP 429 Too Many Requests")
                                            << QStringLiteral("Too many requests or quota used up");
    QTest::newRow("address with credentials")
        << QStringLiteral("Error in X chat: Error communicating: could not reach https://user:pw@host.example/v1?key=AIzaSyD123456")
        << QStringLiteral("could not reach host.example");
    QTest::newRow("Cloudflare") << QStringLiteral("Error in CF chat: Error in chat stream: HTTP error 403: Authentication error")
                                << QStringLiteral("Authentication error");
}

void TestChatProcess::failureCause()
{
    QFETCH(QString, chain);
    QFETCH(QString, cause);
    // A pure function of the chain text; no process or database is needed.
    QCOMPARE(plainFailureCause(chain), cause);
}

void TestChatProcess::unreadableTranscriptIsNeverOverwritten_data()
{
    QTest::addColumn<bool>("locked");
    QTest::newRow("not a JSON array") << false;
    QTest::newRow("locked by another process") << true;
}

void TestChatProcess::unreadableTranscriptIsNeverOverwritten()
{
    QFETCH(bool, locked);
    _server->setResponse(ScriptedResponse::stream({chunk("fine"), "data: [DONE]\n\n"}));
    const QString note = newNote();
    // The locked row stores a readable ten-message transcript. The other row stores a JSON object,
    // which is not an array.
    const QString ten = compact(transcriptOf(note, 10));
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"),
                                                 locked ? ten : QStringLiteral(R"({"not": "an array"})"));
    // The raw stored text, compared byte for byte at the end.
    const QString before = DatabaseService::instance().getConversation(notebook, note)->value(QStringLiteral("messages")).toString();

    // A 300 ms lock wait, so a load that meets the lock gives up quickly.
    DatabaseService::instance().setLockWait(std::chrono::milliseconds(300));
    // The lock exists only in the locked row.
    auto lock = locked ? std::make_unique<ParvelloTest::ExternalLock>(notebookPath(_dir.path())) : nullptr;
    if (lock)
        QVERIFY(lock->isHeld());
    auto process = makeProcess(note);
    QCOMPARE(process->loadState(), ChatProcess::LoadState::Unreadable);
    QVERIFY(!process->loadError().isEmpty());
    QVERIFY(process->messages().isEmpty());

    // A send is refused: nothing goes out and nothing is written.
    QCoro::waitFor(process->sendMessage(QStringLiteral("hello"), model()));
    QVERIFY(!process->isProcessing());
    QCOMPARE(_server->requests().size(), 0);
    // Clearing and deleting must not write either.
    process->clearMessages();
    process->deleteMessage(0);
    // A flush either fails or finds nothing to save; either way the stored text stays the same.
    QVERIFY(!process->flush() || !process->hasUnsavedChanges());
    if (lock)
        lock->release();
    QCOMPARE(DatabaseService::instance().getConversation(notebook, note)->value(QStringLiteral("messages")).toString(),
             before);

    if (locked) {
        // Once the lock is gone the next send reads the chat first, then
        // goes out on top of the ten messages.
        QCoro::waitFor(process->sendMessage(QStringLiteral("hello"), model()));
        QCOMPARE(process->loadState(), ChatProcess::LoadState::Loaded);
        QTRY_VERIFY(!process->isProcessing());
        // Twelve messages: the ten stored ones, the prompt and the reply. Index 11 is the reply
        // "fine".
        QCOMPARE(storedMessages(note).size(), 12);
        QCOMPARE(storedMessages(note).at(11).value(QStringLiteral("content")).toString(), QStringLiteral("fine"));
    }
    // The default lock wait again, for later tests.
    DatabaseService::instance().setLockWait(std::chrono::milliseconds(5000));
}

void TestChatProcess::briefLockIsWaitedOutOffTheUiThread()
{
    const QString note = newNote();
    // Four messages are stored before the lock is taken.
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"), compact(transcriptOf(note, 4)));
    ParvelloTest::ExternalLock lock(notebookPath(_dir.path()));
    QVERIFY(lock.isHeld());
    // The event loop keeps turning while the chat waits for the lock.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longestGap = 0;
    // A 5 ms ticker keeps the longest gap between its ticks. A UI thread blocked on the lock would
    // show a gap close to the 400 ms hold.
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(5);
    // The lock is let go after 400 ms, so the load waits at least that long. The check against 350
    // ms allows for timer slack.
    QTimer::singleShot(400, this, [&lock] { lock.letGo(); });
    ChatProcess process(note, notebook, {});
    QSignalSpy loaded(&process, &ChatProcess::loadFinished);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(process.loadState(), ChatProcess::LoadState::Loaded);
    QCOMPARE(process.messages().size(), 4);
    QVERIFY(clock.elapsed() >= 350);
    // Generous for a loaded machine, far below the wait itself.
    QVERIFY2(longestGap < 150, qPrintable(QString::number(longestGap)));
}

void TestChatProcess::largeTranscriptIsReadOffTheUiThread()
{
    const QString note = newNote();
    QJsonArray array;
    for (int i = 0; i < 40; ++i)
        array.append(QJsonObject{{QStringLiteral("role"), i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                                 {QStringLiteral("content"), QStringLiteral("%1 ").arg(i) + QString(40'000, u'x')}});
    const QString stored = compact(array);
    QVERIFY(stored.size() > 1024 * 1024);
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"), stored);

    // Every thread of Qt's global pool is held: the raster paint engine
    // waits on the UI thread for helpers it runs there, so the read must not
    // use (or queue behind) that pool.
    QSemaphore gate;
    const int held = QThreadPool::globalInstance()->maxThreadCount();
    // Each task blocks on the gate for up to 20 s, so every thread of the pool is taken. The guard
    // releases them all and waits for the pool, even when a check fails.
    for (int i = 0; i < held; ++i)
        QThreadPool::globalInstance()->start([&gate] { gate.tryAcquire(1, 20000); });
    const auto release = qScopeGuard([&] {
        gate.release(held);
        QThreadPool::globalInstance()->waitForDone();
    });

    ChatProcess process(note, notebook, {});
    QSignalSpy loaded(&process, &ChatProcess::loadFinished);
    // Still being read when the constructor returns: the parse runs on a
    // worker and the window keeps drawing meanwhile.
    QCOMPARE(process.loadState(), ChatProcess::LoadState::Loading);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(process.loadState(), ChatProcess::LoadState::Loaded);
    // The result must equal a direct parse of the same bytes.
    QCOMPARE(process.messages(), ChatMessage::fromStoredJson(stored.toUtf8()));
    QCOMPARE(process.messages().at(39).content.left(3), QStringLiteral("39 "));
}

// A chat opened while the window is up is read on the database worker (its
// size is not known before it is read; the bench of huge code blocks shows
// the UI thread is spared); loadNow(), for the chat of the first frame,
// still reads it in place, before the call returns.
void TestChatProcess::openedChatIsReadOnTheWorker()
{
    const QString note = newNote();
    const QString stored = compact(QJsonArray{
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QStringLiteral("Hi")}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), QStringLiteral("Hello")}}});
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"), stored);

    // The UI connection has no notebook open: the load opens it there (and
    // would bring its schema up to date) before the worker reads the row.
    DatabaseService::instance().closeCurrentDatabase();
    ChatProcess process(note, notebook, {});
    QSignalSpy loaded(&process, &ChatProcess::loadFinished);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(process.loadState(), ChatProcess::LoadState::Loaded);
    QCOMPARE(process.messages(), ChatMessage::fromStoredJson(stored.toUtf8()));

    ChatProcess now(note, notebook, {});
    // loadNow reads in place: the state is Loaded as soon as it returns, with no wait for
    // loadFinished.
    now.loadNow();
    QCOMPARE(now.loadState(), ChatProcess::LoadState::Loaded);
    QCOMPARE(now.messages(), ChatMessage::fromStoredJson(stored.toUtf8()));
}

void TestChatProcess::failedSaveKeepsMessagesAndRetries()
{
    _server->setResponse(ScriptedResponse::stream({chunk("Hel"), chunk("lo"), "data: [DONE]\n\n"}));
    const QString note = newNote();
    auto process = makeProcess(note);
    // Each save gives up after waiting 200 ms for the held lock.
    DatabaseService::instance().setLockWait(std::chrono::milliseconds(200));
    {
        // The notebook is locked by another program for the whole exchange.
        ParvelloTest::ExternalLock lock(notebookPath(_dir.path()));
        QVERIFY(lock.isHeld());
        // The spy is created before the send, so it sees every change of save state.
        QSignalSpy states(process.get(), &ChatProcess::saveStateChanged);
        process->sendMessage(QStringLiteral("Hi"), model());
        QTRY_VERIFY(!process->isProcessing());
        QTRY_COMPARE(process->saveState(), ChatProcess::SaveState::NotSaved);
        QVERIFY(!process->saveError().isEmpty());
        QVERIFY(process->hasUnsavedChanges());
        QVERIFY(states.size() >= 1);
        QCOMPARE(process->messages().size(), 2);
        QCOMPARE(process->messages().at(1).content, QStringLiteral("Hello"));
        // Closing tries again, and fails again while the lock is held.
        QVERIFY(!process->flush());
    }
    // The lock was released when its block ended; the default wait returns.
    DatabaseService::instance().setLockWait(std::chrono::milliseconds(5000));
    // Nothing reached the file while it was locked.
    QVERIFY(storedMessages(note).isEmpty());
    // The next chance to save (closing here) stores everything.
    QVERIFY(process->flush());
    QCOMPARE(process->saveState(), ChatProcess::SaveState::Saved);
    QVERIFY(!process->hasUnsavedChanges());
    QCOMPARE(storedMessages(note).size(), 2);
    QCOMPARE(storedMessages(note).at(1).value(QStringLiteral("content")).toString(), QStringLiteral("Hello"));
}

void TestChatProcess::readOnlyNotebookMarksTheChatNotSaved()
{
    // A notebook a newer version has upgraded opens read-only: the reply
    // arrives, but it does not pretend to be stored.
    _server->setResponse(ScriptedResponse::stream({chunk("only here"), "data: [DONE]\n\n"}));
    // A separate notebook, so the shared one stays writable for the other tests.
    const QString newer = QStringLiteral("Newer");
    DatabaseService::instance().createNotebook(Notebook(newer, newer));
    const QDateTime now = QDateTime::currentDateTime();
    const QString note = DatabaseService::instance().insertNote(
        newer, Note(Note::Fields{.title = QStringLiteral("chat"), .content = QString(), .createdAt = now, .updatedAt = now}));
    // The service's connection is closed before the file is changed through a connection of the
    // test's own.
    DatabaseService::instance().closeCurrentDatabase();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("upgrade"));
        db.setDatabaseName(QDir(_dir.path()).filePath(QStringLiteral("parvello/conversations/Newer.covdata")));
        QVERIFY(db.open());
        // Raises the schema stamp of the file, which makes the service open this notebook
        // read-only, as the isReadOnly check below confirms.
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("PRAGMA user_version = 12")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("upgrade"));

    ChatProcess process(note, newer, {});
    QSignalSpy loaded(&process, &ChatProcess::loadFinished);
    QVERIFY(loaded.wait(5000));
    QCOMPARE(process.loadState(), ChatProcess::LoadState::Loaded);
    QVERIFY(DatabaseService::instance().isReadOnly(newer));
    process.sendMessage(QStringLiteral("hello"), model());
    QTRY_VERIFY(!process.isProcessing());
    QCOMPARE(process.messages().at(1).content, QStringLiteral("only here"));
    QCOMPARE(process.saveState(), ChatProcess::SaveState::NotSaved);
    // The save error names the read-only state.
    QVERIFY2(process.saveError().contains(QStringLiteral("readonly")), qPrintable(process.saveError()));
    QVERIFY(process.hasUnsavedChanges());
    // No row for the chat was ever written.
    QVERIFY(!DatabaseService::instance().getConversation(newer, note));
}

void TestChatProcess::anotherWriterIsMergedNotDropped()
{
    _server->setResponse(ScriptedResponse::stream({chunk("mine"), "data: [DONE]\n\n"}));
    const QString note = newNote();
    // Six messages stored and loaded: the basis that both writers start from.
    const QJsonArray six = transcriptOf(note, 6);
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"), compact(six));
    auto process = makeProcess(note);
    QCOMPARE(process->messages().size(), 6);
    // A second copy of the program adds an exchange to the same chat.
    QJsonArray eight = six;
    eight.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), QStringLiteral("theirs?")}});
    eight.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), QStringLiteral("theirs!")}});
    // Eight messages written behind the process's back.
    writeAsAnotherProgram(notebookPath(_dir.path()), note, compact(eight));

    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("mine?"), model());
    QTRY_VERIFY(!process->isProcessing());
    QTRY_COMPARE(process->saveState(), ChatProcess::SaveState::Saved);
    QVERIFY(capture.contains(QStringLiteral("was changed by another program; merging both")));
    QStringList stored;
    for (const QVariantMap &m : storedMessages(note))
        stored << m.value(QStringLiteral("content")).toString();
    // Ten: the six shared messages, their two and our two.
    QCOMPARE(stored.size(), 10);
    QVERIFY(stored.contains(QStringLiteral("theirs?")) && stored.contains(QStringLiteral("theirs!")));
    // Ours come right after the shared six, at indexes 6 and 7; theirs follow, as in the "both
    // added" merge row.
    QCOMPARE(stored.mid(6, 2), (QStringList{QStringLiteral("mine?"), QStringLiteral("mine")}));
    // What is shown is what is stored.
    QCOMPARE(process->messages().size(), 10);
    QCOMPARE(process->messages().at(7).content, QStringLiteral("mine"));
}

void TestChatProcess::conflictingChangesAreRefused()
{
    const QString note = newNote();
    const QJsonArray four = transcriptOf(note, 4);
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"), compact(four));
    auto process = makeProcess(note);
    // The other program drops the first exchange; we drop the second.
    const QString theirs = compact(QJsonArray{four.at(2), four.at(3)});
    writeAsAnotherProgram(notebookPath(_dir.path()), note, theirs);
    // A deletion saves at once, so the conflict is known as soon as the call returns.
    process->deleteMessage(2);
    QCOMPARE(process->saveState(), ChatProcess::SaveState::Conflict);
    QVERIFY(process->hasUnsavedChanges());
    QCOMPARE(process->messages().size(), 2);
    // Their text stays in the file unchanged.
    QCOMPARE(DatabaseService::instance().getConversation(notebook, note)->value(QStringLiteral("messages")).toString(),
             theirs);
}

void TestChatProcess::mergeTranscripts_data()
{
    using List = QList<ChatMessage>;
    QTest::addColumn<List>("basis");
    QTest::addColumn<List>("stored");
    QTest::addColumn<List>("ours");
    QTest::addColumn<bool>("merges");
    QTest::addColumn<QStringList>("expected");
    const ChatMessage u1 = message(u"user"_s, u"u1"_s), a1 = message(u"assistant"_s, u"a1"_s);
    const ChatMessage u2 = message(u"user"_s, u"u2"_s), a2 = message(u"assistant"_s, u"a2"_s);
    const ChatMessage t1 = message(u"user"_s, u"t1"_s), t2 = message(u"assistant"_s, u"t2"_s);
    // basis is the last transcript both sides shared, stored is theirs, ours is the process's.
    // When both added, ours follow the basis and theirs come after. A deletion on one side and
    // additions on the other both stand. A reply of ours that grew from the basis ("par" to
    // "partial") is kept after their t1. Deletions of different parts on both sides, or both sides
    // rewriting the same message, give no merge.
    QTest::newRow("both added") << List{u1, a1} << List{u1, a1, t1, t2} << List{u1, a1, u2, a2} << true
                                << QStringList{u"u1"_s, u"a1"_s, u"u2"_s, u"a2"_s, u"t1"_s, u"t2"_s};
    QTest::newRow("they deleted, we added") << List{u1, a1} << List{} << List{u1, a1, u2, a2} << true
                                            << QStringList{u"u2"_s, u"a2"_s};
    QTest::newRow("they added, we deleted") << List{u1, a1} << List{u1, a1, t1} << List{} << true
                                            << QStringList{u"t1"_s};
    QTest::newRow("our reply grew") << List{u1, message(u"assistant"_s, u"par"_s)} << List{t1}
                                    << List{u1, message(u"assistant"_s, u"partial"_s)} << true
                                    << QStringList{u"t1"_s, u"partial"_s};
    QTest::newRow("both deleted") << List{u1, a1, u2, a2} << List{u2, a2} << List{u1, a1} << false << QStringList{};
    QTest::newRow("both rewrote") << List{u1} << List{t1} << List{u2} << false << QStringList{};
}

void TestChatProcess::mergeTranscripts()
{
    using List = QList<ChatMessage>;
    QFETCH(List, basis);
    QFETCH(List, stored);
    QFETCH(List, ours);
    QFETCH(bool, merges);
    QFETCH(QStringList, expected);
    // A static function, with no database or process involved.
    const auto merged = ChatProcess::mergeTranscripts(basis, stored, ours);
    QCOMPARE(merged.has_value(), merges);
    if (!merged)
        return;
    QStringList contents;
    for (const ChatMessage &m : *merged)
        contents << m.content;
    QCOMPARE(contents, expected);
}

void TestChatProcess::cutReplyKeepsReceivedText()
{
    // Two pieces, then the connection is reset with no [DONE].
    ScriptedResponse cut = ScriptedResponse::stream({chunk("The first "), chunk("half")});
    cut.ending = ScriptedResponse::Ending::Reset;
    _server->setResponse(cut);
    const QString note = newNote();
    auto process = makeProcess(note);
    process->sendMessage(QStringLiteral("go"), model());
    QTRY_VERIFY(!process->isProcessing());
    const ChatMessage reply = process->messages().at(1);
    // The received text, a blank line, then the fixed failure text.
    QCOMPARE(reply.content, QStringLiteral("The first half\n\n") + ChatProcess::failedReplyText);
    QCOMPARE(reply.error, true);
    QCOMPARE(storedMessages(note).at(1).value(QStringLiteral("content")).toString(), reply.content);
}

void TestChatProcess::promptAndGrowingReplyAreSavedWhileStreaming()
{
    QList<QByteArray> pieces;
    // 60 pieces at 50 ms last about 3 s, then the stream hangs, so the reply is still growing
    // while the checks run.
    for (int i = 0; i < 60; ++i)
        pieces.append(chunk("word "));
    ScriptedResponse slow = ScriptedResponse::stream(pieces);
    slow.ending = ScriptedResponse::Ending::Hang;
    _server->setPieceInterval(50);
    _server->setResponse(slow);
    const QString note = newNote();
    auto process = makeProcess(note);
    process->sendMessage(QStringLiteral("a long one"), model());
    // The prompt is stored before the first piece arrives.
    QCOMPARE(storedMessages(note).size(), 2);
    QCOMPARE(storedMessages(note).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("a long one"));
    // And the reply follows while it grows, without waiting for its end.
    QTRY_VERIFY_WITH_TIMEOUT(storedMessages(note).at(1).value(QStringLiteral("content")).toString().size() >= 10, 5000);
    QVERIFY(process->isProcessing());
    process->cancel();
}

void TestChatProcess::killedWhileStreamingLosesAtMostTwoSeconds()
{
#ifndef Q_OS_UNIX
    QSKIP("kill -9 of a child process");
#endif
    // 20 runs, five children at a time, each killed at a random moment
    // between 2.1 and 3.2 s after its first piece went out.
    constexpr int runs = 20;
    constexpr int parallel = 5;
    QString fullText;
    QList<QByteArray> pieces;
    for (int i = 0; i < crashPieceCount; ++i) {
        pieces.append(chunk(crashPiece(i)));
        fullText += QString::fromLatin1(crashPiece(i));
    }
    ScriptedResponse stream = ScriptedResponse::stream(pieces);
    stream.ending = ScriptedResponse::Ending::Hang;

    // Four batches of five children, each child with its own folder, server and chat.
    for (int first = 0; first < runs; first += parallel) {
        struct Run
        {
            std::unique_ptr<QTemporaryDir> dir;
            std::unique_ptr<ScriptedHttpServer> server;
            std::unique_ptr<QProcess> child;
            QString noteId;
            QElapsedTimer clock;
            QList<qint64> written; // ms on clock when each piece went out
            // killAt counts ms from the first piece sent; killedAt stays -1 until the kill.
            qint64 killAt = 0;
            qint64 killedAt = -1;
        };
        std::vector<std::unique_ptr<Run>> batch;
        for (int n = 0; n < parallel; ++n) {
            auto run = std::make_unique<Run>();
            run->dir = std::make_unique<QTemporaryDir>();
            {
                // A local service instance creates the child's notebook and note, leaving the
                // shared service on the test's own folder.
                DatabaseService store;
                store.setDatabasesDirectory(run->dir->path());
                store.initialize();
                store.createNotebook(Notebook(notebook, notebook));
                const QDateTime now = QDateTime::currentDateTime();
                run->noteId = store.insertNote(
                    notebook, Note(Note::Fields{.title = QStringLiteral("story"), .content = QString(), .createdAt = now, .updatedAt = now}));
            }
            run->server = std::make_unique<ScriptedHttpServer>();
            QVERIFY(run->server->listen());
            run->server->setPieceInterval(crashPieceIntervalMs);
            run->server->setResponse(stream);
            // bounded(1100) gives 0 to 1099, so killAt falls between 2100 and 3199 ms.
            run->killAt = 2100 + QRandomGenerator::global()->bounded(1100);
            Run *r = run.get();
            // The clock starts with the first piece written, so all times count from the start of
            // the reply.
            connect(run->server.get(), &ScriptedHttpServer::pieceWritten, this, [r](int) {
                if (r->written.isEmpty())
                    r->clock.start();
                r->written.append(r->clock.elapsed());
            });
            run->child = std::make_unique<QProcess>();
            run->child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // The child is this same executable with --stream-chat, which main() sends to
            // streamChatChild.
            run->child->start(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--stream-chat"), run->dir->path(), run->noteId, run->server->baseUrl()});
            batch.push_back(std::move(run));
        }
        // Checked on every turn of the test's wait: each child is killed
        // when its moment has come.
        const auto killDue = [&batch] {
            bool allKilled = true;
            for (const auto &run : batch) {
                // A child is killed only after its first piece went out, because its clock starts
                // then.
                if (run->killedAt < 0 && !run->written.isEmpty() && run->clock.elapsed() >= run->killAt) {
                    run->child->kill();
                    run->killedAt = run->clock.elapsed();
                }
                allKilled = allKilled && run->killedAt >= 0;
            }
            return allKilled;
        };
        QTRY_VERIFY_WITH_TIMEOUT(killDue(), 30000);
        for (const auto &run : batch) {
            // A kill is not immediate; the test waits for the child to end.
            QVERIFY(run->child->state() == QProcess::NotRunning || run->child->waitForFinished(10000));
            // A crash exit shows the child died from the kill, not by exiting on its own.
            QCOMPARE(run->child->exitStatus(), QProcess::CrashExit);
            // The notebook is intact and holds the prompt and the reply up to
            // at most two seconds before the kill.
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
                db.setDatabaseName(notebookPath(run->dir->path()));
                QVERIFY(db.open());
                QSqlQuery integrity(db);
                // integrity_check returns the single row "ok" when the file is sound.
                QVERIFY(integrity.exec(QStringLiteral("PRAGMA integrity_check")) && integrity.next());
                QCOMPARE(integrity.value(0).toString(), QStringLiteral("ok"));
                QSqlQuery row(db);
                QVERIFY(row.prepare(QStringLiteral("SELECT messages FROM conversations WHERE titleitem_id = ?")));
                row.addBindValue(run->noteId);
                QVERIFY(row.exec() && row.next());
                const QJsonArray messages = QJsonDocument::fromJson(row.value(0).toString().toUtf8()).array();
                QCOMPARE(messages.size(), 2);
                QCOMPARE(messages.at(0)[u"content"].toString(), QStringLiteral("tell me a long story"));
                const QString reply = messages.at(1)[u"content"].toString();
                // The saved reply must be a prefix of the full text, with no gaps or stray bytes.
                QVERIFY2(fullText.startsWith(reply), qPrintable(reply));
                qsizetype due = 0; // pieces that went out two seconds or more before the kill
                // For example, killed at 2500 ms with pieces sent about every 50 ms from 0: pieces
                // sent up to 500 ms count, indexes 0 to 10, so 11 are due and the reply must hold
                // at least 55 characters.
                while (due < run->written.size() && run->written.at(due) <= run->killedAt - 2000)
                    ++due;
                QVERIFY2(reply.size() >= due * crashPiece(0).size(),
                         qPrintable(QStringLiteral("saved %1 of %2 pieces due; killed after %3 ms")
                                        .arg(reply.size() / crashPiece(0).size())
                                        .arg(due)
                                        .arg(run->killedAt)));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("check"));
        }
    }
}

// Saves serialise and re-index only what changed since the last one: after
// each step of a chat's life (prompts and replies with odd characters, an
// error reply, a deletion, a cut reply), the stored bytes are what a full
// serialisation of the transcript gives, and the search index holds the
// texts a scan of the stored transcript finds.
void TestChatProcess::everySaveStoresTheFullTextAndTheIndexFollows()
{
    auto &db = DatabaseService::instance();
    const QString note = newNote(QStringLiteral("odd characters"));
    SearchIndex *index = db.searchIndex(notebook);
    index->ensureCurrent();
    QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, 20000);
    auto process = makeProcess(note);

    // Reads the column as raw bytes, but only when SQLite stored it as text. A value of any other
    // type gives empty bytes and fails the comparison.
    const auto storedBytes = [&] {
        QByteArray bytes;
        {
            QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw.bytes"));
            raw.setDatabaseName(notebookPath(_dir.path()));
            raw.open();
            QSqlQuery query(raw);
            query.prepare(QStringLiteral("SELECT CAST(messages AS BLOB), typeof(messages) FROM conversations "
                                         "WHERE titleitem_id = ?"));
            query.addBindValue(note);
            query.exec();
            if (query.next() && query.value(1).toString() == u"text")
                bytes = query.value(0).toByteArray();
            raw.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw.bytes"));
        return bytes;
    };
    // Waits for the save, compares the stored bytes with a compact serialisation of the model,
    // then compares the index's texts with a scan of the stored transcript.
    const auto check = [&](const char *step) {
        QTRY_VERIFY2(!process->hasUnsavedChanges(), step);
        const QByteArray full =
            QString::fromUtf8(QJsonDocument(process->messageModel()->toJson()).toJson(QJsonDocument::Compact)).toUtf8();
        QVERIFY2(storedBytes() == full, step);
        QVERIFY2(index->state() == SearchIndex::State::Ready, step);
        const std::optional<QStringList> indexed = index->messageTexts(note);
        // The index is turned off so that messageTexts scans the stored transcript instead of
        // asking the index; it is turned back on straight after.
        db.setSearchIndexEnabled(false);
        const QStringList scanned = db.messageTexts(notebook, note);
        db.setSearchIndexEnabled(true);
        QVERIFY2(indexed.has_value(), step);
        QVERIFY2(*indexed == scanned, step);
        QVERIFY2(scanned.size() == process->messages().size(), step);
    };

    // The exchanges carry escaped quotes and backslashes, accented letters, a surrogate pair split
    // across two pieces, a line separator, and lone surrogates in both a prompt and a reply.
    const QList<std::pair<QString, QList<QByteArray>>> exchanges = {
        {QStringLiteral("first \"question\" \\ é 🎉"), {chunk(R"(Hel\"lo \\ )"), chunk(R"(\u00e9t\u00e9 \ud83c)"),
                                                         chunk(R"(\udf89 \n\n| a |)"), "data: [DONE]\n\n"}},
        {QStringLiteral("second\nline\ttab"), {chunk("plain"), chunk(R"( \u2028 sep)"), "data: [DONE]\n\n"}},
        {QStringLiteral("a lone ") + QChar(0xD800) + QStringLiteral(" surrogate"),
         {chunk(R"(and a lone \ud800 one)"), "data: [DONE]\n\n"}},
        {QStringLiteral("platypus?"), {chunk("wombat"), "data: [DONE]\n\n"}},
    };
    for (const auto &[prompt, pieces] : exchanges) {
        _server->setResponse(ScriptedResponse::stream(pieces));
        process->sendMessage(prompt, model());
        QTRY_VERIFY(!process->isProcessing());
        check(qPrintable(prompt));
    }
    // Eight: four exchanges of two messages each.
    QCOMPARE(process->messages().size(), 8);
    QVERIFY(!db.searchNotes(notebook, QStringLiteral("wombat")).isEmpty());

    // A transcript of megabytes is saved on the worker; the window's own
    // writes to the notebook meanwhile wait for it instead of failing, and
    // the index neither misses the save nor takes it for another program's.
    _server->setResponse(ScriptedResponse::stream({chunk("long read"), "data: [DONE]\n\n"}));
    // A prompt of saveOnWorkerFrom characters plus a tail, so the save takes the worker path.
    const QString pasted = QString(DatabaseService::saveOnWorkerFrom, QLatin1Char('p')) + QStringLiteral(" a long page");
    process->sendMessage(pasted, model());
    // A write from the window while the worker save is under way.
    db.updateNoteTitle(notebook, note, QStringLiteral("renamed while saving"));
    QTRY_VERIFY(!process->isProcessing());
    check("a transcript of megabytes");
    QCOMPARE(db.getNote(notebook, note).title(), QStringLiteral("renamed while saving"));
    QVERIFY(!db.searchNotes(notebook, QStringLiteral("a long page")).isEmpty());
    // Index 8 is the long prompt; its pair goes with it.
    process->deleteMessage(8);
    check("the long exchange deleted");

    // An error reply, then the second exchange deleted (rows move up).
    _server->setResponse(ScriptedResponse::json(R"({"error":{"message":"Incorrect API key provided"}})", 401));
    process->sendMessage(QStringLiteral("fails"), model());
    QTRY_VERIFY(!process->isProcessing());
    check("error reply");
    // The error exchange brought the count to ten; deleting the second exchange, indexes 2 and 3,
    // leaves eight.
    process->deleteMessage(2);
    check("deletion");
    QCOMPARE(process->messages().size(), 8);
    // After the shift, the wombat exchange sits at indexes 4 and 5.
    process->deleteMessage(4);
    check("deletion of the exchange with the wombat");
    QVERIFY(db.searchNotes(notebook, QStringLiteral("wombat")).isEmpty());

    // A reloaded chat (its basis read, not written, by this process) saves
    // and indexes alike.
    process.reset();
    process = makeProcess(note);
    _server->setResponse(ScriptedResponse::stream({chunk("after a reload"), "data: [DONE]\n\n"}));
    process->sendMessage(QStringLiteral("again"), model());
    QTRY_VERIFY(!process->isProcessing());
    check("after a reload");
    process->clearMessages();
    check("cleared");
}

// A chat closed while its reply streams (the window quits) stores every
// piece received, also those not handed to the model yet.
void TestChatProcess::closingWhileStreamingKeepsEveryPiece()
{
    // One piece, then the stream hangs, so the reply never ends by itself.
    ScriptedResponse response = ScriptedResponse::stream({chunk("one two three")});
    response.ending = ScriptedResponse::Ending::Hang;
    _server->setResponse(response);
    const QString note = newNote();
    auto process = makeProcess(note);
    QSignalSpy changed(process->messageModel(), &QAbstractItemModel::dataChanged);
    process->sendMessage(QStringLiteral("go"), model());
    QVERIFY(!process->hasUnsavedChanges()); // the prompt is stored
    // Until the pieces have come (each turn waits for an event, never for time).
    QElapsedTimer clock;
    clock.start();
    // Each turn waits for events, with a 10 s cap in case the piece never comes.
    while (!process->hasUnsavedChanges() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY(process->hasUnsavedChanges());
    QCOMPARE(changed.size(), 0); // still gathered, not in the model
    // Destroying the process stores the piece it was still holding.
    process.reset();
    // value() gives an empty map if the reply row is missing, so the comparison fails instead of
    // crashing.
    QCOMPARE(storedMessages(note).value(1).value(QStringLiteral("content")).toString(), QStringLiteral("one two three"));
}

// The saves of a streaming reply leave the search index to the save at its
// end; meanwhile the index file does not claim to follow the notebook (a
// program killed then finds it stale and rebuilds it, rather than trusting
// texts it never took).
void TestChatProcess::streamingReplyIsIndexedWithItsLastSave()
{
    auto &db = DatabaseService::instance();
    const QString note = newNote(QStringLiteral("indexed at the end"));
    SearchIndex *index = db.searchIndex(notebook);
    index->ensureCurrent();
    QTRY_COMPARE_WITH_TIMEOUT(index->state(), SearchIndex::State::Ready, 20000);
    const QString notebookFile = notebookPath(_dir.path());
    // Reads the stamp in the index file's meta table over a read-only connection. No stamp gives
    // an empty optional.
    const auto indexedStamp = [&] {
        std::optional<quint32> stamp;
        {
            QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stamp.read"));
            raw.setDatabaseName(SearchIndex::pathFor(notebookFile));
            raw.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            raw.open();
            QSqlQuery query(raw);
            if (query.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'stamp'")) && query.next())
                stamp = query.value(0).toUInt();
            raw.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stamp.read"));
        return stamp;
    };

    // "zebra " then 120 pieces at 30 ms, about 3.6 s in all, so saves happen while the reply
    // streams.
    QList<QByteArray> pieces{chunk("zebra ")};
    for (int i = 0; i < 120; ++i)
        pieces.append(chunk("and more "));
    pieces.append("data: [DONE]\n\n");
    _server->setPieceInterval(30);
    _server->setResponse(ScriptedResponse::stream(pieces));
    auto process = makeProcess(note);
    process->sendMessage(QStringLiteral("tell me of stripes"), model());
    // A save while the reply streams.
    QTRY_VERIFY_WITH_TIMEOUT(storedMessages(note).value(1).value(QStringLiteral("content")).toString().startsWith(
                                 QStringLiteral("zebra and more")),
                             5000);
    QVERIFY(process->isProcessing());
    // Mid-stream, the index's stamp does not match the notebook's.
    QVERIFY(indexedStamp() != SearchIndex::notebookStamp(notebookFile));

    QTRY_VERIFY_WITH_TIMEOUT(!process->isProcessing(), 10000);
    QTRY_VERIFY(!process->hasUnsavedChanges());
    QCOMPARE(index->state(), SearchIndex::State::Ready);
    // After the final save the stamps match again.
    QCOMPARE(indexedStamp(), SearchIndex::notebookStamp(notebookFile));
    const std::optional<QStringList> indexed = index->messageTexts(note);
    QVERIFY(indexed.has_value());
    // Two texts, the prompt and the reply.
    QCOMPARE(indexed->size(), 2);
    QCOMPARE(indexed->at(1), process->messages().at(1).content);
    const auto finds = [&](const QString &text) {
        const QList<Note> found = db.searchNotes(notebook, text);
        return std::any_of(found.cbegin(), found.cend(), [&](const Note &n) { return n.id() == note; });
    };
    // "zebra" comes only from the reply, "stripes" only from the prompt.
    QVERIFY(finds(QStringLiteral("zebra")));
    QVERIFY(finds(QStringLiteral("stripes")));
}

int main(int argc, char **argv)
{
    // A code of zero or more means the arguments asked for one of the shared child modes, which
    // has already run; a negative code means a normal test run.
    if (const int code = ParvelloTest::runChildMode(argc, argv); code >= 0)
        return code;
    // Five arguments: program, flag, databases folder, note id and server URL.
    if (argc == 5 && qstrcmp(argv[1], "--stream-chat") == 0)
        return streamChatChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                               QString::fromLocal8Bit(argv[4]));
    QCoreApplication app(argc, argv);
    TestChatProcess test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_chatprocess.moc"
