// The live chat of one note: loads the note's transcript, sends a prompt
// with the earlier exchanges as history, streams the reply into the last
// assistant message, and saves the transcript. Every change is reported
// through the update callback (note id, finished flag, model id).
//
// Nothing the user sees is lost without a word:
// - The prompt is saved as soon as it is sent, and the growing reply at
//   least every streamSaveIntervalMs while it streams, so a crash costs at
//   most the last two seconds of the reply. The end of a reply (finished,
//   stopped, failed) is saved at once. A reply cut by the network keeps
//   what arrived, followed by the error line.
// - A transcript that could not be read (a lock that outlasts the wait, a
//   stored text that is not a JSON array) is never overwritten: the process
//   is Unreadable, refuses to send, delete or clear, and reads again on the
//   next send.
// - A save that fails keeps the messages in memory and marks the chat "not
//   saved" (saveState()); the next change and flush() (on close) try again.
// - A save that finds the stored transcript changed by another program since
//   it was read merges when one side only added messages, and otherwise
//   refuses (the chat stays "not saved"); it never drops messages.
//
// The transcript is a ChatMessageModel: views attach to it and hear of each
// inserted, removed or changed row. Streamed pieces are gathered and handed
// to the model at most every pieceCadenceMs (a timer started by the first
// piece, not restarted by the next), as one change of the reply's row: a
// provider that sends hundreds of pieces a second costs the model, its views
// and the owner's callback twenty updates a second. Whatever is gathered
// reaches the model at once when the reply ends, fails or is saved.
//
// Each process owns its dispatch service, so several chats can stream at
// the same time. UI thread only.
#pragma once

#include "models/aimodel.h"
#include "models/chatmessagemodel.h"
#include "services/databaseservice.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

class AllAIService;
class QTimer;
class TextStream;

class ChatProcess final : public QObject
{
    Q_OBJECT

public:
    using UpdateCallback = std::function<void(const QString &noteId, bool finished, const QString &modelId)>;

    enum class LoadState { Loading, Loaded, Unreadable };
    enum class SaveState {
        Saved,     // what is shown is stored (or nothing needs storing)
        NotSaved,  // the last save failed; saveError() says why
        Conflict,  // another program changed the stored transcript in a way
                   // that cannot be merged; nothing was written
    };

    static const QString failedReplyText;
    // How often the growing reply is saved while it streams. Each save
    // writes the whole transcript but serialises and re-indexes only the
    // messages changed since the last one. A crash or a kill loses at most
    // the last two seconds of a reply, which is what we promise: the
    // interval leaves room within them for the save itself.
    static constexpr int streamSaveIntervalMs = 1500;
    // Pieces arriving within this many milliseconds reach the transcript
    // model as one change (20 updates a second at most).
    static constexpr int pieceCadenceMs = 50;

    // The transcript to write after another program changed the stored one
    // from basis to stored while this process changed it to ours; nullopt
    // when both changed earlier messages and no merge keeps both. Messages
    // are compared by role and content. *moved (when given) is how far this
    // process's own added messages moved in the result.
    static std::optional<QList<ChatMessage>> mergeTranscripts(const QList<ChatMessage> &basis,
                                                              const QList<ChatMessage> &stored,
                                                              const QList<ChatMessage> &ours, int *moved = nullptr);

    // Starts loading the stored transcript on the next turn of the event
    // loop (the owner stores the process before it hears from it).
    ChatProcess(QString noteId, QString notebookId, UpdateCallback onMessageUpdated, QObject *parent = nullptr);
    ~ChatProcess() override;

    // Reads the stored transcript now instead (the start-up chat, so that
    // the first frame shows it); a transcript large enough to be parsed on
    // a worker still arrives later. Nothing happens once the load has begun.
    void loadNow();

    QString id() const { return _id; }
    QString notebookId() const { return _notebookId; }
    const QList<ChatMessage> &messages() const { return _messages->messages(); }
    // The transcript as a list model (owned by the process).
    ChatMessageModel *messageModel() const { return _messages; }
    QString modelId() const { return _modelId; }
    std::optional<QDateTime> updatedAt() const { return _updatedAt; }
    bool isProcessing() const { return _isProcessing; }

    LoadState loadState() const { return _loadState; }
    // Why the transcript could not be read ("" unless Unreadable).
    QString loadError() const { return _loadError; }
    SaveState saveState() const { return _saveState; }
    QString saveError() const { return _saveError; }
    // Changes that are not stored yet (a save may be under way).
    bool hasUnsavedChanges() const { return _dirty; }

    // Completes once the reply stream has started (not when it ends). An
    // unreadable transcript is read again first; while it stays unreadable
    // nothing is sent.
    QCoro::Task<> sendMessage(QString prompt, AIModel model);
    void cancel();
    void deleteMessage(int index);
    void clearMessages();
    // Saves pending changes now, on the UI thread (on close). True when
    // nothing is left unsaved.
    bool flush();

Q_SIGNALS:
    void saveStateChanged();
    // The first load (or a reload) has ended, whatever its result.
    void loadFinished();

private:
    QCoro::Task<> _initialize();
    bool _initializeStarted = false;
    QCoro::Task<> _loadMessages();
    // The transcript is read on the database worker (the load that starts
    // by itself), not in place (loadNow()).
    bool _readOnWorker = false;
    // streaming: asked for by the timer of a streaming reply, whose saves
    // leave the search index to the save at its end.
    void _saveConversation(bool streaming = false);
    QCoro::Task<> _runSaves();
    // Applies the outcome of one save; true when the loop should write again.
    bool _afterSave(const QByteArray &json, quint64 revision, int from, const QList<ChatMessage> &written,
                    const DatabaseService::SaveResult &result, bool indexLater);
    // What the search index is told of a save of the rows from `from` on;
    // indexLater while a reply streams (it is indexed with the final save).
    DatabaseService::TranscriptChange _changeFrom(int from, bool indexLater = false) const;
    void _setSaveState(SaveState state, const QString &error = QString());
    QList<QVariantMap> _getFilteredMessages() const;
    void notify(bool finished, const QString &modelId);
    void onPiece(const QString &piece, const AIModel &model);
    // Hands the gathered pieces to the model (one change of the reply's row)
    // and, unless told not to, tells the owner.
    void flushPieces(bool tellOwner = true);
    void onError(const QString &error, const AIModel &model);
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
    int _streamIndex = -1; // the assistant message being streamed into

    LoadState _loadState = LoadState::Loading;
    QString _loadError;
    SaveState _saveState = SaveState::Saved;
    QString _saveError;
    bool _dirty = false;
    bool _saving = false;
    bool _saveAgain = false;
    // The stored transcript this process's changes are based on: its bytes
    // as stored ("" when there was no row) and its messages; whether this
    // process wrote it (and not another program, or an older version).
    QByteArray _basisJson;
    bool _basisOurs = false;
    QList<ChatMessage> _basis;
    QTimer *_streamSaveTimer;
    // The first row the search index has not followed yet: saves while a
    // reply streams leave the index to the save at its end.
    int _indexFrom = std::numeric_limits<int>::max();
    // A save was asked for (since the last one began) that the index follows.
    bool _indexNow = false;
    // Pieces received since the model was last given them, and the name of
    // the model that sent them.
    QString _pendingText;
    QString _pendingModelName;
    QString _pendingModelId;
    bool _piecesPending = false;
    QTimer *_pieceTimer;
};
