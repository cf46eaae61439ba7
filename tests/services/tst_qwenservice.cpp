// QwenService on its own against a scripted server on 127.0.0.1: the
// request it sends, how the URL is joined, the message list, and its
// line-by-line reading ("[DONE]", lines after it, unterminated lines).
#include "scriptedhttpserver.h"
#include "services/allaiservice.h"
#include "services/qwenservice.h"
#include "services/textstream.h"
#include "streamcollector.h"
#include "testsupport.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

namespace {

// Builds one server-sent event: a "data:" line followed by a blank line. The content goes into the
// JSON unescaped, so callers pass only text without quotes or backslashes; chunk("Hi") yields one
// delta whose content is "Hi".
QByteArray chunk(const QByteArray &content)
{
    return R"(data: {"choices":[{"delta":{"content":")" + content + R"("},"index":0}],"object":"chat.completion.chunk"})"
        + "\n\n";
}

} // namespace

class TestQwenService final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void requestOnTheWire();
    void requestUrl_data();
    void requestUrl();
    void reading_data();
    void reading();
    void customModelPostsToItsOwnUrl();
};

void TestQwenService::initTestCase()
{
    ParvelloTest::isolate();
}

void TestQwenService::requestOnTheWire()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setResponse(ScriptedResponse::stream({chunk("Hi"), "data: [DONE]\n\n"}));
    // The compatible path is joined to the server's base URL; the target checked below shows where
    // it ends up.
    QwenService qwen(QStringLiteral("sk-q"), server.baseUrl(), QString::fromLatin1(QwenService::compatiblePath),
                     QStringLiteral("qwen-plus"));
    // The system prompt comes first in the messages and the prompt "P" last, after the history, as
    // the user's message.
    qwen.setSystemPrompt(QStringLiteral("Be kind."));
    const QList<QVariantMap> history{
        {{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), QStringLiteral("S")}},
        {{QStringLiteral("content"), QStringLiteral("no role")}},
        {{QStringLiteral("role"), QStringLiteral("assistant")}},
    };
    // collect runs the stream to its end and returns the pieces and errors it emitted.
    const ParvelloTest::StreamResult result = ParvelloTest::collect(qwen.chatStream(QStringLiteral("P"), history, this));
    QCOMPARE(result.pieces, QStringList{QStringLiteral("Hi")});
    QCOMPARE(result.errors, QStringList());

    const ParvelloTest::RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/compatible-mode/v1/chat/completions"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-q"));
    QVERIFY(request.header("Content-Type").startsWith("application/json"));
    QCOMPARE(request.header("Accept"), QByteArray("text/event-stream"));
    QCOMPARE(request.header("Cache-Control"), QByteArray("no-cache"));
    // Compared in lower case, since the header may be sent as "Keep-Alive".
    QCOMPARE(request.header("Connection").toLower(), QByteArray("keep-alive"));
    const QJsonObject body = request.json();
    QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral("qwen-plus"));
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    // The request asks for usage in the stream; the usage event it brings yields no piece, as a
    // reading row shows.
    QCOMPARE(body.value(QLatin1String("stream_options")).toObject(), (QJsonObject{{"include_usage", true}}));
    // Roles pass through ("system" stays), a missing role is "user", a
    // missing content "".
    const QJsonArray expected{
        QJsonObject{{"role", "system"}, {"content", "Be kind."}},
        QJsonObject{{"role", "system"}, {"content", "S"}},
        QJsonObject{{"role", "user"}, {"content", "no role"}},
        QJsonObject{{"role", "assistant"}, {"content", ""}},
        QJsonObject{{"role", "user"}, {"content", "P"}},
    };
    QCOMPARE(body.value(QLatin1String("messages")).toArray(), expected);
}

void TestQwenService::requestUrl_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("base with slash") << "https://dashscope.example/" << "/compatible-mode/v1/chat/completions"
                                     << "https://dashscope.example/compatible-mode/v1/chat/completions";
    QTest::newRow("empty path") << "https://h.example/v1/chat/completions" << ""
                                << "https://h.example/v1/chat/completions";
    QTest::newRow("doubled slashes after the scheme") << "https://h.example//a///b" << "//c"
                                                      << "https://h.example/a/b/c";
}

void TestQwenService::requestUrl()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // requestUrl is computed from the constructor's arguments alone; no request is sent.
    QCOMPARE(QwenService(QStringLiteral("k"), base, path, QStringLiteral("m")).requestUrl(), expected);
}

// Each element of pieces is sent as a separate network piece. error is empty in every row: none of
// these bodies makes the stream report an error.
void TestQwenService::reading_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("error");

    // The empty line between the events is ignored.
    QTest::newRow("Hi, empty line, [DONE]") << QList<QByteArray>{chunk("Hi") + "\n" + "data: [DONE]\n\n"}
                                            << QStringList{QStringLiteral("Hi")} << QString();
    // "[DONE]" stops the lines received with it; they would only be read
    // with a later network piece.
    QTest::newRow("lines after [DONE] in the same piece") << QList<QByteArray>{chunk("A") + "data: [DONE]\n\n" + chunk("B")}
                                                          << QStringList{QStringLiteral("A")} << QString();
    // The lines left over after "[DONE]" are read once the next piece arrives, so A, B and C all
    // come through.
    QTest::newRow("lines after [DONE] and a later piece") << QList<QByteArray>{chunk("A") + "data: [DONE]\n\n" + chunk("B"),
                                                                               chunk("C")}
                                                          << QStringList{QStringLiteral("A"), QStringLiteral("B"),
                                                                         QStringLiteral("C")}
                                                          << QString();
    // The last piece ends without a newline, so its line is never read and B is lost.
    QTest::newRow("unterminated last line dropped")
        << QList<QByteArray>{chunk("A") + "data: [DONE]\n\n", R"(data: {"choices":[{"delta":{"content":"B"}}]})"}
        << QStringList{QStringLiteral("A")} << QString();
    // An event with no choices, a null content and a delta without content each yield nothing;
    // only A comes through.
    QTest::newRow("usage event and null content yield nothing")
        << QList<QByteArray>{"data: {\"choices\":[],\"usage\":{\"total_tokens\":5}}\n\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n"
                             "data: {\"choices\":[{\"delta\":{}}]}\n\n" + chunk("A") + "data: [DONE]\n\n"}
        << QStringList{QStringLiteral("A")} << QString();
    // A string cut short after a byte that is not UTF-8, and a lone lead byte, are both skipped; A
    // after them is still read.
    QTest::newRow("invalid utf-8 and bad JSON skipped")
        << QList<QByteArray>{"data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}\n\ndata: \xC3\n\n" + chunk("A")
                             + "data: [DONE]\n\n"}
        << QStringList{QStringLiteral("A")} << QString();
}

void TestQwenService::reading()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, expected);
    QFETCH(QString, error);
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setResponse(ScriptedResponse::stream(pieces));
    // With an empty path the base URL is used as it is.
    QwenService qwen(QStringLiteral("k"), server.baseUrl(), QString(), QStringLiteral("m"));
    ParvelloTest::LogCapture log;
    const ParvelloTest::StreamResult result = ParvelloTest::collect(qwen.chatStream(QStringLiteral("P"), {}, this));
    QCOMPARE(result.pieces, expected);
    QCOMPARE(result.error(), error);
    // Only the row whose tag names bad JSON checks that the parse failure was logged.
    if (QByteArray(QTest::currentDataTag()).contains("bad JSON"))
        QVERIFY(log.contains(QStringLiteral("Error parsing JSON: ")));
}

void TestQwenService::customModelPostsToItsOwnUrl()
{
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setResponse(ScriptedResponse::stream({chunk("ok"), "data: [DONE]\n\n"}));
    AllAIService service;
    // The model carries its own URL and key; the service must post to that URL's path and send
    // that key instead of the defaults.
    const AIModel model(QStringLiteral("q"), QStringLiteral("Q"), QStringLiteral("qwen-max"),
                        server.baseUrl() + QStringLiteral("/api/v9/chat/completions"), QStringLiteral("Ali"),
                        QStringLiteral("sk-own"), 0.7, 100, ModelType::qwen);
    // waitFor blocks until the model is set, so the stream starts with it in place.
    QCoro::waitFor(service.setAIModel(model, QString(), QStringLiteral("Windows"), QStringLiteral("1")));
    const ParvelloTest::StreamResult result = ParvelloTest::collect(service.chatStream(QStringLiteral("P"), {}));
    QCOMPARE(result.text(), QStringLiteral("ok"));
    QCOMPARE(server.lastRequest().target, QByteArray("/api/v9/chat/completions"));
    QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer sk-own"));
}

QTEST_GUILESS_MAIN(TestQwenService)
#include "tst_qwenservice.moc"
