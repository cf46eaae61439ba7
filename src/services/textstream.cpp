#include "services/textstream.h"

#include <QPointer>
#include <QTimer>

TextStream::TextStream(QObject *parent)
    : QObject(parent)
{
}

TextStream::~TextStream()
{
    // A stream dropped while running still has to stop its request; nobody
    // listens for finished() any more, so only the producers hear of it.
    if (_state == State::Running) {
        _state = State::Cancelled;
        Q_EMIT cancelled();
    }
}

void TextStream::cancel()
{
    if (_state != State::Running)
        return;
    _state = State::Cancelled;
    Q_EMIT cancelled();
    Q_EMIT finished();
}

void TextStream::addPiece(const QString &piece)
{
    if (_state == State::Running)
        Q_EMIT pieceReceived(piece);
}

void TextStream::fail(const QString &message)
{
    if (_state != State::Running)
        return;
    _state = State::Failed;
    _errorText = message;
    Q_EMIT errorOccurred(message);
    Q_EMIT finished();
}

void TextStream::finish()
{
    if (_state != State::Running)
        return;
    _state = State::Finished;
    Q_EMIT finished();
}

void TextStream::failLater(const QString &message)
{
    QTimer::singleShot(0, this, [this, message] { fail(message); });
}

TextStream *TextStream::relay(TextStream *inner, const QString &errorPrefix, QObject *parent)
{
    auto *outer = new TextStream(parent);
    inner->setParent(outer);
    connect(inner, &TextStream::pieceReceived, outer, &TextStream::addPiece);
    connect(inner, &TextStream::errorOccurred, outer,
            [outer, errorPrefix](const QString &message) { outer->fail(errorPrefix + message); });
    connect(inner, &TextStream::finished, outer, [outer] {
        // An inner failure has already failed the outer stream; an inner
        // cancel that the outer did not ask for ends it as well.
        outer->finish();
    });
    connect(outer, &TextStream::cancelled, inner, &TextStream::cancel);
    return outer;
}
