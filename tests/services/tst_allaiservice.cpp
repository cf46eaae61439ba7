// AllAIService against scripted servers on 127.0.0.1: set-up (reuse, the
// proxy rewrite of built-in models, failures), what goes on the wire for
// each provider, and how every provider's stream behaves on normal replies,
// awkward chunking, comment lines, errors inside the stream, HTTP errors, a
// reset connection, and a server that never answers.
#include "buildconfig.h"
#include "scriptedhttpserver.h"
#include "services/allaiservice.h"
#include "services/authservice.h"
#include "services/geminiclient.h"
#include "services/textstream.h"
#include "streamcollector.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using ParvelloTest::RecordedRequest;
using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;
using ParvelloTest::StreamResult;

// These declarations let ModelType and ScriptedResponse::Ending be used as columns of QTest data
// tables.
Q_DECLARE_METATYPE(ModelType)
Q_DECLARE_METATYPE(ScriptedResponse::Ending)

namespace {

// kProduct appears in every expected error prefix ("Error in Prod chat: …"). kDevice is the fake
// device id that built-in models send in place of a key.
const QString kProduct = QStringLiteral("Prod");
const QString kKey = QStringLiteral("sk-test");
const QString kDevice = QStringLiteral("DEV");
const QString kVersion = QStringLiteral("9.9");

// A user-supplied model with id "m1", 1024 tokens, and by default kKey at temperature 0.5. Tests
// expect such models to be sent straight to their own base URL.
AIModel customModel(ModelType type, const QString &baseUrl, const QString &key = kKey, double temperature = 0.5)
{
    return AIModel(QStringLiteral("m1"), kProduct, QStringLiteral("model-x"), baseUrl, QStringLiteral("Pub"), key,
                   temperature, 1024, type);
}

// A built-in model with id "b1", temperature 0.7 and 2048 tokens. Its own key "key" is never
// expected on the wire; the device id is.
AIModel builtInModel(ModelType type, const QString &baseUrl, const QString &modelId = QStringLiteral("model-x"))
{
    return AIModel(QStringLiteral("b1"), kProduct, modelId, baseUrl, QStringLiteral("Pub"), QStringLiteral("key"), 0.7,
                   2048, type);
}

// An invalid content QVariant leaves out the "content" key altogether. openAiCompatibleRequest
// expects such an entry to go out with empty content.
QVariantMap entry(const QString &role, const QVariant &content)
{
    QVariantMap map{{QStringLiteral("role"), role}};
    if (content.isValid())
        map.insert(QStringLiteral("content"), content);
    return map;
}

// Cuts body just after the first byte of each marker, so that the pieces
// end inside a line, inside a JSON value or inside a UTF-8 character.
QList<QByteArray> cutThrough(const QByteArray &body, const QList<QByteArray> &markers)
{
    // Example: for body "abcXYdef" and marker "XY", found at 3, the cut falls at 4, giving "abcX"
    // and "Ydef". For "世", which is 3 UTF-8 bytes, the cut leaves 1 byte in one piece and 2 in the
    // next.
    QList<qsizetype> cuts;
    for (const QByteArray &marker : markers) {
        const qsizetype at = body.indexOf(marker);
        // Every marker must occur in body. A missing one would give a cut at 0, that is an empty
        // first piece.
        Q_ASSERT(at >= 0);
        cuts.append(at + 1);
    }
    // Sorting lets callers list markers in any order. Two markers at the same place would give an
    // empty piece between them.
    std::sort(cuts.begin(), cuts.end());
    QList<QByteArray> pieces;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        pieces.append(body.mid(from, cut - from));
        from = cut;
    }
    pieces.append(body.mid(from));
    return pieces;
}

// One complete SSE event holding a chat.completion.chunk, ended by the blank line. The extra
// fields make the parser read full-size payloads, not minimal ones.
QByteArray openAiChunk(const QByteArray &delta, const QByteArray &finish = "null")
{
    return R"(data: {"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1753357673,"model":"gpt-4.1-2025-04-14","system_fingerprint":"fp_1","choices":[{"index":0,"delta":)"
        + delta + R"(,"logprobs":null,"finish_reason":)" + finish + R"(}],"usage":null,"obfuscation":"xYz12"})" + "\n\n";
}

// A named SSE event: an "event:" line, one "data:" line, then the blank line that ends the event.
QByteArray claudeEvent(const QByteArray &type, const QByteArray &data)
{
    return "event: " + type + "\ndata: " + data + "\n\n";
}

QByteArray claudeDelta(const QByteArray &text)
{
    // text is placed inside a JSON string without escaping, so it must not contain quotes or
    // backslashes.
    return claudeEvent("content_block_delta",
                       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}");
}

QByteArray geminiElement(const QByteArray &text, bool last = false)
{
    // One element of the JSON array the Gemini stream returns, pretty-printed with CRLF line ends.
    // It carries no surrounding brackets or commas; callers add those. last adds finishReason
    // STOP.
    return "{\r\n  \"candidates\": [\r\n    {\r\n      \"content\": {\r\n        \"parts\": [\r\n          {\r\n"
           "            \"text\": \"" + text + "\"\r\n          }\r\n        ],\r\n        \"role\": \"model\"\r\n"
           "      },\r\n" + (last ? QByteArray("      \"finishReason\": \"STOP\",\r\n") : QByteArray())
        + "      \"index\": 0\r\n    }\r\n  ],\r\n  \"usageMetadata\": {\"promptTokenCount\": 5},\r\n"
          "  \"modelVersion\": \"gemini-2.5-flash\"\r\n}";
}

QByteArray cloudflareEvent(const QByteArray &json)
{
    // An unnamed SSE event with a single data line.
    return "data: " + json + "\n\n";
}

// The error text of a failed set-up, "" when it succeeded. (QCoro's
// waitFor does not return from a task that ended with an exception.)
QCoro::Task<QString> setUpError(AllAIService &service, AIModel model)
{
    // Named arguments only: GCC 12 destroys temporaries of a co_await
    // expression twice.
    const QString systemPrompt;
    const QString platform = QStringLiteral("Windows");
    try {
        co_await service.setAIModel(model, systemPrompt, platform, kVersion);
    } catch (const std::exception &e) {
        // The exception text becomes the task's result, so a failed set-up reaches the test as a
        // string instead of ending the task.
        co_return QString::fromUtf8(e.what());
    }
    co_return QString();
}

} // namespace

class TestAllAIService final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void madeUrlFromTwoPath_data();
    void madeUrlFromTwoPath();

    void openAiCompatibleRequest_data();
    void openAiCompatibleRequest();
    void claudeRequest();
    void geminiRequestAndModelChoice();
    void geminiClientPerKeyAndAddress();
    void chooseGeminiModel_data();
    void chooseGeminiModel();
    void emptyKeySendsNoKeyHeader_data();
    void emptyKeySendsNoKeyHeader();

    void builtInModelGoesThroughProxy_data();
    void builtInModelGoesThroughProxy();
    void setUpOnlyWhenTheModelChanges();
    void failedSetUpIsTriedAgain();
    void streamWithoutModelFails();

    void providerStreams_data();
    void providerStreams();
    void cancelWhileServerNeverAnswers_data();
    void cancelWhileServerNeverAnswers();
    void cancelMidStreamStopsAtOnce();
    void deletingTheServiceDropsItsStreamsQuietly();
    void concurrentGeminiStreamsListModelsOnce();

private:
    StreamResult send(const AIModel &model, const QString &prompt = QStringLiteral("Hi"),
                      const QList<QVariantMap> &history = {}, const QString &systemPrompt = QString());

    // Both objects are parented to the test object, but cleanup() deletes them after every test so
    // that each test starts with a new server and service.
    ScriptedHttpServer *_server = nullptr;
    AllAIService *_service = nullptr;
};

void TestAllAIService::initTestCase()
{
    ParvelloTest::isolate();
}

// The proxy list holds only the scripted server, so the rewritten requests of built-in models land
// on it too. Both singletons are reset so no client or sign-in carries over from the previous
// test.
void TestAllAIService::init()
{
    ParvelloTest::resetPreferences();
    CommonUtil::setDeviceIdReaderForTesting([] { return kDevice; });
    GeminiClient::resetInstance();
    AuthService::resetInstance();
    _server = new ScriptedHttpServer(this);
    QVERIFY(_server->listen());
    _service = new AllAIService(this);
    AppSetting::setUserStringConfig(QStringLiteral("proxy_urls"), _server->baseUrl());
}

void TestAllAIService::cleanup()
{
    // The service goes before the server, while its open connections still have a peer.
    delete _service;
    delete _server;
    GeminiClient::resetInstance();
    CommonUtil::setDeviceIdReaderForTesting({});
}

// Sets the model, then collects one whole chat stream. The service repeats set-up only when the
// model differs from the current one (see setUpOnlyWhenTheModelChanges).
StreamResult TestAllAIService::send(const AIModel &model, const QString &prompt, const QList<QVariantMap> &history,
                                    const QString &systemPrompt)
{
    QCoro::waitFor(_service->setAIModel(model, systemPrompt, QStringLiteral("Windows"), kVersion));
    return ParvelloTest::collect(_service->chatStream(prompt, history));
}

void TestAllAIService::madeUrlFromTwoPath_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    // Exactly one slash ends up between base and path. An empty path or a lone "/" leaves the base
    // without its trailing slash.
    QTest::newRow("slash on both sides") << "https://p.example/a/" << "/v1" << "https://p.example/a/v1";
    QTest::newRow("no slashes") << "https://p.example/a" << "v1" << "https://p.example/a/v1";
    QTest::newRow("empty path") << "https://p.example/a/" << "" << "https://p.example/a";
    QTest::newRow("slash path") << "https://p.example/a/" << "/" << "https://p.example/a";
    // "a//" plus "//v1" has four slashes at the join and the result keeps three: only one slash is
    // removed in total.
    QTest::newRow("only one slash dropped") << "https://p.example/a//" << "//v1" << "https://p.example/a/" "/" "/v1";
}

void TestAllAIService::madeUrlFromTwoPath()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(AllAIService::madeUrlFromTwoPath(base, path), expected);
}

void TestAllAIService::openAiCompatibleRequest_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::newRow("openai") << ModelType::openai;
    QTest::newRow("deepseek") << ModelType::deepseek;
    QTest::newRow("openrouter") << ModelType::openrouter;
}

// The three provider types share one wire format, so every row makes the same checks.
void TestAllAIService::openAiCompatibleRequest()
{
    QFETCH(ModelType, type);
    _server->setResponse(ScriptedResponse::stream({openAiChunk(R"({"content":"ok"})"), "data: [DONE]\n\n"}));
    const QList<QVariantMap> history{entry(QStringLiteral("system"), QStringLiteral("Be brief.")),
                                     entry(QStringLiteral("user"), QStringLiteral("Q1")),
                                     entry(QStringLiteral("assistant"), QVariant())};
    const StreamResult result = send(customModel(type, _server->baseUrl() + QStringLiteral("/v1")), QStringLiteral("Q2"),
                                     history, QStringLiteral("You are terse."));
    QCOMPARE(result.pieces, QStringList{QStringLiteral("ok")});
    QCOMPARE(result.errors, QStringList());

    // A custom model goes straight to its own base URL with its own key.
    QCOMPARE(_server->requests().size(), 1);
    const RecordedRequest request = _server->lastRequest();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.header("authorization"), QByteArray("Bearer sk-test"));
    QCOMPARE(request.header("HTTP-Referer"), QByteArray(BuildConfig::httpReferer));
    QCOMPARE(request.header("X-Title"), QByteArray("Parvello"));
    QVERIFY(request.header("content-type").startsWith("application/json"));

    const QJsonObject body = request.json();
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral("model-x"));
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.5);
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    // These providers are sent no max_tokens, although the model has 1024.
    QVERIFY(!body.contains(QLatin1String("max_tokens")));
    // The system prompt goes first with the role "system". A "system" entry from the history is
    // resent as "assistant", the entry without content becomes empty content, and the new prompt
    // comes last as "user".
    const QJsonArray expected{
        QJsonObject{{"role", "system"}, {"content", "You are terse."}},
        QJsonObject{{"role", "assistant"}, {"content", "Be brief."}},
        QJsonObject{{"role", "user"}, {"content", "Q1"}},
        QJsonObject{{"role", "assistant"}, {"content", ""}},
        QJsonObject{{"role", "user"}, {"content", "Q2"}},
    };
    QCOMPARE(body.value(QLatin1String("messages")).toArray(), expected);
}

void TestAllAIService::claudeRequest()
{
    _server->setResponse(ScriptedResponse::stream({claudeDelta("ok") + claudeEvent("message_stop", R"({"type":"message_stop"})")}));
    const QList<QVariantMap> history{entry(QStringLiteral("user"), QStringLiteral("Q1")),
                                     entry(QStringLiteral("assistant"), QStringLiteral("")),
                                     entry(QStringLiteral("system"), QStringLiteral("S"))};
    const StreamResult result = send(customModel(ModelType::claude, _server->baseUrl() + QStringLiteral("/v1")),
                                     QStringLiteral("Q2"), history, QStringLiteral("You are terse."));
    // Every SSE event gives one piece: the text delta gives "ok", and message_stop gives an empty
    // piece.
    QCOMPARE(result.pieces, (QStringList{QStringLiteral("ok"), QString()}));
    QCOMPARE(result.errors, QStringList());
    const RecordedRequest request = _server->lastRequest();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/v1/messages"));
    // The key goes in x-api-key, and the checks make sure no authorization header is sent.
    QCOMPARE(request.header("x-api-key"), QByteArray("sk-test"));
    QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
    QCOMPARE(request.header("anthropic-beta"),
             QByteArray("message-batches-2024-09-24,prompt-caching-2024-07-31,computer-use-2024-10-22"));
    QVERIFY(!request.hasHeader("authorization"));
    const QJsonObject body = request.json();
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral("model-x"));
    QCOMPARE(body.value(QLatin1String("max_tokens")).toInt(), 1024);
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), 0.5);
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    // The system prompt is sent in the top-level "system" field, not in messages. The history's
    // "system" entry is sent as an assistant message.
    QCOMPARE(body.value(QLatin1String("system")).toString(), QStringLiteral("You are terse."));
    const QJsonArray expected{
        QJsonObject{{"role", "user"}, {"content", "Q1"}},
        QJsonObject{{"role", "assistant"}, {"content", ""}},
        QJsonObject{{"role", "assistant"}, {"content", "S"}},
        QJsonObject{{"role", "user"}, {"content", "Q2"}},
    };
    QCOMPARE(body.value(QLatin1String("messages")).toArray(), expected);
}

// A Gemini model first lists the models with its key in the query, then streams from the model it
// chose. The reply is a JSON array, not SSE, and no "alt" parameter is sent.
void TestAllAIService::geminiRequestAndModelChoice()
{
    _server->setResponse("/v1beta/models",
                         ScriptedResponse::json(R"({"models":[{"name":"models/gemini-pro"},{"name":"models/gemini-1.5-flash-latest"},)"
                                                R"({"name":"models/gemini-1.5-flash"}],"nextPageToken":""})",
                                                200));
    _server->setResponse("/v1beta/models/", ScriptedResponse::stream({"[" + geminiElement("ok", true) + "]"}));
    const QList<QVariantMap> history{entry(QStringLiteral("user"), QStringLiteral("Q1")),
                                     entry(QStringLiteral("assistant"), QStringLiteral("")),
                                     entry(QString(), QStringLiteral("no role")),
                                     entry(QStringLiteral("system"), QStringLiteral("S"))};
    const AIModel model = customModel(ModelType::gemini, _server->baseUrl() + QStringLiteral("/"));
    StreamResult result = send(model, QStringLiteral("Q2"), history, QStringLiteral("You are terse."));
    QCOMPARE(result.pieces, QStringList{QStringLiteral("ok")});
    QCOMPARE(result.errors, QStringList());

    QCOMPARE(_server->requests().size(), 2);
    const RecordedRequest list = _server->requests().at(0);
    QCOMPARE(list.method, QByteArray("GET"));
    QCOMPARE(list.path(), QByteArray("/v1beta/models"));
    QCOMPARE(list.query().queryItemValue(QStringLiteral("key")), kKey);

    const RecordedRequest post = _server->requests().at(1);
    QCOMPARE(post.method, QByteArray("POST"));
    // The list has both a "-latest" name and gemini-1.5-flash, and gemini-1.5-flash is chosen.
    QCOMPARE(post.path(), QByteArray("/v1beta/models/gemini-1.5-flash:streamGenerateContent"));
    QCOMPARE(post.query().queryItemValue(QStringLiteral("key")), kKey);
    QVERIFY(!post.query().hasQueryItem(QStringLiteral("alt")));
    const QJsonObject body = post.json();
    const auto content = [](const char *role, const char *text) {
        return QJsonObject{{"role", role}, {"parts", QJsonArray{QJsonObject{{"text", text}}}}};
    };
    // Entries with an empty role or content are left out.
    QCOMPARE(body.value(QLatin1String("contents")).toArray(),
             (QJsonArray{content("user", "Q1"), content("model", "S"), content("user", "Q2")}));
    // Temperature and the token limit go in generationConfig, using the model's 0.5 and 1024.
    QCOMPARE(body.value(QLatin1String("generationConfig")).toObject(),
             (QJsonObject{{"temperature", 0.5}, {"maxOutputTokens", 1024}}));
    QCOMPARE(body.value(QLatin1String("systemInstruction")).toObject(),
             (QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", "You are terse."}}}}}));

    // The list is fetched once per client.
    result = send(model);
    // The same model sends only the POST this time: the client kept its chosen model, so the total
    // grows from 2 to 3.
    QCOMPARE(result.pieces, QStringList{QStringLiteral("ok")});
    QCOMPARE(_server->requests().size(), 3);
    QCOMPARE(_server->lastRequest().method, QByteArray("POST"));
}

void TestAllAIService::geminiClientPerKeyAndAddress()
{
    ScriptedHttpServer other;
    QVERIFY(other.listen());
    for (ScriptedHttpServer *server : {_server, &other}) {
        server->setResponse("/v1beta/models", ScriptedResponse::json(R"({"models":[{"name":"models/x-flash"}]})", 200));
        server->setResponse("/v1beta/models/", ScriptedResponse::stream({"[" + geminiElement("ok", true) + "]"}));
    }
    send(customModel(ModelType::gemini, _server->baseUrl() + QStringLiteral("/"), QStringLiteral("first-key")));
    // After the first model, the first server has seen its list request and one POST.
    QCOMPARE(_server->requests().size(), 2);  // the model list, then the reply
    // Another Gemini model with another key and base URL goes to its own
    // host with its own key; the first key never leaves for it.
    AllAIService second;
    // A different key and address get a separate client, which lists models on the other server
    // with its own key.
    QCoro::waitFor(second.setAIModel(customModel(ModelType::gemini, other.baseUrl() + QStringLiteral("/"),
                                                 QStringLiteral("second-key"), 0.9),
                                     QString(), QStringLiteral("Windows"), kVersion));
    const StreamResult result = ParvelloTest::collect(second.chatStream(QStringLiteral("Hi"), {}));
    QCOMPARE(result.pieces, QStringList{QStringLiteral("ok")});
    // Nothing further reached the first server, so the first key was not used for the second
    // model.
    QCOMPARE(_server->requests().size(), 2);
    QCOMPARE(other.requests().size(), 2);
    for (const auto &request : other.requests())
        QCOMPARE(request.query().queryItemValue(QStringLiteral("key")), QStringLiteral("second-key"));
    QCOMPARE(other.lastRequest().path(), QByteArray("/v1beta/models/x-flash:streamGenerateContent"));
    QCOMPARE(other.lastRequest().json().value(QLatin1String("generationConfig")).toObject().value("temperature"),
             QJsonValue(0.9));
    // The same key and address again share the first client and its model list.
    AllAIService third;
    // The same key and address reuse the first client: one more request, the POST, with no new
    // list request.
    QCoro::waitFor(third.setAIModel(customModel(ModelType::gemini, _server->baseUrl() + QStringLiteral("/"),
                                                QStringLiteral("first-key"), 0.5),
                                    QString(), QStringLiteral("Windows"), kVersion));
    ParvelloTest::collect(third.chatStream(QStringLiteral("Again"), {}));
    QCOMPARE(_server->requests().size(), 3);
    QCOMPARE(_server->lastRequest().query().queryItemValue(QStringLiteral("key")), QStringLiteral("first-key"));
}

// The order of preference is: gemini-1.5-flash when listed, then a name containing "latest", then
// one containing "flash", ignoring letter case. When nothing fits, or the list is empty,
// gemini-1.5-flash is chosen anyway.
void TestAllAIService::chooseGeminiModel_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("expected");
    QTest::newRow("preferred listed") << QStringList{"models/a-latest", "models/gemini-1.5-flash"}
                                      << "models/gemini-1.5-flash";
    // b-flash is listed first, but a-LATEST still wins, because "latest" comes before "flash" in
    // the order of preference.
    QTest::newRow("latest before flash") << QStringList{"models/b-flash", "models/a-LATEST"} << "models/a-LATEST";
    QTest::newRow("flash ignoring case") << QStringList{"models/pro", "models/Gemini-FLASH-8b"}
                                         << "models/Gemini-FLASH-8b";
    QTest::newRow("nothing fits") << QStringList{"models/pro"} << "models/gemini-1.5-flash";
    QTest::newRow("empty list") << QStringList{} << "models/gemini-1.5-flash";
}

void TestAllAIService::chooseGeminiModel()
{
    QFETCH(QStringList, names);
    QFETCH(QString, expected);
    QCOMPARE(GeminiClient::chooseModel(names), expected);
}

// Each provider's key header is named so the test can check that it is missing altogether, not
// sent empty.
void TestAllAIService::emptyKeySendsNoKeyHeader_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("openai") << ModelType::openai << QByteArray("authorization");
    QTest::newRow("claude") << ModelType::claude << QByteArray("x-api-key");
}

void TestAllAIService::emptyKeySendsNoKeyHeader()
{
    QFETCH(ModelType, type);
    QFETCH(QByteArray, header);
    _server->setResponse(ScriptedResponse::stream({"data: [DONE]\n\n"}));
    send(customModel(type, _server->baseUrl(), QString()));
    QCOMPARE(_server->requests().size(), 1);
    QVERIFY(!_server->lastRequest().hasHeader(header));
}

// expectedTail is the base URL's path followed by the endpoint. keyHeader is empty for Gemini,
// which carries the key in the query. Built-in models expect the device id as their key.
void TestAllAIService::builtInModelGoesThroughProxy_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("expectedTail"); // after ".../<platform>/<version>"
    QTest::addColumn<QByteArray>("keyHeader");
    QTest::addColumn<QByteArray>("keyValue");

    QTest::newRow("openai") << ModelType::openai << "https://api.openai.com/v1" << "/v1/chat/completions"
                            << QByteArray("authorization") << QByteArray("Bearer DEV");
    QTest::newRow("deepseek") << ModelType::deepseek << "https://api.deepseek.com" << "/chat/completions"
                              << QByteArray("authorization") << QByteArray("Bearer DEV");
    QTest::newRow("claude") << ModelType::claude << "https://api.anthropic.com/v1" << "/v1/messages"
                            << QByteArray("x-api-key") << QByteArray("DEV");
    // Qwen's built-in address comes from BuildConfig, and its path keeps the compatible-mode
    // prefix ahead of the endpoint.
    QTest::newRow("qwen on DashScope") << ModelType::qwen << QString::fromLatin1(BuildConfig::dashScopeBaseUrl)
                                       << "/compatible-mode/v1/chat/completions" << QByteArray("authorization")
                                       << QByteArray("Bearer DEV");
    // Cloudflare's path embeds the account id from BuildConfig and ends with the model id.
    QTest::newRow("cloudflare") << ModelType::cloudflare << "https://api.cloudflare.com"
                                << "/client/v4/accounts/" + QString::fromLatin1(BuildConfig::cloudflareAccountId)
                                       + "/ai/run/model-x"
                                << QByteArray("authorization") << QByteArray("Bearer DEV");
    QTest::newRow("gemini") << ModelType::gemini << "https://generativelanguage.googleapis.com/"
                            << "/v1beta/models/gemini-1.5-flash:streamGenerateContent" << QByteArray() << QByteArray();
}

void TestAllAIService::builtInModelGoesThroughProxy()
{
    QFETCH(ModelType, type);
    QFETCH(QString, baseUrl);
    QFETCH(QString, expectedTail);
    QFETCH(QByteArray, keyHeader);
    QFETCH(QByteArray, keyValue);
    _server->setResponse(ScriptedResponse::stream({"data: [DONE]\n\n"}));
    // Requests are answered by path prefix, and "/" matches every rewritten proxy path. One
    // two-piece body answers all of them, for the SSE providers and Gemini alike.
    _server->setResponse("/", ScriptedResponse::stream({"data: [DONE]\n\n", "[]"}));

    // The token depends on the UTC date. The date is read before and after, so a run that crosses
    // midnight fails with a clear message instead of a token mismatch.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const StreamResult result = send(builtInModel(type, baseUrl));
    QCOMPARE(result.finishedCount, 1);
    const QDate after = QDateTime::currentDateTimeUtc().date();
    QVERIFY2(today == after, "the UTC day changed during the test");

    // "0" is the user id of the signed-out session that init() leaves behind.
    const QString token = AuthService::dailyToken(QStringLiteral("0"), kDevice, today);
    const QString host = QUrl(baseUrl).host();
    // proxy / host / user "0" / device / token / platform / version / base path / endpoint
    const QString expected = QStringList{QString(), host, QStringLiteral("0"), kDevice, token, QStringLiteral("Windows"), kVersion}.join(u'/') + expectedTail;
    // The first list element is empty, so the joined path starts with "/". For openai it is
    // "/api.openai.com/0/DEV/<token>/Windows/9.9/v1/chat/completions".
    const RecordedRequest request = _server->lastRequest();
    QCOMPARE(QString::fromUtf8(request.path()), expected);
    if (!keyHeader.isEmpty())
        QCOMPARE(request.header(keyHeader), keyValue);
    else
        QCOMPARE(request.query().queryItemValue(QStringLiteral("key")), kDevice);
    // Index 0 records that the first and only proxy in the list was used.
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("proxyurl_index"), -1), 0);
}

void TestAllAIService::setUpOnlyWhenTheModelChanges()
{
    ScriptedHttpServer second;
    QVERIFY(second.listen());
    for (ScriptedHttpServer *server : {_server, &second})
        server->setResponse(ScriptedResponse::stream({openAiChunk(R"({"content":"ok"})"), "data: [DONE]\n\n"}));
    const AIModel model = builtInModel(ModelType::openai, QStringLiteral("https://api.openai.com/v1"));

    QCOMPARE(send(model).text(), QStringLiteral("ok"));
    // A new proxy list is not seen while the model stays the same: the
    // clients set up for it are reused.
    AppSetting::setUserStringConfig(QStringLiteral("proxy_urls"), second.baseUrl());
    QCOMPARE(send(model).text(), QStringLiteral("ok"));
    QCOMPARE(_server->requests().size(), 2);
    QCOMPARE(second.requests().size(), 0);

    // A model that differs only in temperature is set up again.
    const AIModel warmer(model.id(), model.productName(), model.modelId(), model.baseUrl(), model.publisher(),
                         model.apiKey(), 0.9, model.maxTokens(), model.type());
    // Changing only the temperature counts as a new model, so set-up runs again and picks up the
    // new proxy list.
    QCOMPARE(send(warmer).text(), QStringLiteral("ok"));
    QCOMPARE(second.requests().size(), 1);
    QCOMPARE(second.lastRequest().json().value(QLatin1String("temperature")).toDouble(), 0.9);
}

// A cloudflare model is first set up and used with success, so a client is left behind for the
// failures that follow.
void TestAllAIService::failedSetUpIsTriedAgain()
{
    _server->setResponse(ScriptedResponse::stream({cloudflareEvent(R"({"response":"ok"})"), "data: [DONE]\n\n"}));
    const AIModel good = customModel(ModelType::cloudflare, _server->baseUrl());
    QCOMPARE(send(good).text(), QStringLiteral("ok"));

    // A key of only spaces is rejected like an empty one.
    const AIModel noKey = customModel(ModelType::cloudflare, _server->baseUrl(), QStringLiteral("  "));
    // Two attempts show that the failure is not remembered: each setAIModel checks again and fails
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QCOMPARE(QCoro::waitFor(setUpError(*_service, noKey)), QStringLiteral("API Key cannot be empty"));
        // The failed model is not current: nothing is sent with the client
        // the earlier model left behind.
        const StreamResult result = ParvelloTest::collect(_service->chatStream(QStringLiteral("Hi"), {}));
        QCOMPARE(result.errors, QStringList{QStringLiteral("AI Model not set. Please call setAIModel first.")});
    }
    // Only the first, successful send reached the server.
    QCOMPARE(_server->requests().size(), 1);

    // An account id of a single space is rejected in the same way as a blank key.
    AppSetting::setUserStringConfig(QStringLiteral("cloudflarePathID"), QStringLiteral(" "));
    // A new id makes this a different model, so set-up runs and reads the cloudflare setting.
    QCOMPARE(QCoro::waitFor(setUpError(*_service, good.withId(QStringLiteral("m2")))),
             QStringLiteral("Account ID cannot be empty"));
}

// Without a model the error still arrives through the stream, followed by a single finished, and
// no request is made.
void TestAllAIService::streamWithoutModelFails()
{
    TextStream *stream = _service->chatStream(QStringLiteral("Hi"), {});
    const StreamResult result = ParvelloTest::collect(stream);
    QCOMPARE(result.errors, QStringList{QStringLiteral("AI Model not set. Please call setAIModel first.")});
    QCOMPARE(result.finishedCount, 1);
    QCOMPARE(_server->requests().size(), 0);
}

void TestAllAIService::providerStreams_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("status");
    QTest::addColumn<ScriptedResponse::Ending>("ending");
    QTest::addColumn<QStringList>("expected"); // {"*"}: not compared (a reset may lose bytes in flight)
    QTest::addColumn<QString>("error");        // "" for none; a trailing "…" compares only the start

    // By default a row expects status 200, a normal close after the last piece, and no error.
    const auto row = [](const char *name, ModelType type, QList<QByteArray> pieces, QStringList expected,
                        QString error = QString(), int status = 200,
                        ScriptedResponse::Ending ending = ScriptedResponse::Ending::Close) {
        QTest::newRow(name) << type << pieces << status << ending << expected << error;
    };
    using E = ScriptedResponse::Ending;
    const QStringList hello{QStringLiteral("Hel"), QStringLiteral("lo 世界")};
    const QStringList any{QStringLiteral("*")};
    // The expected error when the server closes the connection before the provider's end marker.
    const QString cut = QStringLiteral("Connection closed before the reply was complete");

    // OpenAI-compatible.
    const QString openAiError = QStringLiteral("Error in Prod chat: Error communicating: ");
    // The role chunk with empty content, the stop chunk and the usage chunk with no choices give
    // no pieces, so only the two text deltas come out.
    const QByteArray openAiBody = openAiChunk(R"({"role":"assistant","content":"","refusal":null})")
        + openAiChunk(R"({"content":"Hel"})") + openAiChunk(R"({"content":"lo 世界"})")
        + openAiChunk("{}", "\"stop\"")
        + R"(data: {"id":"chatcmpl-A1","choices":[],"usage":{"prompt_tokens":17,"completion_tokens":10,"total_tokens":27}})"
          "\n\ndata: [DONE]\n\n";
    row("openai normal", ModelType::openai, {openAiBody}, hello);
    // The cuts fall after "d" of "data: {", inside "Hel", inside "世", and inside "[DONE]".
    row("openai split in line, JSON and character", ModelType::openai,
        cutThrough(openAiBody, {"data: {", "\"Hel\"", "世", "[DONE]"}), hello);
    row("openai crlf", ModelType::openai, {QByteArray(openAiBody).replace("\n", "\r\n")}, hello);
    // Data that is not JSON, a bare number and invalid UTF-8 are skipped without an error.
    row("openai bad chunk skipped", ModelType::openai,
        {"data: {not json\n\n" + openAiChunk(R"({"content":"Hel"})") + "data: 42\n\n"
         + openAiChunk(R"({"content":"lo 世界"})") + "data: \xFF\xFE\n\n" + "data: [DONE]\n\n"},
        hello);
    // Keep-alive comment lines and reasoning_content are ignored, and a null content gives no
    // piece.
    row("deepseek keep-alive and reasoning", ModelType::deepseek,
        {": keep-alive\n\n", ": keep-alive\n\n",
         openAiChunk(R"({"content":null,"reasoning_content":"Think"})") + openAiChunk(R"({"content":"Hel"})"),
         openAiChunk(R"({"content":"lo 世界"})") + "data: [DONE]\n\n"},
        hello);
    row("openrouter processing comments", ModelType::openrouter,
        {": OPENROUTER PROCESSING\n\n", ": OPENROUTER PROCESSING\r\n\r\n",
         openAiChunk(R"({"role":"assistant","content":"Hel","reasoning":null})"),
         openAiChunk(R"({"role":"assistant","content":"lo 世界"})") + "data: [DONE]\n\n"},
        hello);
    // An error object inside the stream ends it with that message, and pieces already delivered
    // are kept.
    row("openai error inside the stream", ModelType::openai,
        {openAiChunk(R"({"content":"Hel"})"),
         R"(data: {"error":{"message":"The server had an error while processing your request.","type":"server_error"}})"
         "\n\n"},
        {QStringLiteral("Hel")}, openAiError + "The server had an error while processing your request.");
    row("openrouter error chunk", ModelType::openrouter,
        {openAiChunk(R"({"content":"Hel"})"),
         R"(data: {"id":"x","error":{"code":502,"message":"Provider returned error"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})"
         "\n\n"},
        {QStringLiteral("Hel")}, openAiError + "Provider returned error");
    // For an HTTP error the error message from the JSON body follows the status code.
    row("openai 401", ModelType::openai,
        {R"({"error":{"message":"Incorrect API key provided: sk-test.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"},
        {}, openAiError + "HTTP 401: Incorrect API key provided: sk-test.", 401);
    // Without a body, the HTTP reason phrase sent by the scripted server is used.
    row("openai 500 without body", ModelType::openai, {}, {}, openAiError + "HTTP 500 Scripted", 500);
    // After a reset, the text that follows the prefix comes from the network layer, so only the
    // prefix is compared.
    row("openai reset mid-stream", ModelType::openai, {openAiChunk(R"({"content":"Hel"})")}, any, openAiError + u'…',
        200, E::Reset);
    row("openai closed before the end", ModelType::openai, {openAiChunk(R"({"content":"Hel"})")},
        {QStringLiteral("Hel")}, openAiError + cut);
    // A finish_reason counts as a proper end even without [DONE], so no error is reported.
    row("openai finish reason without [DONE]", ModelType::openai,
        {openAiChunk(R"({"content":"Hel"})") + openAiChunk("{}", "\"length\"")}, {QStringLiteral("Hel")});

    // Claude.
    const QString claudeError = QStringLiteral("Error in Prod chat: Error communicating with Claude: ");
    const QByteArray claudeBody =
        claudeEvent("message_start",
                    R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"model":"claude-3-opus-20240229","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":1}}})")
        + claudeEvent("content_block_start",
                      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")
        + claudeEvent("ping", R"({"type": "ping"})") + claudeDelta("Hel") + claudeDelta("lo") + claudeDelta(" 世界")
        + claudeEvent("content_block_stop", R"({"type":"content_block_stop","index":0 })")
        + claudeEvent("message_delta",
                      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":6}})")
        + claudeEvent("message_stop", R"({"type":"message_stop"    })");
    // One piece per event across all nine events, with an empty piece for each of the six that are
    // not text deltas.
    const QStringList claudePieces{"", "", "", "Hel", "lo", " 世界", "", "", ""};
    row("claude normal", ModelType::claude, {claudeBody}, claudePieces);
    row("claude split in line, JSON and character", ModelType::claude,
        cutThrough(claudeBody, {"event: ping", "\"Hel\"", "世", "message_stop"}), claudePieces);
    row("claude crlf", ModelType::claude, {QByteArray(claudeBody).replace("\n", "\r\n")}, claudePieces);
    row("claude error event", ModelType::claude,
        {claudeDelta("Hel"),
         claudeEvent("error", R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})")},
        {QStringLiteral("Hel")}, claudeError + "Claude API error: overloaded_error: Overloaded");
    // Unlike the OpenAI-compatible parsers, unreadable event data ends a Claude stream with an
    // error.
    row("claude unreadable data fails", ModelType::claude, {claudeDelta("Hel") + "event: x\ndata: {oops\n\n"},
        {QStringLiteral("Hel")}, claudeError + "Invalid event data: …");
    row("claude 401", ModelType::claude,
        {R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"},"request_id":"req_1"})"},
        {}, claudeError + "HTTP 401: invalid x-api-key", 401);
    row("claude 500", ModelType::claude,
        {R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})"}, {},
        claudeError + "HTTP 500: Internal server error", 500);
    row("claude reset mid-stream", ModelType::claude, {claudeDelta("Hel")}, any, claudeError + u'…', 200, E::Reset);
    row("claude closed before message_stop", ModelType::claude, {claudeDelta("Hel")}, {QStringLiteral("Hel")},
        claudeError + cut);

    // Gemini.
    const QString geminiError = QStringLiteral("Error in Prod chat: Error in Gemini-2.0-flash-thinking chat: ");
    // "\r\n,\r\n" separates the two elements, as in pretty-printed output.
    const QByteArray geminiBody = "[" + geminiElement("Hel") + "\r\n,\r\n" + geminiElement("lo 世界", true) + "\r\n]";
    row("gemini pretty crlf", ModelType::gemini, {geminiBody}, hello);
    row("gemini split in element and character", ModelType::gemini,
        cutThrough(geminiBody, {"candidates", "\"Hel\"", "世", "\r\n]"}), hello);
    // Parts without text are skipped. An element without content, as in the SAFETY one, gives no
    // piece, and the trailing comma is not an error.
    row("gemini compact lf", ModelType::gemini,
        {R"([{"candidates":[{"content":{"parts":[{"thoughtSignature":"s"},{"text":"Hel"}],"role":"model"},"index":0}]})"
         "\n,\n"
         R"({"candidates":[{"finishReason":"SAFETY","index":0}]},)"
         "\n"
         R"({"candidates":[{"content":{"parts":[{"text":"lo 世界"}]},"finishReason":"STOP"}]}])"},
        hello);
    // An error element inside the array ends the stream with its message, and the earlier text
    // piece is kept.
    row("gemini error in the array", ModelType::gemini,
        {"[" + geminiElement("Hel") + ",\r\n",
         R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}}])"},
        {QStringLiteral("Hel")}, geminiError + "The model is overloaded. Please try again later.");
    row("gemini 400", ModelType::gemini,
        {R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[]}}])"},
        {}, geminiError + "HTTP 400: API key not valid. Please pass a valid API key.", 400);
    row("gemini 500", ModelType::gemini, {R"({"error":{"code":500,"message":"Internal error encountered."}})"}, {},
        geminiError + "HTTP 500: Internal error encountered.", 500);
    // An element that is still open when the body ends gets its own message, unlike a close that
    // falls between elements.
    row("gemini cut short", ModelType::gemini, {"[" + geminiElement("Hel") + ",{\"candidates\":["}, {"Hel"},
        geminiError + "The response ended in the middle of an element");
    row("gemini reset mid-stream", ModelType::gemini, {"[" + geminiElement("Hel")}, any, geminiError + u'…', 200,
        E::Reset);
    row("gemini closed between elements", ModelType::gemini, {"[" + geminiElement("Hel") + "\r\n,"},
        {QStringLiteral("Hel")}, geminiError + cut);

    // Qwen (DashScope compatible mode).
    const QString qwenError = QStringLiteral("Error in Prod chat: Error communicating with Qwen: ");
    // Builds a DashScope compatible-mode chunk, with the fields in a different order from
    // openAiChunk.
    const auto qwenChunk = [](const QByteArray &delta, const QByteArray &finish = "null") {
        return R"(data: {"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish
            + R"(,"index":0,"logprobs":null}],"object":"chat.completion.chunk","usage":null,"created":1735,"system_fingerprint":null,"model":"qwen-plus","id":"chatcmpl-1"})"
            + "\n\n";
    };
    const QByteArray qwenBody = qwenChunk(R"({"content":"","role":"assistant"})") + qwenChunk(R"({"content":"Hel"})")
        + qwenChunk(R"({"content":"lo 世界"})") + qwenChunk(R"({"content":""})", "\"stop\"")
        + R"(data: {"choices":[],"object":"chat.completion.chunk","usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
          "\n\ndata: [DONE]\n\n";
    // Unlike OpenAI, Qwen gives an empty piece for the first chunk's empty content and for the
    // stop chunk.
    const QStringList qwenPieces{"", "Hel", "lo 世界", ""};
    row("qwen normal", ModelType::qwen, {qwenBody}, qwenPieces);
    row("qwen split in line, JSON and character", ModelType::qwen,
        cutThrough(qwenBody, {"data: {", "\"Hel\"", "世", "[DONE]"}), qwenPieces);
    // Comment lines, event and id lines, and broken data are all skipped.
    row("qwen comments and bad lines", ModelType::qwen,
        {": ping\n\nevent: x\nid: 3\n" + qwenChunk(R"({"content":"Hel"})") + "data: {broken\n\n"
         + qwenChunk(R"({"content":"lo 世界"})") + "data: [DONE]\n\n"},
        hello);
    row("qwen error inside the stream", ModelType::qwen,
        {qwenChunk(R"({"content":"Hel"})"), R"(data: {"error":{"message":"Throttled","code":"Throttling"}})" "\n\n"},
        {QStringLiteral("Hel")}, qwenError + "Qwen API error: Throttled");
    // A 401 gets a fixed message instead of the text from the body.
    row("qwen 401", ModelType::qwen,
        {R"({"error":{"message":"Incorrect API key provided. ","type":"invalid_request_error","param":null,"code":"invalid_api_key"},"request_id":"r1"})"},
        {}, qwenError + "Invalid Qwen API key. Please check your credentials.", 401);
    row("qwen 500", ModelType::qwen, {R"({"error":{"message":"Internal error","type":"internal_error"}})"}, {},
        qwenError + "Qwen API error: HTTP 500: Internal error", 500);
    row("qwen reset mid-stream", ModelType::qwen, {qwenChunk(R"({"content":"Hel"})")}, any,
        qwenError + "Qwen API error: …", 200, E::Reset);
    row("qwen closed before the end", ModelType::qwen, {qwenChunk(R"({"content":"Hel"})")}, {QStringLiteral("Hel")},
        qwenError + "Qwen API error: " + cut);

    // Cloudflare.
    const QString cloudflareError =
        QStringLiteral("Error in Prod chat: Error communicating with Cloudflare: Error in chat stream: ");
    // Chunks whose response is empty give no piece, so only the two texts come out.
    const QByteArray cloudflareBody = cloudflareEvent(R"({"response":"Hel"})")
        + cloudflareEvent(R"({"response":"lo 世界","p":"abcdefghijklmnop"})") + cloudflareEvent(R"({"response":""})")
        + cloudflareEvent(R"({"response":"","usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})")
        + "data: [DONE]\n\n";
    row("cloudflare normal", ModelType::cloudflare, {cloudflareBody}, hello);
    row("cloudflare split in line, JSON and character", ModelType::cloudflare,
        cutThrough(cloudflareBody, {"data: {", "\"Hel\"", "世", "[DONE]"}), hello);
    row("cloudflare comments and bad lines", ModelType::cloudflare,
        {": c\n\n" + cloudflareEvent(R"({"response":"Hel"})") + "data: {x\n\n",
         cloudflareEvent(R"({"response":"lo 世界"})") + "data: [DONE]"},
        hello);
    // The last line counts without its line end, but a body that never
    // said "[DONE]" was cut short.
    row("cloudflare last line without line end", ModelType::cloudflare,
        {cloudflareEvent(R"({"response":"Hel"})"), R"(data: {"response":"lo 世界"})"}, hello, cloudflareError + cut);
    // [DONE] does not stop the parsing: the event after it still gives a piece.
    row("cloudflare lines after [DONE] still handled", ModelType::cloudflare,
        {cloudflareEvent(R"({"response":"Hel"})") + "data: [DONE]\n\n" + cloudflareEvent(R"({"response":"lo 世界"})")},
        hello);
    row("cloudflare error envelope inside the stream", ModelType::cloudflare,
        {cloudflareEvent(R"({"response":"Hel"})"),
         cloudflareEvent(R"({"result":null,"success":false,"errors":[{"code":7003,"message":"Could not route to /x"}],"messages":[]})")},
        {QStringLiteral("Hel")}, cloudflareError + "Cloudflare error 7003: Could not route to /x");
    row("cloudflare 403", ModelType::cloudflare,
        {R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})"}, {},
        cloudflareError + "HTTP error 403: Authentication error", 403);
    row("cloudflare 500 without body", ModelType::cloudflare, {}, {}, cloudflareError + "HTTP error 500", 500);
    // Any status other than 200 is refused, even 201 with a valid stream body.
    row("cloudflare 201 is refused", ModelType::cloudflare, {cloudflareBody}, {}, cloudflareError + "HTTP error 201",
        201);
    row("cloudflare reset mid-stream", ModelType::cloudflare, {cloudflareEvent(R"({"response":"Hel"})")}, any,
        cloudflareError + u'…', 200, E::Reset);
}

void TestAllAIService::providerStreams()
{
    QFETCH(ModelType, type);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);
    QFETCH(ScriptedResponse::Ending, ending);
    QFETCH(QStringList, expected);
    QFETCH(QString, error);

    ScriptedResponse response = ScriptedResponse::stream(pieces, status);
    response.ending = ending;
    // Error statuses get a JSON content type, so the body is read as an error document and not as
    // a stream.
    if (status != 200)
        response.contentType = "application/json";
    _server->setResponse(response);
    // An empty model list makes Gemini fall back to gemini-1.5-flash. The "/v1beta/models/" route
    // then returns the scripted body for the streaming POST.
    _server->setResponse("/v1beta/models", ScriptedResponse::json(R"({"models":[]})", 200));
    _server->setResponse("/v1beta/models/", response);

    QString base = _server->baseUrl();
    if (type == ModelType::gemini)
        base += u'/';
    // For Qwen, the custom base URL carries the full endpoint path.
    if (type == ModelType::qwen)
        base += QStringLiteral("/compatible-mode/v1/chat/completions");
    const StreamResult result = send(customModel(type, base));

    QVERIFY(!result.timedOut);
    if (expected != QStringList{QStringLiteral("*")})
        QCOMPARE(result.pieces, expected);
    QCOMPARE(result.finishedCount, 1);
    if (error.isEmpty()) {
        QCOMPARE(result.errors, QStringList());
    } else {
        QCOMPARE(result.errors.size(), 1);
        // Example: a row error of "X: …" has the ellipsis cut off, and the actual error must start
        // with "X: " and have more text after it.
        if (error.endsWith(u'…')) {
            error.chop(1);
            QVERIFY2(result.error().startsWith(error), qPrintable(result.error()));
            QVERIFY(result.error().size() > error.size());
        } else {
            QCOMPARE(result.error(), error);
        }
    }
}

void TestAllAIService::cancelWhileServerNeverAnswers_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<bool>("afterFirstPiece");
    // One pair of rows for each model type: a server that never sends headers, and one that sends
    // a piece and then holds the connection open.
    for (ModelType type : allModelTypes()) {
        QTest::addRow("%s silent", qPrintable(modelTypeText(type))) << type << false;
        QTest::addRow("%s hanging after a piece", qPrintable(modelTypeText(type))) << type << true;
    }
}

void TestAllAIService::cancelWhileServerNeverAnswers()
{
    QFETCH(ModelType, type);
    QFETCH(bool, afterFirstPiece);
    ScriptedResponse response = ScriptedResponse::silent();
    if (afterFirstPiece) {
        // Gemini gets an open array with one element. Claude and Cloudflare get their own event
        // formats, and every other type gets an OpenAI chunk.
        const QByteArray piece = type == ModelType::gemini  ? "[" + geminiElement("Hel") + ","
            : type == ModelType::claude                      ? claudeDelta("Hel")
            : type == ModelType::cloudflare                  ? cloudflareEvent(R"({"response":"Hel"})")
                                                             : openAiChunk(R"({"content":"Hel"})");
        response = ScriptedResponse::stream({piece});
        response.ending = ScriptedResponse::Ending::Hang;
    }
    _server->setResponse(response);
    _server->setResponse("/v1beta/models", ScriptedResponse::json(R"({"models":[]})", 200));
    _server->setResponse("/v1beta/models/", response);

    QString base = _server->baseUrl();
    if (type == ModelType::gemini)
        base += u'/';
    QCoro::waitFor(_service->setAIModel(customModel(type, base), QString(), QStringLiteral("Windows"), kVersion));
    TextStream *stream = _service->chatStream(QStringLiteral("Hi"), {});
    QSignalSpy pieces(stream, &TextStream::pieceReceived);
    QSignalSpy errors(stream, &TextStream::errorOccurred);
    QSignalSpy finished(stream, &TextStream::finished);
    QSignalSpy closed(_server, &ScriptedHttpServer::connectionClosed);
    // The wait is either for the first piece or for the requests to arrive; Gemini's 2 are the
    // model list and then the POST.
    if (afterFirstPiece)
        QTRY_VERIFY(pieces.count() >= 1);
    else
        QTRY_COMPARE(_server->requests().size(), type == ModelType::gemini ? 2 : 1);

    // cancel() takes effect at once: finished is emitted before it returns, the state is
    // Cancelled, and no error is signalled.
    stream->cancel();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(stream->state(), TextStream::State::Cancelled);
    // The request is aborted at once: the server sees the connection go.
    QVERIFY(closed.wait(2000) || _server->openConnections() == 0);
    // The cancelled request must drop its connection instead of leaving it open on the server.
    QTRY_COMPARE(_server->openConnections(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(finished.count(), 1);
}

void TestAllAIService::cancelMidStreamStopsAtOnce()
{
    // Several events arrive in one network piece; a cancel from the first
    // piece's handler stops the rest of them.
    _server->setResponse(ScriptedResponse::stream({openAiChunk(R"({"content":"a"})") + openAiChunk(R"({"content":"b"})")
                                                   + openAiChunk(R"({"content":"c"})")}));
    // The three chunks arrive in a single network piece, so the parser has all of them before the
    // first handler runs.
    QCoro::waitFor(_service->setAIModel(customModel(ModelType::openai, _server->baseUrl()), QString(),
                                        QStringLiteral("Windows"), kVersion));
    TextStream *stream = _service->chatStream(QStringLiteral("Hi"), {});
    QStringList seen;
    connect(stream, &TextStream::pieceReceived, this, [&seen, stream](const QString &piece) {
        seen << piece;
        stream->cancel();
    });
    QSignalSpy finished(stream, &TextStream::finished);
    QVERIFY(finished.wait(5000));
    // Cancelling inside the first handler stops b and c, even though they were already received.
    QCOMPARE(seen, QStringList{QStringLiteral("a")});
    QCOMPARE(stream->state(), TextStream::State::Cancelled);
}

void TestAllAIService::deletingTheServiceDropsItsStreamsQuietly()
{
    ScriptedResponse hanging = ScriptedResponse::stream({openAiChunk(R"({"content":"a"})")});
    hanging.ending = ScriptedResponse::Ending::Hang;
    _server->setResponse(hanging);
    QCoro::waitFor(_service->setAIModel(customModel(ModelType::openai, _server->baseUrl()), QString(),
                                        QStringLiteral("Windows"), kVersion));
    // QPointer shows whether deleting the service also destroys the stream.
    QPointer<TextStream> stream = _service->chatStream(QStringLiteral("Hi"), {});
    QSignalSpy pieces(stream.data(), &TextStream::pieceReceived);
    QSignalSpy errors(stream.data(), &TextStream::errorOccurred);
    QSignalSpy finished(stream.data(), &TextStream::finished);
    QVERIFY(pieces.wait(5000));
    // Deleting the service destroys its stream with no finished and no error signal, and closes
    // the hanging connection.
    delete _service;
    _service = nullptr;
    QVERIFY(stream.isNull());
    QCOMPARE(errors.count(), 0);
    QCOMPARE(finished.count(), 0);
    QTRY_COMPARE(_server->openConnections(), 0);
}

// Two services with the same key and address share one Gemini client. The list is fetched once
// even though both streams start together, giving 1 GET and 2 POSTs.
void TestAllAIService::concurrentGeminiStreamsListModelsOnce()
{
    _server->setResponse("/v1beta/models", ScriptedResponse::json(R"({"models":[{"name":"models/a-flash"}]})", 200));
    _server->setResponse("/v1beta/models/", ScriptedResponse::stream({"[" + geminiElement("ok", true) + "]"}));
    const AIModel model = customModel(ModelType::gemini, _server->baseUrl() + QStringLiteral("/"));
    AllAIService second;
    for (AllAIService *service : {_service, &second})
        QCoro::waitFor(service->setAIModel(model, QString(), QStringLiteral("Windows"), kVersion));
    TextStream *first = _service->chatStream(QStringLiteral("A"), {});
    TextStream *other = second.chatStream(QStringLiteral("B"), {});
    QSignalSpy firstPieces(first, &TextStream::pieceReceived);
    QSignalSpy otherPieces(other, &TextStream::pieceReceived);
    QTRY_COMPARE(first->state(), TextStream::State::Finished);
    QTRY_COMPARE(other->state(), TextStream::State::Finished);
    QCOMPARE(firstPieces.count(), 1);
    QCOMPARE(otherPieces.count(), 1);
    int lists = 0;
    for (const RecordedRequest &request : _server->requests())
        lists += request.method == "GET" ? 1 : 0;
    QCOMPARE(lists, 1);
    QCOMPARE(_server->requests().size(), 3);

    // A client that goes away while a stream waits for the list ends it.
    GeminiClient::resetInstance();
    // The list request now never gets an answer, so the next stream stays waiting for the model
    // list.
    _server->setResponse("/v1beta/models", ScriptedResponse::silent());
    // Temperature 0.1 makes this a new model, so set-up runs again against the client created
    // after the reset.
    QCoro::waitFor(_service->setAIModel(customModel(ModelType::gemini, _server->baseUrl() + QStringLiteral("/"), kKey, 0.1),
                                        QString(), QStringLiteral("Windows"), kVersion));
    TextStream *waiting = _service->chatStream(QStringLiteral("C"), {});
    // The fourth request is the list request the new stream is waiting on.
    QTRY_COMPARE(_server->requests().size(), 4);
    GeminiClient::resetInstance();
    // Resetting the client while a stream waits for its list ends that stream with a "Connection
    // closed" error.
    QCOMPARE(waiting->errorText(),
             QStringLiteral("Error in Prod chat: Error in Gemini-2.0-flash-thinking chat: Connection closed"));
}

QTEST_GUILESS_MAIN(TestAllAIService)
#include "tst_allaiservice.moc"
