// QwenService: a small client of Alibaba's DashScope service in its
// OpenAI-compatible mode.
//
// Posts a chat-completions request with streaming on to base URL + path
// ("/compatible-mode/v1/chat/completions", or empty to post to the base URL
// itself) and reads the server-sent events line by line: every "data" line
// carrying a first choice's delta content gives one text piece. Lines that
// aren't JSON are logged and skipped; "[DONE]" stops the handling of the
// lines received so far; an unterminated last line is dropped.
//
// Errors: "Invalid Qwen API key. Please check your credentials." (401),
// "Qwen API error: " + the failure for any other refused status (with the
// provider's message), a transport failure, an error object sent inside
// the stream, or a body that ends without "[DONE]" or a finish reason.
//
// UI thread only.
#pragma once

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkAccessManager;
class TextStream;

class QwenService final : public QObject
{
    Q_OBJECT

public:
    static constexpr char compatiblePath[] = "/compatible-mode/v1/chat/completions";

    QwenService(QString apiKey, QString baseUrl, QString path, QString model, QObject *parent = nullptr);
    ~QwenService() override;

    // Sent as a leading "system" message when not empty.
    void setSystemPrompt(const QString &systemPrompt) { _systemPrompt = systemPrompt; }

    // The URL requests go to.
    QString requestUrl() const;

    // Starts a streamed reply to prompt after the given history (maps with
    // "role" and "content"). The stream's parent is parent.
    TextStream *chatStream(const QString &prompt, const QList<QVariantMap> &history, QObject *parent);

    // One message per history entry ({"role": role or "user", "content":
    // content or ""}), roles passed through, then the prompt as "user".
    QJsonArray _buildMessages(const QString &prompt, const QList<QVariantMap> &history) const;

private:
    QString _apiKey;
    QString _baseUrl;
    QString _path;
    QString _model;
    QString _systemPrompt;
    QNetworkAccessManager *_network;
};
