// The live chat of one note: loads the note's transcript, sends a prompt
// with the earlier exchanges as history, streams the reply into the last
// assistant message, and saves the transcript when the reply ends, fails or
// is cancelled and when messages are deleted or cleared. Every change is
// reported through the update callback (note id, finished flag, model id).
//
// The transcript is a ChatMessageModel: views attach to it and hear of each
// inserted, removed or changed row; a streamed piece changes one row.
//
// Each process owns its dispatch service, so several chats can stream at
// the same time. UI thread only.
#pragma once

#include "models/aimodel.h"
#include "models/chatmessagemodel.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AllAIService;
class TextStream;

class ChatProcess final : public QObject
{
    Q_OBJECT

public:
    using UpdateCallback = std::function<void(const QString &noteId, bool finished, const QString &modelId)>;

    static const QString failedReplyText;

    // Starts loading the stored transcript at once.
    ChatProcess(QString noteId, QString notebookId, UpdateCallback onMessageUpdated, QObject *parent = nullptr);
    ~ChatProcess() override;

    QString id() const { return _id; }
    QString notebookId() const { return _notebookId; }
    const QList<ChatMessage> &messages() const { return _messages->messages(); }
    // The transcript as a list model (owned by the process).
    ChatMessageModel *messageModel() const { return _messages; }
    QString modelId() const { return _modelId; }
    std::optional<QDateTime> updatedAt() const { return _updatedAt; }
    bool isProcessing() const { return _isProcessing; }

    // Completes once the reply stream has started (not when it ends).
    QCoro::Task<> sendMessage(QString prompt, AIModel model);
    void cancel();
    void deleteMessage(int index);
    void clearMessages();

private:
    void _initialize();
    void _loadMessages();
    void _saveConversation();
    QList<QVariantMap> _getFilteredMessages() const;
    void notify(bool finished, const QString &modelId);
    void onPiece(int index, const QString &piece, const AIModel &model);
    void onError(int index, const QString &error, const AIModel &model);
    void onDone(const AIModel &model);

    QString _id;
    QString _notebookId;
    UpdateCallback _onMessageUpdated;
    ChatMessageModel *_messages;  // child
    QString _modelId;
    std::optional<QDateTime> _updatedAt;
    bool _isProcessing = false;
    QString _platform;
    QString _appVersion;
    std::unique_ptr<AllAIService> _aiService;
    QPointer<TextStream> _subscription;
};
