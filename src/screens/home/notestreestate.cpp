/*
 * Keeps the home page's notebooks, the root list or the search results, the expanded folders and
 * their loaded children, reading and writing them through DatabaseService and announcing each
 * change through notebooksChanged, treeChanged and searchIndexChanged. Loading runs in a chain:
 * _loadNotebooks opens every notebook and sets the failing ones aside, _selectNotebook picks the
 * last used one, and _loadNotes fills the root list and picks a note through ChatSelectionState.
 * Search replaces the root list with results until the text is emptied or the search is ended.
 * Note operations write to the database, then reload only the list that holds the changed note.
 * The coroutines wait on dialogs from HomePageUi and check, through a QPointer, that the state
 * still exists once the dialog returns.
 */
#include "screens/home/notestreestate.h"

#include "screens/home/chatselectionstate.h"
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"

#include <QLoggingCategory>

#include <algorithm>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcHome, "parvello.home")

namespace {

// The parent id of a top-level note: every root getNotes query and every comparison with a note's
// parentId uses it.
const QString rootId = QStringLiteral("0");

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// "error: " and the error's text, in the user's language.
QString errorMessage(const std::exception &e)
{
    // The error text is passed to the translation under the "error" key.
    return AppTranslations::tr(QStringLiteral("homepage.errors.generic"),
                               QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}});
}

} // namespace

NotesTreeState::NotesTreeState(HomePageUi *ui, DatabaseService *database, QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _database(database)
{
}

NotesTreeState::~NotesTreeState() = default;

bool NotesTreeState::attached() const
{
    // Error messages and the published notebook lists both wait on this, so nothing reaches a page
    // that is gone or not yet shown.
    return _ui && _ui->isAttached();
}

void NotesTreeState::showError(const QString &message)
{
    // While detached the message is dropped; callers log it before calling here.
    if (attached())
        _ui->showErrorSnackBar(message);
}

QString NotesTreeState::notesOrderText(int orderBy)
{
    // Turns the stored order setting into the ordering text that getNotes receives; any other
    // value, 0 included, falls back to newest first.
    switch (orderBy) {
    case 1: return QStringLiteral("updated_at ASC");
    case 2: return QStringLiteral("title ASC");
    case 3: return QStringLiteral("title DESC");
    default: return QStringLiteral("updated_at DESC");
    }
}

QString NotesTreeState::displayTitle(const QString &title)
{
    // Example: a 60-character title becomes its first 47 characters plus "...", 50 in all; a title
    // of exactly 50 characters is kept whole.
    return title.size() > 50 ? title.left(47) + QStringLiteral("...") : title;
}

// ---------------------------------------------------------------- notebooks

void NotesTreeState::_loadNotebooks()
{
    try {
        // Cleared first, so the check after the lists are published always picks a notebook again.
        _selectedNotebook.reset();
        QList<Notebook> list = _database->getNotebooks();
        // If creating the default notebook throws, the creation error is shown and then the outer
        // catch shows a load error as well.
        if (list.isEmpty())
            list.append(_addDefaultNotebook());
        // A notebook file that cannot be opened is set aside, named and left
        // as it is; the others stay usable.
        QList<Notebook> usable;
        QList<DamagedNotebook> damaged;
        for (const Notebook &notebook : list) {
            // Each notebook is opened on its own, so one bad file only moves that notebook to the
            // damaged list.
            try {
                _database->initializeNotebookDb(notebook.id());
                usable.append(notebook);
            } catch (const std::exception &e) {
                qCWarning(lcHome).noquote() << "Error opening notebook " + notebook.id() + ": " + errorText(e);
                damaged.append({notebook, errorText(e)});
            }
        }
        // If the page went away while files were being opened, neither list is replaced.
        if (!attached())
            return;
        _notebooks = usable;
        _damagedNotebooks = damaged;
        emit notebooksChanged();
        // One message per damaged notebook, after notebooksChanged so the panel already lists it.
        for (const DamagedNotebook &entry : std::as_const(_damagedNotebooks))
            showError(AppTranslations::tr(QStringLiteral("homepage.errors.damaged_notebook"),
                                          QHash<QString, QString>{{QStringLiteral("name"), entry.notebook.name()},
                                                                  {QStringLiteral("error"), entry.error}}));
        if (!_notebooks.isEmpty() && !_selectedNotebook) {
            // The fallback "Default" matches the id of the notebook _createDefaultNotebook makes.
            // An id that is no longer among the usable notebooks, for example one that was just
            // found damaged, leaves the first usable notebook chosen.
            const QString last = AppSetting::getUserStringConfig(QStringLiteral("last_notebook_id"),
                                                                 QStringLiteral("Default"));
            Notebook chosen = _notebooks.first();
            if (!last.isEmpty()) {
                const auto found = std::find_if(_notebooks.cbegin(), _notebooks.cend(),
                                                [&last](const Notebook &n) { return n.id() == last; });
                if (found != _notebooks.cend())
                    chosen = *found;
            }
            _selectNotebook(chosen);
        }
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error loading notebooks: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.load_notebooks"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
    }
}

Notebook NotesTreeState::_addDefaultNotebook()
{
    return _createDefaultNotebook();
}

Notebook NotesTreeState::_createDefaultNotebook()
{
    try {
        // The fixed id "Default" is also stored as the last notebook, so the next start selects
        // it.
        const Notebook notebook(QStringLiteral("Default"), QStringLiteral("Default"), QStringLiteral("local"));
        _database->createNotebook(notebook);
        AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), notebook.id());
        return notebook;
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error creating notebook: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.create_notebook"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
        // Rethrown so _loadNotebooks does not add a notebook that was never stored.
        throw;
    }
}

void NotesTreeState::_selectNotebook(const Notebook &notebook)
{
    try {
        // The database switches first: if that throws, the selected notebook and the selection
        // stay as they were. A read-only notebook is still selected after its notice.
        _database->selectNotebook(notebook);
        if (_database->isReadOnly(notebook.id()))
            showError(AppTranslations::tr(QStringLiteral("notices.notebook_read_only")));
        _selectedNotebook = notebook;
        // Clearing here drops the previous notebook's chat; _loadNotes then selects one from the
        // new list.
        if (_selection)
            _selection->clearSelection();
        emit notebooksChanged();
        _loadNotes();
        // _loadNotes reports its own failures, so the id is saved even when the note list could
        // not be read.
        AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), notebook.id());
        // Moves the index watch to the new notebook's index.
        watchSearchIndex();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error selecting notebook: " + errorText(e);
        showError(errorMessage(e));
    }
}

void NotesTreeState::_loadNotes()
{
    try {
        // Set before anything can throw, so even a failed load leaves search mode off.
        _isSearching = false;
        if (!_selectedNotebook)
            throw std::runtime_error("No notebook selected");
        const QString notebookId = _selectedNotebook->id();
        // Only the top level is read; loaded folder children in _folderChildren are kept as they
        // are.
        _notes = _database->getNotes(notebookId, rootId, notesOrderText(_notesOrderBy));
        emit treeChanged();
        // With no chats the selection stays as it was.
        if (_notes.isEmpty())
            return;
        // The key holds one notebook's last note, with "-1" meaning none was saved. A saved note
        // that is not in the root list, such as a chat inside a folder, leaves the first root note
        // selected.
        const QString last = AppSetting::getUserStringConfig(QStringLiteral("last_note_id_") + notebookId,
                                                             QStringLiteral("-1"));
        Note chosen = _notes.first();
        if (last != u"-1") {
            const auto found = std::find_if(_notes.cbegin(), _notes.cend(),
                                            [&last](const Note &n) { return n.id() == last; });
            if (found != _notes.cend())
                chosen = *found;
        }
        if (_selection)
            _selection->_selectNote(chosen);
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error loading chats: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.load_chats"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
    }
}

void NotesTreeState::_reloadNote(const Note &note, bool clearSelection)
{
    // A root-level change reloads the whole root list; a change inside a folder reloads that
    // folder only when it is expanded, since collapsed folders show no children.
    if (note.parentId() == rootId) {
        _loadNotes();
    } else {
        try {
            const QString notebookId = _selectedNotebook ? _selectedNotebook->id() : QString();
            const Note parent = _database->getNote(notebookId, note.parentId());
            // Collapsed parents keep their cached children until they are expanded again.
            if (parent.id() && _expandedFolders.contains(*parent.id()))
                _loadFolderChildren(parent);
        } catch (const std::exception &) {
            // The parent is gone: show the root list again.
            _loadNotes();
        }
    }
    // The selection redraws itself when it changes (a rename sets the new
    // title there before this runs).
    if (clearSelection && _selection && _selection->selectedNote() && note.id()
        && _selection->selectedNote()->id() == note.id())
        _selection->clearSelection();
}

// ---------------------------------------------------------------- tree panel

void NotesTreeState::_toggleFolderExpansion(const Note &note)
{
    // Only folders with an id can be toggled; isFolder is compared with 1.
    if (note.isFolder() != 1 || !note.id())
        return;
    const QString id = *note.id();
    if (_expandedFolders.contains(id)) {
        // Collapsing keeps the cached children; expanding again reloads them.
        _expandedFolders.remove(id);
        emit treeChanged();
        return;
    }
    _expandedFolders.insert(id);
    // Emitted before loading so the folder shows as open at once, with whatever children are
    // cached; the load emits again.
    emit treeChanged();
    _loadFolderChildren(note);
}

void NotesTreeState::_loadFolderChildren(const Note &folder)
{
    if (!folder.id() || !_selectedNotebook)
        return;
    try {
        const QList<Note> children =
            _database->getNotes(_selectedNotebook->id(), *folder.id(), notesOrderText(_notesOrderBy));
        // Replaces any earlier list for that folder.
        _folderChildren.insert(*folder.id(), children);
        emit treeChanged();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error loading folder children: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.load_folder_children"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
    }
}

void NotesTreeState::_performSearch()
{
    // Whitespace-only text counts as empty and brings back the root list.
    const QString text = _searchText.trimmed();
    if (text.isEmpty()) {
        _loadNotes();
        return;
    }
    if (!_selectedNotebook)
        return;
    try {
        // The query and excerpt cache change only after searchNotes succeeds, so after a failure
        // the results shown still match the stored query and excerpts.
        const QList<Note> results = _database->searchNotes(_selectedNotebook->id(), text);
        _searchQuery = text;
        _snippets.clear();
        _handleSearchResults(results);
    } catch (const std::exception &e) {
        // A failing search leaves the list as it was.
        qCDebug(lcHome).noquote() << "Search failed:" << errorText(e);
    }
}

void NotesTreeState::_handleSearchResults(const QList<Note> &results)
{
    _isSearching = true;
    _notes = results;
    emit treeChanged();
    if (!_selection)
        return;
    // An explicit search selects its first result unless it is already selected, and clears the
    // selection when nothing matches.
    if (results.isEmpty())
        _selection->clearSelection();
    else if (!(_selection->selectedNote() && results.first().id() == _selection->selectedNote()->id()))
        _selection->_selectNote(results.first());
}

void NotesTreeState::searchAsYouType()
{
    // Unlike _performSearch, typing never changes the selection, and empty text reloads only when
    // results are shown.
    const QString text = _searchText.trimmed();
    if (text.isEmpty()) {
        if (_isSearching)
            _loadNotes();
        return;
    }
    // Example: typing "cat " after results for "cat" trims to the same query, so no search runs
    // again.
    if (!_selectedNotebook || (_isSearching && text == _searchQuery))
        return;
    try {
        const QList<Note> results = _database->searchNotes(_selectedNotebook->id(), text);
        _isSearching = true;
        _notes = results;
        _searchQuery = text;
        _snippets.clear();
        emit treeChanged();
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Search failed:" << errorText(e);
    }
}

SearchText::Snippet NotesTreeState::searchSnippet(const Note &note)
{
    // Outside search, or for a note without an id, the excerpt is empty.
    if (!_isSearching || !note.id() || !_selectedNotebook)
        return {};
    // Excerpts are cached by note id for the current query; each new query clears the cache.
    const auto cached = _snippets.constFind(*note.id());
    if (cached != _snippets.cend())
        return *cached;
    SearchText::Snippet snippet;
    // Folders get an empty excerpt, which is cached like any other.
    if (note.isFolder() != 1) {
        try {
            // The note's own content is searched before its message texts, in that order.
            QStringList texts;
            if (note.content() && !note.content()->isEmpty())
                texts.append(*note.content());
            texts += _database->messageTexts(_selectedNotebook->id(), *note.id());
            snippet = SearchText::snippet(texts, _searchQuery);
        } catch (const std::exception &e) {
            qCDebug(lcHome).noquote() << "Search excerpt failed:" << errorText(e);
        }
    }
    // Stored even after a failure, so a failing excerpt is not tried again until the query
    // changes.
    _snippets.insert(*note.id(), snippet);
    return snippet;
}

void NotesTreeState::watchSearchIndex()
{
    SearchIndex *index = nullptr;
    // A failing lookup is treated like a notebook without an index.
    try {
        if (_selectedNotebook)
            index = _database->searchIndex(_selectedNotebook->id());
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "No search index:" << errorText(e);
    }
    if (_searchIndex != index) {
        // Drops every connection from the old index to this state, so its progress no longer
        // reaches the panel.
        if (_searchIndex)
            disconnect(_searchIndex, nullptr, this, nullptr);
        _searchIndex = index;
        if (index)
            connect(index, &SearchIndex::progressChanged, this, &NotesTreeState::searchIndexChanged);
        // Emitted only when the index object changes; progress arrives through the connection
        // above.
        emit searchIndexChanged();
    }
    // Starts a build now if one is needed, so that it is usually done
    // before the first search.
    if (index && _searchIndexHolds == 0)
        index->ensureCurrent();
}

void NotesTreeState::releaseSearchIndex()
{
    // With no holds there is nothing to release. Example: 2 holds become 1 and nothing runs; 1
    // becomes 0 and the index is brought up to date.
    if (_searchIndexHolds == 0 || --_searchIndexHolds > 0)
        return;
    if (_searchIndex)
        _searchIndex->ensureCurrent();
}

std::optional<int> NotesTreeState::searchIndexProgress() const
{
    // A value only while building; nullopt means ready, failed or no index.
    if (!_searchIndex || _searchIndex->state() != SearchIndex::State::Building)
        return std::nullopt;
    const qint64 total = _searchIndex->totalCount();
    // The product is taken in 64 bits before dividing: 250 built of 1000 gives 25. A total of 0
    // gives 0 rather than dividing by zero.
    return total > 0 ? int(_searchIndex->builtCount() * 100 / total) : 0;
}

QString NotesTreeState::searchIndexError() const
{
    // Empty unless the index has failed.
    return _searchIndex && _searchIndex->state() == SearchIndex::State::Failed ? _searchIndex->lastError() : QString();
}

bool NotesTreeState::searchIndexReady() const
{
    return _searchIndex && _searchIndex->state() == SearchIndex::State::Ready;
}

void NotesTreeState::_performEndSearch()
{
    // Cleared so that later typing checks see empty text.
    _searchText.clear();
    _loadNotes();
}

void NotesTreeState::_createNewNote()
{
    if (!_selectedNotebook)
        return;
    try {
        const std::optional<Note> selected = _selection ? _selection->selectedNote() : std::nullopt;
        const QString notebookId = _selectedNotebook->id();
        // A new chat goes into the selected folder; with a chat selected, even one inside a
        // folder, it goes to the top level.
        const bool inFolder = selected && selected->isFolder() == 1 && selected->id();
        const QString parentId = inFolder ? *selected->id() : rootId;
        const QDateTime now = QDateTime::currentDateTime();
        const Note note(Note::Fields{.title = AppTranslations::tr(QStringLiteral("homepage.new_chat")),
                                     .content = QString(),
                                     .parentId = parentId,
                                     .isFolder = 0,
                                     .notebookId = notebookId,
                                     .createdAt = now,
                                     .updatedAt = now});
        // The new id is looked up in the reloaded list below, so the note selected is the stored
        // one.
        const QString newId = _database->insertNote(notebookId, note);

        const QList<Note> *list = nullptr;
        if (parentId == rootId) {
            // Read directly rather than through _loadNotes, which would select a note of its own.
            _notes = _database->getNotes(notebookId, rootId, notesOrderText(_notesOrderBy));
            emit treeChanged();
            list = &_notes;
        } else {
            // Fills _folderChildren for the folder, which is then expanded so the new chat is
            // visible.
            _loadFolderChildren(*selected);
            if (!_expandedFolders.contains(parentId)) {
                _expandedFolders.insert(parentId);
                emit treeChanged();
            }
            // If loading the folder failed, this gives an empty list and the lookup below throws.
            list = &_folderChildren[parentId];
        }
        const auto found = std::find_if(list->cbegin(), list->cend(), [&newId](const Note &n) { return n.id() == newId; });
        // The chat stays stored; only its selection is skipped and an error shown.
        if (found == list->cend())
            throw std::runtime_error(parentId == rootId ? "Created note not found in the root list"
                                                        : "Created note not found");
        if (_selection)
            _selection->_selectNote(*found);
    } catch (const std::exception &e) {
        showError(errorMessage(e));
    }
}

QCoro::Task<> NotesTreeState::_showNewFolderDialog()
{
    if (!_selectedNotebook)
        co_return;
    // Checked after the dialog, since the state may be destroyed while it is open.
    QPointer<NotesTreeState> self(this);
    const QString notebookId = _selectedNotebook->id();
    const std::optional<Note> selected = _selection ? _selection->selectedNote() : std::nullopt;

    NewFolderRequest request;
    request.initialName = AppTranslations::tr(QStringLiteral("homepage.new_folder"));
    // The parent choices are the top level plus the selected folder, or the selected chat's
    // folder. Example: a chat inside folder F gives {top level, F} and initialParent 1, so F is
    // proposed.
    request.parents.append({rootId, AppTranslations::tr(QStringLiteral("homepage.root_folder"))});
    if (selected && selected->isFolder() == 1 && selected->id()) {
        request.parents.append({*selected->id(), selected->title()});
    } else if (selected && selected->parentId() != rootId) {
        try {
            const Note parent = _database->getNote(notebookId, selected->parentId());
            request.parents.append({selected->parentId(), parent.title()});
        } catch (const std::exception &) {
            // Not reported: the root is proposed instead.
        }
    }
    request.initialParent = static_cast<int>(request.parents.size()) - 1;

    // notebookId was taken before waiting, so the folder goes into the notebook that was selected
    // when the dialog opened.
    const std::optional<NewFolderAnswer> answer = co_await _ui->askNewFolder(request);
    if (!self || !answer)
        co_return;
    try {
        QString name = answer->name.trimmed();
        // An empty or blank name becomes the default folder name.
        if (name.isEmpty())
            name = AppTranslations::tr(QStringLiteral("homepage.new_folder"));
        const QDateTime now = QDateTime::currentDateTime();
        const Note folder(Note::Fields{.title = name,
                                       .content = QString(),
                                       .parentId = answer->parentId,
                                       .isFolder = 1,
                                       .notebookId = notebookId,
                                       .createdAt = now,
                                       .updatedAt = now});
        const QString id = self->_database->insertNote(notebookId, folder);
        if (answer->parentId == rootId)
            self->_loadNotes();
        else
            self->_reloadNote(folder.copyWith({.id = id}), false);
    } catch (const std::exception &e) {
        self->showError(errorMessage(e));
    }
}

// ---------------------------------------------------------------- note operations

QCoro::Task<> NotesTreeState::_renameNote(Note note)
{
    QPointer<NotesTreeState> self(this);
    // The trimmed title goes to the selection state, which does the renaming.
    const std::optional<QString> title = co_await _ui->askRename(note.title());
    if (self && title && self->_selection)
        self->_selection->renameNoteTitle(note, title->trimmed());
}

void NotesTreeState::duplicateNote(const Note &note)
{
    if (!_selectedNotebook || !note.id())
        return;
    try {
        // The duplicate is placed under the same parent as the original, which is then reloaded.
        const QString id = _database->duplicateNote(_selectedNotebook->id(), *note.id(), note.parentId());
        _reloadNote(note.copyWith({.id = id}), false);
    } catch (const std::exception &e) {
        showError(errorMessage(e));
    }
}

QCoro::Task<> NotesTreeState::deleteNote(Note note)
{
    QPointer<NotesTreeState> self(this);
    const bool confirmed = co_await _ui->confirmDelete();
    // Nothing is deleted when the dialog is refused or the state or page is gone meanwhile.
    if (!confirmed || !self || !self->attached() || !self->_selectedNotebook || !note.id())
        co_return;
    try {
        self->_database->deleteNote(self->_selectedNotebook->id(), *note.id());
    } catch (const std::exception &e) {
        // The store has logged it; nothing changes here.
        qCDebug(lcHome).noquote() << "Delete failed:" << errorText(e);
        co_return;
    }
    // A folder goes with everything below it: no chat of that subtree may
    // stay selected (the rule below only clears the deleted item itself).
    ChatSelectionState *selection = self->_selection;
    // If the selected chat can no longer be read after a folder is deleted, it is taken to have
    // been inside that folder. Example: deleting folder F while chat C in F is selected makes
    // getNote(C) throw, so the selection is cleared.
    if (note.isFolder() == 1 && selection && selection->selectedNote() && selection->selectedNote()->id() != note.id()) {
        try {
            self->_database->getNote(self->_selectedNotebook->id(), *selection->selectedNote()->id());
        } catch (const std::exception &) {
            selection->clearSelection();
        }
    }
    // Reloads the deleted note's parent and deselects the note if it was selected.
    self->_reloadNote(note, true);
}

Note NotesTreeState::rootPseudoFolder()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Offered as the top-level choice in the folder picker; targetIdOf turns its "root" id back
    // into rootId.
    return Note(Note::Fields{.id = QStringLiteral("root"),
                             .title = QStringLiteral("Root Folder"),
                             .parentId = rootId,
                             .isFolder = 1,
                             .createdAt = now,
                             .updatedAt = now});
}

void NotesTreeState::_loadAllFolderContents(const Note &folder, QList<Note> &all)
{
    // Depth first; recursion goes as deep as the folders are nested, and callers must have a
    // notebook selected.
    const QList<Note> children =
        _database->getNotes(_selectedNotebook->id(), *folder.id(), notesOrderText(_notesOrderBy));
    all.append(children);
    for (const Note &child : children)
        if (child.isFolder() == 1 && child.id())
            _loadAllFolderContents(child, all);
}

void NotesTreeState::_removeSubfolders(QList<Note> &candidates, const QString &folderId)
{
    // Iterative so that deep trees cannot exhaust the stack.
    QStringList pending{folderId};
    while (!pending.isEmpty()) {
        // Each removed child's id is queued, so its own children are removed too.
        const QString parent = pending.takeLast();
        for (auto it = candidates.begin(); it != candidates.end();) {
            if (it->parentId() == parent) {
                if (it->id())
                    pending.append(*it->id());
                it = candidates.erase(it);
            } else {
                ++it;
            }
        }
    }
}

QList<Note> NotesTreeState::collectFolderCandidates(const Note &note)
{
    QList<Note> all = _database->getNotes(_selectedNotebook->id(), rootId, notesOrderText(_notesOrderBy));
    // A copy to iterate, because the loop appends to all.
    const QList<Note> roots = all;
    for (const Note &item : roots)
        if (item.isFolder() == 1 && item.id())
            _loadAllFolderContents(item, all);
    QList<Note> candidates;
    candidates.append(rootPseudoFolder());
    for (const Note &item : std::as_const(all))
        if (item.isFolder() == 1)
            candidates.append(item);
    // A note cannot be moved or copied into itself.
    candidates.removeIf([&note](const Note &c) { return c.id() == note.id(); });
    // A folder cannot go into any folder below it.
    if (note.isFolder() == 1 && note.id())
        _removeSubfolders(candidates, *note.id());
    return candidates;
}

QString NotesTreeState::targetIdOf(const Note &target)
{
    const QString id = target.id().value_or(rootId);
    // Example: the pseudo folder's "root", rootId itself and any id under 16 characters map to
    // rootId; a longer id is used as it is.
    return (id == u"root" || id.size() < 16) ? rootId : id;
}

QCoro::Task<> NotesTreeState::showCopyToFolder(Note note)
{
    co_await showFolderPicker(FolderPickerMode::Copy, note);
}

QCoro::Task<> NotesTreeState::showMoveToFolder(Note note)
{
    co_await showFolderPicker(FolderPickerMode::Move, note);
}

QCoro::Task<> NotesTreeState::showFolderPicker(FolderPickerMode mode, Note note)
{
    if (!_selectedNotebook)
        co_return;
    QList<Note> candidates;
    try {
        candidates = collectFolderCandidates(note);
    } catch (const std::exception &e) {
        showError(errorMessage(e));
        co_return;
    }
    QPointer<NotesTreeState> self(this);
    // Named arguments only: GCC 12 destroys temporaries of a co_await
    // expression twice.
    const FolderPickerRequest request{mode, candidates};
    // Called by the picker for each chosen target and reports success; it checks self, because the
    // picker may outlive the state.
    const std::function<QCoro::Task<bool>(Note)> apply = [self, note, mode](Note target) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        if (mode == FolderPickerMode::Copy)
            co_return co_await self->applyCopy(note, target);
        co_return co_await self->applyMove(note, target);
    };
    co_await _ui->pickFolder(request, apply);
}

QCoro::Task<bool> NotesTreeState::applyCopy(Note note, Note target)
{
    if (!_selectedNotebook || !note.id())
        co_return false;
    try {
        const QString targetId = targetIdOf(target);
        // The copy only tells _reloadNote which parent to refresh; the database makes the real
        // copy.
        const Note copy = note.copyWith({.parentId = targetId, .updatedAt = QDateTime::currentDateTime()});
        _database->copyNoteToParent(_selectedNotebook->id(), note, targetId);
        _reloadNote(copy, false);
        co_return true;
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Copy failed:" << errorText(e);
        co_return false;
    }
}

QCoro::Task<bool> NotesTreeState::applyMove(Note note, Note target)
{
    // Choosing the note's current parent counts as success without a write.
    if (target.id() == note.parentId())
        co_return true;
    if (!_selectedNotebook || !note.id())
        co_return false;
    try {
        const QString targetId = targetIdOf(target);
        const Note moved = note.copyWith({.parentId = targetId, .updatedAt = QDateTime::currentDateTime()});
        _database->moveNoteToParent(_selectedNotebook->id(), *note.id(), targetId);
        // The old parent is reloaded through the unchanged note, the new one through the moved
        // copy.
        _reloadNote(note, false);
        _reloadNote(moved, false);
        co_return true;
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Move failed:" << errorText(e);
        co_return false;
    }
}
