#include "services/cloudflareai/networkservice.h"

#include "services/httpstreampump.h"
#include "services/ssedecoder.h"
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

class CloudflareStreamPump final : public HttpStreamPump
{
public:
    CloudflareStreamPump(TextStream *stream, QNetworkReply *reply, std::chrono::milliseconds sendTimeout)
        : HttpStreamPump(stream, reply)
    {
        // The send time-out covers getting the request out; it ends once the
        // body is uploaded or the answer begins.
        _sendTimer.setSingleShot(true);
        _sendTimer.setInterval(sendTimeout);
        QObject::connect(&_sendTimer, &QTimer::timeout, this,
                         [this] { fail(QStringLiteral("Timed out sending the request")); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, &_sendTimer, [this](qint64 sent, qint64 total) {
            if (total >= 0 && sent >= total)
                _sendTimer.stop();
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &_sendTimer, &QTimer::stop);
        QObject::connect(reply, &QNetworkReply::finished, &_sendTimer, &QTimer::stop);
        _sendTimer.start();
    }

protected:
    bool acceptsStatus(int status) const override { return status == 200; }

    bool replyComplete() const override { return _complete; }

    QString httpErrorText(int status, const QByteArray &body) const override
    {
        const QString message = providerErrorMessage(body);
        return QStringLiteral("HTTP error %1").arg(status) + (message.isEmpty() ? QString() : QStringLiteral(": ") + message);
    }

    QString networkErrorText(const QString &description) const override
    {
        qCWarning(lcCloudflare).noquote() << QStringLiteral("Stream processing error: ") + description;
        return description;
    }

    void consume(QByteArrayView bytes) override
    {
        _sendTimer.stop();
        _decoder.append(bytes);
        while (isRunning()) {
            const std::optional<SseEvent> event = _decoder.next();
            if (!event)
                return;
            const QByteArray payload = event->data.trimmed();
            if (payload == "[DONE]") {
                // Nothing more is read; what the buffer still holds is
                // handled like the rest of a body.
                _complete = true;
                stop();
                bodyEnded();
                stream()->finish();
                return;
            }
            handle(payload, false);
        }
    }

    void bodyEnded() override
    {
        _decoder.finish();
        while (isRunning()) {
            const std::optional<SseEvent> event = _decoder.next();
            if (!event)
                return;
            const QByteArray payload = event->data.trimmed();
            if (payload == "[DONE]")
                _complete = true;
            else
                handle(payload, true);
        }
    }

private:
    void handle(const QByteArray &payload, bool remaining)
    {
        if (payload.isEmpty())
            return;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            const QString prefix = remaining ? QStringLiteral("Error parsing remaining JSON: ")
                                             : QStringLiteral("Error parsing JSON: ");
            qCWarning(lcCloudflare).noquote()
                << prefix + parseError.errorString() + QStringLiteral(", data: ") + QString::fromUtf8(payload);
            return;
        }
        const QJsonObject object = document.object();
        const QJsonArray errors = object.value(QLatin1String("errors")).toArray();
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
        if (response.isString() && !response.toString().isEmpty())
            addPiece(response.toString());
    }

    SseDecoder _decoder{SseDecoder::Mode::DataLines};
    QTimer _sendTimer;
    bool _complete = false;
};

} // namespace

NetworkService::NetworkService(QObject *parent)
    : QObject(parent)
    , _network(new QNetworkAccessManager(this))
{
}

NetworkService::~NetworkService() = default;

TextStream *NetworkService::postStream(const QString &url, const QString &apiKey, const QJsonObject &body,
                                       QObject *parent)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    request.setRawHeader("Accept", "text/event-stream");
    request.setTransferTimeout(static_cast<int>(_receiveTimeout.count()));

    auto *stream = new TextStream(parent);
    QNetworkReply *reply = _network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    new CloudflareStreamPump(stream, reply, _sendTimeout);
    return stream;
}
