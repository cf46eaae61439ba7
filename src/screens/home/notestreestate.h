// The notebooks and the notes tree of the main window, without widgets:
// the usable and the damaged notebooks, the selected notebook, the root
// list (or the search results), the open folders and their loaded
// children, search, and the note operations that change the tree (new
// chat, new folder, rename, duplicate, copy, move, delete).
//
// Its signals name what changed, so that only the tree panel redraws for
// a tree change; the selected note belongs to ChatSelectionState, which
// this class asks to select, or to drop the selection, after a reload.
// UI thread only; coroutines re-check that the object still exists after
// every co_await.
#pragma once

#include "models/note.h"
#include "models/notebook.h"
#include "screens/home/homepageui.h"
#include "services/searchtext.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <qcoro/qcorotask.h>

#include <optional>

class ChatSelectionState;
class DatabaseService;
class SearchIndex;

class NotesTreeState final : public QObject
{
    Q_OBJECT

public:
    NotesTreeState(HomePageUi *ui, DatabaseService *database, QObject *parent = nullptr);
    ~NotesTreeState() override;

    // The selection this tree selects into (set once, before start-up).
    void setSelection(ChatSelectionState *selection) { _selection = selection; }

    // --- fields ---
    int notesOrderBy() const { return _notesOrderBy; }
    // Read once at start-up from "notes_order_by".
    void setNotesOrderBy(int orderBy) { _notesOrderBy = orderBy; }
    bool isSearching() const { return _isSearching; }
    // The usable notebooks; those whose file could not be opened are listed
    // apart, with the reason, and never written to.
    const QList<Notebook> &notebooks() const { return _notebooks; }
    struct DamagedNotebook
    {
        Notebook notebook;
        QString error;
    };
    const QList<DamagedNotebook> &damagedNotebooks() const { return _damagedNotebooks; }
    const std::optional<Notebook> &selectedNotebook() const { return _selectedNotebook; }
    const QList<Note> &notes() const { return _notes; }
    const QSet<QString> &expandedFolders() const { return _expandedFolders; }
    const QHash<QString, QList<Note>> &folderChildren() const { return _folderChildren; }
    QString searchText() const { return _searchText; }

    // --- helpers shared with the widgets ---
    static QString notesOrderText(int orderBy);
    static QString displayTitle(const QString &title);
    static int indentFor(int depth) { return depth * 12 + 8; }

    // --- notebooks ---
    void _loadNotebooks();
    Notebook _addDefaultNotebook();
    Notebook _createDefaultNotebook();
    void _selectNotebook(const Notebook &notebook);
    void _loadNotes();
    // The reload rule: refreshes the list that shows note after the store
    // changed; clearSelection drops the selection when note is selected.
    void _reloadNote(const Note &note, bool clearSelection);

    // --- tree panel ---
    void _toggleFolderExpansion(const Note &note);
    void _loadFolderChildren(const Note &folder);
    void setSearchText(const QString &text) { _searchText = text; }
    void _performSearch();
    void _handleSearchResults(const QList<Note> &results);
    void _performEndSearch();
    // While typing: shows the results for the field's text without changing
    // the selection (Enter, _performSearch, opens the first one). An empty
    // text leaves search mode.
    void searchAsYouType();
    // The text the shown results answer ("" outside search mode).
    QString searchQuery() const { return _isSearching ? _searchQuery : QString(); }
    // Where a result matched: an excerpt of its note text or messages with
    // the match located; empty when only the title matched. Read on demand
    // (only for rows on screen) and kept until the next search.
    SearchText::Snippet searchSnippet(const Note &note);
    // Progress of the selected notebook's search index while it is built
    // (0-100), none otherwise.
    std::optional<int> searchIndexProgress() const;
    // Why search runs without the index, "" when it uses it or builds it.
    QString searchIndexError() const;
    // Whether searches answer from the index (the field may search per key).
    bool searchIndexReady() const;
    // A selected notebook's search index is opened (or its build started)
    // at once; while held, that waits until every hold is released. The
    // start-up holds it until its chat has been read, and the window until
    // its first frame is drawn, so that the first frame does not wait for
    // the index. A search meanwhile opens the index itself.
    void holdSearchIndex() { ++_searchIndexHolds; }
    void releaseSearchIndex();
    void _createNewNote();
    QCoro::Task<> _showNewFolderDialog();

    // --- note operations ---
    QCoro::Task<> _renameNote(Note note);
    void duplicateNote(const Note &note);
    QCoro::Task<> deleteNote(Note note);
    QCoro::Task<> showCopyToFolder(Note note);
    QCoro::Task<> showMoveToFolder(Note note);
    // The folders that may receive note, root pseudo-folder first.
    QList<Note> collectFolderCandidates(const Note &note);
    static void _removeSubfolders(QList<Note> &candidates, const QString &folderId);
    static Note rootPseudoFolder();

signals:
    // The notebook list, the damaged list or the selected notebook changed.
    void notebooksChanged();
    // The rows of the tree changed: the root list or the search results,
    // an open or closed folder, a folder's loaded children.
    void treeChanged();
    // The search index's build progress or failure changed.
    void searchIndexChanged();

private:
    bool attached() const;
    void showError(const QString &message);
    void _loadAllFolderContents(const Note &folder, QList<Note> &all);
    QCoro::Task<> showFolderPicker(FolderPickerMode mode, Note note);
    QCoro::Task<bool> applyCopy(Note note, Note target);
    QCoro::Task<bool> applyMove(Note note, Note target);
    static QString targetIdOf(const Note &target);
    void watchSearchIndex();

    HomePageUi *_ui;
    DatabaseService *_database;
    ChatSelectionState *_selection = nullptr;

    int _notesOrderBy = 0;
    bool _isSearching = false;
    QList<Notebook> _notebooks;
    QList<DamagedNotebook> _damagedNotebooks;
    std::optional<Notebook> _selectedNotebook;
    QList<Note> _notes;
    QSet<QString> _expandedFolders;
    QHash<QString, QList<Note>> _folderChildren;
    QString _searchText;
    QString _searchQuery;
    QHash<QString, SearchText::Snippet> _snippets;
    QPointer<SearchIndex> _searchIndex;
    int _searchIndexHolds = 0;
};
