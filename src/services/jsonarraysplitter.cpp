/*
 * Turns the bytes of a streamed JSON array into the text of its top-level objects with one forward
 * scan. append() adds bytes, and may first drop the part already consumed. next() resumes the scan
 * at _scan and returns after each element that closes. The scan state (_pos, _scan, _depth,
 * _inString, _escape) is kept between calls, so an element or string split across network pieces
 * continues where the last call stopped.
 */
#include "services/jsonarraysplitter.h"

#include <QString>

namespace {

// The consumed prefix is removed only when it is at least 16 KiB and at least half the buffer, so
// each removal frees at least as many bytes as it moves. For example, with 40000 bytes buffered
// and _pos at 20000 the prefix is removed; with _pos at 10000 it is kept.
constexpr qsizetype compactThreshold = 16 * 1024;

} // namespace

void JsonArraySplitter::append(QByteArrayView bytes)
{
    // Once the splitter is over its limit, bytes are dropped, so the buffer stops growing.
    if (bytes.isEmpty() || _overLimit)
        return;
    // Compacting before the append means a removal moves only the unread old bytes, never the new
    // ones.
    compact();
    _buffer.append(bytes.data(), bytes.size());
}

void JsonArraySplitter::compact()
{
    if (_pos >= compactThreshold && _pos * 2 >= _buffer.size()) {
        _buffer.remove(0, _pos);
        // _scan is shifted along with the buffer so that it still points at the same byte.
        _scan -= _pos;
        _pos = 0;
    }
}

std::optional<QByteArray> JsonArraySplitter::next()
{
    if (_overLimit)
        return std::nullopt;
    const char *data = _buffer.constData();
    const qsizetype size = _buffer.size();
    qsizetype i = _scan;
    while (i < size) {
        const char c = data[i];
        if (_inString) {
            if (_escape)
                _escape = false;
            else if (c == '\\')
                _escape = true;
            else if (c == '"')
                _inString = false;
            // A string between elements is consumed byte by byte, so _pos does not stay behind at
            // its opening quote.
            if (_depth == 0)
                _pos = i + 1;
            ++i;
            continue;
        }
        if (_depth == 0) {
            // Between elements: only an opening brace matters, but a string
            // here must still be skipped whole.
            if (c == '{') {
                // The element's text starts at its opening brace.
                _pos = i;
                _depth = 1;
            } else {
                // Any other byte between elements is consumed and dropped.
                _pos = i + 1;
                if (c == '"')
                    _inString = true;
                else if (c == ']')
                    _arrayClosed = true;
            }
            ++i;
            continue;
        }
        switch (c) {
        case '"':
            _inString = true;
            break;
        case '{':
        case '[':
            ++_depth;
            break;
        case '}':
        case ']':
            if (--_depth == 0) {
                // The element runs from _pos to i inclusive; for example, _pos 10 and i 25 give 16
                // bytes. If that length exceeds the limit, the splitter stops for good.
                if (i + 1 - _pos > _limit) {
                    _overLimit = true;
                    return std::nullopt;
                }
                QByteArray element = _buffer.mid(_pos, i + 1 - _pos);
                _pos = i + 1;
                _scan = i + 1;
                ++_elements;
                // Decoding to QString and encoding back to UTF-8 replaces each bad sequence.
                if (!QByteArrayView(element).isValidUtf8())
                    element = QString::fromUtf8(element).toUtf8();
                return element;
            }
            break;
        default:
            break;
        }
        ++i;
    }
    // The scan resumes here on the next call, and the string and escape flags keep their state.
    _scan = i;
    // An open element that is already longer than the limit fails before it closes, which bounds
    // the buffer.
    if (_depth > 0 && size - _pos > _limit)
        _overLimit = true;
    return std::nullopt;
}
