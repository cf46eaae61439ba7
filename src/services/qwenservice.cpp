/*
 * Streams chat replies from the Qwen API. chatStream() builds the messages array from the optional
 * system prompt, the history and the prompt, then posts it to requestUrl() with streaming turned
 * on. The reply goes to a QwenStreamPump, which reads the data lines of the event stream. Each
 * JSON chunk it parses becomes a text piece, an in-stream error, or the completion mark.
 */
#include "services/qwenservice.h"

#include "services/ssestreampump.h"
#include "services/textstream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

Q_LOGGING_CATEGORY(lcQwen, "parvello.providers.qwen")

namespace {

const QString errorPrefix = QStringLiteral("Qwen API error: ");

class QwenStreamPump final : public SseStreamPump
{
public:
    QwenStreamPump(TextStream *stream, QNetworkReply *reply)
        : SseStreamPump(stream, reply, errorPrefix, SseDecoder::Mode::DataLines)
    {
    }

protected:
    // The unterminated rest of the body is dropped, and so are lines left
    // waiting after "[DONE]".
    void bodyEnded() override {}

    QString httpErrorText(int status, const QByteArray &body) const override
    {
        // A 401 gets its own fixed text, without the prefix; every other refused status uses the
        // inherited text.
        if (status == 401)
            return QStringLiteral("Invalid Qwen API key. Please check your credentials.");
        return SseStreamPump::httpErrorText(status, body);
    }

    void handle(const SseEvent &event) override
    {
        const QByteArray payload = event.data.trimmed();
        if (payload == "[DONE]") {
            // The lines that came with it wait for the next network piece.
            markComplete();
            deferRest();
            return;
        }
        // A payload that fails to parse is logged and skipped, and the stream goes on.
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            qCWarning(lcQwen).noquote() << QStringLiteral("Error parsing JSON: ") + parseError.errorString();
            return;
        }
        // A document that is not an object yields an empty object, so such an event adds nothing.
        const QJsonObject chunk = document.object();
        // An error object inside the stream fails it with the Qwen prefix.
        if (chunk.contains(QLatin1String("error"))) {
            fail(errorPrefix + inStreamErrorText(chunk));
            return;
        }
        const QJsonArray choices = chunk.value(QLatin1String("choices")).toArray();
        if (choices.isEmpty())
            return;
        const QJsonObject choice = choices.at(0).toObject();
        // Only a non-empty string finish_reason of the first choice marks the body complete.
        const QJsonValue finishReason = choice.value(QLatin1String("finish_reason"));
        if (finishReason.isString() && !finishReason.toString().isEmpty())
            markComplete();
        const QJsonValue content = choice.value(QLatin1String("delta")).toObject().value(QLatin1String("content"));
        if (content.isString())
            addPiece(content.toString());
    }
};

} // namespace

QwenService::QwenService(QString apiKey, QString baseUrl, QString path, QString model, QObject *parent)
    : QObject(parent)
    , _apiKey(std::move(apiKey))
    , _baseUrl(std::move(baseUrl))
    , _path(std::move(path))
    , _model(std::move(model))
    , _network(HttpStreamPump::apiNetworkManager(this))
{
}

QwenService::~QwenService() = default;

QString QwenService::requestUrl() const
{
    QString url = _baseUrl + _path;
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    QString rest = url.mid(start);
    // The static expression is built once and reused on every call.
    static const QRegularExpression doubled(QStringLiteral("/{2,}"));
    rest.replace(doubled, QStringLiteral("/"));
    return url.left(start) + rest;
}

QJsonArray QwenService::_buildMessages(const QString &prompt, const QList<QVariantMap> &history) const
{
    QJsonArray messages;
    // The system message comes first, and only when a system prompt is set.
    if (!_systemPrompt.isEmpty())
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                    {QStringLiteral("content"), _systemPrompt}});
    for (const QVariantMap &entry : history) {
        // A missing or null role becomes "user", and a missing or null content becomes "".
        const QVariant role = entry.value(QStringLiteral("role"));
        const QVariant content = entry.value(QStringLiteral("content"));
        messages.append(QJsonObject{
            {QStringLiteral("role"), role.isValid() && !role.isNull() ? role.toString() : QStringLiteral("user")},
            {QStringLiteral("content"), content.isValid() && !content.isNull() ? content.toString() : QString()}});
    }
    // The new prompt always goes last, as a user message.
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), prompt}});
    return messages;
}

TextStream *QwenService::chatStream(const QString &prompt, const QList<QVariantMap> &history, QObject *parent)
{
    const QJsonObject body{
        {QStringLiteral("model"), _model},
        {QStringLiteral("messages"), _buildMessages(prompt, history)},
        {QStringLiteral("stream"), true},
        {QStringLiteral("stream_options"), QJsonObject{{QStringLiteral("include_usage"), true}}},
    };
    QNetworkRequest request{QUrl(requestUrl())};
    // The Authorization header is set even when the key is empty.
    request.setRawHeader("Authorization", "Bearer " + _apiKey.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "text/event-stream");
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Connection", "keep-alive");

    auto *stream = new TextStream(parent);
    // The reply from post() goes straight to the new pump, which is not kept here.
    new QwenStreamPump(stream, _network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    return stream;
}
