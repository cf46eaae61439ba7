#include "screens/home/homepagestate.h"

#include "buildconfig.h"
#include "services/backgroundservice.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "services/searchindex.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcHome, "parvello.home")

namespace {

const QString rootId = QStringLiteral("0");
const QString fallbackModelId = QStringLiteral("Gemini-2.0-exp");

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// "error: " and the error's text, in the user's language.
QString errorMessage(const std::exception &e)
{
    return AppTranslations::tr(QStringLiteral("homepage.errors.generic"),
                               QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}});
}

} // namespace

HomePageState::HomePageState(HomePageUi *ui, DatabaseService *database, BackgroundService *background,
                             QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _database(database ? database : &DatabaseService::instance())
    , _background(background ? background : &BackgroundService::instance())
{
}

HomePageState::~HomePageState()
{
    if (_modelsListener >= 0)
        AIModel::removeModelsChangedListener(_modelsListener);
    if (_started)
        _background->stop();
    // Chat processes are children and go with us; a reply still streaming
    // into one is abandoned with the window.
}

void HomePageState::setPollIntervals(std::chrono::milliseconds attached, std::chrono::milliseconds ready)
{
    _attachedPoll = attached;
    _readyPoll = ready;
}

void HomePageState::start()
{
    if (_started)
        return;
    _started = true;
    connect(_background, &BackgroundService::checkFinished, this, [this] {
        const bool offer = !_background->isReady();
        if (offer != _offerContinue) {
            _offerContinue = offer;
            redraw();
        }
    });
    // The service first: with a model list cached from an earlier run it is
    // ready at once, and the start-up below need not wait for it at all.
    _background->start();
    _initializeApp();
}

void HomePageState::onFirstFrame()
{
    if (_modelsListener >= 0)
        return;
    QPointer<HomePageState> self(this);
    _modelsListener = AIModel::addModelsChangedListener([self] {
        if (self)
            self->_loadModels();
    });
}

bool HomePageState::attached() const
{
    return _ui && _ui->isAttached();
}

void HomePageState::redraw()
{
    emit changed();
}

void HomePageState::showError(const QString &message)
{
    if (attached())
        _ui->showErrorSnackBar(message);
}

// ---------------------------------------------------------------- helpers

QString HomePageState::notesOrderText(int orderBy)
{
    switch (orderBy) {
    case 1: return QStringLiteral("updated_at ASC");
    case 2: return QStringLiteral("title ASC");
    case 3: return QStringLiteral("title DESC");
    default: return QStringLiteral("updated_at DESC");
    }
}

QString HomePageState::displayTitle(const QString &title)
{
    return title.size() > 50 ? title.left(47) + QStringLiteral("...") : title;
}

QString HomePageState::titleFromPrompt(const QString &prompt)
{
    // A title is one line: line breaks (and other line separators) become
    // spaces.
    QString title = prompt;
    title.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar &c : title)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    return title;
}

QString HomePageState::formatDateTime(const QDateTime &time, const QDateTime &now)
{
    const qint64 days = time.msecsTo(now) / (24LL * 3600 * 1000);
    const QString hhmm = time.toString(QStringLiteral("HH:mm"));
    if (days == 0)
        return QStringLiteral("Today ") + hhmm;
    if (days == 1)
        return QStringLiteral("Yesterday ") + hhmm;
    if (days >= 3)
        return time.toString(QStringLiteral("yyyy-MM-dd"));
    static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return QString::fromLatin1(weekdays[time.date().dayOfWeek() - 1]) + u' ' + hhmm;
}

QString HomePageState::lastUpdateText()
{
    if (!isChatSelected()) {
        _lastUpdateText = QStringLiteral(" ");
        return _lastUpdateText;
    }
    ChatProcess *process = chatProcess(*_selectedNote->id());
    if (!process) {
        _lastUpdateText = QStringLiteral(" ");
    } else if (const auto when = process->updatedAt()) {
        _lastUpdateText = formatDateTime(*when);
    }
    return _lastUpdateText;
}

QString HomePageState::notebookIdFor(const Note &note) const
{
    if (note.notebookId() && !note.notebookId()->isEmpty())
        return *note.notebookId();
    return _selectedNotebook ? _selectedNotebook->id() : QString();
}

bool HomePageState::isChatSelected() const
{
    return _selectedNote && _selectedNote->id() && _selectedNote->isFolder() != 1;
}

ChatProcess *HomePageState::chatProcess(const QString &noteId) const
{
    const auto it = _chatProcesses.find(noteId);
    return it == _chatProcesses.end() ? nullptr : it->second;
}

bool HomePageState::isSelectedChatBusy() const
{
    if (!isChatSelected())
        return false;
    const ChatProcess *process = chatProcess(*_selectedNote->id());
    return process && process->isProcessing();
}

ChatProcess *HomePageState::createProcess(const QString &noteId, const QString &notebookId)
{
    QPointer<HomePageState> self(this);
    auto *process = new ChatProcess(noteId, notebookId,
                                    [self](const QString &id, bool finished, const QString &modelId) {
                                        if (self)
                                            self->updateMessage(id, finished, modelId);
                                    },
                                    this);
    // A save that fails or recovers changes the selected chat's title bar
    // mark without any new message.
    connect(process, &ChatProcess::saveStateChanged, this, [this, noteId] {
        if (_selectedNote && _selectedNote->id() == noteId)
            emit selectedChatUpdated();
    });
    _chatProcesses[noteId] = process;
    return process;
}

QList<ChatProcess *> HomePageState::unsavedChats() const
{
    QList<ChatProcess *> unsaved;
    for (const auto &[id, process] : _chatProcesses)
        if (process->hasUnsavedChanges())
            unsaved.append(process);
    return unsaved;
}

bool HomePageState::saveAllChats()
{
    bool allSaved = true;
    for (const auto &[id, process] : _chatProcesses)
        allSaved = process->flush() && allSaved;
    return allSaved;
}

void HomePageState::dropProcess(const QString &noteId)
{
    const auto it = _chatProcesses.find(noteId);
    if (it == _chatProcesses.end())
        return;
    // A chat that could not be saved stays in memory: it is tried again on
    // its next change and when the window closes.
    if (it->second->hasUnsavedChanges() && !it->second->flush())
        return;
    // The process may be the one calling us: let it finish its call first.
    it->second->deleteLater();
    _chatProcesses.erase(it);
}

ChatProcess *HomePageState::ensureSelectedChatProcess()
{
    if (!isChatSelected())
        return nullptr;
    const QString id = *_selectedNote->id();
    if (ChatProcess *existing = chatProcess(id))
        return existing;
    return createProcess(id, notebookIdFor(*_selectedNote));
}

// ---------------------------------------------------------------- layout

void HomePageState::layoutForWindowWidth(double windowWidth)
{
    // Everything beside the tree panel: the rail, the divider and the chat
    // area's 600 (with 44 for the 54-wide rail the widest panel lost its
    // right edge).
    const double available = windowWidth - railWidth - dividerWidth;
    _lastAvailable = available;
    const double limit = available - minChatWidth;
    if (_leftPanelWidth > limit)
        _leftPanelWidth = std::max(limit, minPanelWidth);
}

void HomePageState::setDraggingDivider(bool dragging)
{
    if (_isDraggingDivider == dragging)
        return;
    _isDraggingDivider = dragging;
    redraw();
}

void HomePageState::dragDivider(double dx)
{
    double width = _leftPanelWidth + dx;
    const double limit = _lastAvailable - minChatWidth;
    if (width < minPanelWidth)
        width = minPanelWidth;
    if (width > limit)
        width = std::max(limit, minPanelWidth);
    _leftPanelWidth = width;
    redraw();
}

// ---------------------------------------------------------------- start-up

QCoro::Task<> HomePageState::_initializeApp()
{
    QPointer<HomePageState> self(this);
    try {
        _notesOrderBy = AppSetting::getUserIntConfig(QStringLiteral("notes_order_by"), 0);
        _database->initialize();
        _loadNotebooks();
        _loadModels();
        while (self && !self->attached())
            co_await QCoro::sleepFor(self->_attachedPoll);
        // Wake when the service becomes ready (or, at the latest, after one
        // poll period, which also notices "continue without download").
        while (self && !self->_background->isReady() && !self->_continueWithoutDownload) {
            BackgroundService *background = self->_background;
            const std::chrono::milliseconds poll = self->_readyPoll;
            co_await qCoro(background, &BackgroundService::readyChanged, poll);
        }
        if (self && self->attached()) {
            self->_isLoading = false;
            self->redraw();
            self->_checkStartMaxWindow();
        }
    } catch (const std::exception &e) {
        if (self && self->attached()) {
            self->_isLoading = false;
            self->redraw();
            self->_ui->showErrorSnackBar(errorMessage(e));
        }
    }
}

void HomePageState::continueWithoutDownload()
{
    _continueWithoutDownload = true;
}

void HomePageState::_checkStartMaxWindow()
{
    if (AppSetting::getUserBoolConfig(QStringLiteral("start_max_window"), false))
        _ui->maximizeWindow();
    else
        _ui->centerWindow();
}

void HomePageState::_loadNotebooks()
{
    try {
        _selectedNotebook.reset();
        QList<Notebook> list = _database->getNotebooks();
        if (list.isEmpty())
            list.append(_addDefaultNotebook());
        // A notebook file that cannot be opened is set aside, named and left
        // as it is; the others stay usable.
        QList<Notebook> usable;
        QList<DamagedNotebook> damaged;
        for (const Notebook &notebook : list) {
            try {
                _database->initializeNotebookDb(notebook.id());
                usable.append(notebook);
            } catch (const std::exception &e) {
                qCWarning(lcHome).noquote() << "Error opening notebook " + notebook.id() + ": " + errorText(e);
                damaged.append({notebook, errorText(e)});
            }
        }
        if (!attached())
            return;
        _notebooks = usable;
        _damagedNotebooks = damaged;
        redraw();
        for (const DamagedNotebook &entry : std::as_const(_damagedNotebooks))
            showError(AppTranslations::tr(QStringLiteral("homepage.errors.damaged_notebook"),
                                          QHash<QString, QString>{{QStringLiteral("name"), entry.notebook.name()},
                                                                  {QStringLiteral("error"), entry.error}}));
        if (!_notebooks.isEmpty() && !_selectedNotebook) {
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

Notebook HomePageState::_addDefaultNotebook()
{
    return _createDefaultNotebook();
}

Notebook HomePageState::_createDefaultNotebook()
{
    try {
        const Notebook notebook(QStringLiteral("Default"), QStringLiteral("Default"), QStringLiteral("local"));
        _database->createNotebook(notebook);
        AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), notebook.id());
        return notebook;
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error creating notebook: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.create_notebook"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
        throw;
    }
}

void HomePageState::_selectNotebook(const Notebook &notebook)
{
    try {
        _database->selectNotebook(notebook);
        if (_database->isReadOnly(notebook.id()))
            showError(AppTranslations::tr(QStringLiteral("notices.notebook_read_only")));
        _selectedNotebook = notebook;
        _selectedNote.reset();
        redraw();
        _loadNotes();
        AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), notebook.id());
        watchSearchIndex();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error selecting notebook: " + errorText(e);
        showError(errorMessage(e));
    }
}

void HomePageState::_loadNotes()
{
    try {
        _isSearching = false;
        if (!_selectedNotebook)
            throw std::runtime_error("No notebook selected");
        const QString notebookId = _selectedNotebook->id();
        _notes = _database->getNotes(notebookId, rootId, notesOrderText(_notesOrderBy));
        redraw();
        if (_notes.isEmpty())
            return;
        const QString last = AppSetting::getUserStringConfig(QStringLiteral("last_note_id_") + notebookId,
                                                             QStringLiteral("-1"));
        Note chosen = _notes.first();
        if (last != u"-1") {
            const auto found = std::find_if(_notes.cbegin(), _notes.cend(),
                                            [&last](const Note &n) { return n.id() == last; });
            if (found != _notes.cend())
                chosen = *found;
        }
        _selectNote(chosen);
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error loading chats: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.load_chats"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
    }
}

void HomePageState::_selectNote(const Note &note)
{
    if (!note.id()) {
        qCWarning(lcHome).noquote() << "Cannot select note: note ID is null";
        return;
    }
    if (_selectedNote && _selectedNote->id() == note.id())
        return;
    try {
        if (_selectedNotebook)
            AppSetting::setUserStringConfig(QStringLiteral("last_note_id_") + _selectedNotebook->id(), *note.id());
        if (!_selectedNotebook && note.notebookId()) {
            const auto found = std::find_if(_notebooks.cbegin(), _notebooks.cend(),
                                            [&note](const Notebook &n) { return n.id() == *note.notebookId(); });
            if (found == _notebooks.cend())
                throw std::runtime_error("Notebook not found: " + note.notebookId()->toStdString());
            _selectNotebook(*found);
        }
        if (note.isFolder() == 1) {
            _selectedNote = note;
            redraw();
            return;
        }
        if (_selectedNote && _selectedNote->id()) {
            ChatProcess *previous = chatProcess(*_selectedNote->id());
            if (previous && !previous->isProcessing())
                dropProcess(*_selectedNote->id());
        }
        _selectedNote = note;
        _loadConversation();
        redraw();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error selecting chat: " + errorText(e);
        showError(errorMessage(e));
    }
}

void HomePageState::_loadConversation()
{
    if (!_selectedNote)
        return;
    if (!_selectedNote->id()) {
        qCWarning(lcHome).noquote() << "ChatProcess: Cannot load conversation for note with null ID";
        return;
    }
    const QString notebookId = notebookIdFor(*_selectedNote);
    if (notebookId.isEmpty()) {
        qCWarning(lcHome).noquote() << "ChatProcess: Cannot load conversation without a valid notebook ID";
        return;
    }
    const QString noteId = *_selectedNote->id();
    if (!chatProcess(noteId))
        createProcess(noteId, notebookId);
    else
        updateMessage(noteId, false, _selectedModel ? _selectedModel->id() : QString());
}

void HomePageState::_reloadNote(const Note &note, bool clearSelection)
{
    if (note.parentId() == rootId) {
        _loadNotes();
    } else {
        try {
            const QString notebookId = _selectedNotebook ? _selectedNotebook->id() : QString();
            const Note parent = _database->getNote(notebookId, note.parentId());
            if (parent.id() && _expandedFolders.contains(*parent.id()))
                _loadFolderChildren(parent);
        } catch (const std::exception &) {
            // The parent is gone: show the root list again.
            _loadNotes();
        }
    }
    if (_selectedNote && note.id() && _selectedNote->id() == note.id()) {
        if (clearSelection)
            _selectedNote.reset();
        redraw();
    }
}

void HomePageState::_loadModels()
{
    try {
        _models = AIModel::getAllEnabledModels();
    } catch (...) {
        if (attached())
            redraw();
        throw;
    }
    if (attached()) {
        redraw();
        _loadModel();
    }
}

void HomePageState::_loadModel()
{
    _loadDefaultModel();
    _loadConversation();
    redraw();
}

void HomePageState::_loadDefaultModel()
{
    const QString fallback = AppSetting::getUserStringConfig(QStringLiteral("defaultModelId"), fallbackModelId);
    updateModelWithId(AppSetting::getUserStringConfig(QStringLiteral("modelId"), fallback));
}

void HomePageState::updateModelWithId(const QString &id)
{
    if (!_models || _models->isEmpty()) {
        qCWarning(lcHome).noquote() << "Cannot update model: models list is empty or null";
        return;
    }
    const QList<AIModel> &models = *_models;
    const auto byId = [&models](const QString &wanted) {
        return std::find_if(models.cbegin(), models.cend(), [&wanted](const AIModel &m) { return m.id() == wanted; });
    };
    auto found = byId(id);
    if (found == models.cend())
        found = byId(fallbackModelId);
    updateModel(found != models.cend() ? *found : models.first());
}

void HomePageState::updateModel(const AIModel &model)
{
    if (model.id().isEmpty()) {
        qCWarning(lcHome).noquote() << "Cannot update model: model ID is null or empty";
        return;
    }
    if (_selectedModel && _selectedModel->id() == model.id())
        return;
    _selectedModel = model;
    redraw();
    AppSetting::setUserStringConfig(QStringLiteral("selected_model_id"), model.id());
}

// ---------------------------------------------------------------- tree panel

void HomePageState::_clickHomepage()
{
    _ui->openUrl(QUrl(QString::fromUtf8(BuildConfig::productUrl)));
}

void HomePageState::_clickSettings()
{
    _ui->openSettings(0);
}

void HomePageState::_toggleFolderExpansion(const Note &note)
{
    if (note.isFolder() != 1 || !note.id())
        return;
    const QString id = *note.id();
    if (_expandedFolders.contains(id)) {
        _expandedFolders.remove(id);
        redraw();
        return;
    }
    _expandedFolders.insert(id);
    redraw();
    _loadFolderChildren(note);
}

void HomePageState::_loadFolderChildren(const Note &folder)
{
    if (!folder.id() || !_selectedNotebook)
        return;
    try {
        const QList<Note> children =
            _database->getNotes(_selectedNotebook->id(), *folder.id(), notesOrderText(_notesOrderBy));
        _folderChildren.insert(*folder.id(), children);
        redraw();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error loading folder children: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.load_folder_children"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
    }
}

void HomePageState::_performSearch()
{
    const QString text = _searchText.trimmed();
    if (text.isEmpty()) {
        _loadNotes();
        redraw();
        return;
    }
    if (!_selectedNotebook)
        return;
    try {
        const QList<Note> results = _database->searchNotes(_selectedNotebook->id(), text);
        _searchQuery = text;
        _snippets.clear();
        _handleSearchResults(results);
    } catch (const std::exception &e) {
        // A failing search leaves the list as it was.
        qCDebug(lcHome).noquote() << "Search failed:" << errorText(e);
    }
}

void HomePageState::_handleSearchResults(const QList<Note> &results)
{
    _isSearching = true;
    _notes = results;
    if (results.isEmpty()) {
        _selectedNote.reset();
    } else if (!(_selectedNote && results.first().id() == _selectedNote->id())) {
        _selectNote(results.first());
    }
    redraw();
}

void HomePageState::searchAsYouType()
{
    const QString text = _searchText.trimmed();
    if (text.isEmpty()) {
        if (_isSearching)
            _loadNotes();
        return;
    }
    if (!_selectedNotebook || (_isSearching && text == _searchQuery))
        return;
    try {
        const QList<Note> results = _database->searchNotes(_selectedNotebook->id(), text);
        _isSearching = true;
        _notes = results;
        _searchQuery = text;
        _snippets.clear();
        redraw();
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Search failed:" << errorText(e);
    }
}

SearchText::Snippet HomePageState::searchSnippet(const Note &note)
{
    if (!_isSearching || !note.id() || !_selectedNotebook)
        return {};
    const auto cached = _snippets.constFind(*note.id());
    if (cached != _snippets.cend())
        return *cached;
    SearchText::Snippet snippet;
    if (note.isFolder() != 1) {
        try {
            QStringList texts;
            if (note.content() && !note.content()->isEmpty())
                texts.append(*note.content());
            texts += _database->messageTexts(_selectedNotebook->id(), *note.id());
            snippet = SearchText::snippet(texts, _searchQuery);
        } catch (const std::exception &e) {
            qCDebug(lcHome).noquote() << "Search excerpt failed:" << errorText(e);
        }
    }
    _snippets.insert(*note.id(), snippet);
    return snippet;
}

void HomePageState::watchSearchIndex()
{
    SearchIndex *index = nullptr;
    try {
        if (_selectedNotebook)
            index = _database->searchIndex(_selectedNotebook->id());
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "No search index:" << errorText(e);
    }
    if (_searchIndex != index) {
        if (_searchIndex)
            disconnect(_searchIndex, nullptr, this, nullptr);
        _searchIndex = index;
        if (index)
            connect(index, &SearchIndex::progressChanged, this, &HomePageState::searchIndexChanged);
    }
    // Starts a build now if one is needed, so that it is usually done
    // before the first search.
    if (index)
        index->ensureCurrent();
    emit searchIndexChanged();
}

std::optional<int> HomePageState::searchIndexProgress() const
{
    if (!_searchIndex || _searchIndex->state() != SearchIndex::State::Building)
        return std::nullopt;
    const qint64 total = _searchIndex->totalCount();
    return total > 0 ? int(_searchIndex->builtCount() * 100 / total) : 0;
}

QString HomePageState::searchIndexError() const
{
    return _searchIndex && _searchIndex->state() == SearchIndex::State::Failed ? _searchIndex->lastError() : QString();
}

bool HomePageState::searchIndexReady() const
{
    return _searchIndex && _searchIndex->state() == SearchIndex::State::Ready;
}

void HomePageState::_performEndSearch()
{
    _searchText.clear();
    _loadNotes();
    redraw();
}

void HomePageState::_createNewNote()
{
    if (!_selectedNotebook)
        return;
    try {
        const QString notebookId = _selectedNotebook->id();
        const bool inFolder = _selectedNote && _selectedNote->isFolder() == 1 && _selectedNote->id();
        const QString parentId = inFolder ? *_selectedNote->id() : rootId;
        const QDateTime now = QDateTime::currentDateTime();
        const Note note(Note::Fields{.title = AppTranslations::tr(QStringLiteral("homepage.new_chat")),
                                     .content = QString(),
                                     .parentId = parentId,
                                     .isFolder = 0,
                                     .notebookId = notebookId,
                                     .createdAt = now,
                                     .updatedAt = now});
        const QString newId = _database->insertNote(notebookId, note);

        const QList<Note> *list = nullptr;
        if (parentId == rootId) {
            _notes = _database->getNotes(notebookId, rootId, notesOrderText(_notesOrderBy));
            redraw();
            list = &_notes;
        } else {
            const Note folder = *_selectedNote;
            _loadFolderChildren(folder);
            if (!_expandedFolders.contains(parentId)) {
                _expandedFolders.insert(parentId);
                redraw();
            }
            list = &_folderChildren[parentId];
        }
        const auto found = std::find_if(list->cbegin(), list->cend(), [&newId](const Note &n) { return n.id() == newId; });
        if (found == list->cend())
            throw std::runtime_error(parentId == rootId ? "Created note not found in the root list"
                                                        : "Created note not found");
        _selectNote(*found);
    } catch (const std::exception &e) {
        showError(errorMessage(e));
    }
}

QCoro::Task<> HomePageState::_showNewFolderDialog()
{
    if (!_selectedNotebook)
        co_return;
    QPointer<HomePageState> self(this);
    const QString notebookId = _selectedNotebook->id();

    NewFolderRequest request;
    request.initialName = AppTranslations::tr(QStringLiteral("homepage.new_folder"));
    request.parents.append({rootId, AppTranslations::tr(QStringLiteral("homepage.root_folder"))});
    if (_selectedNote && _selectedNote->isFolder() == 1 && _selectedNote->id()) {
        request.parents.append({*_selectedNote->id(), _selectedNote->title()});
    } else if (_selectedNote && _selectedNote->parentId() != rootId) {
        try {
            const Note parent = _database->getNote(notebookId, _selectedNote->parentId());
            request.parents.append({_selectedNote->parentId(), parent.title()});
        } catch (const std::exception &) {
            // Not reported: the root is proposed instead.
        }
    }
    request.initialParent = static_cast<int>(request.parents.size()) - 1;

    const std::optional<NewFolderAnswer> answer = co_await _ui->askNewFolder(request);
    if (!self || !answer)
        co_return;
    try {
        QString name = answer->name.trimmed();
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

QCoro::Task<> HomePageState::_renameNote(Note note)
{
    QPointer<HomePageState> self(this);
    const std::optional<QString> title = co_await _ui->askRename(note.title());
    if (self && title)
        self->renameNoteTitle(note, title->trimmed());
}

void HomePageState::duplicateNote(const Note &note)
{
    if (!_selectedNotebook || !note.id())
        return;
    try {
        const QString id = _database->duplicateNote(_selectedNotebook->id(), *note.id(), note.parentId());
        _reloadNote(note.copyWith({.id = id}), false);
    } catch (const std::exception &e) {
        showError(errorMessage(e));
    }
}

QCoro::Task<> HomePageState::deleteNote(Note note)
{
    QPointer<HomePageState> self(this);
    const bool confirmed = co_await _ui->confirmDelete();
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
    if (note.isFolder() == 1 && self->_selectedNote && self->_selectedNote->id() != note.id()) {
        try {
            self->_database->getNote(self->_selectedNotebook->id(), *self->_selectedNote->id());
        } catch (const std::exception &) {
            self->_selectedNote.reset();
            self->redraw();
        }
    }
    self->_reloadNote(note, true);
}

Note HomePageState::rootPseudoFolder()
{
    const QDateTime now = QDateTime::currentDateTime();
    return Note(Note::Fields{.id = QStringLiteral("root"),
                             .title = QStringLiteral("Root Folder"),
                             .parentId = rootId,
                             .isFolder = 1,
                             .createdAt = now,
                             .updatedAt = now});
}

void HomePageState::_loadAllFolderContents(const Note &folder, QList<Note> &all)
{
    const QList<Note> children =
        _database->getNotes(_selectedNotebook->id(), *folder.id(), notesOrderText(_notesOrderBy));
    all.append(children);
    for (const Note &child : children)
        if (child.isFolder() == 1 && child.id())
            _loadAllFolderContents(child, all);
}

void HomePageState::_removeSubfolders(QList<Note> &candidates, const QString &folderId)
{
    // Iterative so that deep trees cannot exhaust the stack.
    QStringList pending{folderId};
    while (!pending.isEmpty()) {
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

QList<Note> HomePageState::collectFolderCandidates(const Note &note)
{
    QList<Note> all = _database->getNotes(_selectedNotebook->id(), rootId, notesOrderText(_notesOrderBy));
    const QList<Note> roots = all;
    for (const Note &item : roots)
        if (item.isFolder() == 1 && item.id())
            _loadAllFolderContents(item, all);
    QList<Note> candidates;
    candidates.append(rootPseudoFolder());
    for (const Note &item : std::as_const(all))
        if (item.isFolder() == 1)
            candidates.append(item);
    candidates.removeIf([&note](const Note &c) { return c.id() == note.id(); });
    if (note.isFolder() == 1 && note.id())
        _removeSubfolders(candidates, *note.id());
    return candidates;
}

QString HomePageState::targetIdOf(const Note &target)
{
    const QString id = target.id().value_or(rootId);
    return (id == u"root" || id.size() < 16) ? rootId : id;
}

QCoro::Task<> HomePageState::showCopyToFolder(Note note)
{
    co_await showFolderPicker(FolderPickerMode::Copy, note);
}

QCoro::Task<> HomePageState::showMoveToFolder(Note note)
{
    co_await showFolderPicker(FolderPickerMode::Move, note);
}

QCoro::Task<> HomePageState::showFolderPicker(FolderPickerMode mode, Note note)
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
    QPointer<HomePageState> self(this);
    // Named arguments only: GCC 12 destroys temporaries of a co_await
    // expression twice.
    const FolderPickerRequest request{mode, candidates};
    const std::function<QCoro::Task<bool>(Note)> apply = [self, note, mode](Note target) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        if (mode == FolderPickerMode::Copy)
            co_return co_await self->applyCopy(note, target);
        co_return co_await self->applyMove(note, target);
    };
    co_await _ui->pickFolder(request, apply);
}

QCoro::Task<bool> HomePageState::applyCopy(Note note, Note target)
{
    if (!_selectedNotebook || !note.id())
        co_return false;
    try {
        const QString targetId = targetIdOf(target);
        const Note copy = note.copyWith({.parentId = targetId, .updatedAt = QDateTime::currentDateTime()});
        _database->copyNoteToParent(_selectedNotebook->id(), note, targetId);
        _reloadNote(copy, false);
        co_return true;
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Copy failed:" << errorText(e);
        co_return false;
    }
}

QCoro::Task<bool> HomePageState::applyMove(Note note, Note target)
{
    if (target.id() == note.parentId())
        co_return true;
    if (!_selectedNotebook || !note.id())
        co_return false;
    try {
        const QString targetId = targetIdOf(target);
        const Note moved = note.copyWith({.parentId = targetId, .updatedAt = QDateTime::currentDateTime()});
        _database->moveNoteToParent(_selectedNotebook->id(), *note.id(), targetId);
        _reloadNote(note, false);
        _reloadNote(moved, false);
        co_return true;
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Move failed:" << errorText(e);
        co_return false;
    }
}

// ---------------------------------------------------------------- chat panel

HomePageState::MessageKeyResult HomePageState::messageKey(const QString &text, int selectionStart, int selectionEnd,
                                                          bool isEnter, bool shift, bool keypad, bool busy)
{
    MessageKeyResult result;
    if (!isEnter || keypad)
        return result;
    result.consumed = true;
    if (shift) {
        const int from = std::clamp(std::min(selectionStart, selectionEnd), 0, static_cast<int>(text.size()));
        const int to = std::clamp(std::max(selectionStart, selectionEnd), 0, static_cast<int>(text.size()));
        result.text = text.left(from) + u'\n' + text.mid(to);
        result.cursor = from + 1;
        return result;
    }
    result.send = !busy;
    return result;
}

void HomePageState::setHoveredMessageIndex(int index)
{
    if (_hoveredMessageIndex == index)
        return;
    _hoveredMessageIndex = index;
    emit hoveredMessageChanged(index);
}

void HomePageState::_clickOnSend(bool isBusy)
{
    if (isBusy) {
        if (isChatSelected())
            if (ChatProcess *process = chatProcess(*_selectedNote->id()))
                process->cancel();
        return;
    }
    _sendMessage(_messageText);
}

QCoro::Task<> HomePageState::_sendMessage(QString text)
{
    if (text.trimmed().isEmpty())
        co_return;
    // A folder has no transcript: sending into one would make a process for
    // it, which the page never holds.
    if (!isChatSelected()) {
        qCWarning(lcHome).noquote() << "Cannot send message: No valid note selected";
        co_return;
    }
    if (!_selectedModel) {
        qCWarning(lcHome).noquote() << "Cannot send message: No model selected";
        _loadDefaultModel();
        if (!_selectedModel && _models && !_models->isEmpty()) {
            _selectedModel = _models->first();
            redraw();
        }
        if (!_selectedModel)
            co_return;
    }
    const QString notebookId = notebookIdFor(*_selectedNote);
    if (notebookId.isEmpty()) {
        qCWarning(lcHome).noquote() << "Cannot send message: No valid notebook ID";
        co_return;
    }
    const QString noteId = *_selectedNote->id();
    ChatProcess *process = chatProcess(noteId);
    if (!process)
        process = createProcess(noteId, notebookId);
    _messageText.clear();
    emit messageTextCleared();
    QPointer<ChatProcess> guard(process);
    QPointer<HomePageState> self(this);
    const AIModel model = *_selectedModel;
    co_await process->sendMessage(text, model);
    if (!guard || !self)
        co_return;
    if (guard->loadState() == ChatProcess::LoadState::Unreadable) {
        // Nothing was sent: the prompt goes back into the field.
        if (_messageText.isEmpty())
            _messageText = text;
        showError(AppTranslations::tr(QStringLiteral("notices.chat_unreadable")));
        redraw();
    }
}

QCoro::Task<> HomePageState::_clickClearAllMessages()
{
    QPointer<HomePageState> self(this);
    const bool confirmed = co_await _ui->confirmClearAll();
    if (!confirmed || !self || !self->isChatSelected())
        co_return;
    if (ChatProcess *process = self->chatProcess(*self->_selectedNote->id())) {
        process->clearMessages();
        self->redraw();
    }
}

void HomePageState::_copyMessageContent(const QString &content)
{
    _ui->copyToClipboard(content);
    _ui->showSnackBar(AppTranslations::tr(QStringLiteral("homepage.chatbox.copied")), 2000);
}

void HomePageState::_deleteMessagePair(int index)
{
    if (!isChatSelected())
        return;
    if (ChatProcess *process = chatProcess(*_selectedNote->id())) {
        process->deleteMessage(index);
        redraw();
    }
}

void HomePageState::chooseModel(const QString &value)
{
    if (value.isEmpty())
        return;
    if (value == u"custom_model") {
        _ui->openSettings(1);
        return;
    }
    if (!_models || _models->isEmpty())
        return;
    const auto found = std::find_if(_models->cbegin(), _models->cend(), [&value](const AIModel &m) { return m.id() == value; });
    // Set first so that updateModel sees no change: a manual choice is not
    // written to "selected_model_id".
    _selectedModel = found != _models->cend() ? *found : _models->first();
    updateModel(*_selectedModel);
    redraw();
}

void HomePageState::updateMessage(const QString &noteId, bool finished, const QString &modelId)
{
    ChatProcess *process = chatProcess(noteId);
    if (!process)
        return;
    if (_selectedNote && _selectedNote->id() == noteId) {
        if (finished && process->messages().size() == 2)
            renameNoteTitle(*_selectedNote, titleFromPrompt(process->messages().first().content));
        if (!(_selectedModel && _selectedModel->id() == modelId))
            updateModelWithId(modelId);
        // A streamed piece changes one row of the chat's model, which the
        // message list hears by itself (and follows when at its end); the
        // panel's controls change only with the busy state or the number of
        // messages.
        const ReportedChat now{noteId, process->isProcessing(), static_cast<int>(process->messages().size())};
        if (finished || now.noteId != _reported.noteId || now.busy != _reported.busy || now.count != _reported.count) {
            _reported = now;
            emit selectedChatUpdated();
        }
        return;
    }
    if (finished)
        dropProcess(noteId);
}

void HomePageState::renameNoteTitle(const Note &note, const QString &title)
{
    if (title.isEmpty() || title == note.title())
        return;
    try {
        _database->updateNoteTitle(_selectedNotebook ? _selectedNotebook->id() : QString(), note.id().value_or(QString()),
                                   title);
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Rename failed:" << errorText(e);
    }
    const Note renamed = note.copyWith({.title = title, .updatedAt = QDateTime::currentDateTime()});
    if (_selectedNote && _selectedNote->id() == note.id())
        _selectedNote = renamed;
    _reloadNote(renamed, false);
}
