// One HTTP request with the limits every account-side call shares: a time
// limit per request, a ceiling on the size of the answer, and a result that
// says plainly which of these ended it. Used by the account backend client
// and the device access record.
//
// UI thread only; the network manager must outlive the awaited call.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

struct HttpAnswer
{
    enum class Outcome { Answered, TransportError, TimedOut, TooLarge };

    Outcome outcome = Outcome::TransportError;
    int status = 0;        // HTTP status when answered, else 0
    QByteArray body;       // the answer's bytes (also for error statuses)
    QString error;         // why it ended without an answer; never holds a header value

    bool answered() const { return outcome == Outcome::Answered; }
};

struct HttpLimits
{
    int timeoutMs = 30000;
    qint64 maxBodyBytes = 2 * 1024 * 1024;
};

// Sends verb (GET, POST, PUT) with body and waits for the whole answer.
// Never throws for network trouble: the outcome says what happened.
QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager *network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, HttpLimits limits);
