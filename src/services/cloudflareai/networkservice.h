// NetworkService: the HTTP side of the Cloudflare Workers AI client. Posts a
// JSON body and reads the server-sent-event answer line by line; every
// "data" line whose JSON carries a non-empty "response" text gives one
// piece.
//
// - Only status 200 is accepted; any other fails with "HTTP error " + the
//   status (and ": " + Cloudflare's own message when the body has one).
// - "[DONE]" ends the reading: the body is closed, and what is left in the
//   buffer is handled as at the end of the body.
// - At the end of the body an unterminated last line is still handled.
// - Lines that don't parse are logged and skipped; an error envelope sent
//   inside the stream fails it, and so does a body that never said
//   "[DONE]" (it was cut short).
// - Send time-out 60 s (the request must be out by then), receive time-out
//   600 s (longest silence while waiting for the answer).
//
// UI thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>

class QNetworkAccessManager;
class TextStream;

class NetworkService final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultSendTimeout = std::chrono::seconds(60);
    static constexpr std::chrono::milliseconds defaultReceiveTimeout = std::chrono::seconds(600);

    explicit NetworkService(QObject *parent = nullptr);
    ~NetworkService() override;

    std::chrono::milliseconds sendTimeout() const { return _sendTimeout; }
    std::chrono::milliseconds receiveTimeout() const { return _receiveTimeout; }
    void setSendTimeout(std::chrono::milliseconds timeout) { _sendTimeout = timeout; }
    void setReceiveTimeout(std::chrono::milliseconds timeout) { _receiveTimeout = timeout; }

    TextStream *postStream(const QString &url, const QString &apiKey, const QJsonObject &body, QObject *parent);

private:
    QNetworkAccessManager *_network;
    std::chrono::milliseconds _sendTimeout = defaultSendTimeout;
    std::chrono::milliseconds _receiveTimeout = defaultReceiveTimeout;
};
