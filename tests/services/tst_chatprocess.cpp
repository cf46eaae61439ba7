// The chat process on a real notebook file and a local OpenAI-compatible
// server: loading, sending, streaming, cancelling, deleting and saving.
#include "models/aimodel.h"
#include "scriptedhttpserver.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "services/failurecause.h"
#include "testsupport.h"
#include "utils/appsetting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

namespace {

const QString notebook = QStringLiteral("Chats");

struct Report
{
    QString noteId;
    bool finished;
    QString modelId;
};

QByteArray chunk(const QByteArray &text)
{
    return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + text
        + R"("},"finish_reason":null}]})" + "\n\n";
}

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

int countLines(const ParvelloTest::LogCapture &capture, const QString &fragment)
{
    int n = 0;
    for (const QString &line : capture.lines())
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

} // namespace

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
    void failedSetUpKeepsSystemMessageUnsaved();
    void twoProcessesStreamAtOnce();
    void streamedPiecesChangeOneRow();
    void failureCause_data();
    void failureCause();

private:
    QString newNote(const QString &title = QStringLiteral("chat"));
    std::unique_ptr<ChatProcess> makeProcess(const QString &noteId);
    AIModel model() const;

    QTemporaryDir _dir;
    std::unique_ptr<ScriptedHttpServer> _server;
    QList<Report> _reports;
};

void TestChatProcess::initTestCase()
{
    ParvelloTest::isolate();
    DatabaseService::instance().setDatabasesDirectory(_dir.path());
    DatabaseService::instance().initialize();
    DatabaseService::instance().createNotebook(Notebook(notebook, notebook));
}

void TestChatProcess::init()
{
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
    const QDateTime now = QDateTime::currentDateTime();
    return DatabaseService::instance().insertNote(
        notebook, Note(Note::Fields{.title = title, .content = QString(), .createdAt = now, .updatedAt = now}));
}

std::unique_ptr<ChatProcess> TestChatProcess::makeProcess(const QString &noteId)
{
    auto process = std::make_unique<ChatProcess>(noteId, notebook, [this](const QString &id, bool finished, const QString &m) {
        _reports.append({id, finished, m});
    });
    // The transcript loads on the next turn of the event loop and reports once.
    const int before = static_cast<int>(_reports.size());
    [&] { QTRY_VERIFY(_reports.size() > before); }();
    return process;
}

AIModel TestChatProcess::model() const
{
    return AIModel(QStringLiteral("local-gpt"), QStringLiteral("Local GPT"), QStringLiteral("gpt-test"),
                   _server->baseUrl() + QStringLiteral("/v1"), QStringLiteral("OpenAI"), QStringLiteral("sk-test"), 0.7,
                   1024, ModelType::openai);
}

void TestChatProcess::emptyStartModelId_data()
{
    QTest::addColumn<QString>("modelId");
    QTest::addColumn<QString>("defaultModelId");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing set") << QString() << QString() << QStringLiteral("Gemini-2.0-exp");
    QTest::newRow("defaultModelId") << QString() << QStringLiteral("DeepSeek") << QStringLiteral("DeepSeek");
    QTest::newRow("modelId wins") << QStringLiteral("gpt-4") << QStringLiteral("DeepSeek") << QStringLiteral("gpt-4");
}

void TestChatProcess::emptyStartModelId()
{
    QFETCH(QString, modelId);
    QFETCH(QString, defaultModelId);
    QFETCH(QString, expected);
    if (!modelId.isEmpty())
        AppSetting::setUserStringConfig(QStringLiteral("modelId"), modelId);
    if (!defaultModelId.isEmpty())
        AppSetting::setUserStringConfig(QStringLiteral("defaultModelId"), defaultModelId);
    auto process = makeProcess(newNote());
    QVERIFY(process->messages().isEmpty());
    QCOMPARE(process->modelId(), expected);
    QCOMPARE(_reports.size(), 1);
    QCOMPARE(_reports.first().finished, false);
    QCOMPARE(_reports.first().modelId, expected);
    QVERIFY(!process->isProcessing());
}

void TestChatProcess::sendStreamsSavesAndReloads()
{
    _server->setResponse(ScriptedResponse::stream({chunk("Hel"), chunk("lo"), "data: [DONE]\n\n"}));
    const QString note = newNote();
    auto process = makeProcess(note);
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("Hi"), model());
    QVERIFY(process->isProcessing());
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
    QCOMPARE(countLines(capture, QStringLiteral("ChatProcess: 保存消息成功，聊天ID: ") + note), 1);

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
    QCOMPARE(second.size(), 4);
    QCOMPARE(second.at(2).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("Hello"));
}

void TestChatProcess::secondSendWhileStreamingIsRefused()
{
    ScriptedResponse hanging = ScriptedResponse::stream({chunk("par")});
    hanging.ending = ScriptedResponse::Ending::Hang;
    _server->setResponse(hanging);
    auto process = makeProcess(newNote());
    process->sendMessage(QStringLiteral("first"), model());
    QTRY_COMPARE(process->messages().at(1).content, QStringLiteral("par"));
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("second"), model());
    QVERIFY(capture.contains(QStringLiteral("ChatProcess: 正在处理中，无法发送新消息")));
    QCOMPARE(process->messages().size(), 2);
    QCOMPARE(_server->requests().size(), 1);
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
    QVERIFY(!process->isProcessing());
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
    DatabaseService::instance().saveConversation(notebook, note, QStringLiteral("m"),
                                                 QString::fromUtf8(QJsonDocument(transcript).toJson()));
    auto process = makeProcess(note);
    QCOMPARE(process->messages().size(), 4);
    process->deleteMessage(index);
    QStringList contents;
    for (const ChatMessage &m : process->messages())
        contents.append(m.content);
    QCOMPARE(contents, left);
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
    QCOMPARE(_reports.last().finished, false);
}

void TestChatProcess::providerErrorGivesFixedText()
{
    _server->setResponse(ScriptedResponse::json(R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})", 401));
    const QString note = newNote();
    auto process = makeProcess(note);
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("hello"), model());
    QTRY_VERIFY(!process->isProcessing());
    const ChatMessage reply = process->messages().at(1);
    QCOMPARE(reply.content, ChatProcess::failedReplyText);
    QCOMPARE(reply.error, true);
    // The cause in plain words, without the prefixes of the error chain.
    QCOMPARE(reply.errorCause, QStringLiteral("Incorrect API key provided"));
    // The provider's detail goes to the log only.
    QVERIFY(capture.contains(QStringLiteral("ChatProcess: 发送消息时出错: Error in Local GPT chat: ")));
    // The error handler and the end handler both save and both report finished.
    QCOMPARE(countLines(capture, QStringLiteral("保存消息成功")), 2);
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

void TestChatProcess::failedSetUpKeepsSystemMessageUnsaved()
{
    // A Cloudflare model without a key cannot be set up.
    const AIModel broken(QStringLiteral("cf"), QStringLiteral("CF"), QStringLiteral("@cf/x"), _server->baseUrl(),
                         QStringLiteral("Meta"), QString(), 0.7, 1024, ModelType::cloudflare);
    const QString note = newNote();
    auto process = makeProcess(note);
    ParvelloTest::LogCapture capture;
    process->sendMessage(QStringLiteral("hi"), broken);
    QVERIFY(!process->isProcessing());
    QCOMPARE(process->messages().size(), 3);
    QCOMPARE(process->messages().at(1).content, QString());
    const ChatMessage system = process->messages().at(2);
    QCOMPARE(system.role, QStringLiteral("system"));
    QVERIFY(system.content.startsWith(QStringLiteral("Error: ")));
    QCOMPARE(system.error, true);
    QCOMPARE(countLines(capture, QStringLiteral("保存消息成功")), 0);
    QVERIFY(!DatabaseService::instance().getConversation(notebook, note));
    // Finished, then the closing intermediate report.
    QCOMPARE(_reports.at(_reports.size() - 2).finished, true);
    QCOMPARE(_reports.last().finished, false);
    QCOMPARE(_server->requests().size(), 0);
}

void TestChatProcess::twoProcessesStreamAtOnce()
{
    _server->setPieceInterval(20);
    _server->setResponse(ScriptedResponse::stream({chunk("one "), chunk("two "), chunk("three"), "data: [DONE]\n\n"}));
    const QString a = newNote(QStringLiteral("a"));
    const QString b = newNote(QStringLiteral("b"));
    auto first = makeProcess(a);
    auto second = makeProcess(b);
    first->sendMessage(QStringLiteral("to a"), model());
    second->sendMessage(QStringLiteral("to b"), model());
    QVERIFY(first->isProcessing() && second->isProcessing());
    QTRY_VERIFY(!first->isProcessing() && !second->isProcessing());
    QCOMPARE(first->messages().at(1).content, QStringLiteral("one two three"));
    QCOMPARE(second->messages().at(1).content, QStringLiteral("one two three"));
    QCOMPARE(storedMessages(a).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("to a"));
    QCOMPARE(storedMessages(b).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("to b"));
    QSet<QString> reportedNotes;
    for (const Report &r : _reports)
        reportedNotes.insert(r.noteId);
    QCOMPARE(reportedNotes, (QSet<QString>{a, b}));
}

void TestChatProcess::streamedPiecesChangeOneRow()
{
    _server->setPieceInterval(5);
    QList<QByteArray> pieces;
    for (int i = 0; i < 20; ++i)
        pieces.append(chunk("piece "));
    pieces.append("data: [DONE]\n\n");
    _server->setResponse(ScriptedResponse::stream(pieces));
    auto process = makeProcess(newNote());
    ChatMessageModel *model = process->messageModel();
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    process->sendMessage(QStringLiteral("go"), this->model());
    QTRY_VERIFY(!process->isProcessing());
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(inserted.size(), 2);  // the prompt, then the empty reply
    QCOMPARE(reset.size(), 0);
    QCOMPARE(removed.size(), 0);
    QCOMPARE(changed.size(), 20);  // one per piece
    for (const QList<QVariant> &args : std::as_const(changed)) {
        QCOMPARE(args.at(0).toModelIndex().row(), 1);
        QCOMPARE(args.at(1).toModelIndex().row(), 1);
    }
    QCOMPARE(model->data(model->index(1), ChatMessageModel::ContentRole).toString(), QStringLiteral("piece ").repeated(20));
    QCOMPARE(model->data(model->index(1), ChatMessageModel::ModelNameRole).toString(), QStringLiteral("Local GPT"));

    // Deleting the pair removes both rows in one step.
    process->deleteMessage(0);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(model->rowCount(), 0);
}

void TestChatProcess::failureCause_data()
{
    QTest::addColumn<QString>("chain");
    QTest::addColumn<QString>("cause");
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
    QCOMPARE(plainFailureCause(chain), cause);
}

QTEST_GUILESS_MAIN(TestChatProcess)
#include "tst_chatprocess.moc"
