/*
 * Hooks a TextStream's pieces, errors and finishes into one StreamResult, then waits on a
 * QSignalSpy for finished() or the time-out and returns a copy.
 */
#include "streamcollector.h"

#include "services/textstream.h"

#include <QObject>
#include <QSignalSpy>

#include <memory>

namespace ParvelloTest {

StreamResult collect(TextStream *stream, int timeoutMs)
{
    // Shared by the three lambdas, which all write into the same result; context drops the
    // connections when collect returns.
    auto result = std::make_shared<StreamResult>();
    QObject context;
    QObject::connect(stream, &TextStream::pieceReceived, &context,
                     [result](const QString &piece) { result->pieces.append(piece); });
    QObject::connect(stream, &TextStream::errorOccurred, &context,
                     [result](const QString &message) { result->errors.append(message); });
    QObject::connect(stream, &TextStream::finished, &context, [result] { ++result->finishedCount; });
    QSignalSpy finished(stream, &TextStream::finished);
    // wait() runs an event loop until finished() or timeoutMs passes.
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        result->timedOut = true;
    return *result;
}

} // namespace ParvelloTest
