// The chat process on a real notebook file and a local OpenAI-compatible
// server: loading, sending, streaming, cancelling, deleting and saving.
#include "models/aimodel.h"
#include "scriptedhttpserver.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "testsupport.h"
#include "utils/appsetting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

    const QVariantMap reply = process->messages().at(1);
    QCOMPARE(reply.value(QStringLiteral("content")).toString(), QStringLiteral("Hello"));
    QCOMPARE(reply.value(QStringLiteral("modelName")).toString(), QStringLiteral("Local GPT"));
    QCOMPARE(reply.value(QStringLiteral("model")).toString(), QStringLiteral("local-gpt"));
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
    QVERIFY(stored.at(0).contains(QStringLiteral("timestamp")));
    QVERIFY(stored.at(1).contains(QStringLiteral("timestamp")));
    QCOMPARE(DatabaseService::instance().getConversation(notebook, note)->value(QStringLiteral("model_id")).toString(),
             QStringLiteral("local-gpt"));
    auto reloaded = makeProcess(note);
    QCOMPARE(reloaded->messages().size(), 2);
    QCOMPARE(reloaded->messages().at(1),
             (QVariantMap{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), QStringLiteral("Hello")}}));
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
    QTRY_COMPARE(process->messages().at(1).value(QStringLiteral("content")).toString(), QStringLiteral("par"));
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
    QTRY_COMPARE(process->messages().at(1).value(QStringLiteral("content")).toString(), QStringLiteral("partial"));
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
    for (const QVariantMap &m : process->messages())
        contents.append(m.value(QStringLiteral("content")).toString());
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
    const QVariantMap reply = process->messages().at(1);
    QCOMPARE(reply.value(QStringLiteral("content")).toString(), ChatProcess::failedReplyText);
    QCOMPARE(reply.value(QStringLiteral("error")).toBool(), true);
    // The provider's detail goes to the log only.
    QVERIFY(capture.contains(QStringLiteral("ChatProcess: 发送消息时出错: Error in Local GPT chat: ")));
    // The error handler and the end handler both save and both report finished.
    QCOMPARE(countLines(capture, QStringLiteral("保存消息成功")), 2);
    int finished = 0;
    for (const Report &r : _reports)
        finished += r.finished ? 1 : 0;
    QCOMPARE(finished, 2);
    QCOMPARE(storedMessages(note).at(1).value(QStringLiteral("error")).toBool(), true);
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
    QCOMPARE(process->messages().at(1).value(QStringLiteral("content")).toString(), QString());
    const QVariantMap system = process->messages().at(2);
    QCOMPARE(system.value(QStringLiteral("role")).toString(), QStringLiteral("system"));
    QVERIFY(system.value(QStringLiteral("content")).toString().startsWith(QStringLiteral("Error: ")));
    QCOMPARE(system.value(QStringLiteral("error")).toBool(), true);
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
    QCOMPARE(first->messages().at(1).value(QStringLiteral("content")).toString(), QStringLiteral("one two three"));
    QCOMPARE(second->messages().at(1).value(QStringLiteral("content")).toString(), QStringLiteral("one two three"));
    QCOMPARE(storedMessages(a).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("to a"));
    QCOMPARE(storedMessages(b).at(0).value(QStringLiteral("content")).toString(), QStringLiteral("to b"));
    QSet<QString> reportedNotes;
    for (const Report &r : _reports)
        reportedNotes.insert(r.noteId);
    QCOMPARE(reportedNotes, (QSet<QString>{a, b}));
}

QTEST_GUILESS_MAIN(TestChatProcess)
#include "tst_chatprocess.moc"
