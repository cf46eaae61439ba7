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
#pragma once

#include "models/note.h"
#include "models/notebook.h"
#include "services/databaseerror.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariantMap>

#include <map>
#include <memory>
#include <optional>

class SearchIndex;

class DatabaseService final
{
public:
    static constexpr int schemaVersion = 11;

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

private:
    QSqlDatabase _switchDatabase(const QString &notebookId);
    void _openAtSchemaVersion(QSqlDatabase &db);
    QString _copyItem(QSqlDatabase &db, const Note &note, const QString &parentId, QStringList *newIds = nullptr);
    // After a committed write: the index follows the changed transcripts.
    void _written(const QString &notebookId, const QStringList &noteIds = {});

    QString _databasesDirectory;
    QString _connectionName;
    QString _directory;
    QString _currentNotebookId;
    bool _connected = false;
    int _openCount = 0;
    QList<Notebook> _notebooks;
    bool _searchIndexEnabled = true;
    std::map<QString, std::unique_ptr<SearchIndex>> _searchIndexes;  // by notebook file path
};
