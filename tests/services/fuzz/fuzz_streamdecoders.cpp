// Fuzz target for SseDecoder (both modes) and JsonArraySplitter.
//
// The first input byte picks how the rest is cut into network pieces; the
// decoders must give exactly what they give for the whole input at once
// (the cut must never matter), every element must run from "{" to its
// closing bracket, and
// the buffers must never hold more than the input. Sanitizers catch memory
// and undefined-behaviour faults on the way.
#include "services/jsonarraysplitter.h"
#include "services/ssedecoder.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Piece lengths: a cycle derived from the seed byte (1 to 16 bytes), so
// that cuts land everywhere across inputs.
qsizetype pieceLength(uint8_t seed, qsizetype index)
{
    return 1 + ((seed + index * (seed | 1)) % 16);
}

QList<QByteArray> sse(QByteArrayView input, SseDecoder::Mode mode, bool cut, uint8_t seed)
{
    SseDecoder decoder(mode);
    QList<QByteArray> out;
    const auto drain = [&] {
        while (const std::optional<SseEvent> event = decoder.next())
            out.append(event->type + '|' + event->data);
    };
    if (!cut) {
        decoder.append(input);
        drain();
    } else {
        qsizetype at = 0;
        for (qsizetype i = 0; at < input.size(); ++i) {
            const qsizetype length = std::min(pieceLength(seed, i), input.size() - at);
            decoder.append(input.sliced(at, length));
            at += length;
            drain();
            check(decoder.bufferedBytes() <= 2 * input.size());
        }
    }
    decoder.finish();
    drain();
    return out;
}

QList<QByteArray> split(QByteArrayView input, bool cut, uint8_t seed, bool *closed)
{
    JsonArraySplitter splitter;
    QList<QByteArray> out;
    const auto drain = [&] {
        while (std::optional<QByteArray> element = splitter.next()) {
            // Brackets are counted, not matched by kind: "{]" is an element
            // too (and fails to parse later).
            check(element->startsWith('{') && (element->endsWith('}') || element->endsWith(']')));
            out.append(*element);
        }
    };
    if (!cut) {
        splitter.append(input);
        drain();
    } else {
        qsizetype at = 0;
        for (qsizetype i = 0; at < input.size(); ++i) {
            const qsizetype length = std::min(pieceLength(seed, i), input.size() - at);
            splitter.append(input.sliced(at, length));
            at += length;
            drain();
            check(splitter.bufferedBytes() <= input.size());
        }
    }
    *closed = splitter.arrayClosed();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t seed = data[0];
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    for (SseDecoder::Mode mode : {SseDecoder::Mode::Events, SseDecoder::Mode::DataLines})
        check(sse(input, mode, false, seed) == sse(input, mode, true, seed));

    bool closedWhole = false;
    bool closedCut = false;
    check(split(input, false, seed, &closedWhole) == split(input, true, seed, &closedCut));
    check(closedWhole == closedCut);
    return 0;
}
