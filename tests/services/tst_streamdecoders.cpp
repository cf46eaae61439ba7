// The incremental decoders on their own: server-sent events and the streamed
// JSON array, fed whole, byte by byte and cut at every position, with the
// line ends, comments and layouts that real servers send, and the bound on
// what they keep buffered; and the direct reading of an OpenAI-compatible
// event against a full JSON parse of it.
#include "services/jsonarraysplitter.h"
#include "services/openaidelta.h"
#include "services/ssedecoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

using Events = QList<QPair<QByteArray, QByteArray>>; // (type, data)

// Pulls events until next() returns an empty optional, so anything still incomplete stays in the
// decoder for a later call and the list keeps arrival order.
Events decodeAll(SseDecoder &decoder)
{
    Events events;
    while (const std::optional<SseEvent> event = decoder.next())
        events.append({event->type, event->data});
    return events;
}

// Feeds input in pieces of pieceSize bytes (the last may be shorter), then
// finishes when asked.
Events decodeSse(const QByteArray &input, SseDecoder::Mode mode, qsizetype pieceSize, bool finish)
{
    // A fresh decoder on each call, so no state from an earlier piece size or cut carries into the
    // next run.
    SseDecoder decoder(mode);
    Events events;
    // The slice length is clipped so the last piece is whatever remains: 10 bytes in pieces of 4
    // are fed as 4, 4 and 2; an empty input feeds nothing, and only finish() can then yield
    // events.
    for (qsizetype at = 0; at < input.size(); at += pieceSize) {
        decoder.append(QByteArrayView(input).sliced(at, std::min(pieceSize, input.size() - at)));
        // Draining after every piece checks that each event comes out as soon as its last byte
        // arrives, not only at the end.
        events += decodeAll(decoder);
    }
    if (finish) {
        decoder.finish();
        events += decodeAll(decoder);
    }
    return events;
}

// Feeds exactly two pieces split at cut; cut 0 makes the first piece empty and cut == input.size()
// makes the second empty, so empty appends are covered too.
Events decodeSseCutAt(const QByteArray &input, SseDecoder::Mode mode, qsizetype cut, bool finish)
{
    SseDecoder decoder(mode);
    decoder.append(QByteArrayView(input).first(cut));
    Events events = decodeAll(decoder);
    decoder.append(QByteArrayView(input).sliced(cut));
    events += decodeAll(decoder);
    if (finish) {
        decoder.finish();
        events += decodeAll(decoder);
    }
    return events;
}

// The same piece-by-piece feeding for the array splitter, which has no finish step here, so every
// expected element must be complete within the input.
QList<QByteArray> splitAll(const QByteArray &input, qsizetype pieceSize)
{
    JsonArraySplitter splitter;
    QList<QByteArray> elements;
    for (qsizetype at = 0; at < input.size(); at += pieceSize) {
        splitter.append(QByteArrayView(input).sliced(at, std::min(pieceSize, input.size() - at)));
        while (std::optional<QByteArray> element = splitter.next())
            elements.append(*element);
    }
    return elements;
}

} // namespace

// Each X_data and X slot pair is a data-driven QtTest case: X runs once for every row that X_data
// adds, reading the columns by name through QFETCH.
class TestStreamDecoders final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sseEvents_data();
    void sseEvents();
    void sseDataLines_data();
    void sseDataLines();
    void sseCrAtPieceEnd();
    void sseBufferStaysSmall();
    void jsonArray_data();
    void jsonArray();
    void jsonArrayPartialElement();
    void jsonArrayBufferStaysSmall();
    void oversizedInputStopsTheDecoder_data();
    void oversizedInputStopsTheDecoder();
    void openAIDeltaAgreesWithAFullParse_data();
    void openAIDeltaAgreesWithAFullParse();
};

void TestStreamDecoders::sseEvents_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("finish");
    QTest::addColumn<Events>("expected");

    // The payload holds a two-byte UTF-8 character, so the cut loop in sseEvents also splits that
    // character between pieces.
    const QByteArray a = R"({"choices":[{"delta":{"content":"Hé"}}]})";
    // The data comes back without its field name and the single space after the colon, and the
    // type is empty when no event field was given.
    QTest::newRow("lf") << QByteArray("data: " + a + "\n\ndata: [DONE]\n\n") << false
                        << Events{{"", a}, {"", "[DONE]"}};
    QTest::newRow("crlf") << QByteArray("data: " + a + "\r\n\r\ndata: [DONE]\r\n\r\n") << false
                          << Events{{"", a}, {"", "[DONE]"}};
    // A bare CR counts as a line end on its own, so a doubled CR ends an event just as a blank LF
    // line does.
    QTest::newRow("cr") << QByteArray("data: " + a + "\r\rdata: [DONE]\r\r") << false
                        << Events{{"", a}, {"", "[DONE]"}};
    QTest::newRow("no space after colon") << QByteArray("data:" + a + "\n\n") << false << Events{{"", a}};
    // Lines that begin with a colon are dropped, and a blank line that follows only a comment
    // dispatches nothing, which is why only x is expected.
    QTest::newRow("comments") << QByteArray(": keep-alive\n\n: OPENROUTER PROCESSING\n\ndata: x\n\n") << false
                              << Events{{"", "x"}};
    // The second event mixes CRLF line ends into a stream that began with LF; the spaces inside
    // the JSON value are kept, because only the one space after the colon is removed.
    QTest::newRow("named events") << QByteArray("event: ping\ndata: {\"type\": \"ping\"}\n\nevent: message_stop\r\n"
                                                "data: {\"type\":\"message_stop\"    }\r\n\r\n")
                                  << false
                                  << Events{{"ping", "{\"type\": \"ping\"}"},
                                            {"message_stop", "{\"type\":\"message_stop\"    }"}};
    // Several data lines are joined with LF, while the id and retry fields leave no trace in the
    // type or data.
    QTest::newRow("data lines joined") << QByteArray("data: one\ndata: two\nid: 7\nretry: 10\n\n") << false
                                       << Events{{"", "one\ntwo"}};
    // An event line followed by a blank line yields nothing, and its type must not carry over to
    // the next event, which arrives untyped.
    QTest::newRow("event type does not leak") << QByteArray("event: error\n\ndata: x\n\n") << false
                                              << Events{{"", "x"}};
    // The UTF-8 byte-order mark is dropped at the start of the stream, so the first field is still
    // recognised as data.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "data: x\n\n") << false << Events{{"", "x"}};
    // Without finish() a final event that no blank line closes is held back, and the next row
    // shows finish() dispatching it.
    QTest::newRow("open event waits for blank line") << QByteArray("data: x\n") << false << Events{};
    QTest::newRow("open event flushed at end") << QByteArray("data: x") << true << Events{{"", "x"}};
    // Each bad byte becomes U+FFFD (EF BF BD); the event is kept.
    QTest::newRow("invalid utf-8 becomes U+FFFD")
        << QByteArray("data: a\xFF\xFE\xC3" "b\n\n") << false
        << Events{{"", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"}};
}

void TestStreamDecoders::sseEvents()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, finish);
    QFETCH(Events, expected);
    // Each row is checked fed in one piece, then one byte at a time, then cut in two at every
    // position.
    QCOMPARE(decodeSse(input, SseDecoder::Mode::Events, input.size(), finish), expected);
    QCOMPARE(decodeSse(input, SseDecoder::Mode::Events, 1, finish), expected);
    // Every cut into two pieces: inside a line, a JSON value, a CRLF and a
    // multi-byte character alike.
    for (qsizetype cut = 0; cut <= input.size(); ++cut)
        QCOMPARE(decodeSseCutAt(input, SseDecoder::Mode::Events, cut, finish), expected);
}

// In DataLines mode each data line comes out as soon as its line ends, with no blank line needed.
void TestStreamDecoders::sseDataLines_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("finish");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("each data line at once") << QByteArray("data: a\ndata: b\n") << false
                                            << QList<QByteArray>{"a", "b"};
    // Leading and trailing spaces around the line are trimmed in this mode, and the blank CRLF
    // line adds no entry.
    QTest::newRow("surrounding spaces trimmed") << QByteArray("   data: a  \r\n\r\n") << false
                                                << QList<QByteArray>{"a"};
    QTest::newRow("other fields and comments ignored") << QByteArray(": c\nevent: e\nid: 1\ndata: a\n") << false
                                                       << QList<QByteArray>{"a"};
    QTest::newRow("unterminated line waits") << QByteArray("data: a\ndata: b") << false
                                             << QList<QByteArray>{"a"};
    QTest::newRow("unterminated line at end") << QByteArray("data: a\ndata: b") << true
                                              << QList<QByteArray>{"a", "b"};
}

// Only the payload is compared here; the type half of each pair is ignored in this mode.
void TestStreamDecoders::sseDataLines()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, finish);
    QFETCH(QList<QByteArray>, expected);
    for (qsizetype cut = 0; cut <= input.size(); ++cut) {
        QList<QByteArray> data;
        for (const auto &[type, payload] : decodeSseCutAt(input, SseDecoder::Mode::DataLines, cut, finish))
            data.append(payload);
        QCOMPARE(data, expected);
    }
}

void TestStreamDecoders::sseCrAtPieceEnd()
{
    // A CR ending one piece and the LF starting the next are one line end,
    // not a line end followed by an empty line (which would end an event
    // too early and split its data).
    SseDecoder decoder;
    // The CR might be the first half of a CRLF, and no blank line has been seen yet, so nothing
    // can be dispatched.
    decoder.append("data: a\r");
    QVERIFY(!decoder.next());
    decoder.append("\ndata: b\r");
    QVERIFY(!decoder.next());
    // The LF completes the CRLF that ended "data: b", and the following CRLF is the blank line, so
    // exactly one event with both lines appears.
    decoder.append("\n\r\n");
    const std::optional<SseEvent> event = decoder.next();
    QVERIFY(event);
    QCOMPARE(event->data, QByteArray("a\nb"));
    QVERIFY(!decoder.next());
}

void TestStreamDecoders::sseBufferStaysSmall()
{
    // 50 MB of events in 16 KiB pieces: the buffer keeps only what is
    // unread, never the whole body.
    const QByteArray event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + QByteArray(200, 'x') + "\"}}]}\n\n";
    const qsizetype pieceSize = 16 * 1024;
    // With 246-byte events this holds 16384 / 246 + 2 = 68 of them, more than a piece plus one
    // event, so a 16 KiB slice from any offset within the first event stays inside the array.
    const QByteArray repeated = event.repeated(pieceSize / event.size() + 2);
    SseDecoder decoder;
    qsizetype largest = 0;
    qsizetype events = 0;
    // 50 MiB in 16 KiB pieces is 3200 appends.
    for (qsizetype fed = 0; fed < 50 * 1024 * 1024; fed += pieceSize) {
        // Consecutive pieces of one endless run of events, cut anywhere.
        decoder.append(QByteArrayView(repeated).sliced(fed % event.size(), pieceSize));
        while (decoder.next())
            ++events;
        largest = std::max(largest, decoder.bufferedBytes());
    }
    // 50 MiB divided by 246 bytes per event is about 213000 complete events.
    QVERIFY(events > 200000);
    // The buffer is measured after draining, so the bound is on leftover bytes alone: eight
    // pieces' worth.
    QVERIFY2(largest < 128 * 1024, qPrintable(QString::number(largest)));
}

void TestStreamDecoders::jsonArray_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("expected");

    // The text holds braces, escaped quotes and brackets, so the splitter must follow strings and
    // escapes rather than count every bracket as nesting.
    const QByteArray a = R"({"candidates":[{"content":{"parts":[{"text":"In the {quaint} \"town\" ]["}],"role":"model"}}]})";
    // Characters of two, three and four bytes, which the cut loop splits at every byte.
    const QByteArray b = R"({"candidates":[{"content":{"parts":[{"text":"ü€😀"}]},"finishReason":"STOP"}]})";
    // Elements come back byte for byte as they appear in the input, without the commas or
    // whitespace around them.
    QTest::newRow("compact") << QByteArray("[" + a + "," + b + "]") << QList<QByteArray>{a, b};
    QTest::newRow("comma lines lf") << QByteArray("[" + a + "\n,\n" + b + "\n]") << QList<QByteArray>{a, b};
    QTest::newRow("comma lines crlf") << QByteArray("[" + a + "\r\n,\r\n" + b + "\r\n]\r\n")
                                      << QList<QByteArray>{a, b};
    // The text ends in an escaped backslash, so the quote after it closes the string and must not
    // be taken as escaped.
    const QByteArray pretty = "{\n  \"candidates\": [\n    {\n      \"content\": {\n        \"parts\": [\n"
                              "          {\n            \"text\": \"a\\\\\"\n          }\n        ]\n      }\n"
                              "    }\n  ]\n}";
    QTest::newRow("pretty printed") << QByteArray("[" + pretty + ",\r\n" + pretty + "]")
                                    << QList<QByteArray>{pretty, pretty};
    // A lone object with no surrounding brackets still comes out as one element.
    QTest::newRow("bare object") << a << QList<QByteArray>{a};
    QTest::newRow("error element") << QByteArray(R"([{"error":{"code":400,"message":"API key not valid."}}])")
                                   << QList<QByteArray>{R"({"error":{"code":400,"message":"API key not valid."}})"};
    // Only object elements are returned; the string element "{" is passed over, and the brace
    // inside its quotes opens nothing.
    QTest::newRow("strings between elements skipped") << QByteArray("[\"{\"," + a + "]") << QList<QByteArray>{a};
}

void TestStreamDecoders::jsonArray()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, expected);
    QCOMPARE(splitAll(input, input.size()), expected);
    QCOMPARE(splitAll(input, 1), expected);
    // The two-piece cut, written inline because there is no shared helper for the splitter.
    for (qsizetype cut = 0; cut <= input.size(); ++cut) {
        JsonArraySplitter splitter;
        QList<QByteArray> elements;
        splitter.append(QByteArrayView(input).first(cut));
        while (std::optional<QByteArray> element = splitter.next())
            elements.append(*element);
        splitter.append(QByteArrayView(input).sliced(cut));
        while (std::optional<QByteArray> element = splitter.next())
            elements.append(*element);
        QCOMPARE(elements, expected);
    }
}

void TestStreamDecoders::jsonArrayPartialElement()
{
    JsonArraySplitter splitter;
    // The second element's only closing brace sits inside its string, so that element is still
    // open.
    splitter.append(R"([{"a":1},{"b":"}")");
    QCOMPARE(splitter.next(), std::optional<QByteArray>(R"({"a":1})"));
    QVERIFY(!splitter.next());
    // inElement() reports that an element has begun but not yet ended.
    QVERIFY(splitter.inElement());
    splitter.append("}]");
    QCOMPARE(splitter.next(), std::optional<QByteArray>(R"({"b":"}"})"));
    // Once the element closes and the closing bracket is read, the splitter is outside any
    // element.
    QVERIFY(!splitter.inElement());
}

void TestStreamDecoders::jsonArrayBufferStaysSmall()
{
    const QByteArray element = R"({"candidates":[{"content":{"parts":[{"text":")" + QByteArray(300, 'y') + R"("}]}}]})";
    // Each unit is a 352-byte element with a CRLF-framed comma, 357 bytes in all.
    const QByteArray unit = element + "\r\n,\r\n";
    const qsizetype pieceSize = 16 * 1024;
    const QByteArray repeated = unit.repeated(pieceSize / unit.size() + 2);
    JsonArraySplitter splitter;
    // The opening bracket is fed once, because the repeating run that follows holds only elements
    // and commas.
    splitter.append("[");
    qsizetype largest = 0;
    qsizetype elements = 0;
    for (qsizetype fed = 0; fed < 50 * 1024 * 1024; fed += pieceSize) {
        splitter.append(QByteArrayView(repeated).sliced(fed % unit.size(), pieceSize));
        while (splitter.next())
            ++elements;
        largest = std::max(largest, splitter.bufferedBytes());
    }
    // 50 MiB divided by 357 bytes per unit is about 146000 elements.
    QVERIFY(elements > 100000);
    QVERIFY2(largest < 128 * 1024, qPrintable(QString::number(largest)));
}

void TestStreamDecoders::oversizedInputStopsTheDecoder_data()
{
    // Picks the decoder under test: events and lines pick the two SSE modes, and json picks the
    // array splitter.
    QTest::addColumn<QString>("decoder");
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("filler");
    // One data line that never ends, growing by a single byte per filler byte.
    QTest::newRow("sse line without an end") << QStringLiteral("events") << QByteArray("data: x") << QByteArray("a");
    // Complete data lines but never a blank line, so the data of one event keeps growing.
    QTest::newRow("sse event of many lines") << QStringLiteral("events") << QByteArray()
                                             << QByteArray("data: 0123456789abcdef\n");
    QTest::newRow("data line without an end") << QStringLiteral("lines") << QByteArray("data: x") << QByteArray("a");
    // An array element whose string is never closed.
    QTest::newRow("json element") << QStringLiteral("json") << QByteArray("[{\"t\":\"") << QByteArray("a");
}

void TestStreamDecoders::oversizedInputStopsTheDecoder()
{
    QFETCH(QString, decoder);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, filler);
    // 40 MB in 64 KiB pieces against the default 16 MB limit: the decoder
    // gives up near the limit and holds no more than that from then on.
    SseDecoder sse(decoder == u"lines" ? SseDecoder::Mode::DataLines : SseDecoder::Mode::Events);
    JsonArraySplitter json;
    const qsizetype limit = SseDecoder::defaultLimit;
    // The bounds below use one limit for all rows, which holds only while both decoders share the
    // same default.
    QCOMPARE(JsonArraySplitter::defaultLimit, limit);
    const qsizetype pieceSize = 64 * 1024;
    // With filler a this is exactly 65536 bytes; the 23-byte data line fits 2849 times, for 65527
    // bytes.
    const QByteArray piece = filler.repeated(pieceSize / filler.size());
    qsizetype fedWhenStopped = -1;
    qsizetype largest = 0;
    // Drains everything ready, records the buffer size left after draining, and returns whether
    // the decoder has reported going over its limit.
    auto feed = [&](const QByteArray &bytes) {
        if (decoder == u"json") {
            json.append(bytes);
            while (json.next()) {}
            largest = std::max(largest, json.bufferedBytes());
            return json.overLimit();
        }
        sse.append(bytes);
        while (sse.next()) {}
        largest = std::max(largest, sse.bufferedBytes());
        return sse.overLimit();
    };
    feed(start);
    // For the single-byte filler this is 640 pieces; fedWhenStopped counts filler bytes only, not
    // start, up to and including the piece after which overLimit() first held.
    for (qsizetype fed = 0; fed < 40 * 1024 * 1024; fed += piece.size()) {
        if (feed(piece) && fedWhenStopped < 0)
            fedWhenStopped = fed + piece.size();
    }
    // The limit counts what the decoder holds (for an event of many lines,
    // its data without the field names), not the bytes fed.
    QVERIFY(fedWhenStopped > limit - 2 * pieceSize);
    QVERIFY2(fedWhenStopped <= 2 * limit, qPrintable(QString::number(fedWhenStopped)));
    QVERIFY2(largest <= limit + 2 * pieceSize, qPrintable(QString::number(largest)));
    // Nothing more comes out, even what would be a complete event.
    QVERIFY(feed("\n\ndata: late\n\n}"));
    QCOMPARE(decoder == u"json" ? json.next().has_value() : sse.next().has_value(), false);
}

void TestStreamDecoders::openAIDeltaAgreesWithAFullParse_data()
{
    QTest::addColumn<QByteArray>("json");
    // Rows marked false expect readOpenAIDelta to decline and leave the input to a full parse.
    QTest::addColumn<bool>("direct"); // read without the full parse

    const auto row = [](const char *name, const char *json, bool direct) {
        QTest::newRow(name) << QByteArray(json) << direct;
    };
    // The members before choices, among them a number, must be skipped unread.
    row("typical", R"({"id":"c-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o",)"
                   R"("choices":[{"index":0,"delta":{"content":"Hello"},"logprobs":null,"finish_reason":null}]})",
        true);
    row("role only", R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})", true);
    row("finished", R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", true);
    row("finished with empty reason", R"({"choices":[{"delta":{"content":"x"},"finish_reason":""}]})", true);
    // With an empty choices array, at(0) gives an undefined value, so the full parse expects empty
    // content and not finished.
    row("usage, no choices", R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":12,"total":2.5e1}})", true);
    // toArray() on an object gives an empty array, so this row expects the same empty result.
    row("choices not an array", R"({"choices":{"delta":{"content":"x"}}})", true);
    // Only the first choice counts; 7 converts to an empty object, so the content in the second
    // choice is not used.
    row("first choice not an object", R"({"choices":[7,{"delta":{"content":"x"}}]})", true);
    row("second choice ignored", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true);
    row("content null", R"({"choices":[{"delta":{"content":null}}]})", true);
    row("content a number", R"({"choices":[{"delta":{"content":12}}]})", true);
    row("escapes", R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\r\b\f \u00e9\u4e2d\u0000"}}]})", true);
    row("spaces everywhere", " \r\n{ \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } \n", true);
    row("nested values skipped",
        R"({"x":{"a":[1,-0.5,true,false,null,{"b":[]}]},"choices":[{"delta":{"content":"y","tool_calls":[{"id":"t"}]}}]})",
        true);
    // Left to the full parse.
    row("error member", R"({"error":{"message":"Rate limit"}})", false);
    // Raw non-ASCII bytes inside a string are left to the full parse.
    row("raw UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9\"}}]}", false);
    row("surrogate pair", R"({"choices":[{"delta":{"content":"\ud83c\udf89"}}]})", false);
    row("lone surrogate", R"({"choices":[{"delta":{"content":"\ud800"}}]})", false);
    // Duplicate keys are declined rather than resolved one way or the other.
    row("content twice", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false);
    row("choices twice", R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})", false);
    row("escaped key", R"({"cho\u0069ces":[{"delta":{"content":"b"}}]})", false);
    row("not an object", R"(["choices"])", false);
    row("empty", "", false);
    row("trailing garbage", R"({"choices":[]} x)", false);
    row("unclosed", R"({"choices":[{"delta":{"content":"x"}})", false);
    row("bad number", R"({"n":01,"choices":[]})", false);
    row("bad number 2", R"({"n":1.,"choices":[]})", false);
    row("bad literal", R"({"n":tru,"choices":[]})", false);
    row("control character in a string", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", false);
    row("bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", false);
    row("short unicode escape", R"({"choices":[{"delta":{"content":"\u12"}}]})", false);
    row("missing comma", R"({"a":1 "choices":[]})", false);
    row("trailing comma", R"({"choices":[],})", false);
}

// Where the direct reading answers, it answers what a full parse finds.
void TestStreamDecoders::openAIDeltaAgreesWithAFullParse()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, direct);
    // Rows that the direct reading declines end after this check, so nothing further is compared
    // for them.
    const std::optional<OpenAIDelta> delta = readOpenAIDelta(json);
    QCOMPARE(delta.has_value(), direct);
    if (!delta)
        return;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    // Missing or mistyped parts convert to empty values through Qt's default conversions, which
    // the expected results below rely on.
    const QJsonObject choice = document.object().value(u"choices").toArray().at(0).toObject();
    const QJsonValue reason = choice.value(u"finish_reason");
    // Finished only for a non-empty string reason; null, a missing reason and "" all mean not
    // finished.
    QCOMPARE(delta->finished, reason.isString() && !reason.toString().isEmpty());
    const QJsonValue content = choice.value(u"delta").toObject().value(u"content");
    QCOMPARE(delta->content, content.isString() ? content.toString() : QString());
}

// Runs every test slot under a QCoreApplication with no GUI; the moc include is required because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestStreamDecoders)
#include "tst_streamdecoders.moc"
