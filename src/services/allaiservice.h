// AllAIService: the one entry through which a chat asks any provider for a
// reply. A chat process owns one.
//
// setAIModel() sets up the client for the model's provider (only when the
// model differs from the last one set up). A built-in model (key "key") is
// routed through the maker's proxy: its base URL becomes
//   proxy base / provider host / user id / device id / daily token /
//   platform / version / the model's own base path
// and the device id is sent as its key. chatStream() then turns a prompt and
// the chat history into a TextStream from that provider, whose error text
// is "Error in " + product name + " chat: " + the provider's own text.
//
// The system prompt given to setAIModel() is sent with every request when
// it is not empty, in each provider's own way.
//
// UI thread only; one stream at a time per service.
#pragma once

#include "models/aimodel.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>

class ClaudeClient;
class GeminiClient;
class OpenAIClient;
class QwenService;
class TextChatModel;
class TextStream;

class AllAIService final : public QObject
{
    Q_OBJECT

public:
    static constexpr char xTitle[] = "Parvello";

    explicit AllAIService(QObject *parent = nullptr);
    ~AllAIService() override;

    // Sets up the clients for model unless it equals the current model.
    // Throws (std::exception) when the set-up fails; the model is then not
    // current, so the next call tries again.
    QCoro::Task<> setAIModel(AIModel model, QString systemPrompt, QString platform, QString version);

    // The reply to prompt after history (maps with "role" and "content").
    // The stream's parent is this service; see TextStream for its use.
    // Streams still running when the service is deleted are dropped without
    // further signals (their requests are aborted).
    TextStream *chatStream(const QString &prompt, const QList<QVariantMap> &history);

    // base and path joined by exactly one "/" (path "" or "/" gives base
    // without a trailing "/").
    static QString madeUrlFromTwoPath(QString base, QString path);

    const std::optional<AIModel> &currentModel() const { return _currentModel; }
    // The base URL and key the current model's client was set up with
    // (after the proxy rewrite).
    const QString &effectiveBaseUrl() const { return _effectiveBaseUrl; }
    const QString &effectiveApiKey() const { return _effectiveApiKey; }

private:
    void setUp(const AIModel &model, const QString &platform, const QString &version);

    TextStream *openaichatStream(const QString &prompt, const QList<QVariantMap> &history);
    TextStream *claudechatStream(const QString &prompt, const QList<QVariantMap> &history);
    TextStream *geminichatStream(const QString &prompt, const QList<QVariantMap> &history);
    TextStream *qwenchatStream(const QString &prompt, const QList<QVariantMap> &history);
    TextStream *cloudflarechatStream(const QString &prompt, const QList<QVariantMap> &history);

    std::optional<AIModel> _currentModel;
    QString _systemPrompt;
    QString _effectiveBaseUrl;
    QString _effectiveApiKey;
    OpenAIClient *_openAIClient = nullptr;
    ClaudeClient *_claudeClient = nullptr;
    QwenService *_qwenService = nullptr;
    TextChatModel *_cloudflareModel = nullptr;
    QPointer<GeminiClient> _geminiClient;  // shared, see GeminiClient::forAccount
};
