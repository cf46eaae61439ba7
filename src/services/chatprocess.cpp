#include "services/chatprocess.h"

#include "services/allaiservice.h"
#include "services/databaseservice.h"
#include "services/failurecause.h"
#include "services/searchtext.h"
#include "services/textstream.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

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
    , _streamSaveTimer(new QTimer(this))
    , _pieceTimer(new QTimer(this))
{
    _pieceTimer->setSingleShot(true);
    _pieceTimer->setInterval(pieceCadenceMs);
    connect(_pieceTimer, &QTimer::timeout, this, [this] { flushPieces(); });
    _streamSaveTimer->setSingleShot(true);
    _streamSaveTimer->setInterval(streamSaveIntervalMs);
    connect(_streamSaveTimer, &QTimer::timeout, this, [this] { _saveConversation(true); });
    // Load on the next turn of the event loop: the owner stores the process
    // before it hears from it.
    // That load reads the transcript on the database worker: a chat opened
    // while the window is up may hold megabytes, more than a frame to read.
    QTimer::singleShot(0, this, [this] {
        if (_initializeStarted)
            return;
        _readOnWorker = true;
        loadNow();
    });
}

void ChatProcess::loadNow()
{
    if (_initializeStarted)
        return;
    _initializeStarted = true;
    _initialize();
}

ChatProcess::~ChatProcess()
{
    if (_subscription) {
        // Detach first: a cancelled stream still emits finished().
        _subscription->disconnect(this);
        _subscription->cancel();
    }
    // The last chance for changes a failed or pending save left behind (the
    // owner is going away and hears nothing more).
    flushPieces(false);
    if (_dirty)
        flush();
}

void ChatProcess::notify(bool finished, const QString &modelId)
{
    if (_onMessageUpdated)
        _onMessageUpdated(_id, finished, modelId);
}

QCoro::Task<> ChatProcess::_initialize()
{
    QPointer<ChatProcess> self(this);
    try {
        _platform = CommonUtil::getPlatform();
        _appVersion = CommonUtil::getAppVersion();
    } catch (const std::exception &e) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 初始化聊天时出错: ") + QString::fromUtf8(e.what());
    }
    co_await _loadMessages();
    Q_UNUSED(self);
}

namespace {

// The parsed document of a long transcript is freed on the worker; glibc
// keeps a worker's freed memory in that thread's arena, so the program
// would stay megabytes larger after every long chat it opened. Handing it
// back costs about a millisecond per megabyte.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The thread transcripts are read and serialised on. Not Qt's global pool:
// the raster paint engine splits large fills over that pool's threads and
// waits for them on the UI thread, so a long job of ours there would stall
// painting until it ends.
QThreadPool &transcriptWorker()
{
    static QThreadPool pool;
    pool.setMaxThreadCount(1);
    return pool;
}

// Stored transcripts from this size on are read on a worker: parsing a
// transcript of several megabytes takes the UI thread longer than frames.
constexpr qsizetype parseOnWorkerFrom = 1024 * 1024;

// ChatMessage::fromStoredJson on the transcript worker; its exception, if
// any, is handed to whoever awaits the future.
QFuture<QList<ChatMessage>> parseOnWorker(QByteArray json)
{
    auto promise = std::make_shared<QPromise<QList<ChatMessage>>>();
    QFuture<QList<ChatMessage>> future = promise->future();
    promise->start();
    transcriptWorker().start([promise, json = std::move(json)] {
        try {
            promise->addResult(ChatMessage::fromStoredJson(json));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        releaseFreedMemory();
        promise->finish();
    });
    return future;
}

// Texts from this length on (UTF-16 units, all rows to serialise together)
// are serialised for a save on a worker.
constexpr qsizetype serialiseOnWorkerFrom = 256 * 1024;

QFuture<QList<QByteArray>> serialiseOnWorker(QList<ChatMessage> rows)
{
    auto promise = std::make_shared<QPromise<QList<QByteArray>>>();
    QFuture<QList<QByteArray>> future = promise->future();
    promise->start();
    transcriptWorker().start([promise, rows = std::move(rows)] {
        promise->addResult(ChatMessageModel::serialise(rows));
        promise->finish();
    });
    return future;
}

} // namespace

QCoro::Task<> ChatProcess::_loadMessages()
{
    QPointer<ChatProcess> self(this);
    _loadState = LoadState::Loading;
    const QString fallback =
        AppSetting::getUserStringConfig(QStringLiteral("defaultModelId"), QStringLiteral("Gemini-2.0-exp"));
    _modelId = AppSetting::getUserStringConfig(QStringLiteral("modelId"), fallback);
    std::optional<DatabaseService::StoredTranscript> row;
    QString failure;
    try {
        const QString notebookId = _notebookId;
        const QString noteId = _id;
        row = co_await DatabaseService::instance().loadTranscript(notebookId, noteId, _readOnWorker);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (failure.isEmpty()) {
        try {
            // The stored bytes are kept as they are: the next save compares
            // them with what is stored then.
            QByteArray basisJson;
            QList<ChatMessage> loaded;
            if (row) {
                basisJson = row->messages;
                if (basisJson.size() >= parseOnWorkerFrom) {
                    loaded = co_await parseOnWorker(basisJson);
                    if (!self)
                        co_return;
                } else {
                    loaded = ChatMessage::fromStoredJson(basisJson);
                }
                const QVariant model = row->modelId;
                if (model.isValid() && !model.isNull())
                    _modelId = model.toString();
                const QVariant updated = row->updatedAt;
                if (updated.typeId() == QMetaType::QString) {
                    const QDateTime parsed = QDateTime::fromString(updated.toString(), Qt::ISODateWithMs);
                    if (parsed.isValid())
                        _updatedAt = parsed;
                } else if (updated.canConvert<qint64>() && !updated.isNull()) {
                    _updatedAt = QDateTime::fromMSecsSinceEpoch(updated.toLongLong());
                }
            }
            _basisJson = basisJson;
            // A chat without a stored transcript has no messages in the
            // search index either: its first save indexes just its messages,
            // as later ones do.
            _basisOurs = !row;
            _basis = loaded;
            _messages->reset(std::move(loaded));
            _loadState = LoadState::Loaded;
            _loadError.clear();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    if (!failure.isEmpty()) {
        // What is stored stays as it is: nothing is saved over a transcript
        // that could not be read.
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 加载消息时出错: ") + failure;
        _loadState = LoadState::Unreadable;
        _loadError = failure;
    }
    notify(false, _modelId);
    emit loadFinished();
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
    QPointer<ChatProcess> self(this);
    // Busy from here on, also while an unread transcript is read first.
    _isProcessing = true;
    if (_loadState == LoadState::Loading) {
        co_await qCoro(this, &ChatProcess::loadFinished);
        if (!self)
            co_return;
    }
    if (_loadState == LoadState::Unreadable)
        co_await _loadMessages();
    if (!self || !_isProcessing)
        co_return;
    if (_loadState != LoadState::Loaded) {
        qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: chat %1 could not be read; not sending").arg(_id);
        _isProcessing = false;
        notify(true, _modelId);
        co_return;
    }
    _modelId = model.id();
    QString failure;
    try {
        const QList<QVariantMap> history = _getFilteredMessages();
        _messages->append(ChatMessage{.role = QStringLiteral("user"), .content = prompt, .timestamp = nowMs()});
        _messages->append(ChatMessage{
            .role = QStringLiteral("assistant"), .content = QString(), .timestamp = nowMs(), .model = model.id()});
        _streamIndex = _messages->size() - 1;
        // The prompt is kept even if the program dies while the reply comes.
        _saveConversation();
        const QString systemPrompt = AppSetting::getUserStringConfig(QStringLiteral("ai_system_prompts"),
                                                                     QStringLiteral("You are a helpful assistant."));
        co_await _aiService->setAIModel(model, systemPrompt, _platform, _appVersion);
        // Cancelled while the provider was being set up: nothing to stream into.
        if (!self || !_isProcessing)
            co_return;
        TextStream *stream = _aiService->chatStream(prompt, history);
        _subscription = stream;
        connect(stream, &TextStream::pieceReceived, this,
                [this, model](const QString &piece) { onPiece(piece, model); });
        connect(stream, &TextStream::errorOccurred, this,
                [this, model](const QString &error) { onError(error, model); });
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
        _streamIndex = -1;
        _subscription.clear();
        notify(true, model.id());
    }
    notify(false, model.id());
}

void ChatProcess::onPiece(const QString &piece, const AIModel &model)
{
    if (_streamIndex < 0 || _streamIndex >= _messages->size())
        return;
    _pendingText.append(piece);
    if (!_piecesPending) {
        _piecesPending = true;
        _pendingModelName = model.productName();
        _pendingModelId = model.id();
    }
    // Started by the first piece and not restarted by the next: a steady
    // stream still shows its text pieceCadenceMs after it arrived.
    if (!_pieceTimer->isActive())
        _pieceTimer->start();
    if (!piece.isEmpty()) {
        _dirty = true;
        if (!_streamSaveTimer->isActive())
            _streamSaveTimer->start();
    }
}

void ChatProcess::flushPieces(bool tellOwner)
{
    _pieceTimer->stop();
    if (!std::exchange(_piecesPending, false))
        return;
    if (_streamIndex >= 0 && _streamIndex < _messages->size())
        _messages->appendContent(_streamIndex, _pendingText, _pendingModelName);
    // Keeps its capacity for the next pieces.
    _pendingText.resize(0);
    if (tellOwner)
        notify(false, _pendingModelId);
}

void ChatProcess::onError(const QString &error, const AIModel &model)
{
    flushPieces();
    qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 发送消息时出错: ") + error;
    if (_streamIndex >= 0 && _streamIndex < _messages->size()) {
        // What arrived stays, followed by the error line; the cause in plain
        // words goes under it (never a key or an address with credentials).
        ChatMessage failed = _messages->at(_streamIndex);
        failed.content = failed.content.isEmpty() ? failedReplyText
                                                  : failed.content + QStringLiteral("\n\n") + failedReplyText;
        failed.error = true;
        failed.errorCause = plainFailureCause(error);
        _messages->replace(_streamIndex, std::move(failed));
    }
    _isProcessing = false;
    _streamIndex = -1;
    _subscription.clear();
    notify(true, model.id());
    _saveConversation();
}

void ChatProcess::onDone(const AIModel &model)
{
    flushPieces();
    _isProcessing = false;
    _streamIndex = -1;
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
    // Only the exchange being sent goes, with what was still gathered for
    // it; a cancel before its messages were added removes nothing.
    _pieceTimer->stop();
    _piecesPending = false;
    _pendingText.clear();
    const int streamed = std::exchange(_streamIndex, -1);
    if (streamed >= 0)
        deleteMessage(streamed);
    _isProcessing = false;
    _updatedAt = QDateTime::currentDateTime();
    qCDebug(lcChat).noquote() << QStringLiteral("ChatProcess: 取消处理");
    notify(true, _modelId);
}

void ChatProcess::deleteMessage(int index)
{
    if (_loadState != LoadState::Loaded || index < 0 || index >= _messages->size())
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
    if (_loadState != LoadState::Loaded)
        return;
    _messages->clear();
    notify(false, _modelId);
    _saveConversation();
    _updatedAt = QDateTime::currentDateTime();
}

void ChatProcess::_setSaveState(SaveState state, const QString &error)
{
    if (state == _saveState && error == _saveError)
        return;
    _saveState = state;
    _saveError = error;
    emit saveStateChanged();
    notify(false, _modelId);
}

// Starts a save of the whole transcript, or asks the one under way to save
// again when it is done: saves of one chat never overlap or overtake.
void ChatProcess::_saveConversation(bool streaming)
{
    if (_loadState != LoadState::Loaded)
        return;
    if (!streaming)
        _indexNow = true;
    // What is saved is what the model holds: the gathered pieces go in first.
    flushPieces();
    _dirty = true;
    _streamSaveTimer->stop();
    if (_saving) {
        _saveAgain = true;
        return;
    }
    _runSaves();
}

// What the index needs to follow a save that starts from row `from`: the
// texts from there on, when the basis is a transcript this process wrote
// (the index then holds one row per message of it). Texts the index's own
// reading of the JSON would not give back alike (NUL, lone surrogates) make
// it read the transcript instead.
DatabaseService::TranscriptChange ChatProcess::_changeFrom(int from, bool indexLater) const
{
    DatabaseService::TranscriptChange change;
    change.indexLater = indexLater;
    if (indexLater)
        return change;
    // Rows saved while the reply streamed are indexed now.
    from = std::min(from, _indexFrom);
    if (!_basisOurs || from < 0 || from > _basis.size())
        return change;
    QStringList texts;
    for (int row = from; row < _messages->size(); ++row) {
        const QString &text = _messages->at(row).content;
        if (SearchText::hasOddCharacters(text))
            return change;
        texts.append(text);
    }
    change.unchanged = from;
    change.texts = std::move(texts);
    return change;
}

QCoro::Task<> ChatProcess::_runSaves()
{
    QPointer<ChatProcess> self(this);
    _saving = true;
    do {
        _saveAgain = false;
        // Long new texts (a pasted book) are serialised on a worker; the
        // rows that change meanwhile are serialised again below.
        if (_messages->pendingJsonLength() >= serialiseOnWorkerFrom) {
            ChatMessageModel::PendingJson pending = _messages->pendingJson();
            const QList<QByteArray> elements = co_await serialiseOnWorker(pending.rows);
            if (!self)
                co_return;
            _messages->adoptJson(pending.first, elements);
        }
        // Only the rows changed since the last save are serialised again.
        const int from = _messages->takeChangedFrom();
        const quint64 revision = _messages->revision();
        const QByteArray json = _messages->storedJson();
        const QList<ChatMessage> written = _messages->messages();
        // The growing reply is indexed once, with the save at its end: each
        // save in between would index its whole text again.
        const bool indexLater = !std::exchange(_indexNow, false);
        const DatabaseService::TranscriptChange change = _changeFrom(from, indexLater);
        const QString notebookId = _notebookId;
        const QString noteId = _id;
        const QString modelId = _modelId;
        const QByteArray basis = _basisJson;
        DatabaseService::SaveResult result;
        QString failure;
        try {
            result = co_await DatabaseService::instance().saveConversationWhenFree(notebookId, noteId, modelId, json,
                                                                                   basis, change);
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!self)
            co_return;
        if (!failure.isEmpty()) {
            _messages->restoreChangedFrom(from);
            qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 保存消息时出错: ") + failure;
            _setSaveState(SaveState::NotSaved, failure);
            break;
        }
        if (_afterSave(json, revision, from, written, result, indexLater))
            _saveAgain = true;
    } while (_saveAgain);
    _saving = false;
}

bool ChatProcess::_afterSave(const QByteArray &json, quint64 revision, int from, const QList<ChatMessage> &written,
                             const DatabaseService::SaveResult &result, bool indexLater)
{
    switch (result.outcome) {
    case DatabaseService::SaveOutcome::Saved:
        _indexFrom = indexLater ? std::min(_indexFrom, from) : std::numeric_limits<int>::max();
        _basisJson = json;
        _basisOurs = true;
        _basis = written;
        if (revision == _messages->revision())
            _dirty = false;
        qCDebug(lcChat).noquote() << QStringLiteral("ChatProcess: 保存消息成功，聊天ID: ") + _id;
        _setSaveState(SaveState::Saved);
        return false;
    case DatabaseService::SaveOutcome::NoteGone:
        // The chat was deleted: there is nowhere to keep it.
        qCDebug(lcChat).noquote() << QStringLiteral("ChatProcess: chat %1 no longer exists; not saved").arg(_id);
        _dirty = false;
        _setSaveState(SaveState::Saved);
        return false;
    case DatabaseService::SaveOutcome::Changed:
        break;
    }
    // Nothing was written: what changed since the basis is still to store.
    _messages->restoreChangedFrom(from);
    QList<ChatMessage> stored;
    std::optional<QList<ChatMessage>> merged;
    int moved = 0;
    try {
        if (!result.storedMessages.isEmpty())
            stored = ChatMessage::fromStoredJson(result.storedMessages);
        merged = mergeTranscripts(_basis, stored, _messages->messages(), &moved);
    } catch (const std::exception &) {
        merged.reset();
    }
    if (!merged) {
        qCWarning(lcChat).noquote()
            << QStringLiteral("ChatProcess: chat %1 was changed by another program; not saving over it").arg(_id);
        _setSaveState(SaveState::Conflict, QStringLiteral("changed by another program"));
        return false;
    }
    qCWarning(lcChat).noquote()
        << QStringLiteral("ChatProcess: chat %1 was changed by another program; merging both").arg(_id);
    // When our additions went after theirs, the message being streamed
    // moves with them.
    if (_streamIndex >= 0)
        _streamIndex += moved;
    const bool changed = *merged != _messages->messages();
    _basisJson = result.storedMessages;
    _basisOurs = false;
    _basis = stored;
    if (changed)
        _messages->reset(std::move(*merged));
    notify(false, _modelId);
    return true;
}

bool ChatProcess::flush()
{
    flushPieces();
    if (!_dirty || _loadState != LoadState::Loaded)
        return true;
    _streamSaveTimer->stop();
    // At most: a save, a merge and the save of the merge.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int from = _messages->takeChangedFrom();
        const quint64 revision = _messages->revision();
        const QByteArray json = _messages->storedJson();
        const QList<ChatMessage> written = _messages->messages();
        try {
            const DatabaseService::SaveResult result = DatabaseService::instance().saveConversationChecked(
                _notebookId, _id, _modelId, json, _basisJson, _changeFrom(from));
            if (!_afterSave(json, revision, from, written, result, false))
                break;
        } catch (const std::exception &e) {
            _messages->restoreChangedFrom(from);
            qCWarning(lcChat).noquote() << QStringLiteral("ChatProcess: 保存消息时出错: ") + QString::fromUtf8(e.what());
            _setSaveState(SaveState::NotSaved, QString::fromUtf8(e.what()));
            break;
        }
    }
    return !_dirty;
}

std::optional<QList<ChatMessage>> ChatProcess::mergeTranscripts(const QList<ChatMessage> &basis,
                                                                const QList<ChatMessage> &stored,
                                                                const QList<ChatMessage> &ours, int *moved)
{
    int ignored = 0;
    if (!moved)
        moved = &ignored;
    *moved = 0;
    const auto same = [](const ChatMessage &a, const ChatMessage &b) {
        return a.role == b.role && a.content == b.content;
    };
    const auto commonPrefix = [&](const QList<ChatMessage> &a, const QList<ChatMessage> &b) {
        qsizetype n = 0;
        while (n < a.size() && n < b.size() && same(a.at(n), b.at(n)))
            ++n;
        return n;
    };
    // They only added messages: ours, then what they added.
    if (commonPrefix(basis, stored) == basis.size())
        return ours + stored.mid(basis.size());
    // We only added messages (or the last one grew, as a streamed reply
    // does): theirs, then what we added.
    const qsizetype p = commonPrefix(basis, ours);
    const bool grew = p == basis.size() - 1 && p < ours.size() && basis.at(p).role == ours.at(p).role
                      && ours.at(p).content.startsWith(basis.at(p).content);
    if (p == basis.size() || grew) {
        *moved = static_cast<int>(stored.size() - p);
        return stored + ours.mid(p);
    }
    return std::nullopt;
}
