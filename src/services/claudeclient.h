// A small client of the Anthropic Messages API with streaming.
//
// POSTs to base URL + "/messages" (the base URL carries the version path,
// "/v1" for Anthropic) with "x-api-key" (left out when the key is empty),
// "anthropic-version" and "anthropic-beta", and turns the server-sent
// events into text pieces: a content-block delta gives its text, every other
// event an empty piece.
//
// Errors (texts begin with "Error communicating with Claude: "): a refused
// status with the provider's message, a transport failure, an "error"
// event ("Claude API error: " + its type and message), data that can't be
// read, and a body that ends before "message_stop".
//
// UI thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class TextStream;

class ClaudeClient final : public QObject
{
    Q_OBJECT

public:
    static constexpr char apiVersion[] = "2023-06-01";
    static constexpr char betaFeatures[] = "message-batches-2024-09-24,prompt-caching-2024-07-31,computer-use-2024-10-22";

    ClaudeClient(QString apiKey, QString baseUrl, QObject *parent = nullptr);
    ~ClaudeClient() override;

    const QString &baseUrl() const { return _baseUrl; }

    // Starts a streamed message. body holds model, messages, max_tokens,
    // temperature (and system); "stream": true is added.
    TextStream *messagesStream(QJsonObject body, QObject *parent);

private:
    QString _apiKey;
    QString _baseUrl;
    QNetworkAccessManager *_network;
};
