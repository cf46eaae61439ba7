// Incremental splitter of a streamed JSON array into its elements.
//
// A streamed JSON array (Gemini's streamGenerateContent answer) arrives
// piece by piece: "[{...}\n,\r\n{...}]", pretty-printed or compact. Bytes go
// in with append(); next() hands out the text of each complete top-level
// object as soon as its closing brace has arrived. Objects are found by
// brace depth, tracking strings and escapes so that braces inside strings
// don't count; "[", "]", "," and anything else between objects is skipped.
// A bare object (no surrounding array) comes out as one element as well.
// The elements are not parsed here; the caller parses each one. Brackets
// are counted, not matched by kind, so malformed input such as "{]" comes
// out as an element that then fails to parse.
//
// Linear in the bytes appended; consumed bytes are dropped as it goes, so
// the buffer holds little more than the element being received. An element
// longer than the limit stops the splitter for good (overLimit()). Elements
// that are not valid UTF-8 come out with each bad sequence replaced by
// U+FFFD.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

class JsonArraySplitter final
{
public:
    static constexpr qsizetype defaultLimit = 16 * 1024 * 1024;

    explicit JsonArraySplitter(qsizetype limit = defaultLimit)
        : _limit(limit)
    {
    }

    void append(QByteArrayView bytes);
    // The next complete element, or nullopt until more bytes arrive.
    std::optional<QByteArray> next();
    // True while an element has begun but not ended (at the end of a body
    // this means the answer was cut short).
    bool inElement() const { return _depth > 0; }
    // True once a "]" has been seen between elements: the array is complete.
    bool arrayClosed() const { return _arrayClosed; }

    qsizetype bufferedBytes() const { return _buffer.size(); }
    bool overLimit() const { return _overLimit; }
    qsizetype limit() const { return _limit; }
    // Complete elements handed out so far.
    quint64 elementsSeen() const { return _elements; }

private:
    void compact();

    qsizetype _limit;
    bool _overLimit = false;
    quint64 _elements = 0;
    QByteArray _buffer;
    qsizetype _pos = 0;   // start of the unread part (or of the open element)
    qsizetype _scan = 0;  // next byte to look at
    int _depth = 0;       // 0 between elements
    bool _inString = false;
    bool _escape = false;
    bool _arrayClosed = false;
};
