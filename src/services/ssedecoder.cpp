/*
 * Decodes a server-sent-event body as it arrives. append() adds each network piece to one buffer.
 * next() walks that buffer line by line from _pos, and takeLine() turns each complete line into
 * pending event state or a ready event. _scan records how far an incomplete line has already been
 * searched for a line end, so small appends never cause a rescan of the same bytes. compact() runs
 * only from append() and drops consumed bytes before the new piece is added. Once _overLimit is
 * set, append() and next() do nothing more.
 */
#include "services/ssedecoder.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace {

// Consumed bytes are dropped once they are at least this many and at least
// half of the buffer, which keeps the copying linear overall.
constexpr qsizetype compactThreshold = 16 * 1024;

// The same six bytes isspace() accepts in the C locale, but without depending on locale or on the
// sign of char.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A line of spaces only becomes empty, which takeLine() then treats as a blank line.
QByteArrayView trimmed(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

// Event data as valid UTF-8: every malformed sequence becomes U+FFFD.
QByteArray validUtf8(QByteArray bytes)
{
    // The common valid case returns the bytes as they are; only malformed input pays for the round
    // trip through QString, whose decoder puts U+FFFD in place of each bad sequence.
    if (QByteArrayView(bytes).isValidUtf8())
        return bytes;
    return QString::fromUtf8(bytes).toUtf8();
}

} // namespace

SseDecoder::SseDecoder(Mode mode, qsizetype limit)
    : _mode(mode)
    , _limit(limit)
{
}

void SseDecoder::append(QByteArrayView bytes)
{
    if (bytes.isEmpty() || _overLimit)
        return;
    // Compacting before the append moves only unread old bytes, never the new piece.
    compact();
    _buffer.append(bytes.data(), bytes.size());
}

void SseDecoder::compact()
{
    // Example: _pos 20000 in a 30000-byte buffer passes both tests (20000 >= 16384 and 40000 >=
    // 30000), so 20000 bytes go and 10000 unread bytes stay.
    if (_pos >= compactThreshold && _pos * 2 >= _buffer.size()) {
        _buffer.remove(0, _pos);
        // _scan can trail _pos by a skipped LF or byte-order mark; next() reads max(_scan, _pos),
        // so a negative result here is harmless.
        _scan -= _pos;
        _pos = 0;
    }
}

void SseDecoder::finish()
{
    _finished = true;
}

std::optional<SseEvent> SseDecoder::next()
{
    for (;;) {
        if (_overLimit)
            return std::nullopt;
        // An event completed by the last line is handed out before any further line is read, so
        // each call returns at most one event.
        if (_ready) {
            std::optional<SseEvent> event = std::move(_ready);
            _ready.reset();
            return event;
        }
        const char *data = _buffer.constData();
        const qsizetype size = _buffer.size();
        // A CR that ended the previous piece left _skipLf set; an LF now at _pos belongs to that
        // same line end. With no byte yet, the flag waits.
        if (_skipLf && _pos < size) {
            if (data[_pos] == '\n')
                ++_pos;
            _skipLf = false;
        }
        // The check waits until three bytes are there; takeLine() also clears _atStart, so a first
        // line shorter than three bytes ends the chance of a mark.
        if (_atStart && size - _pos >= 3) {
            // A byte-order mark before the first line is not part of it.
            if (std::memcmp(data + _pos, "\xEF\xBB\xBF", 3) == 0)
                _pos += 3;
            _atStart = false;
        }
        // Bytes from _pos up to _scan are already known to hold no CR or LF.
        qsizetype end = std::max(_scan, _pos);
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        if (end < size) {
            if (end - _pos > _limit) {
                _overLimit = true;
                return std::nullopt;
            }
            const QByteArrayView line(data + _pos, end - _pos);
            qsizetype after = end + 1;
            // CRLF takes both bytes. A CR as the last buffered byte cannot yet be told apart, so
            // _skipLf defers that decision to the next piece.
            if (data[end] == '\r') {
                if (after < size) {
                    if (data[after] == '\n')
                        ++after;
                } else {
                    _skipLf = true;
                }
            }
            takeLine(line);
            _pos = after;
            _scan = after;
            continue;
        }
        _scan = end;
        // An incomplete line already over the limit fails now rather than growing until its end
        // arrives.
        if (size - _pos > _limit) {
            _overLimit = true;
            return std::nullopt;
        }
        if (!_finished)
            return std::nullopt;
        // End of body: the last line needs no line end, and an event left
        // open is closed as if by a blank line.
        if (_pos < size) {
            // _pos and _scan move to the end before takeLine(), so later calls do not take this
            // last line again.
            const QByteArray rest = _buffer.mid(_pos);
            _pos = size;
            _scan = size;
            takeLine(rest);
            if (_ready)
                continue;
        }
        // Data lines never closed by a blank line are closed by an empty line here. This only
        // builds an event in Events mode, since DataLines never sets _hasData.
        if (_hasData)
            takeLine(QByteArrayView());
        if (_ready)
            continue;
        // Nothing more will arrive; clearing the pending type leaves later calls returning
        // nullopt.
        _type.clear();
        return std::nullopt;
    }
}

bool SseDecoder::takeLine(QByteArrayView line)
{
    _atStart = false;
    ++_lines;
    if (_mode == Mode::DataLines)
        line = trimmed(line);
    if (line.isEmpty()) {
        // An event with no data line is dropped, but its "event" name is still reset.
        if (_mode == Mode::Events && _hasData)
            _ready = SseEvent{_type, validUtf8(_data)};
        _type.clear();
        _data.clear();
        _hasData = false;
        return _ready.has_value();
    }
    if (line[0] == ':')
        return false;
    const qsizetype colon = line.indexOf(':');
    // A line without a colon is a field name with an empty value, so a bare "data" adds an empty
    // data line.
    const QByteArrayView name = colon < 0 ? line : line.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
    // Only one leading space is removed: "data:  x" gives " x".
    if (!value.isEmpty() && value[0] == ' ')
        value = value.sliced(1);
    // In DataLines mode the type is whatever the last "event" line set, and it lasts until a blank
    // line.
    if (name == "data") {
        if (_mode == Mode::DataLines) {
            _ready = SseEvent{_type, validUtf8(value.toByteArray())};
            return true;
        }
        // The +1 counts the "\n" joining this line to the earlier ones, so the check covers the
        // data as it will be handed out.
        if (_data.size() + 1 + value.size() > _limit) {
            _overLimit = true;
            return false;
        }
        if (_hasData)
            _data.append('\n');
        _data.append(value.data(), value.size());
        _hasData = true;
    } else if (name == "event") {
        // With several "event" lines, the last one wins.
        _type = value.toByteArray();
    }
    return false;
}
