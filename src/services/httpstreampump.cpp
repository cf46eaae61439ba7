#include "services/httpstreampump.h"

#include "services/textstream.h"
#include "utils/appsetting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QUrl>

#include <algorithm>

namespace {

// Error bodies are small JSON objects; anything beyond this is not read.
constexpr qsizetype maxErrorBody = 64 * 1024;
// Body bytes are handed on in pieces of at most this size, so that a
// cancel from a consumer takes effect within one piece.
constexpr qint64 readPiece = 64 * 1024;

constexpr int defaultIdleSeconds = 120;

std::optional<StreamLimits> &testLimits()
{
    static std::optional<StreamLimits> limits;
    return limits;
}

std::optional<std::chrono::milliseconds> &testIdleTimeout()
{
    static std::optional<std::chrono::milliseconds> timeout;
    return timeout;
}

QString megabytes(qint64 bytes)
{
    return QString::number(bytes / (1024.0 * 1024.0), 'g', 3);
}

QString textAt(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

HttpStreamPump::HttpStreamPump(TextStream *stream, QNetworkReply *reply, QString errorPrefix)
    : QObject(stream)
    , _stream(stream)
    , _reply(reply)
    , _errorPrefix(std::move(errorPrefix))
{
    connect(reply, &QNetworkReply::readyRead, this, &HttpStreamPump::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &HttpStreamPump::onFinished);
    connect(reply, &QObject::destroyed, this, [this] {
        // The network manager went away under a running request.
        fail(QStringLiteral("Connection closed"));
    });
    connect(stream, &TextStream::cancelled, this, &HttpStreamPump::stop);
    connect(reply, &QNetworkReply::metaDataChanged, this, &HttpStreamPump::noteProgress);

    _idleTimeout = idleTimeout();
    _idleTimer.setSingleShot(true);
    connect(&_idleTimer, &QTimer::timeout, this, &HttpStreamPump::onIdleTimeout);
    _lastProgress.start();
    _idleTimer.start(_idleTimeout);
}

StreamLimits HttpStreamPump::limits()
{
    return testLimits().value_or(StreamLimits{});
}

void HttpStreamPump::setLimitsForTesting(std::optional<StreamLimits> limits)
{
    testLimits() = limits;
}

std::chrono::milliseconds HttpStreamPump::idleTimeout()
{
    if (testIdleTimeout())
        return *testIdleTimeout();
    const int seconds = AppSetting::getUserIntConfig(QStringLiteral("stream_idle_timeout"), defaultIdleSeconds);
    return std::chrono::seconds(seconds > 0 ? seconds : defaultIdleSeconds);
}

void HttpStreamPump::setIdleTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout)
{
    testIdleTimeout() = timeout;
}

void HttpStreamPump::noteProgress()
{
    // Progress comes with every line of a stream: restarting the timer each
    // time would cost a timer registration per piece. The time is noted, and
    // the timer, once it fires, waits for whatever is left.
    if (_reply)
        _lastProgress.start();
}

void HttpStreamPump::onIdleTimeout()
{
    if (!_reply || !isRunning())
        return;
    const qint64 left = _idleTimeout.count() - _lastProgress.elapsed();
    if (left > 0) {
        _idleTimer.start(static_cast<int>(left));
        return;
    }
    fail(networkErrorText(
        QStringLiteral("No data received for %1 seconds").arg(QString::number(_idleTimeout.count() / 1000.0))));
}

void HttpStreamPump::failEventTooLarge()
{
    fail(networkErrorText(QStringLiteral("An event of the reply is larger than %1 MB")
                              .arg(megabytes(limits().maxEventBytes))));
}

HttpStreamPump::~HttpStreamPump()
{
    releaseReply();
}

bool HttpStreamPump::isRunning() const
{
    return _stream->isRunning();
}

void HttpStreamPump::fail(const QString &message)
{
    releaseReply();
    _stream->fail(message);
}

void HttpStreamPump::addPiece(const QString &piece)
{
    _stream->addPiece(piece);
}

void HttpStreamPump::stop()
{
    releaseReply();
}

void HttpStreamPump::releaseReply()
{
    _idleTimer.stop();
    if (QNetworkReply *reply = _reply.data()) {
        _reply = nullptr;
        reply->disconnect(this);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
}

void HttpStreamPump::checkStatus()
{
    if (_status >= 0 || !_reply)
        return;
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    _status = status.toInt();
    _reason = _reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    _accepted = acceptsStatus(_status);
}

void HttpStreamPump::onReadyRead()
{
    checkStatus();
    // Read in pieces and look again after each: the stream may have been
    // cancelled or failed by what the last piece held.
    while (_reply && _reply->bytesAvailable() > 0 && isRunning()) {
        // No more than is there: a read of the full piece size would first
        // allocate all of it for the few hundred bytes an event brings.
        const QByteArray bytes = _reply->read(std::min(_reply->bytesAvailable(), readPiece));
        _received += bytes.size();
        const qint64 maxReply = limits().maxReplyBytes;
        if (_received > maxReply) {
            fail(networkErrorText(QStringLiteral("The reply is larger than %1 MB").arg(megabytes(maxReply))));
            return;
        }
        if (_accepted) {
            consume(bytes);
        } else if (_errorBody.size() < maxErrorBody) {
            _errorBody.append(bytes.left(maxErrorBody - _errorBody.size()));
        }
    }
}

void HttpStreamPump::onFinished()
{
    if (!_reply)
        return;
    checkStatus();
    if (isRunning() && _reply->bytesAvailable() > 0)
        onReadyRead();
    if (!_reply || !isRunning()) {
        releaseReply();
        return;
    }
    // A refused redirect carries the redirect's status; it is the redirect
    // that failed, not the request.
    if (_reply->error() == QNetworkReply::InsecureRedirectError
        || _reply->error() == QNetworkReply::TooManyRedirectsError) {
        fail(networkErrorText(describeTransportFailure()));
        return;
    }
    if (_status >= 0 && !_accepted) {
        fail(httpErrorText(_status, _errorBody));
        return;
    }
    if (_status < 0 || _reply->error() != QNetworkReply::NoError) {
        fail(networkErrorText(describeTransportFailure()));
        return;
    }
    releaseReply();
    bodyEnded();
    // Qt does not always report a connection that closes in the middle of a
    // chunked body; without the provider's own end mark the reply is cut.
    if (isRunning() && !replyComplete())
        fail(networkErrorText(QStringLiteral("Connection closed before the reply was complete")));
    _stream->finish();
}

QString HttpStreamPump::describeTransportFailure() const
{
    switch (_reply->error()) {
    case QNetworkReply::NoError:
        return QStringLiteral("No response from the server");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Connection closed by the server");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("Host not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        // Our own aborts never get here (the reply is disconnected first),
        // so a cancelled operation is the transfer time-out.
        return QStringLiteral("Request timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("SSL handshake failed");
    case QNetworkReply::InsecureRedirectError: {
        // Name the other server by its host only: the address may carry a key.
        const QUrl target = _reply->url().resolved(
            _reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        return QStringLiteral("The server redirected the request to another address (%1); "
                              "it was not followed, so the key was not sent there")
            .arg(target.host().isEmpty() ? QStringLiteral("unknown") : target.host());
    }
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("Too many redirects");
    default:
        break;
    }
    // Qt's descriptions may quote the URL, which can carry a key or a
    // token; keep only the host.
    QString text = _reply->errorString();
    const QUrl url = _reply->url();
    for (const QString &form : {url.toString(), url.toDisplayString(), url.toString(QUrl::FullyEncoded)})
        text.replace(form, url.host());
    return text;
}

QString HttpStreamPump::httpErrorText(int status, const QByteArray &body) const
{
    return _errorPrefix + defaultHttpErrorText(status, body);
}

QString HttpStreamPump::defaultHttpErrorText(int status, const QByteArray &body) const
{
    const QString message = providerErrorMessage(body);
    if (!message.isEmpty())
        return QStringLiteral("HTTP %1: %2").arg(status).arg(message);
    if (!_reason.isEmpty())
        return QStringLiteral("HTTP %1 %2").arg(status).arg(_reason);
    return QStringLiteral("HTTP %1").arg(status);
}

QString HttpStreamPump::providerErrorMessage(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    QJsonObject object = document.object();
    if (document.isArray())
        object = document.array().at(0).toObject();
    if (object.isEmpty())
        return {};
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isObject()) {
        const QString message = textAt(error.toObject(), "message");
        if (!message.isEmpty())
            return message;
    } else if (error.isString() && !error.toString().isEmpty()) {
        return error.toString();
    }
    const QJsonObject first = object.value(QLatin1String("errors")).toArray().at(0).toObject();
    for (const QString &message : {textAt(first, "message"), textAt(object, "message"), textAt(object, "msg"),
                                   textAt(object, "error_description")}) {
        if (!message.isEmpty())
            return message;
    }
    return {};
}

QString HttpStreamPump::inStreamErrorText(const QJsonObject &object)
{
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isString())
        return error.toString();
    const QJsonObject details = error.toObject();
    QString message = textAt(details, "message");
    if (message.isEmpty())
        message = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
    return message;
}
