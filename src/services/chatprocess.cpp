#include "services/chatprocess.h"

#include "services/allaiservice.h"
#include "services/databaseservice.h"
#include "services/failurecause.h"
#include "services/textstream.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcChat, "parvello.chat")

const QString ChatProcess::failedReplyText =
    QStringLiteral("Error: Failed to get response from AI service. Please try again later.");

namespace {

const QString roleKey = QStringLiteral("role");
const QString contentKey = QStringLiteral("content");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

ChatProcess::ChatProcess(QString noteId, QString notebookId, UpdateCallback onMessageUpdated, QObject *parent)
    : QObject(parent)
    , _id(std::move(noteId))
    , _notebookId(std::move(notebookId))
    , _onMessageUpdated(std::move(onMessageUpdated))
    , _messages(new ChatMessageModel(this))
    , _aiService(std::make_unique<AllAIService>())
{
    // Load on the next turn of the event loop: the owner stores the process
    // before it hears from it.
    QTimer::singleShot(0, this, &ChatProcess::_initialize);
}

ChatProcess::~ChatProcess()
{
    if (_subscription) {
        // Detach first: a cancelled stream still emits finished().
        _subscription->disconnect(this);
        _subscription->cancel();
    }
}

void ChatProcess::notify(bool finished, const QString &modelId)
{
    if (_onMessageUpdated)
        _onMessageUpdated(_id, finished, modelId);
}

void ChatProcess::_initialize()
{
    try {
        _platform = CommonUtil::getPlatform();
        _appVersion = CommonUtil::getAppVersion();
        _loadMessages();
    } catch (const std::exception &e) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 初始化聊天时出错: ") + QString::fromUtf8(e.what());
    }
}

void ChatProcess::_loadMessages()
{
    const QString fallback =
        AppSetting::getUserStringConfig(QStringLiteral("defaultModelId"), QStringLiteral("Gemini-2.0-exp"));
    _modelId = AppSetting::getUserStringConfig(QStringLiteral("modelId"), fallback);
    try {
        const std::optional<QVariantMap> row = DatabaseService::instance().getConversation(_notebookId, _id);
        if (row && row->contains(QStringLiteral("messages")) && !row->value(QStringLiteral("messages")).isNull()) {
            const QVariant model = row->value(QStringLiteral("model_id"));
            if (model.isValid() && !model.isNull())
                _modelId = model.toString();
            const QVariant updated = row->value(QStringLiteral("updated_at"));
            if (updated.typeId() == QMetaType::QString) {
                const QDateTime parsed = QDateTime::fromString(updated.toString(), Qt::ISODateWithMs);
                if (parsed.isValid())
                    _updatedAt = parsed;
            } else if (updated.canConvert<qint64>() && !updated.isNull()) {
                _updatedAt = QDateTime::fromMSecsSinceEpoch(updated.toLongLong());
            }
            _messages->reset(ChatMessage::fromStoredJson(row->value(QStringLiteral("messages")).toString().toUtf8()));
        }
    } catch (const std::exception &e) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 加载消息时出错: ") + QString::fromUtf8(e.what());
    }
    notify(false, _modelId);
}

QList<QVariantMap> ChatProcess::_getFilteredMessages() const
{
    QList<QVariantMap> history;
    for (const ChatMessage &message : _messages->messages()) {
        if (!message.role.isEmpty() && !message.content.isEmpty())
            history.append(QVariantMap{{roleKey, message.role}, {contentKey, message.content}});
    }
    return history;
}

QCoro::Task<> ChatProcess::sendMessage(QString prompt, AIModel model)
{
    if (_isProcessing) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 正在处理中，无法发送新消息");
        co_return;
    }
    _isProcessing = true;
    _modelId = model.id();
    QPointer<ChatProcess> self(this);
    QString failure;
    try {
        const QList<QVariantMap> history = _getFilteredMessages();
        _messages->append(ChatMessage{.role = QStringLiteral("user"), .content = prompt, .timestamp = nowMs()});
        _messages->append(ChatMessage{
            .role = QStringLiteral("assistant"), .content = QString(), .timestamp = nowMs(), .model = model.id()});
        const int index = _messages->size() - 1;
        const QString systemPrompt = AppSetting::getUserStringConfig(QStringLiteral("ai_system_prompts"),
                                                                     QStringLiteral("You are a helpful assistant."));
        co_await _aiService->setAIModel(model, systemPrompt, _platform, _appVersion);
        // Cancelled while the provider was being set up: nothing to stream into.
        if (!self || !_isProcessing)
            co_return;
        TextStream *stream = _aiService->chatStream(prompt, history);
        _subscription = stream;
        connect(stream, &TextStream::pieceReceived, this,
                [this, index, model](const QString &piece) { onPiece(index, piece, model); });
        connect(stream, &TextStream::errorOccurred, this,
                [this, index, model](const QString &error) { onError(index, error, model); });
        connect(stream, &TextStream::finished, this, [this, stream, model] {
            stream->deleteLater();
            if (stream->state() != TextStream::State::Cancelled)
                onDone(model);
        });
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 发送消息时出错: ") + failure;
        _messages->append(ChatMessage{.role = QStringLiteral("system"),
                                      .content = QStringLiteral("Error: ") + failure,
                                      .timestamp = nowMs(),
                                      .error = true});
        _isProcessing = false;
        _subscription.clear();
        notify(true, model.id());
    }
    notify(false, model.id());
}

void ChatProcess::onPiece(int index, const QString &piece, const AIModel &model)
{
    if (index >= _messages->size())
        return;
    _messages->appendContent(index, piece, model.productName());
    notify(false, model.id());
}

void ChatProcess::onError(int index, const QString &error, const AIModel &model)
{
    qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 发送消息时出错: ") + error;
    if (index < _messages->size()) {
        // The fixed text is the reply; the cause in plain words goes under
        // it (never a key or an address with credentials).
        ChatMessage failed = _messages->at(index);
        failed.content = failedReplyText;
        failed.error = true;
        failed.errorCause = plainFailureCause(error);
        _messages->replace(index, std::move(failed));
    }
    _isProcessing = false;
    _subscription.clear();
    notify(true, model.id());
    _saveConversation();
}

void ChatProcess::onDone(const AIModel &model)
{
    _isProcessing = false;
    _subscription.clear();
    qCDebug(lcChat).noquote() << QStringLiteral("ChatProcess: 流式响应完成");
    _updatedAt = QDateTime::currentDateTime();
    notify(true, model.id());
    _saveConversation();
}

void ChatProcess::cancel()
{
    if (_subscription) {
        TextStream *stream = _subscription;
        _subscription.clear();
        stream->cancel();
    }
    deleteMessage(_messages->size() - 1);
    _isProcessing = false;
    _updatedAt = QDateTime::currentDateTime();
    qCDebug(lcChat).noquote() << QStringLiteral("ChatProcess: 取消处理");
    notify(true, _modelId);
}

void ChatProcess::deleteMessage(int index)
{
    if (index < 0 || index >= _messages->size())
        return;
    const QString role = _messages->at(index).role;
    int count = 1;
    if (role == u"user" && index + 1 < _messages->size() && _messages->at(index + 1).role == u"assistant")
        count = 2;
    else if (role == u"assistant" && index > 0 && _messages->at(index - 1).role == u"user")
        --index, count = 2;
    _messages->remove(index, count);
    notify(false, _modelId);
    _updatedAt = QDateTime::currentDateTime();
    _saveConversation();
}

void ChatProcess::clearMessages()
{
    _messages->clear();
    notify(false, _modelId);
    _saveConversation();
    _updatedAt = QDateTime::currentDateTime();
}

void ChatProcess::_saveConversation()
{
    try {
        DatabaseService::instance().saveConversation(
            _notebookId, _id, _modelId,
            QString::fromUtf8(QJsonDocument(_messages->toJson()).toJson(QJsonDocument::Compact)));
        qCDebug(lcChat).noquote() << QStringLiteral("ChatProcess: 保存消息成功，聊天ID: ") + _id;
    } catch (const std::exception &e) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 保存消息时出错: ") + QString::fromUtf8(e.what());
    }
}
