// The search index of one notebook: a side file beside the notebook
// ("<notebook>.covdata-search") that the notebook file itself never
// references, so the notebook keeps exactly its schema.
//
// The index holds the text of every message of every stored transcript and
// an FTS5 trigram table over them. It answers which chats have a message
// containing a text; titles are still matched in the notebook itself.
//
// Keeping it current:
// - The store reports each of its own writes (notesWritten) after the commit;
//   the index re-reads the transcripts of those chats and applies them.
// - The notebook's SQLite file change counter (bytes 24..27 of its header,
//   raised by every committed write) is the stamp the index was made from.
//   Our own write raises it by at most one; any other difference means
//   another program (or an older version of this one) changed the file, and
//   the index is rebuilt.
// - A missing, damaged, foreign-format or stale index is rebuilt on a worker
//   thread; until it is ready findNotes() answers nothing and the caller
//   scans the notebook instead, so results are never missing.
//
// The notebook is only ever opened read-only here. UI thread only, except
// the build, which runs on its own thread with its own connections.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

class SearchIndex final : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Closed,    // not opened yet, or closed after a change it cannot follow
        Building,  // a build runs on the worker thread, or many written
                   // chats are being applied between events
        Ready,     // answers queries
        Failed,    // the last build failed (lastError); retried after a pause
    };
    Q_ENUM(State)

    explicit SearchIndex(const QString &notebookPath, QObject *parent = nullptr);
    ~SearchIndex() override;  // cancels a running build and waits for it

    static QString pathFor(const QString &notebookPath);
    // The notebook's change counter; none when the file cannot be read or is
    // in WAL mode, where the counter does not follow every commit.
    static std::optional<quint32> notebookStamp(const QString &notebookPath);

    QString notebookPath() const { return _notebookPath; }
    QString path() const { return pathFor(_notebookPath); }
    State state() const { return _state; }
    // Transcripts read so far by the running build, and how many there are.
    qint64 builtCount() const { return _done; }
    qint64 totalCount() const { return _total; }
    QString lastError() const { return _lastError; }

    // Cheap check (reads 100 bytes of the notebook): opens the side file
    // when it is current, otherwise starts a rebuild. True when ready.
    bool ensureCurrent();

    // Ids of the chats with a message whose text contains text (ASCII
    // letters case-insensitively, every other character literally). None
    // when the index cannot answer now; the caller scans instead.
    std::optional<QStringList> findNotes(const QString &text);

    // The message texts of one chat in transcript order; none when not ready.
    std::optional<QStringList> messageTexts(const QString &noteId);

    // The store has committed a write that may have changed the transcripts
    // of these chats (new, changed, copied or deleted ones).
    void notesWritten(const QStringList &noteIds);
    // The store has committed a transcript of one chat that keeps the first
    // `unchanged` messages of the transcript stored before it (which this
    // program wrote) and continues with messages of the given texts. When
    // the index followed the file up to that write, only those messages are
    // applied (a streaming reply costs its own length, not the chat's);
    // otherwise, or with unchanged < 0, this is notesWritten({noteId}).
    void transcriptWritten(const QString &noteId, int unchanged, const QStringList &texts);
    // The store has committed a transcript of one chat whose messages the
    // index takes at a later write (a reply that is still streaming is saved
    // every second or two; indexing its growing text each time would cost
    // more than the save). Until the chat's next transcriptWritten() or
    // notesWritten(), its messages stay as they were in the index, and the
    // index file does not claim to follow the notebook (a program that stops
    // before then finds it stale and rebuilds it).
    void transcriptWrittenLater(const QString &noteId);
    // A write of this program's own to a chat's transcript is committing on
    // another connection (the store's worker) and is reported later: until
    // writeSettled(noteId), a change counter raised by it is not taken for
    // another program's write (which would mean a rebuild).
    void expectWrite(const QString &noteId) { _expected.append(noteId); }
    void writeSettled(const QString &noteId) { _expected.removeOne(noteId); }

    // Limits the size of files written by builds (in pages of 4 KB), as a
    // full disk would; 0 for no limit. For tests.
    void setMaxPages(int pages) { _maxPages = pages; }
    // How long a failed build waits before ensureCurrent tries again.
    void setRetryPause(qint64 msecs) { _retryPauseMs = msecs; }

signals:
    // State or build progress changed.
    void progressChanged();

private:
    enum OpenResult { Opened, Stale, Unusable };
    OpenResult openExisting(quint32 stamp, bool allowOneBehind);
    void startBuild(quint32 stamp);
    void finishBuild(const QString &error);
    void configure();
    void catchUp(quint32 stamp);
    void catchUpSlice();
    bool apply(const QStringList &noteIds);
    bool applyTail(const QString &noteId, int unchanged, const QStringList &texts);
    bool writeStamp(quint32 stamp);
    bool dropOnFailure(const std::function<void()> &work);
    void close();
    void discard(const QString &reason);
    void setState(State state);
    void stopBuild();

    QString _notebookPath;
    QString _connection;          // the index file, UI thread
    QString _notebookConnection;  // the notebook, read-only, UI thread
    State _state = State::Closed;
    quint32 _stamp = 0;           // notebook stamp the open index reflects
    QString _lastError;
    QDateTime _failedAt;
    qint64 _retryPauseMs = 60000;
    int _maxPages = 0;

    // The running build.
    QThread *_thread = nullptr;
    std::shared_ptr<std::atomic<bool>> _cancel;
    std::shared_ptr<QString> _buildError;
    quint32 _builtFrom = 0;       // stamp the running build started from
    quint32 _buildSeen = 0;       // last stamp seen during the build
    bool _changedBehindBuild = false;
    QSet<QString> _dirty;         // chats written during the build
    QStringList _expected;        // chats with own writes in flight (expectWrite)
    QSet<QString> _behind;        // chats whose messages wait for a later write
    int _buildGeneration = 0;
    qint64 _done = 0;
    qint64 _total = 0;
};
