// Incremental decoder of a server-sent-event body.
//
// Bytes go in with append() in whatever pieces the network delivers; next()
// hands out complete events as soon as their last line has arrived. Lines
// end with LF, CRLF or CR (a CR at the end of one piece and an LF at the
// start of the next count as one line end). Lines starting with ':' are
// comments. Only complete lines are looked at, so a JSON value or a
// multi-byte UTF-8 character cut between pieces is always seen whole.
//
// Two ways to group lines:
// - Events: the usual server-sent-event rules. "data" lines are joined with
//   "\n" and the event is handed out at the blank line that closes it;
//   "event" names it; other fields are ignored.
// - DataLines: every "data" line is handed out as an event of its own at
//   once, with surrounding white space of the line removed first (the
//   line-by-line reading some providers' clients use).
//
// Cost is linear in the bytes appended: every byte is scanned once, and
// consumed bytes are dropped from the buffer as it goes, so the buffer holds
// little more than the unread part (the last incomplete line).
//
// Outside input is bounded: a line, or the data of one event, longer than
// the limit stops the decoder for good (overLimit()), so a server cannot make
// it hold more than about the limit. Event data that is not valid UTF-8 has
// each bad sequence replaced by U+FFFD, so one stray byte never costs the
// whole event.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

struct SseEvent
{
    QByteArray type; // the "event" field, "" when none was given
    QByteArray data; // the data lines, joined with "\n"
};

class SseDecoder final
{
public:
    enum class Mode { Events, DataLines };

    static constexpr qsizetype defaultLimit = 16 * 1024 * 1024;

    explicit SseDecoder(Mode mode = Mode::Events, qsizetype limit = defaultLimit);

    void append(QByteArrayView bytes);
    // The next complete event, or nullopt until more bytes arrive.
    std::optional<SseEvent> next();
    // The body has ended: an unterminated last line counts as complete and
    // an event still open is handed out by the following next() calls.
    void finish();

    // Bytes held in the buffer (unread, plus consumed bytes not yet dropped).
    qsizetype bufferedBytes() const { return _buffer.size() + _data.size(); }
    // A line or an event was longer than the limit; next() hands out nothing
    // more.
    bool overLimit() const { return _overLimit; }
    qsizetype limit() const { return _limit; }
    // Complete lines seen so far, comments and blank lines included.
    quint64 linesSeen() const { return _lines; }

private:
    // Handles one complete line; true when it completed an event (_ready).
    bool takeLine(QByteArrayView line);
    void compact();

    Mode _mode;
    qsizetype _limit;
    bool _overLimit = false;
    quint64 _lines = 0;
    QByteArray _buffer;
    qsizetype _pos = 0;  // start of the unread part of _buffer
    qsizetype _scan = 0; // bytes before this hold no line end (from _pos)
    bool _skipLf = false;
    bool _atStart = true;
    bool _finished = false;
    bool _hasData = false;
    QByteArray _type;
    QByteArray _data;
    std::optional<SseEvent> _ready;
};
