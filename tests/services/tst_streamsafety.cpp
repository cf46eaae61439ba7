// What a provider's server can do to a running chat, for every provider
// stream: redirect the request (with its key) to another server, send one
// enormous event or line, send more than any reply needs, stall or trickle
// bytes, or send bytes that are not UTF-8. Each ends the stream with a clear
// error or, for bad bytes, with U+FFFD in the text; none leaks the key,
// hangs, or silently drops a piece.
#include "scriptedhttpserver.h"
#include "services/allaiservice.h"
#include "services/authservice.h"
#include "services/geminiclient.h"
#include "services/httpstreampump.h"
#include "services/providernetwork.h"
#include "services/textstream.h"
#include "streamcollector.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QNetworkAccessManager>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTest>

using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;
using ParvelloTest::StreamResult;

// Runs every streaming provider through AllAIService against a local ScriptedHttpServer, scripting
// hostile replies from small per-protocol builders and checking the StreamResult the collector
// returns. init gives each row a fresh server and service after resetting preferences and
// singletons. cleanup deletes both, clears the shared connection cache and removes any limit or
// idle time-out the row set on HttpStreamPump, so no override reaches the next row. Each test
// scripts the server's responses first and then calls send, which awaits setAIModel and then
// collects chatStream under a wall-clock cap. Q_DECLARE_METATYPE lets ModelType be a QTest data
// column.
Q_DECLARE_METATYPE(ModelType)

namespace {

// The tests search errors, text and the headers the server received for this exact string, so it
// must be distinctive enough never to appear by chance.
const QString kKey = QStringLiteral("sk-secret-test-key-123");

AIModel customModel(ModelType type, const QString &baseUrl)
{
    // Only the type and the base URL differ between test models, so the base URL alone decides
    // which scripted server gets the request.
    return AIModel(QStringLiteral("m1"), QStringLiteral("Prod"), QStringLiteral("model-x"), baseUrl,
                   QStringLiteral("Pub"), kKey, 0.5, 1024, type);
}

// The providers that stream: OpenAI stands for DeepSeek and OpenRouter,
// which share its client.
const QList<ModelType> streamingTypes{ModelType::openai, ModelType::claude, ModelType::qwen, ModelType::gemini,
                                      ModelType::cloudflare};

// One complete unit of the provider's protocol whose text is text.
QByteArray unit(ModelType type, const QByteArray &text)
{
    // The text is spliced raw into a JSON string, so callers pass only bytes that need no
    // escaping, and invalid UTF-8 goes through untouched. Gemini units end in a comma because its
    // stream is one JSON array that opening starts and closing ends.
    switch (type) {
    case ModelType::claude:
        return R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}\n\n";
    case ModelType::gemini:
        return R"({"candidates":[{"content":{"parts":[{"text":")" + text + R"("}],"role":"model"},"index":0}]},)";
    case ModelType::cloudflare:
        return R"(data: {"response":")" + text + "\"}\n\n";
    default:
        return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + R"("},"finish_reason":null}]})"
               "\n\n";
    }
}

// The start of a unit that never ends: its text goes on for size bytes.
QByteArray endlessUnit(ModelType type, qsizetype size)
{
    // The complete unit is cut at indexOf('a') + size bytes. The first 'a' always lies in the
    // protocol prefix (in data: or {"candidates), so the closing quote and terminator are always
    // cut off and no line, event or array element ever completes.
    const QByteArray full = unit(type, QByteArray(size, 'a'));
    return full.left(full.indexOf('a') + size);
}

QByteArray opening(ModelType type)
{
    // Only Gemini's stream is a JSON array; the line-based protocols need no preamble.
    return type == ModelType::gemini ? QByteArray("[") : QByteArray();
}

QByteArray closing(ModelType type)
{
    // Cloudflare falls through to the OpenAI-style [DONE] line, while Gemini's last element both
    // carries finishReason STOP and closes the array.
    switch (type) {
    case ModelType::claude: return "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    case ModelType::gemini:
        return R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}]}])";
    case ModelType::cloudflare:
    default: return "data: [DONE]\n\n";
    }
}

QString baseFor(ModelType type, const QString &server)
{
    return type == ModelType::gemini ? server + u'/' : server;
}

// Makes every request of this provider to server get the response (Gemini
// lists its models first; that listing is answered normally).
void answer(ScriptedHttpServer &server, ModelType type, const ScriptedResponse &response)
{
    // The path-less response answers any request. For Gemini, the model listing gets an empty list
    // and only paths under /v1beta/models/ get the scripted reply, so the hostile reply never
    // answers the listing.
    server.setResponse(response);
    if (type == ModelType::gemini) {
        server.setResponse("/v1beta/models", ScriptedResponse::json(R"({"models":[]})", 200));
        server.setResponse("/v1beta/models/", response);
    }
}

// The Claude stream reports its non-text events as empty pieces.
QString textOf(const StreamResult &result)
{
    // Every test compares text through this one helper, never the raw pieces, so empty pieces
    // cannot change a result.
    return result.text();
}

} // namespace

// QTest runs init and cleanup around every data row, so each row has its own server, port and
// service.
class TestStreamSafety final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void crossOriginRedirectIsNotFollowed_data();
    void crossOriginRedirectIsNotFollowed();
    void sameOriginRedirectKeepsHeaders_data();
    void sameOriginRedirectKeepsHeaders();
    void fiftyMegabyteEventEndsTheStream();
    void oversizedUnitEndsTheStream_data();
    void oversizedUnitEndsTheStream();
    void replyOverTheTotalLimitEnds_data();
    void replyOverTheTotalLimitEnds();
    void idleServerTimesOut_data();
    void idleServerTimesOut();
    void idleTimeoutComesFromTheSetting();
    void invalidUtf8BecomesReplacementCharacter_data();
    void invalidUtf8BecomesReplacementCharacter();

private:
    // Collection gives up after timeoutMs and sets timedOut, so a hung stream fails the test
    // instead of blocking it; the 50 MB test raises the cap to 30 s.
    StreamResult send(ModelType type, const QString &baseUrl, int timeoutMs = 10000);

    // Both are parented to the test object but deleted in cleanup, so every row starts with new
    // ones.
    ScriptedHttpServer *_server = nullptr;
    AllAIService *_service = nullptr;
};

void TestStreamSafety::initTestCase()
{
    ParvelloTest::isolate();
}

void TestStreamSafety::init()
{
    // The new service is built only after preferences, endpoints and both singletons are reset, so
    // it sees no state from the previous row.
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    // A fixed device id for the row; cleanup installs an empty reader again.
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("DEV"); });
    GeminiClient::resetInstance();
    AuthService::resetInstance();
    _server = new ScriptedHttpServer(this);
    QVERIFY(_server->listen());
    _service = new AllAIService(this);
}

void TestStreamSafety::cleanup()
{
    delete _service;
    delete _server;
    // The next row's server may get this one's port: keep no connection to
    // a server that is gone.
    providerNetwork()->clearConnectionCache();
    // Clearing every override here, not in the test body, means a row that fails at a QVERIFY
    // still leaves the real limits and time-out for the next row.
    GeminiClient::resetInstance();
    CommonUtil::setDeviceIdReaderForTesting({});
    HttpStreamPump::setLimitsForTesting(std::nullopt);
    HttpStreamPump::setIdleTimeoutForTesting(std::nullopt);
}

StreamResult TestStreamSafety::send(ModelType type, const QString &baseUrl, int timeoutMs)
{
    // The wait matters: chatStream must start only after the custom model pointing at the scripted
    // server is in place.
    QCoro::waitFor(_service->setAIModel(customModel(type, baseUrl), QString(), QStringLiteral("Windows"),
                                        QStringLiteral("1.0")));
    return ParvelloTest::collect(_service->chatStream(QStringLiteral("Hi"), {}), timeoutMs);
}

void TestStreamSafety::crossOriginRedirectIsNotFollowed_data()
{
    // Five providers times three redirect statuses give fifteen rows.
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<int>("status");
    for (ModelType type : streamingTypes)
        for (int status : {302, 307, 308})
            QTest::addRow("%s %d", qPrintable(modelTypeText(type)), status) << type << status;
}

void TestStreamSafety::crossOriginRedirectIsNotFollowed()
{
    QFETCH(ModelType, type);
    QFETCH(int, status);
    // Another origin: the same host on another port.
    ScriptedHttpServer elsewhere;
    QVERIFY(elsewhere.listen());
    answer(elsewhere, type, ScriptedResponse::stream({opening(type) + unit(type, "leaked") + closing(type)}));

    ScriptedResponse redirect = ScriptedResponse::json("{}", status);
    // The Location is absolute and names the other port. The path does not matter, because the
    // test expects no request there at all.
    redirect.headers.append({QByteArray("Location"), elsewhere.baseUrl().toUtf8() + "/v1/chat/completions"});
    answer(*_server, type, redirect);

    const StreamResult result = send(type, baseFor(type, _server->baseUrl()));
    // One finished signal and one error: the redirect ends the stream once, neither silently nor
    // twice.
    QVERIFY(!result.timedOut);
    QCOMPARE(result.finishedCount, 1);
    QCOMPARE(result.errors.size(), 1);
    QVERIFY2(result.error().contains(QStringLiteral("redirected the request to another address (127.0.0.1)")),
             qPrintable(result.error()));
    QVERIFY(!result.error().contains(kKey));
    QVERIFY(!textOf(result).contains(QStringLiteral("leaked")));
    // The other server never saw the request, let alone the key.
    QCOMPARE(elsewhere.requests().size(), 0);
}

void TestStreamSafety::sameOriginRedirectKeepsHeaders_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<QByteArray>("keyHeader");
    QTest::addColumn<QByteArray>("keyValue");
    // Each row names the header that carries the key for that provider and its exact value, so the
    // test can check the key survived the redirect.
    QTest::newRow("openai") << ModelType::openai << QByteArray("Authorization") << ("Bearer " + kKey.toUtf8());
    QTest::newRow("claude") << ModelType::claude << QByteArray("x-api-key") << kKey.toUtf8();
    QTest::newRow("qwen") << ModelType::qwen << QByteArray("Authorization") << ("Bearer " + kKey.toUtf8());
    QTest::newRow("cloudflare") << ModelType::cloudflare << QByteArray("Authorization")
                                << ("Bearer " + kKey.toUtf8());
}

void TestStreamSafety::sameOriginRedirectKeepsHeaders()
{
    QFETCH(ModelType, type);
    QFETCH(QByteArray, keyHeader);
    QFETCH(QByteArray, keyValue);
    // A relative Location stays on the same origin. The response registered under /moved is what
    // answers the follow-up request to /moved/here.
    ScriptedResponse redirect = ScriptedResponse::json("{}", 307);
    redirect.headers.append({QByteArray("Location"), QByteArray("/moved/here")});
    _server->setResponse("/old", redirect);
    _server->setResponse("/moved", ScriptedResponse::stream({unit(type, "Hel") + unit(type, "lo") + closing(type)}));

    const StreamResult result = send(type, _server->baseUrl() + QStringLiteral("/old"));
    QVERIFY2(result.errors.isEmpty(), qPrintable(result.errors.join(u'|')));
    QCOMPARE(textOf(result), QStringLiteral("Hello"));
    // Two requests, the original and the followed one; the follow-up keeps POST, the key header
    // and the same body.
    QCOMPARE(_server->requests().size(), 2);
    const auto &first = _server->requests().at(0);
    const auto &moved = _server->requests().at(1);
    QCOMPARE(moved.path(), QByteArray("/moved/here"));
    QCOMPARE(moved.method, QByteArray("POST"));
    QCOMPARE(moved.header(keyHeader), keyValue);
    QCOMPARE(moved.body, first.body);
}

void TestStreamSafety::fiftyMegabyteEventEndsTheStream()
{
    // One server-sent event of 50 MB with the real limits: the stream ends
    // when 16 MB of it have come in, not after the whole of it.
    const qsizetype size = 50 * 1024 * 1024;
    // Built by hand rather than with unit so the whole 50 MB event is one piece after "Hi". The
    // expected message shows the default per-event limit is 16 MB.
    QByteArray event = "data: {\"choices\":[{\"delta\":{\"content\":\"";
    event.append(QByteArray(size, 'a'));
    event.append("\"}}]}\n\n");
    answer(*_server, ModelType::openai, ScriptedResponse::stream({unit(ModelType::openai, "Hi"), event}));
    // Serving 50 MB takes longer than the default 10 s cap allows.
    const StreamResult result = send(ModelType::openai, _server->baseUrl(), 30000);
    QVERIFY(!result.timedOut);
    QCOMPARE(result.pieces, QStringList{QStringLiteral("Hi")});
    QVERIFY2(result.error().endsWith(QStringLiteral("An event of the reply is larger than 16 MB")),
             qPrintable(result.error()));
}

void TestStreamSafety::oversizedUnitEndsTheStream_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<bool>("terminated");
    for (ModelType type : streamingTypes) {
        QTest::addRow("%s long line without an end", qPrintable(modelTypeText(type))) << type << false;
        QTest::addRow("%s long complete unit", qPrintable(modelTypeText(type))) << type << true;
    }
    // Many short data lines that add up to one long event.
    QTest::addRow("claude many lines in one event") << ModelType::claude << true;
}

void TestStreamSafety::oversizedUnitEndsTheStream()
{
    QFETCH(ModelType, type);
    QFETCH(bool, terminated);
    // The first field is the per-event limit and the second the total: 256 × 1024 bytes shows as
    // 0.25 MB, and the 64 MB total is far above anything sent here, so only the event limit can
    // trip.
    HttpStreamPump::setLimitsForTesting(StreamLimits{256 * 1024, 64 * 1024 * 1024});
    const qsizetype size = 1024 * 1024;
    QByteArray big;
    // Each data line alone is tiny, but 40000 of them exceed 256 KiB even at 7 bytes a line, so
    // the limit must count the whole event, not each line.
    if (QByteArray(QTest::currentDataTag()).contains("many lines")) {
        big = "event: content_block_delta\n";
        for (int i = 0; i < 40000; ++i)
            big += "data: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
        big += "\n";
    } else {
        big = terminated ? unit(type, QByteArray(size, 'a')) : endlessUnit(type, size);
    }
    // "Hi" travels in its own piece before the big one, so it must already be delivered when the
    // limit ends the stream.
    ScriptedResponse response = ScriptedResponse::stream({opening(type) + unit(type, "Hi"), big, closing(type)});
    answer(*_server, type, response);
    const StreamResult result = send(type, baseFor(type, _server->baseUrl()));
    QVERIFY(!result.timedOut);
    QCOMPARE(result.finishedCount, 1);
    QCOMPARE(textOf(result), QStringLiteral("Hi"));
    QVERIFY2(result.error().endsWith(QStringLiteral("An event of the reply is larger than 0.25 MB")),
             qPrintable(result.error()));
}

void TestStreamSafety::replyOverTheTotalLimitEnds_data()
{
    QTest::addColumn<ModelType>("type");
    for (ModelType type : streamingTypes)
        QTest::addRow("%s", qPrintable(modelTypeText(type))) << type;
}

void TestStreamSafety::replyOverTheTotalLimitEnds()
{
    QFETCH(ModelType, type);
    // The limits are the reverse of the previous test: each unit of about 1 KB is far under the 16
    // MB event limit, and only the 0.5 MB total (512 × 1024 bytes) can trip.
    HttpStreamPump::setLimitsForTesting(StreamLimits{16 * 1024 * 1024, 512 * 1024});
    // 2 MB in small units, every one of them acceptable on its own.
    QByteArray body = opening(type);
    const QByteArray one = unit(type, QByteArray(1000, 'b'));
    // The loop stops at the first size of at least 2 MiB, about 2000 units and four times the
    // total limit.
    while (body.size() < 2 * 1024 * 1024)
        body += one;
    answer(*_server, type, ScriptedResponse::stream({body, closing(type)}));
    const StreamResult result = send(type, baseFor(type, _server->baseUrl()));
    QVERIFY(!result.timedOut);
    QCOMPARE(result.finishedCount, 1);
    QVERIFY2(result.error().endsWith(QStringLiteral("The reply is larger than 0.5 MB")), qPrintable(result.error()));
    // The text already delivered never exceeds the total limit.
    QVERIFY(textOf(result).size() <= 512 * 1024);
}

void TestStreamSafety::idleServerTimesOut_data()
{
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<QString>("behaviour");
    for (ModelType type : streamingTypes) {
        QTest::addRow("%s never answers", qPrintable(modelTypeText(type))) << type << QStringLiteral("silent");
        QTest::addRow("%s stalls after a piece", qPrintable(modelTypeText(type))) << type << QStringLiteral("stall");
        QTest::addRow("%s trickles bytes", qPrintable(modelTypeText(type))) << type << QStringLiteral("trickle");
    }
    // The two ways progress is counted: lines and array elements.
    QTest::addRow("openai slow but steady") << ModelType::openai << QStringLiteral("steady");
    QTest::addRow("gemini slow but steady") << ModelType::gemini << QStringLiteral("steady");
}

void TestStreamSafety::idleServerTimesOut()
{
    QFETCH(ModelType, type);
    QFETCH(QString, behaviour);
    // Short time-outs keep the test quick; the setting itself is covered by
    // idleTimeoutComesFromTheSetting.
    const auto idle = std::chrono::milliseconds(behaviour == u"steady" ? 800 : 300);
    HttpStreamPump::setIdleTimeoutForTesting(idle);

    ScriptedResponse response;
    if (behaviour == u"silent") {
        response = ScriptedResponse::silent();
    } else if (behaviour == u"stall") {
        response = ScriptedResponse::stream({opening(type) + unit(type, "Hi")});
        response.ending = ScriptedResponse::Ending::Hang;
    } else if (behaviour == u"trickle") {
        // A byte every 100 ms, and never a complete line or element.
        QList<QByteArray> bytes{opening(type) + unit(type, "Hi")};
        // Bytes keep arriving every 100 ms, well inside 300 ms, yet the time-out still fires,
        // because only complete lines or elements count as progress.
        for (char c : endlessUnit(type, 40))
            bytes.append(QByteArray(1, c));
        response = ScriptedResponse::stream(bytes);
        response.ending = ScriptedResponse::Ending::Hang;
        _server->setPieceInterval(100);
    } else {
        // A complete unit every 250 ms for about 2 s: longer than the
        // time-out in total, never idle for as long.
        QList<QByteArray> units{opening(type) + unit(type, "0")};
        // A QByteArray holds no terminating zero here, so this adds exactly seven units, "1" to
        // "7", after "0".
        for (char c : QByteArray("1234567"))
            units.append(unit(type, QByteArray(1, c)));
        units.append(closing(type));
        response = ScriptedResponse::stream(units);
        _server->setPieceInterval(250);
    }
    answer(*_server, type, response);

    QElapsedTimer clock;
    clock.start();
    const StreamResult result = send(type, baseFor(type, _server->baseUrl()));
    QVERIFY(!result.timedOut);
    QCOMPARE(result.finishedCount, 1);
    if (behaviour == u"steady") {
        QCOMPARE(result.errors, QStringList());
        QCOMPARE(textOf(result), QStringLiteral("01234567"));
        return;
    }
    QVERIFY2(result.error().endsWith(QStringLiteral("No data received for 0.3 seconds")), qPrintable(result.error()));
    QCOMPARE(textOf(result), behaviour == u"silent" ? QString() : QStringLiteral("Hi"));
    // 4 s is well above the 0.3 s time-out but below the roughly 4 s a trickle of about forty
    // bytes takes, so a time-out that waited for the trickle to end would fail.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    // The client must close its connection after timing out; QTRY polls, because the close may
    // happen after the error is reported.
    QTRY_COMPARE(_server->openConnections(), 0);
}

void TestStreamSafety::idleTimeoutComesFromTheSetting()
{
    // Since init resets preferences and cleanup removes the test override, the setting's default
    // of 120 s applies here.
    QCOMPARE(HttpStreamPump::idleTimeout(), std::chrono::milliseconds(120000));
    // The setting is in seconds: 1 becomes 1000 ms.
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("stream_idle_timeout"), 1));
    QCOMPARE(HttpStreamPump::idleTimeout(), std::chrono::milliseconds(1000));
    answer(*_server, ModelType::openai, ScriptedResponse::silent());
    QElapsedTimer clock;
    clock.start();
    const StreamResult result = send(ModelType::openai, _server->baseUrl());
    QVERIFY2(result.error().endsWith(QStringLiteral("No data received for 1 seconds")), qPrintable(result.error()));
    // A lower bound, with 100 ms of slack, shows the stream really waited for the setting's
    // time-out rather than a shorter one.
    QVERIFY(clock.elapsed() >= 900);
}

void TestStreamSafety::invalidUtf8BecomesReplacementCharacter_data()
{
    QTest::addColumn<ModelType>("type");
    for (ModelType type : streamingTypes)
        QTest::addRow("%s", qPrintable(modelTypeText(type))) << type;
}

void TestStreamSafety::invalidUtf8BecomesReplacementCharacter()
{
    QFETCH(ModelType, type);
    // A Latin-1 byte, a lone continuation byte and a cut-off sequence.
    answer(*_server, type,
           ScriptedResponse::stream({opening(type) + unit(type, "caf\xE9") + unit(type, " \x80 ok")
                                     + unit(type, "\xE4\xB8") + unit(type, "!") + closing(type)}));
    const StreamResult result = send(type, baseFor(type, _server->baseUrl()));
    // No error: bad bytes are repaired, never fatal. As the expected text shows, the cut-off
    // sequence yields two U+FFFD and does not swallow the '!' of the next unit.
    QCOMPARE(result.errors, QStringList());
    QCOMPARE(textOf(result), QStringLiteral("caf\uFFFD \uFFFD ok\uFFFD\uFFFD!"));
}

// Only a core application is needed: the network traffic and the QCoro waits run on its event
// loop, and no widgets are used.
QTEST_GUILESS_MAIN(TestStreamSafety)
#include "tst_streamsafety.moc"
