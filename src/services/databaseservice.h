// The notebook store: one SQLite file per notebook in the folder
// <databases directory>/parvello/conversations, named "<notebook id>.covdata".
//
// One connection is held at a time; every operation names its notebook and
// first switches the connection to that notebook's file (reusing it when it is
// already open). Opening a file creates the schema (version 11, kept in
// user_version) or upgrades an older file in one transaction; a file written
// by a newer version is opened unchanged.
//
// All calls are synchronous and run on the UI thread; each one finishes before
// the next starts, so operations on different notebooks never share a
// connection that is still in use. Failures throw DatabaseError with the
// store's message or SQLite's error text.
//
// The UI thread never waits for a lock for longer than a frame: a file
// locked by another program fails the call at once (DatabaseError::isBusy).
// Transcripts, which must not be lost to a passing lock, are read and saved
// by loadTranscript()/saveConversationWhenFree(): when the file is locked
// they go on a worker thread with a connection of its own that waits for the
// lock for a bounded time. Long transcripts (a megabyte or more) are always
// saved there, so that writing and syncing them never holds the window;
// while such a save runs, the UI connection to that notebook waits for the
// worker's lock (the only time it waits longer than a frame) instead of
// failing.
//
// A file written by a newer version of the schema is opened read-only; every
// write to it fails.
#pragma once

#include "models/note.h"
#include "models/notebook.h"
#include "services/databaseerror.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QThreadPool>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>

class SearchIndex;

// What a transcript save changed, for the search index: the first
// `unchanged` messages are those of the basis, which this program wrote
// itself, and `texts` are the contents of the messages after them. -1
// when not known; the index then reads the transcript back.
struct TranscriptWrite
{
    int unchanged = -1;
    QStringList texts;
    // The search index takes this write's messages at a later write of the
    // chat (SearchIndex::transcriptWrittenLater).
    bool indexLater = false;
};

class DatabaseService final
{
public:
    static constexpr int schemaVersion = 11;

    // What a checked transcript save found.
    enum class SaveOutcome {
        Saved,
        // The stored transcript is not the one the caller based its change
        // on (another program wrote it); nothing was written.
        Changed,
        // The chat itself is gone; nothing was written.
        NoteGone,
    };
    struct SaveResult
    {
        SaveOutcome outcome = SaveOutcome::Saved;
        QByteArray storedMessages; // the stored transcript's bytes when Changed ("" for none)
    };
    // A chat's stored transcript as read for its chat process: the messages
    // text exactly as stored (UTF-8 bytes, never converted), its model id and
    // its update time ("updated_at" as stored).
    struct StoredTranscript
    {
        QByteArray messages;
        QVariant modelId;
        QVariant updatedAt;
    };
    using TranscriptChange = TranscriptWrite;

    // Why a name cannot be a new notebook's name, "" when it can (the reason
    // completes "Invalid notebook name: "): it must be
    // a valid file name on every supported system (not empty, not "." or
    // "..", no control characters, none of < > : " / \ | ? *, no trailing
    // dot or space, not a name Windows reserves, under 200 bytes of UTF-8).
    static QString notebookNameProblem(const QString &name);

    // The process-wide store, created on first use.
    static DatabaseService &instance();

    // A store of its own (tests, tools). Uses the platform's application data
    // folder as the databases directory unless setDatabasesDirectory is called.
    DatabaseService();
    ~DatabaseService();
    DatabaseService(const DatabaseService &) = delete;
    DatabaseService &operator=(const DatabaseService &) = delete;

    // The folder under which "parvello/conversations" is made. Takes effect at
    // the next initialize or loadNotebooks.
    void setDatabasesDirectory(const QString &path);
    // The notebooks folder, or "" before initialize/loadNotebooks.
    QString notebooksDirectory() const { return _directory; }

    // --- notebooks ---
    void initialize();
    void loadNotebooks();
    QList<Notebook> getNotebooks() const;
    QString createNotebook(const Notebook &notebook);
    Notebook createLocalNotebook(const QString &name);
    void selectNotebook(const Notebook &notebook);
    void initializeNotebookDb(const QString &notebookId);
    void closeCurrentDatabase();

    // Id of the notebook whose file is open, "" when none is.
    QString currentNotebookId() const { return _currentNotebookId; }
    // How many times a notebook file has been opened by this store.
    int openCount() const { return _openCount; }

    // --- notes and folders ---
    // orderBy is one of "updated_at DESC", "updated_at ASC", "title ASC",
    // "title DESC"; anything else is logged and treated as "updated_at DESC".
    QList<Note> getNotes(const QString &notebookId, const QString &parentId, const QString &orderBy);
    Note getNote(const QString &notebookId, const QString &id);
    std::optional<QString> getNoteContent(const QString &notebookId, const QString &id);
    // Stores the note under a new compact id and returns it.
    QString insertNote(const QString &notebookId, const Note &note);
    void updateNoteTitle(const QString &notebookId, const QString &id, const QString &title);
    void moveNoteToParent(const QString &notebookId, const QString &id, const QString &parentId);
    // Copies the item, its conversation and (for a folder) everything below it
    // into parentId, in one transaction. Returns the id of the copy.
    QString copyNoteToParent(const QString &notebookId, const Note &note, const QString &parentId);
    // Copies one item (not a folder's children) beside the source with
    // " (Copy)" appended to its title, in one transaction.
    QString duplicateNote(const QString &notebookId, const QString &id, const QString &parentId);
    // Deletes the item, its whole subtree and their conversations, in one
    // transaction.
    void deleteNote(const QString &notebookId, const QString &id);
    // Items whose title matches, notes whose content or one of whose message
    // texts matches; newest first. text is found literally ("%", "_" and
    // quotes are plain characters), with ASCII letters case-insensitive.
    // Message texts come from the notebook's search index when it is
    // current, otherwise from a scan of the transcripts.
    QList<Note> searchNotes(const QString &notebookId, const QString &text);
    // The message texts of one chat, in transcript order (for excerpts).
    QStringList messageTexts(const QString &notebookId, const QString &noteId);

    // The search index of a notebook, created on first use; nullptr when
    // indexes are switched off. Owned by the store.
    SearchIndex *searchIndex(const QString &notebookId);
    // On by default; off, every search scans the transcripts.
    void setSearchIndexEnabled(bool enabled) { _searchIndexEnabled = enabled; }

    // --- transcripts ---
    std::optional<QVariantMap> getConversation(const QString &notebookId, const QString &noteId);
    void saveConversation(const QString &notebookId, const QString &noteId, const QString &modelId,
                          const QString &messagesJson);

    // Writes messagesJson (a JSON text in UTF-8, stored as text) only if the
    // stored transcript's bytes are still basis (the messages text the
    // caller read or last wrote; "" when there was no row), in one
    // transaction. Synchronous, on the UI connection. Neither text is
    // converted on the way: the cost is a comparison and the write.
    SaveResult saveConversationChecked(const QString &notebookId, const QString &noteId, const QString &modelId,
                                       const QByteArray &messagesJson, const QByteArray &basis,
                                       const TranscriptChange &change = {});
    // The stored transcript of a chat (none when the chat has no row), and
    // the checked save, without blocking the UI thread on a lock: tried on
    // the UI connection first, and when the file is locked, on the worker
    // thread, which waits for the lock up to lockWait(). Throw DatabaseError.
    // onWorker: read on the worker from the start, for a chat opened while
    // the window is up (a transcript of megabytes takes the UI connection
    // longer than a frame to read, and its size is not known beforehand).
    QCoro::Task<std::optional<StoredTranscript>> loadTranscript(QString notebookId, QString noteId,
                                                                bool onWorker = false);
    // Transcripts of saveOnWorkerFrom bytes or more are always saved on the
    // worker (while one is, the UI connection waits for its lock rather than
    // failing). Saves given to the worker run in the order given.
    QCoro::Task<SaveResult> saveConversationWhenFree(QString notebookId, QString noteId, QString modelId,
                                                     QByteArray messagesJson, QByteArray basis,
                                                     TranscriptChange change = {});
    static constexpr qsizetype saveOnWorkerFrom = 1024 * 1024;

    // Whether the notebook's file was made by a newer schema and is open
    // read-only (known once the file has been opened).
    bool isReadOnly(const QString &notebookId) const;

    // How long the worker waits for a locked file (5 s by default).
    std::chrono::milliseconds lockWait() const { return _lockWait; }
    void setLockWait(std::chrono::milliseconds wait) { _lockWait = wait; }

private:
    QSqlDatabase _switchDatabase(const QString &notebookId);
    void _openAtSchemaVersion(QSqlDatabase &db);
    QString _copyItem(QSqlDatabase &db, const Note &note, const QString &parentId, QStringList *newIds = nullptr);
    // After a committed write: the index follows the changed transcripts.
    void _written(const QString &notebookId, const QStringList &noteIds = {});
    void _transcriptWritten(const QString &notebookId, const QString &noteId, const TranscriptChange &change);
    // Sets the UI connection's lock wait for notebookId when it is open.
    void _applyBusyWait(const QString &notebookId);

    QString _filePath(const QString &notebookId) const;

    QString _databasesDirectory;
    QString _connectionName;
    QString _directory;
    QString _currentNotebookId;
    bool _connected = false;
    int _openCount = 0;
    QList<Notebook> _notebooks;
    std::set<QString> _readOnly; // notebook ids
    std::chrono::milliseconds _lockWait{5000};
    bool _searchIndexEnabled = true;
    std::map<QString, std::unique_ptr<SearchIndex>> _searchIndexes;  // by notebook file path
    std::map<QString, int> _workerSaves; // saves running on the worker, by notebook id
    // One worker thread: jobs run in the order they were given.
    QThreadPool _worker;
};
