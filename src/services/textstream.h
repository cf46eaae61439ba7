// TextStream: the one stream type every provider answers with. A reply
// arrives as text pieces in order, then at most one error, then the end.
//
// Consumer side (the chat process):
//
//     TextStream *stream = service.chatStream(prompt, history);
//     connect(stream, &TextStream::pieceReceived, this, [](const QString &piece) { ...append... });
//     connect(stream, &TextStream::errorOccurred, this, [](const QString &message) { ...record... });
//     connect(stream, &TextStream::finished, this, [stream] { ...save...; stream->deleteLater(); });
//     ...
//     stream->cancel();   // at any time; aborts the HTTP request at once
//
// - Nothing is emitted before control returns to the event loop, so
//   connecting right after the call that made the stream never misses a
//   signal (a stream that fails "at once" fails on the next loop turn).
// - finished() is emitted exactly once and is always the last signal: after
//   the last piece (state Finished), after errorOccurred() (state Failed) or
//   from inside cancel() (state Cancelled; no errorOccurred()). After it the
//   stream is inert.
// - Pieces may be empty texts (the Claude stream reports its non-text events
//   that way).
// - The maker of the stream is its parent; the consumer may delete it with
//   deleteLater() once it is done, or earlier to drop it silently (the
//   request is aborted). Never delete it with `delete` from inside one of
//   its own signals.
//
// Producer side: providers call addPiece(), fail() and finish(), and watch
// cancelled() to abort their request. relay() chains streams the way the
// services layer them (each layer adds its own prefix to the error text).
//
// UI thread only.
#pragma once

#include <QObject>
#include <QString>

class TextStream final : public QObject
{
    Q_OBJECT

public:
    enum class State { Running, Finished, Failed, Cancelled };

    explicit TextStream(QObject *parent = nullptr);
    ~TextStream() override;

    State state() const { return _state; }
    bool isRunning() const { return _state == State::Running; }
    // The error text after a failure, "" otherwise.
    QString errorText() const { return _errorText; }

    // Stops the stream: cancelled() then finished() are emitted before this
    // returns and no further piece or error follows. Does nothing once the
    // stream is done.
    void cancel();

    // Producer side. Each does nothing once the stream is done.
    void addPiece(const QString &piece);
    void fail(const QString &message);
    void finish();
    // fail() on the next turn of the event loop (for failures found before
    // the caller had a chance to connect).
    void failLater(const QString &message);

    // A stream that forwards every piece of inner, fails with errorPrefix +
    // inner's error text, ends when inner ends, and cancels inner when it is
    // cancelled. Takes ownership of inner.
    static TextStream *relay(TextStream *inner, const QString &errorPrefix, QObject *parent = nullptr);

Q_SIGNALS:
    void pieceReceived(const QString &piece);
    void errorOccurred(const QString &message);
    void finished();
    // Producer side: the consumer cancelled or dropped the stream; abort the
    // request now. Emitted before finished().
    void cancelled();

private:
    State _state = State::Running;
    QString _errorText;
};
