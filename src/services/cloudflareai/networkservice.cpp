/*
 * postStream builds a bearer-authorised POST whose transfer timeout acts as the receive time-out.
 * It then starts a CloudflareStreamPump on the reply with the send time-out. The pump decodes data
 * lines: "[DONE]" marks completion, and every other line becomes a piece, a stream failure or a
 * logged skip. _remaining tells lines handled while the body is still arriving from lines handled
 * at its end. It changes only the log prefix and whether "[DONE]" still has to close the reading.
 */
#include "services/cloudflareai/networkservice.h"

#include "services/ssestreampump.h"
#include "services/textstream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

Q_LOGGING_CATEGORY(lcCloudflare, "parvello.providers.cloudflare")

namespace {

class CloudflareStreamPump final : public SseStreamPump
{
public:
    // With an empty prefix, failure texts are exactly what this pump builds: "HTTP error …", the
    // transport description, "Cloudflare error …" or "Timed out …".
    CloudflareStreamPump(TextStream *stream, QNetworkReply *reply, std::chrono::milliseconds sendTimeout)
        : SseStreamPump(stream, reply, QString(), SseDecoder::Mode::DataLines)
    {
        // The send time-out covers getting the request out; it ends once the
        // body is uploaded or the answer begins.
        _sendTimer.setSingleShot(true);
        _sendTimer.setInterval(sendTimeout);
        QObject::connect(&_sendTimer, &QTimer::timeout, this,
                         [this] { fail(QStringLiteral("Timed out sending the request")); });
        // Qt reports total as -1 when the size is unknown. In that case the timer keeps running
        // until headers, data or the finish stop it. Using _sendTimer as the context ends these
        // connections together with the pump.
        QObject::connect(reply, &QNetworkReply::uploadProgress, &_sendTimer, [this](qint64 sent, qint64 total) {
            if (total >= 0 && sent >= total)
                _sendTimer.stop();
        });
        // Headers arriving mean the answer has begun, so the send phase is over.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &_sendTimer, &QTimer::stop);
        QObject::connect(reply, &QNetworkReply::finished, &_sendTimer, &QTimer::stop);
        _sendTimer.start();
    }

protected:
    // Any status other than 200 fails the stream, including other 2xx codes.
    bool acceptsStatus(int status) const override { return status == 200; }

    QString httpErrorText(int status, const QByteArray &body) const override
    {
        const QString message = providerErrorMessage(body);
        // Example: 401 with a provider message "denied" gives "HTTP error 401: denied"; without a
        // message it is just "HTTP error 401".
        return QStringLiteral("HTTP error %1").arg(status) + (message.isEmpty() ? QString() : QStringLiteral(": ") + message);
    }

    QString networkErrorText(const QString &description) const override
    {
        qCWarning(lcCloudflare).noquote() << QStringLiteral("Stream processing error: ") + description;
        return description;
    }

    void consume(QByteArrayView bytes) override
    {
        // Any received byte proves the request went out, so the send time-out cannot fire in the
        // middle of an answer.
        _sendTimer.stop();
        SseStreamPump::consume(bytes);
    }

    void bodyEnded() override
    {
        // Set before the base handles what is left in its buffer. Those lines then log with the
        // "remaining" prefix, and a "[DONE]" among them does not close the reading a second time.
        _remaining = true;
        SseStreamPump::bodyEnded();
    }

    void handle(const SseEvent &event) override
    {
        const QByteArray payload = event.data.trimmed();
        if (payload == "[DONE]") {
            // Completion is marked first, so the end-of-body handling that follows does not treat
            // the stream as cut short.
            markComplete();
            if (!_remaining) {
                // Nothing more is read; what the buffer still holds is
                // handled like the rest of a body.
                stop();
                // Calling bodyEnded sets _remaining, so a later "[DONE]" still in the buffer takes
                // the branch above without recursing.
                bodyEnded();
                stream()->finish();
            }
            return;
        }
        handlePayload(payload);
    }

private:
    void handlePayload(const QByteArray &payload)
    {
        // Blank data lines produce nothing.
        if (payload.isEmpty())
            return;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            const QString prefix = _remaining ? QStringLiteral("Error parsing remaining JSON: ")
                                              : QStringLiteral("Error parsing JSON: ");
            qCWarning(lcCloudflare).noquote()
                << prefix + parseError.errorString() + QStringLiteral(", data: ") + QString::fromUtf8(payload);
            return;
        }
        const QJsonObject object = document.object();
        const QJsonArray errors = object.value(QLatin1String("errors")).toArray();
        // Either "success": false or a non-empty "errors" array counts as an error envelope.
        // Example: errors [{"code": 5, "message": "no route"}] gives "Cloudflare error 5: no
        // route". A non-numeric code is left out, and with no errors at all the message is
        // "request failed".
        if (object.value(QLatin1String("success")) == QJsonValue(false) || !errors.isEmpty()) {
            const QJsonObject first = errors.at(0).toObject();
            QString message = first.value(QLatin1String("message")).toString();
            if (message.isEmpty())
                message = QStringLiteral("request failed");
            const QJsonValue code = first.value(QLatin1String("code"));
            fail(QStringLiteral("Cloudflare error ")
                 + (code.isDouble() ? QString::number(code.toInteger()) + QStringLiteral(": ") : QString()) + message);
            return;
        }
        const QJsonValue response = object.value(QLatin1String("response"));
        // Lines without a non-empty string "response" give no piece.
        if (response.isString() && !response.toString().isEmpty())
            addPiece(response.toString());
    }

    QTimer _sendTimer;
    // Set once the body has ended (or was closed after "[DONE]").
    bool _remaining = false;
};

} // namespace

NetworkService::NetworkService(QObject *parent)
    : QObject(parent)
    , _network(HttpStreamPump::apiNetworkManager(this))
{
}

NetworkService::~NetworkService() = default;

TextStream *NetworkService::postStream(const QString &url, const QString &apiKey, const QJsonObject &body,
                                       QObject *parent)
{
    QNetworkRequest request{QUrl(url)};
    // Unlike ClaudeClient, the header is always sent, even with an empty key.
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    request.setRawHeader("Accept", "text/event-stream");
    // The milliseconds are narrowed to int for Qt's transfer timeout, which aborts after that long
    // without any data moving.
    request.setTransferTimeout(static_cast<int>(_receiveTimeout.count()));

    auto *stream = new TextStream(parent);
    QNetworkReply *reply = _network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    new CloudflareStreamPump(stream, reply, _sendTimeout);
    return stream;
}
