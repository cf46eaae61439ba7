// Runs a TextStream to its end and keeps what it reported, for tests.
#pragma once

#include <QString>
#include <QStringList>

class TextStream;

namespace ParvelloTest {

struct StreamResult
{
    QStringList pieces;
    QStringList errors;
    int finishedCount = 0;
    bool timedOut = false;

    QString text() const { return pieces.join(QString()); }
    QString error() const { return errors.value(0); }
};

// Collects every signal of stream until finished() (or the time-out).
StreamResult collect(TextStream *stream, int timeoutMs = 5000);

} // namespace ParvelloTest
