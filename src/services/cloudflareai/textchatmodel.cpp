/*
 * Holds one model's settings and its conversation. chatStream appends the prompt and sends the
 * system prompt followed by the whole history through NetworkService. It collects the streamed
 * pieces in a shared string, appends them as an assistant message only when the stream finishes
 * normally, and returns a relay of the inner stream to the caller.
 */
#include "services/cloudflareai/textchatmodel.h"

#include "services/cloudflareai/networkservice.h"
#include "services/textstream.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <memory>
#include <stdexcept>

using cloudflareai::ChatMessage;
using cloudflareai::Role;

TextChatModel::TextChatModel(const QString &accountId, QString apiKey, const QString &baseUrl, int maxTokens,
                             QString model, double temperature, QObject *parent)
    : QObject(parent)
    , _apiKey(std::move(apiKey))
    , _model(std::move(model))
    , _maxTokens(maxTokens)
    , _temperature(temperature)
    , _network(new NetworkService(this))
{
    // Checked after the members are set. Trimming rejects values made only of whitespace, but the
    // untrimmed value is what gets stored and used.
    if (accountId.trimmed().isEmpty())
        throw std::invalid_argument("Account ID cannot be empty");
    if (_apiKey.trimmed().isEmpty())
        throw std::invalid_argument("API Key cannot be empty");
    // Example: base "B" and account "A" give "B/client/v4/accounts/A/ai/run"; chatStream adds "/"
    // and the model on each call.
    _baseUrl = baseUrl + QStringLiteral("/client/v4/accounts/") + accountId + QStringLiteral("/ai/run");
}

TextChatModel::~TextChatModel() = default;

void TextChatModel::loadMessages(const QList<QVariantMap> &list)
{
    QList<ChatMessage> messages;
    messages.reserve(list.size());
    for (const QVariantMap &map : list)
        messages.append(ChatMessage::fromJson(map));
    // Built in a local list first, so a throw part-way through leaves _messages untouched.
    _messages = std::move(messages);
}

TextStream *TextChatModel::chatStream(const QString &prompt, QObject *parent)
{
    // The prompt joins the conversation before sending and stays there even if the reply fails.
    _messages.append(ChatMessage(Role::user, prompt));
    QJsonArray messages;
    if (!_systemPrompt.isEmpty())
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                    {QStringLiteral("content"), _systemPrompt}});
    for (const ChatMessage &message : std::as_const(_messages))
        messages.append(message.toJson());
    const QJsonObject body{
        {QStringLiteral("messages"), messages},
        {QStringLiteral("max_tokens"), _maxTokens},
        {QStringLiteral("temperature"), _temperature},
        {QStringLiteral("stream"), true},
    };

    // The inner stream has no parent. The connections below use this model as their context, so
    // they end when the model is destroyed.
    TextStream *inner = _network->postStream(_baseUrl + u'/' + _model, _apiKey, body, nullptr);
    // The reply is collected here so that it joins the conversation once it
    // is complete.
    auto reply = std::make_shared<QString>();
    connect(inner, &TextStream::pieceReceived, this, [reply](const QString &piece) { reply->append(piece); });
    connect(inner, &TextStream::finished, this, [this, inner, reply] {
        // Only the Finished state appends the reply; any other end state leaves the conversation
        // ending with the user's prompt.
        if (inner->state() == TextStream::State::Finished)
            _messages.append(ChatMessage(Role::assistant, *reply));
    });
    return TextStream::relay(inner, QStringLiteral("Error in chat stream: "), parent);
}
