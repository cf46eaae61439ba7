/*
 * Streams one Messages API call. messagesStream adds "stream": true to the body, builds the POST
 * with its headers and returns a TextStream, then hands the reply to a ClaudeStreamPump that
 * decodes the server-sent events into pieces on that stream. The pump reads each event's data as a
 * JSON object. It fails the stream on any error event, marks the stream complete on
 * "message_stop", and emits either a delta's text or an empty piece.
 */
#include "services/claudeclient.h"

#include "services/ssestreampump.h"
#include "services/textstream.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// The pump's base gets this prefix for status and transport failures, and handle() adds it to its
// own failures, so every error text begins the same way.
const QString errorPrefix = QStringLiteral("Error communicating with Claude: ");

class ClaudeStreamPump final : public SseStreamPump
{
public:
    ClaudeStreamPump(TextStream *stream, QNetworkReply *reply)
        : SseStreamPump(stream, reply, errorPrefix)
    {
    }

protected:
    void handle(const SseEvent &event) override
    {
        QString why;
        const std::optional<QJsonObject> object = jsonObject(event, &why);
        if (!object) {
            fail(errorPrefix + QStringLiteral("Invalid event data: ") + why);
            return;
        }
        const QJsonObject &data = *object;
        const QString type = data.value(QLatin1String("type")).toString();
        // An error is recognised by the JSON "type" or by the SSE event name, so either one alone
        // fails the stream. Example: type "overloaded_error" with message "busy" gives "Claude API
        // error: overloaded_error: busy" after the prefix; with no type, only the message is
        // shown.
        if (type == QLatin1String("error") || event.type == "error") {
            const QJsonObject error = data.value(QLatin1String("error")).toObject();
            const QString errorType = error.value(QLatin1String("type")).toString();
            QString message = error.value(QLatin1String("message")).toString();
            if (message.isEmpty())
                message = inStreamErrorText(data);
            fail(errorPrefix + QStringLiteral("Claude API error: ")
                 + (errorType.isEmpty() ? message : errorType + QStringLiteral(": ") + message));
            return;
        }
        // "message_stop" does not return here: it marks completion and then falls through to the
        // empty piece below.
        if (type == QLatin1String("message_stop"))
            markComplete();
        if (type == QLatin1String("content_block_delta")) {
            addPiece(data.value(QLatin1String("delta")).toObject().value(QLatin1String("text")).toString());
            return;
        }
        // Every event that is neither an error nor a content-block delta still produces a piece,
        // an empty one.
        addPiece(QString());
    }
};

} // namespace

ClaudeClient::ClaudeClient(QString apiKey, QString baseUrl, QObject *parent)
    : QObject(parent)
    , _apiKey(std::move(apiKey))
    , _baseUrl(std::move(baseUrl))
    , _network(HttpStreamPump::apiNetworkManager(this))
{
}

ClaudeClient::~ClaudeClient() = default;

TextStream *ClaudeClient::messagesStream(QJsonObject body, QObject *parent)
{
    body.insert(QLatin1String("stream"), true);
    // Only one trailing slash is removed, so "…/v1/" and "…/v1" both lead to "…/v1/messages".
    QString url = _baseUrl;
    if (url.endsWith(u'/'))
        url.chop(1);
    QNetworkRequest request{QUrl(url + QStringLiteral("/messages"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "text/event-stream");
    if (!_apiKey.isEmpty())
        request.setRawHeader("x-api-key", _apiKey.toUtf8());
    request.setRawHeader("anthropic-version", apiVersion);
    request.setRawHeader("anthropic-beta", betaFeatures);

    auto *stream = new TextStream(parent);
    QNetworkReply *reply = _network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The pump is not stored anywhere in this file.
    new ClaudeStreamPump(stream, reply);
    return stream;
}
