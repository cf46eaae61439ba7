// TextChatModel: one configured Cloudflare Workers AI text-generation model
// with the conversation it sends.
//
// chatStream(prompt) appends the prompt as a user message, posts the whole
// conversation to <base URL>/client/v4/accounts/<account id>/ai/run/<model>
// and streams the reply; when the reply ends normally it is appended as an
// assistant message (a cancelled or failed reply appends nothing). Errors
// are "Error in chat stream: " + the failure.
//
// UI thread only.
#pragma once

#include "services/cloudflareai/chatmessage.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class NetworkService;
class TextStream;

class TextChatModel final : public QObject
{
    Q_OBJECT

public:
    // Throws std::invalid_argument("Account ID cannot be empty") or
    // ("API Key cannot be empty") when either is blank.
    TextChatModel(const QString &accountId, QString apiKey, const QString &baseUrl, int maxTokens, QString model,
                  double temperature, QObject *parent = nullptr);
    ~TextChatModel() override;

    const QString &apiKey() const { return _apiKey; }
    const QString &baseUrl() const { return _baseUrl; }
    const QString &model() const { return _model; }
    int maxTokens() const { return _maxTokens; }
    double temperature() const { return _temperature; }
    const QList<cloudflareai::ChatMessage> &messages() const { return _messages; }
    NetworkService &networkService() const { return *_network; }

    // Sent as a leading "system" message when not empty; not one of the
    // conversation's messages.
    void setSystemPrompt(const QString &systemPrompt) { _systemPrompt = systemPrompt; }

    // Replaces the conversation; throws like ChatMessage::fromJson and then
    // leaves the conversation as it was.
    void loadMessages(const QList<QVariantMap> &list);

    TextStream *chatStream(const QString &prompt, QObject *parent);

private:
    QString _apiKey;
    QString _baseUrl;
    QString _model;
    int _maxTokens;
    double _temperature;
    QString _systemPrompt;
    QList<cloudflareai::ChatMessage> _messages;
    NetworkService *_network;
};
