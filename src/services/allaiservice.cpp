/*
 * Sends a chat request to the provider client that the current model needs. setAIModel stores the
 * system prompt and, when the model has changed, setUp builds the matching client. For built-in
 * models, setUp first rewrites the base URL and key. chatStream then switches on the model type,
 * and a provider-specific helper turns the history into that provider's message shape. Its stream
 * is wrapped in a relay that puts the product name in front of error texts. Clients and streams
 * are children of the service, and the destructor deletes the streams before the clients go with
 * the QObject children.
 */
#include "services/allaiservice.h"

#include "buildconfig.h"
#include "services/authservice.h"
#include "services/claudeclient.h"
#include "services/cloudflareai/textchatmodel.h"
#include "services/geminiclient.h"
#include "services/openaiclient.h"
#include "services/qwenservice.h"
#include "services/textstream.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <exception>

namespace {

QString roleOf(const QVariantMap &entry)
{
    return entry.value(QStringLiteral("role")).toString();
}

QString contentOf(const QVariantMap &entry)
{
    return entry.value(QStringLiteral("content")).toString();
}

QJsonObject message(const QString &role, const QString &content)
{
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// History for providers that know only users and assistants: "user" stays,
// everything else speaks as the assistant.
QJsonArray userAssistantMessages(const QString &prompt, const QList<QVariantMap> &history)
{
    QJsonArray messages;
    for (const QVariantMap &entry : history) {
        // An entry whose role is missing reads as "", which is not "user", so it speaks as the
        // assistant. For example, roles "user", "system" and "" followed by prompt "hi" give user,
        // assistant, assistant, then user "hi".
        const QString role = roleOf(entry) == QLatin1String("user") ? QStringLiteral("user")
                                                                    : QStringLiteral("assistant");
        messages.append(message(role, contentOf(entry)));
    }
    messages.append(message(QStringLiteral("user"), prompt));
    return messages;
}

} // namespace

AllAIService::AllAIService(QObject *parent)
    : QObject(parent)
{
}

AllAIService::~AllAIService()
{
    // Streams go first and quietly: deleting a client first would fail its
    // running request and report to a consumer that is itself being torn
    // down.
    qDeleteAll(findChildren<TextStream *>(Qt::FindDirectChildrenOnly));
}

QCoro::Task<> AllAIService::setAIModel(AIModel model, QString systemPrompt, QString platform, QString version)
{
    // The system prompt is read at each send; only the clients depend on the
    // model.
    _systemPrompt = systemPrompt;
    // AIModel's operator== decides equality. On a match the clients, effective URL and key stay as
    // they were, so a new platform or version alone does not rebuild anything.
    if (_currentModel && *_currentModel == model)
        co_return;
    // The model is made current before setUp runs, so that the catch below can reset it.
    _currentModel = model;
    try {
        setUp(model, platform, version);
    } catch (...) {
        // Left current, a failed model would make later sends use whatever
        // client an earlier model of the same provider left behind.
        _currentModel.reset();
        throw;
    }
}

void AllAIService::setUp(const AIModel &model, const QString &platform, const QString &version)
{
    QString key = model.apiKey();
    QString base = model.baseUrl();

    AuthService &auth = AuthService::instance();
    const QString userId = auth.getUserId();
    const QString deviceId = auth.getDeviceId();
    const QString proxyUrl = CommonUtil::getProxyUrl();

    // For a built-in model with proxy P, model base H plus path "/v1", the base becomes "P/H/<user
    // id>/<device id>/<token>/<platform>/<version>/v1". The key becomes the device id. Other
    // models use their own base URL and key unchanged.
    if (model.isBuiltIn()) {
        const QUrl url(model.baseUrl());
        // The token is the day's token at set-up time, made from the same user and device ids that
        // appear in the prefix.
        const QString token = auth.generateToken();
        const QString prefix = QStringList{proxyUrl, url.host(), userId, deviceId, token, platform, version}.join(u'/');
        base = madeUrlFromTwoPath(prefix, url.path());
        key = deviceId;
    }

    switch (model.type()) {
    case ModelType::claude: {
        // The new client is built before the old one is deleted, so a throwing constructor leaves
        // the previous client in place.
        auto *client = new ClaudeClient(key, base, this);
        delete std::exchange(_claudeClient, client);
        break;
    }
    case ModelType::qwen: {
        // The compatible path is chosen by comparing the model's own base URL, not the rewritten
        // one. A built-in model is therefore matched against its original address.
        const QString path = model.baseUrl() == QLatin1String(BuildConfig::dashScopeBaseUrl)
            ? QString::fromLatin1(QwenService::compatiblePath)
            : QString();
        auto *service = new QwenService(key, base, path, model.modelId(), this);
        delete std::exchange(_qwenService, service);
        break;
    }
    case ModelType::gemini:
        // The Gemini client is shared and is not deleted here. The QPointer reads null if the
        // shared instance is destroyed.
        _geminiClient = &GeminiClient::forAccount(key, base);
        break;
    case ModelType::cloudflare: {
        // A user setting overrides the build-time Cloudflare account id.
        const QString accountId = AppSetting::getUserStringConfig(
            QStringLiteral("cloudflarePathID"), QString::fromLatin1(BuildConfig::cloudflareAccountId));
        auto *chatModel =
            new TextChatModel(accountId, key, base, model.maxTokens(), model.modelId(), model.temperature(), this);
        delete std::exchange(_cloudflareModel, chatModel);
        break;
    }
    case ModelType::openai:
    case ModelType::deepseek:
    case ModelType::openrouter: {
        // The three OpenAI-style model types share one client type, which always sends these two
        // extra headers.
        OpenAIClient::Headers headers{{"HTTP-Referer", QByteArray(BuildConfig::httpReferer)},
                                      {"X-Title", QByteArray(xTitle)}};
        auto *client = new OpenAIClient(key, base, std::move(headers), this);
        delete std::exchange(_openAIClient, client);
        break;
    }
    }
    // These values are written only after a client was built, so a throw in setUp leaves the
    // previous effective URL and key.
    _effectiveBaseUrl = base;
    _effectiveApiKey = key;
}

QString AllAIService::madeUrlFromTwoPath(QString base, QString path)
{
    // One slash is trimmed from each side, so ("a/", "/b") gives "a/b" and ("a/", "/") gives "a".
    if (base.endsWith(u'/'))
        base.chop(1);
    if (path.startsWith(u'/'))
        path.remove(0, 1);
    return path.isEmpty() ? base : base + u'/' + path;
}

TextStream *AllAIService::chatStream(const QString &prompt, const QList<QVariantMap> &history)
{
    // Without a model the caller still gets a stream object, which reports this text through
    // failLater instead of throwing.
    if (!_currentModel) {
        auto *stream = new TextStream(this);
        stream->failLater(QStringLiteral("AI Model not set. Please call setAIModel first."));
        return stream;
    }
    TextStream *inner = nullptr;
    switch (_currentModel->type()) {
    case ModelType::claude:
        inner = claudechatStream(prompt, history);
        break;
    case ModelType::qwen:
        inner = qwenchatStream(prompt, history);
        break;
    case ModelType::gemini:
        inner = geminichatStream(prompt, history);
        break;
    case ModelType::cloudflare:
        inner = cloudflarechatStream(prompt, history);
        break;
    case ModelType::openai:
    case ModelType::deepseek:
    case ModelType::openrouter:
        inner = openaichatStream(prompt, history);
        break;
    }
    // For a model whose productName is "X", error texts start with "Error in X chat: ".
    return TextStream::relay(inner, QStringLiteral("Error in ") + _currentModel->productName() + QStringLiteral(" chat: "),
                             this);
}

TextStream *AllAIService::openaichatStream(const QString &prompt, const QList<QVariantMap> &history)
{
    QJsonArray messages;
    // A non-empty system prompt goes in as the first message, ahead of the history and the prompt.
    if (!_systemPrompt.isEmpty())
        messages.append(message(QStringLiteral("system"), _systemPrompt));
    for (const QJsonValue &entry : userAssistantMessages(prompt, history))
        messages.append(entry);
    const QJsonObject body{
        {QStringLiteral("model"), _currentModel->modelId()},
        {QStringLiteral("messages"), messages},
        {QStringLiteral("temperature"), _currentModel->temperature()},
    };
    return _openAIClient->chatCompletionStream(body, nullptr);
}

TextStream *AllAIService::claudechatStream(const QString &prompt, const QList<QVariantMap> &history)
{
    QJsonObject body{
        {QStringLiteral("model"), _currentModel->modelId()},
        {QStringLiteral("messages"), userAssistantMessages(prompt, history)},
        {QStringLiteral("max_tokens"), _currentModel->maxTokens()},
        {QStringLiteral("temperature"), _currentModel->temperature()},
    };
    // Here the system prompt is a top-level field rather than a message, and max_tokens is always
    // sent.
    if (!_systemPrompt.isEmpty())
        body.insert(QStringLiteral("system"), _systemPrompt);
    return _claudeClient->messagesStream(body, nullptr);
}

TextStream *AllAIService::geminichatStream(const QString &prompt, const QList<QVariantMap> &history)
{
    const auto content = [](const QString &role, const QString &text) {
        return QJsonObject{{QStringLiteral("role"), role},
                           {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}}};
    };
    QJsonArray contents;
    for (const QVariantMap &entry : history) {
        const QString role = roleOf(entry);
        const QString text = contentOf(entry);
        // Entries with an empty role or empty text are dropped. Every role other than "user"
        // becomes "model", and each text is wrapped in a one-element parts array.
        if (role.isEmpty() || text.isEmpty())
            continue;
        contents.append(content(role == QLatin1String("user") ? QStringLiteral("user") : QStringLiteral("model"), text));
    }
    contents.append(content(QStringLiteral("user"), prompt));
    const QJsonObject generationConfig{
        {QStringLiteral("temperature"), _currentModel->temperature()},
        {QStringLiteral("maxOutputTokens"), _currentModel->maxTokens()},
    };
    // The system prompt is passed even when it is empty; what happens then is up to the Gemini
    // client.
    return _geminiClient->streamGenerateContent(contents, generationConfig, _systemPrompt, nullptr);
}

TextStream *AllAIService::qwenchatStream(const QString &prompt, const QList<QVariantMap> &history)
{
    QList<QVariantMap> messages;
    messages.reserve(history.size());
    for (const QVariantMap &entry : history) {
        QVariantMap copy;
        // Only the role and content keys are copied. An entry with neither still appends an empty
        // map, so the message count matches the history.
        for (const char *key : {"role", "content"})
            if (entry.contains(QLatin1String(key)))
                copy.insert(QLatin1String(key), entry.value(QLatin1String(key)));
        messages.append(copy);
    }
    // The system prompt is pushed to the service before each request, so a prompt changed by
    // setAIModel takes effect without rebuilding the service.
    _qwenService->setSystemPrompt(_systemPrompt);
    // This inner relay adds its own prefix, and chatStream wraps the result again with the "Error
    // in ... chat: " prefix.
    return TextStream::relay(_qwenService->chatStream(prompt, messages, nullptr),
                             QStringLiteral("Error communicating with Qwen: "));
}

TextStream *AllAIService::cloudflarechatStream(const QString &prompt, const QList<QVariantMap> &history)
{
    const QString prefix = QStringLiteral("Error communicating with Cloudflare: ");
    try {
        // A history that loadMessages rejects ends up as a failing stream with the Cloudflare
        // prefix rather than as an exception thrown to the caller.
        _cloudflareModel->loadMessages(history);
    } catch (const std::exception &e) {
        auto *stream = new TextStream;
        stream->failLater(prefix + QString::fromUtf8(e.what()));
        return stream;
    }
    _cloudflareModel->setSystemPrompt(_systemPrompt);
    return TextStream::relay(_cloudflareModel->chatStream(prompt, nullptr), prefix);
}
