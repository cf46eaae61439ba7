/*
 * Sends streamed chat-completion requests and turns the server-sent events of the reply into text
 * pieces. chatCompletionStream() posts the body on the shared provider network manager and builds
 * an OpenAIStreamPump from the new stream and the reply. handle() sees each event: it first tries
 * the fast reader, then falls back to a full JSON parse.
 */
#include "services/openaiclient.h"
#include "services/providernetwork.h"

#include "services/openaidelta.h"
#include "services/ssestreampump.h"
#include "services/textstream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

Q_LOGGING_CATEGORY(lcOpenAI, "parvello.providers.openai")

namespace {

const QString errorPrefix = QStringLiteral("Error communicating: ");

class OpenAIStreamPump final : public SseStreamPump
{
public:
    OpenAIStreamPump(TextStream *stream, QNetworkReply *reply)
        : SseStreamPump(stream, reply, errorPrefix)
    {
    }

protected:
    void handle(const SseEvent &event) override
    {
        // markComplete() comes first so the body counts as complete. stop() then drops the reply,
        // so no later report can follow finish().
        if (QByteArrayView(event.data).trimmed() == "[DONE]") {
            markComplete();
            stop();
            stream()->finish();
            return;
        }
        // The common event, read without a document; anything else in full.
        if (const std::optional<OpenAIDelta> delta = readOpenAIDelta(event.data)) {
            if (delta->finished)
                markComplete();
            if (!delta->content.isEmpty())
                addPiece(delta->content);
            return;
        }
        QString why;
        const std::optional<QJsonObject> object = jsonObject(event, &why);
        // A chunk that can't be read is logged and skipped, and the stream goes on.
        if (!object) {
            qCWarning(lcOpenAI).noquote() << QStringLiteral("Error processing stream chunk: ") + why;
            return;
        }
        const QJsonObject &chunk = *object;
        // An error object sent inside the stream fails the stream with the client's prefix.
        if (chunk.contains(QLatin1String("error"))) {
            fail(errorPrefix + inStreamErrorText(chunk));
            return;
        }
        // Only the first choice is read. An event without choices adds nothing.
        const QJsonArray choices = chunk.value(QLatin1String("choices")).toArray();
        if (choices.isEmpty())
            return;
        const QJsonObject choice = choices.at(0).toObject();
        const QJsonValue finishReason = choice.value(QLatin1String("finish_reason"));
        if (finishReason.isString() && !finishReason.toString().isEmpty())
            markComplete();
        const QJsonValue content = choice.value(QLatin1String("delta")).toObject().value(QLatin1String("content"));
        if (content.isString() && !content.toString().isEmpty())
            addPiece(content.toString());
    }
};

} // namespace

OpenAIClient::OpenAIClient(QString apiKey, QString baseUrl, Headers extraHeaders, QObject *parent)
    : QObject(parent)
    , _apiKey(std::move(apiKey))
    , _baseUrl(std::move(baseUrl))
    , _extraHeaders(std::move(extraHeaders))
    , _network(providerNetwork())
{
}

OpenAIClient::~OpenAIClient() = default;

TextStream *OpenAIClient::chatCompletionStream(QJsonObject body, QObject *parent)
{
    // Any "stream" value already in the body is replaced.
    body.insert(QLatin1String("stream"), true);
    QString url = _baseUrl;
    // Only one trailing slash is dropped, so a base URL of ".../v1/" yields
    // ".../v1/chat/completions".
    if (url.endsWith(u'/'))
        url.chop(1);
    QNetworkRequest request{QUrl(url + QStringLiteral("/chat/completions"))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "text/event-stream");
    // With an empty key, no Authorization header is sent at all.
    if (!_apiKey.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + _apiKey.toUtf8());
    // The extra headers are set last, and setRawHeader replaces an existing value, so an extra
    // header can override the ones above.
    for (const auto &[name, value] : _extraHeaders)
        request.setRawHeader(name, value);

    auto *stream = new TextStream(parent);
    QNetworkReply *reply = _network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The pump is not kept here. It is built from the stream and reply right after the post.
    new OpenAIStreamPump(stream, reply);
    return stream;
}
