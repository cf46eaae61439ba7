// HttpStreamPump: moves the body of one streamed HTTP reply into a
// TextStream. Each provider derives from it and decodes the bytes.
//
// The pump owns the reply (it is deleted with the pump or as soon as the
// exchange is over) and is owned by its stream. Body bytes of an accepted
// status are handed to consume() as they arrive, never collected; the body
// of any other status is kept (up to 64 KiB) so that the provider's own
// error message can go into the error text. Cancelling the stream aborts the
// request at once. The error texts of a refused status and of a transport
// failure start with the prefix given at construction. Derived classes
// report through fail(), or stop() when the stream is complete before the
// body ends.
//
// Every reply is bounded, since its bytes come from outside: the whole body
// may hold at most limits().maxReplyBytes, one event or line at most
// limits().maxEventBytes (enforced by the decoders of the derived classes),
// and a reply that makes no progress for the idle time-out (the setting
// "stream_idle_timeout", in seconds, 120 by default) fails with a time-out.
// Progress is a complete unit of the protocol (a line, an event, an element)
// or the response headers, so a server that trickles bytes without ever
// finishing a line is treated as silent. A redirect to another origin is not
// followed (see providerNetwork()) and fails the stream.
//
// UI thread only.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class TextStream;

// Size limits of one streamed reply, in bytes.
struct StreamLimits
{
    qsizetype maxEventBytes = 16 * 1024 * 1024;
    qint64 maxReplyBytes = 64 * 1024 * 1024;
};

class HttpStreamPump : public QObject
{
    Q_OBJECT

public:
    HttpStreamPump(TextStream *stream, QNetworkReply *reply, QString errorPrefix = QString());
    ~HttpStreamPump() override;

    // The message a provider put in an error body: "error.message" (also
    // when the body is an array of such objects, or "error" is a text),
    // "errors[0].message", "message", "msg" or "error_description". "" when
    // the body has none.
    static QString providerErrorMessage(const QByteArray &body);
    // The provider message of an error object found inside a streamed
    // body: "error" when it is a text, else its "message", else the error
    // object itself as compact JSON.
    static QString inStreamErrorText(const QJsonObject &object);

    static StreamLimits limits();
    // Tests lower the limits to keep their bodies small; nullopt restores
    // the defaults.
    static void setLimitsForTesting(std::optional<StreamLimits> limits);
    // The idle time-out in effect: the setting "stream_idle_timeout"
    // (seconds), 120 when absent or not positive.
    static std::chrono::milliseconds idleTimeout();
    // Tests shorten the time-out below a second; nullopt goes back to the
    // setting.
    static void setIdleTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);

protected:
    // Bytes of an accepted body, in order.
    virtual void consume(QByteArrayView bytes) = 0;
    // The accepted body ended without a transport error. The stream ends
    // normally afterwards unless this failed it.
    virtual void bodyEnded() {}
    // Whether the accepted body carried the provider's end mark ("[DONE]",
    // a finish reason, "message_stop", the array's end). A body that ends
    // without it was cut short and fails the stream.
    virtual bool replyComplete() const { return true; }
    // Whether a status lets the body through to consume(); 2xx by default.
    virtual bool acceptsStatus(int status) const { return status >= 200 && status < 300; }
    // The error text for a refused status; the body is what arrived of it.
    // The prefix and defaultHttpErrorText() unless overridden.
    virtual QString httpErrorText(int status, const QByteArray &body) const;
    // The error text for a transport failure (connection refused, reset,
    // time-out, ...): the prefix and the description unless overridden.
    virtual QString networkErrorText(const QString &description) const { return _errorPrefix + description; }

    // The reply made progress: the idle time-out starts again.
    void noteProgress();
    // Fails the stream because one event or line exceeded maxEventBytes.
    void failEventTooLarge();

    TextStream *stream() const { return _stream; }
    bool isRunning() const;
    void fail(const QString &message);
    void addPiece(const QString &piece);
    // Ends the exchange early: the reply is aborted and dropped without
    // further reports. The stream is left as it is.
    void stop();

    // "HTTP <status>: <provider message>" or "HTTP <status> <reason>".
    QString defaultHttpErrorText(int status, const QByteArray &body) const;

private:
    void onReadyRead();
    void onFinished();
    void checkStatus();
    void releaseReply();
    QString describeTransportFailure() const;
    void onIdleTimeout();

    TextStream *_stream;
    QPointer<QNetworkReply> _reply;
    QString _errorPrefix;
    int _status = -1; // -1 until the headers are in
    bool _accepted = false;
    QByteArray _errorBody;
    QString _reason;
    qint64 _received = 0;
    std::chrono::milliseconds _idleTimeout{0};
    QElapsedTimer _lastProgress;
    QTimer _idleTimer;
};
