// Decoding throughput of a 10 MB reply fed in 1-byte, 64-byte and 16 KiB
// network pieces: server-sent events (OpenAI-style chunks) and the streamed
// Gemini array (pretty-printed, CRLF). "decode" only splits the stream into
// events or elements; "decode+json" also parses each one and takes its text,
// as the provider streams do.
#include "services/jsonarraysplitter.h"
#include "services/ssedecoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {

// The generators append whole events until this size is reached or passed. Each stream is
// therefore a little over 10,485,760 bytes and always ends on a complete event or element.
constexpr qsizetype streamSize = 10 * 1024 * 1024;

// The stream is built on the first call and reused by every benchmark and argument. Each event is
// a data: line with one JSON chunk, ended by a blank line. The counter n makes every event
// distinct, and the non-ASCII characters exercise multi-byte UTF-8.
const QByteArray &sseStream()
{
    static const QByteArray stream = [] {
        QByteArray out;
        int n = 0;
        while (out.size() < streamSize) {
            out += R"(data: {"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1753357673,"model":"gpt-4.1-2025-04-14","choices":[{"index":0,"delta":{"content":")"
                + QByteArray("token ") + QByteArray::number(n++)
                + R"( é世"},"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"aXb3"})" + "\n\n";
        }
        return out;
    }();
    return stream;
}

// The array opens with [ and separates objects with CRLF, comma, CRLF. The text value holds braces
// and escaped quotes inside a JSON string, and the splitter must not take these for structure. The
// closing CRLF and ] are added after the loop.
const QByteArray &geminiStream()
{
    static const QByteArray stream = [] {
        QByteArray out = "[";
        int n = 0;
        while (out.size() < streamSize) {
            if (n > 0)
                out += "\r\n,\r\n";
            out += "{\r\n  \"candidates\": [\r\n    {\r\n      \"content\": {\r\n        \"parts\": [\r\n"
                   "          {\r\n            \"text\": \"In the quaint {town} \\\"no. "
                + QByteArray::number(n++)
                + "\\\" é世\"\r\n          }\r\n        ],\r\n        \"role\": \"model\"\r\n      },\r\n"
                  "      \"index\": 0\r\n    }\r\n  ],\r\n  \"modelVersion\": \"gemini-2.5-flash\"\r\n}";
        }
        return out + "\r\n]";
    }();
    return stream;
}

// A new decoder is created each iteration, so no buffered state carries over between runs. Every
// event that is complete is drained after each append, so events split across pieces come out once
// their last byte arrives.
void feedSse(benchmark::State &state, bool parse)
{
    const QByteArray &stream = sseStream();
    const qsizetype piece = state.range(0);
    for (auto _ : state) {
        SseDecoder decoder;
        qsizetype events = 0;
        qsizetype textSize = 0;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            // The final slice is clamped to what remains. For example, with 64-byte pieces and 10
            // bytes left, the slice is 10 bytes.
            decoder.append(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)));
            while (const std::optional<SseEvent> event = decoder.next()) {
                ++events;
                if (parse) {
                    const QJsonObject chunk = QJsonDocument::fromJson(event->data).object();
                    // The size is the length of the delta content in UTF-16 units. It is summed
                    // only so the parse result is used.
                    textSize += chunk.value(QLatin1String("choices"))
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value(QLatin1String("delta"))
                                    .toObject()
                                    .value(QLatin1String("content"))
                                    .toString()
                                    .size();
                }
            }
        }
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(textSize);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}

// Same feeding pattern as feedSse, but with the array splitter. Each element is parsed and the
// text of its last part is taken.
void feedGemini(benchmark::State &state, bool parse)
{
    const QByteArray &stream = geminiStream();
    const qsizetype piece = state.range(0);
    for (auto _ : state) {
        JsonArraySplitter splitter;
        qsizetype elements = 0;
        qsizetype textSize = 0;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            splitter.append(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)));
            while (const std::optional<QByteArray> element = splitter.next()) {
                ++elements;
                if (parse) {
                    const QJsonObject object = QJsonDocument::fromJson(*element).object();
                    textSize += object.value(QLatin1String("candidates"))
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value(QLatin1String("content"))
                                    .toObject()
                                    .value(QLatin1String("parts"))
                                    .toArray()
                                    .last()
                                    .toObject()
                                    .value(QLatin1String("text"))
                                    .toString()
                                    .size();
                }
            }
        }
        benchmark::DoNotOptimize(elements);
        benchmark::DoNotOptimize(textSize);
    }
    // Bytes per iteration times iterations lets the report show throughput in bytes per second.
    state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_SseDecode(benchmark::State &state) { feedSse(state, false); }
void BM_SseDecodeJson(benchmark::State &state) { feedSse(state, true); }
void BM_GeminiSplit(benchmark::State &state) { feedGemini(state, false); }
void BM_GeminiSplitJson(benchmark::State &state) { feedGemini(state, true); }

} // namespace

// Each argument is the piece size in bytes (1, 64 and 16 KiB) and reaches the feed functions as
// state.range(0).
BENCHMARK(BM_SseDecode)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseDecodeJson)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiSplit)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiSplitJson)->Arg(1)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
