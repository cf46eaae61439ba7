// A small client of the OpenAI chat-completions API with streaming, used for
// every OpenAI-compatible provider (OpenAI, DeepSeek, OpenRouter).
//
// POSTs to base URL + "/chat/completions" with the key as bearer token (no
// authorization header when the key is empty) and the extra headers given
// at construction, and streams the deltas' content as text pieces.
//
// Errors (texts begin with "Error communicating: "): a refused status, with
// the provider's own message when the body carries one; a transport
// failure; an error object sent inside the stream, or a body that ends
// without "[DONE]" or a finish reason (the stream then fails instead of
// ending as a shorter reply). Chunks that can't be read are
// logged and skipped one by one.
//
// UI thread only.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class QNetworkAccessManager;
class TextStream;

class OpenAIClient final : public QObject
{
    Q_OBJECT

public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    OpenAIClient(QString apiKey, QString baseUrl, Headers extraHeaders, QObject *parent = nullptr);
    ~OpenAIClient() override;

    const QString &baseUrl() const { return _baseUrl; }

    // Starts a streamed completion. body holds the request fields (model,
    // messages, temperature, ...); "stream": true is added. The stream's
    // parent is parent.
    TextStream *chatCompletionStream(QJsonObject body, QObject *parent);

private:
    QString _apiKey;
    QString _baseUrl;
    Headers _extraHeaders;
    QNetworkAccessManager *_network;
};
