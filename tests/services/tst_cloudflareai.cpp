// The Cloudflare Workers AI client: ChatMessage's JSON forms, TextChatModel's
// construction, conversation and request, and NetworkService's time-out,
// against a scripted server on 127.0.0.1.
#include "scriptedhttpserver.h"
#include "services/allaiservice.h"
#include "services/cloudflareai/chatmessage.h"
#include "services/cloudflareai/networkservice.h"
#include "services/cloudflareai/textchatmodel.h"
#include "services/textstream.h"
#include "streamcollector.h"
#include "testsupport.h"
#include "utils/appsetting.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

using namespace cloudflareai;

namespace {

const QString kModel = QStringLiteral("@cf/meta/llama-3.3-70b-instruct-fp8-fast");

// An invalid QVariant leaves that key out of the map entirely, which is how the "missing role" row
// differs from the "empty role" row, whose role is present but "".
QVariantMap message(const QVariant &role, const QVariant &content)
{
    QVariantMap map;
    if (role.isValid())
        map.insert(QStringLiteral("role"), role);
    if (content.isValid())
        map.insert(QStringLiteral("content"), content);
    return map;
}

// Returns the constructor's exception text, or an empty string when construction succeeds, so one
// QCOMPARE against the row's error column covers both outcomes.
QString constructionError(const QString &accountId, const QString &key)
{
    try {
        TextChatModel model(accountId, key, QStringLiteral("https://cf.example"), 10, kModel, 0.5);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace

class TestCloudflareAI final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void messageFromJson_data();
    void messageFromJson();
    void constructor_data();
    void constructor();
    void chatStreamRequestAndConversation();
    void failedOrCancelledReplyIsNotKept();
    void historyWithBadRoleSendsNothing();
    void unreadableLinesAreLoggedAndSkipped();
    void receiveTimeout();
};

void TestCloudflareAI::initTestCase()
{
    ParvelloTest::isolate();
}

void TestCloudflareAI::messageFromJson_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("role"); // "" when it must fail
    // Expected exception text, or an empty string when fromJson must succeed.
    QTest::addColumn<QString>("error");
    QTest::newRow("user") << message("user", "a") << "user" << QString();
    QTest::newRow("assistant") << message("assistant", "a") << "assistant" << QString();
    // A "system" role is read as assistant, so both toJson and roleText report "assistant" for
    // this row.
    QTest::newRow("system reads as assistant") << message("system", "a") << "assistant" << QString();
    // Empty, absent and unknown roles are all refused with the same text, "Invalid role".
    QTest::newRow("empty role") << message("", "a") << QString() << "Invalid role";
    QTest::newRow("missing role") << message(QVariant(), "a") << QString() << "Invalid role";
    QTest::newRow("unknown role") << message("tool", "a") << QString() << "Invalid role";
    // The role is valid here, so the failure comes only from the content check: the integer 5 is
    // not text.
    QTest::newRow("content not text") << message("user", 5) << QString() << "Invalid content";
}

void TestCloudflareAI::messageFromJson()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, role);
    QFETCH(QString, error);
    // When fromJson throws, only the message comparison runs; when it throws for a row that
    // expects success, that comparison against an empty string fails the row.
    try {
        const ChatMessage parsed = ChatMessage::fromJson(map);
        QVERIFY2(error.isEmpty(), "accepted a message it should refuse");
        // Every row that succeeds uses content "a", so only the role varies in the expected JSON.
        QCOMPARE(parsed.toJson(), (QJsonObject{{"role", role}, {"content", "a"}}));
        // roleText prefixes the role name with "Role.", e.g. "Role.assistant" for the system row.
        QCOMPARE(roleText(parsed.role()), QStringLiteral("Role.") + role);
    } catch (const std::exception &e) {
        QCOMPARE(QString::fromUtf8(e.what()), error);
    }
}

void TestCloudflareAI::constructor_data()
{
    QTest::addColumn<QString>("accountId");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");
    QTest::newRow("valid") << "acct" << "k" << QString();
    QTest::newRow("empty account id") << "" << "k" << "Account ID cannot be empty";
    // A whitespace-only account ID counts as empty. The key is blank too, yet the account error is
    // the one reported, so the account ID is checked before the key.
    QTest::newRow("blank account id") << " \t" << "" << "Account ID cannot be empty";
    QTest::newRow("blank key") << "acct" << "  " << "API Key cannot be empty";
}

void TestCloudflareAI::constructor()
{
    QFETCH(QString, accountId);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QCOMPARE(constructionError(accountId, key), error);
    if (error.isEmpty()) {
        const TextChatModel model(accountId, key, QStringLiteral("https://cf.example"), 10, kModel, 0.5);
        QCOMPARE(model.baseUrl(), QStringLiteral("https://cf.example/client/v4/accounts/acct/ai/run"));
        QVERIFY(model.messages().isEmpty());
    }
}

void TestCloudflareAI::chatStreamRequestAndConversation()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    // Two event-stream data events carry the pieces "Hel" and "lo", and "[DONE]" ends the stream.
    server.setResponse(ScriptedResponse::stream({"data: {\"response\":\"Hel\"}\n\n", "data: {\"response\":\"lo\"}\n\n",
                                                 "data: [DONE]\n\n"}));
    TextChatModel model(QStringLiteral("acct"), QStringLiteral("cf-key"), server.baseUrl(), 256, kModel, 0.25);
    // The stored "system" entry becomes an assistant message, as in the fromJson rows.
    model.loadMessages({message("user", "Q1"), message("system", "S")});
    // The system prompt never enters messages(); it appears only as the first element of the
    // request's messages array.
    model.setSystemPrompt(QStringLiteral("Be kind."));
    // collect runs the stream until it finishes, gathering each piece and error.
    const ParvelloTest::StreamResult result = ParvelloTest::collect(model.chatStream(QStringLiteral("Q2"), this));
    QCOMPARE(result.pieces, (QStringList{QStringLiteral("Hel"), QStringLiteral("lo")}));
    QCOMPARE(result.errors, QStringList());

    // The conversation ends with the prompt and the whole reply.
    QCOMPARE(model.messages(), (QList<ChatMessage>{ChatMessage(Role::user, QStringLiteral("Q1")),
                                                   ChatMessage(Role::assistant, QStringLiteral("S")),
                                                   ChatMessage(Role::user, QStringLiteral("Q2")),
                                                   ChatMessage(Role::assistant, QStringLiteral("Hello"))}));

    const ParvelloTest::RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("POST"));
    // The path arrives percent-encoded because of the model ID's "@" and "/", so it is decoded
    // before the comparison.
    QCOMPARE(QUrl::fromPercentEncoding(request.path()), "/client/v4/accounts/acct/ai/run/" + kModel);
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer cf-key"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(request.header("Accept"), QByteArray("text/event-stream"));
    const QJsonObject body = request.json();
    QCOMPARE(body.value(QLatin1String("max_tokens")).toInt(), 256);
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.25);
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    // The request holds the system prompt, the history and the new prompt, but not the reply
    // "Hello", which is only appended to the conversation once the stream has ended.
    const QJsonArray expected{
        QJsonObject{{"role", "system"}, {"content", "Be kind."}},
        QJsonObject{{"role", "user"}, {"content", "Q1"}},
        QJsonObject{{"role", "assistant"}, {"content", "S"}},
        QJsonObject{{"role", "user"}, {"content", "Q2"}},
    };
    QCOMPARE(body.value(QLatin1String("messages")).toArray(), expected);
}

void TestCloudflareAI::failedOrCancelledReplyIsNotKept()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    ScriptedResponse hanging = ScriptedResponse::stream({"data: {\"response\":\"Hel\"}\n\n"});
    // With a Hang ending, the server sends one piece and then keeps the connection open, so only
    // cancel() can end this stream.
    hanging.ending = ScriptedResponse::Ending::Hang;
    server.setResponse(hanging);
    TextChatModel model(QStringLiteral("acct"), QStringLiteral("k"), server.baseUrl(), 10, kModel, 0.5);
    TextStream *stream = model.chatStream(QStringLiteral("Q"), this);
    QSignalSpy pieces(stream, &TextStream::pieceReceived);
    // Waits up to 5 seconds for the first piece, so that cancel() comes partway through the reply.
    QVERIFY(pieces.wait(5000));
    stream->cancel();
    // After cancelling, only the prompt is kept; the partial "Hel" is dropped.
    QCOMPARE(model.messages(), QList<ChatMessage>{ChatMessage(Role::user, QStringLiteral("Q"))});

    // A 403 reply with an errors array; the reported text takes its message, "Authentication
    // error", after the status code.
    server.setResponse(ScriptedResponse::json(R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})", 403));
    const ParvelloTest::StreamResult result = ParvelloTest::collect(model.chatStream(QStringLiteral("Q2"), this));
    QCOMPARE(result.error(), QStringLiteral("Error in chat stream: HTTP error 403: Authentication error"));
    // Two entries, Q and Q2: neither the cancelled reply nor the failed one added an assistant
    // message.
    QCOMPARE(model.messages().size(), 2);
    QCOMPARE(model.messages().last(), ChatMessage(Role::user, QStringLiteral("Q2")));
}

void TestCloudflareAI::historyWithBadRoleSendsNothing()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    // Stores the "cloudflarePathID" user setting before setAIModel runs.
    AppSetting::setUserStringConfig(QStringLiteral("cloudflarePathID"), QStringLiteral("acct"));
    AllAIService service;
    const AIModel model(QStringLiteral("c"), QStringLiteral("Llama"), kModel, server.baseUrl(), QStringLiteral("Meta"),
                        QStringLiteral("cf-key"), 0.7, 100, ModelType::cloudflare);
    // waitFor blocks the test until the setAIModel coroutine completes.
    QCoro::waitFor(service.setAIModel(model, QString(), QStringLiteral("Windows"), QStringLiteral("1")));
    const ParvelloTest::StreamResult result = ParvelloTest::collect(
        service.chatStream(QStringLiteral("P"), {message("user", "Q1"), message("", "odd")}));
    // The error is wrapped twice, once with the model's display name "Llama" and once with the
    // Cloudflare layer's prefix.
    QCOMPARE(result.error(), QStringLiteral("Error in Llama chat: Error communicating with Cloudflare: Invalid role"));
    QCOMPARE(server.requests().size(), 0);
}

void TestCloudflareAI::unreadableLinesAreLoggedAndSkipped()
{
    // "[DONE]" closes the body: the lines that came with it are read as the
    // remaining buffer, and their failures are logged as such.
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    // The first chunk holds the bad line "{early", the piece "a", "[DONE]", then "{late" and the
    // piece "b"; the third chunk arrives after the body is closed and is never read.
    server.setResponse(ScriptedResponse::stream({"data: {early\ndata: {\"response\":\"a\"}\ndata: [DONE]\n"
                                                 "data: {late\ndata: {\"response\":\"b\"}\n",
                                                 "data: {\"response\":\"never read\"}\n"}));
    NetworkService network;
    ParvelloTest::LogCapture log;
    const ParvelloTest::StreamResult result = ParvelloTest::collect(
        network.postStream(server.baseUrl() + QStringLiteral("/run"), QStringLiteral("k"), QJsonObject(), this));
    // "b" comes only from the buffer left after "[DONE]" and is still emitted.
    QCOMPARE(result.pieces, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(result.errors, QStringList());
    const QStringList lines = log.lines();
    // Matches a log line that contains the prefix anywhere and ends with ", data: " followed by
    // the payload.
    const auto logged = [&lines](const QString &prefix, const QString &data) {
        for (const QString &line : lines)
            if (line.contains(prefix) && line.endsWith(QStringLiteral(", data: ") + data))
                return true;
        return false;
    };
    QVERIFY2(logged(QStringLiteral("Error parsing JSON: "), QStringLiteral("{early")), qPrintable(lines.join(u'\n')));
    QVERIFY2(logged(QStringLiteral("Error parsing remaining JSON: "), QStringLiteral("{late")),
             qPrintable(lines.join(u'\n')));
    // "{late" is logged only as remaining JSON, not as an ordinary parse failure.
    QVERIFY(!logged(QStringLiteral("Error parsing JSON: "), QStringLiteral("{late")));
}

void TestCloudflareAI::receiveTimeout()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    // The server accepts the request but never answers, so only the receive time-out can end the
    // stream.
    server.setResponse(ScriptedResponse::silent());
    NetworkService network;
    // Defaults: 60 seconds to send and 10 minutes to receive.
    QCOMPARE(network.sendTimeout(), std::chrono::milliseconds(60000));
    QCOMPARE(network.receiveTimeout(), std::chrono::milliseconds(600000));
    // Shortened to 300 ms so the time-out fires quickly; it yields the error "Request timed out".
    network.setReceiveTimeout(std::chrono::milliseconds(300));
    const ParvelloTest::StreamResult result = ParvelloTest::collect(
        network.postStream(server.baseUrl() + QStringLiteral("/run"), QStringLiteral("k"), QJsonObject(), this));
    QCOMPARE(result.error(), QStringLiteral("Request timed out"));
}

// Runs the tests with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestCloudflareAI)
#include "tst_cloudflareai.moc"
