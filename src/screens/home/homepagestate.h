// Everything the main window shows, without widgets: the notebooks and the
// selected notebook, the notes tree (root list, open folders, their cached
// children), the selected note, the enabled models and the selected model,
// and one live ChatProcess per chat that is on screen or still streaming.
//
// The widgets draw from this state and forward input to it; dialogs and
// snack bars come back through HomePageUi. changed() asks for a redraw.
// UI thread only; coroutines re-check that the state still exists after
// every co_await.
#pragma once

#include "models/aimodel.h"
#include "models/note.h"
#include "models/notebook.h"
#include "screens/home/homepageui.h"
#include "services/searchtext.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class ChatProcess;
class DatabaseService;
class BackgroundService;
class SearchIndex;

class HomePageState final : public QObject
{
    Q_OBJECT

public:
    static constexpr double railWidth = 54;
    static constexpr double dividerWidth = 2;
    static constexpr double minPanelWidth = 280;
    static constexpr double minChatWidth = 600;

    // The store and the background service default to the process-wide ones.
    explicit HomePageState(HomePageUi *ui, DatabaseService *database = nullptr,
                           BackgroundService *background = nullptr, QObject *parent = nullptr);
    ~HomePageState() override;

    // Creation: starts the start-up sequence and the background service.
    void start();
    // After the first frame: listen to model catalogue changes.
    void onFirstFrame();

    // Polling periods of the start-up waits (tests shorten them).
    void setPollIntervals(std::chrono::milliseconds attached, std::chrono::milliseconds ready);

    // --- fields ---
    bool isLoading() const { return _isLoading; }
    bool isSearching() const { return _isSearching; }
    int notesOrderBy() const { return _notesOrderBy; }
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
    const std::optional<Note> &selectedNote() const { return _selectedNote; }
    const QSet<QString> &expandedFolders() const { return _expandedFolders; }
    const QHash<QString, QList<Note>> &folderChildren() const { return _folderChildren; }
    const std::optional<QList<AIModel>> &models() const { return _models; }
    const std::optional<AIModel> &selectedModel() const { return _selectedModel; }
    double leftPanelWidth() const { return _leftPanelWidth; }
    bool isDraggingDivider() const { return _isDraggingDivider; }
    int hoveredMessageIndex() const { return _hoveredMessageIndex; }
    QString searchText() const { return _searchText; }
    QString messageText() const { return _messageText; }

    ChatProcess *chatProcess(const QString &noteId) const;
    // Chats whose changes are not stored (a failed save, or one refused
    // because another program changed the chat). Such chats are kept alive
    // until they are saved or the window closes.
    QList<ChatProcess *> unsavedChats() const;
    // Tries once more to save every chat with unsaved changes (on close);
    // true when none is left unsaved.
    bool saveAllChats();
    // The process of the selected chat, created when missing (the chat panel
    // does this when it draws a chat that has none).
    ChatProcess *ensureSelectedChatProcess();
    bool isSelectedChatBusy() const;
    bool isChatSelected() const;

    // --- helpers shared with the widgets ---
    static QString notesOrderText(int orderBy);
    static QString displayTitle(const QString &title);
    // The automatic title of a chat: its first prompt on one line.
    static QString titleFromPrompt(const QString &prompt);
    static int indentFor(int depth) { return depth * 12 + 8; }
    static QString formatDateTime(const QDateTime &time, const QDateTime &now = QDateTime::currentDateTime());
    // The title bar's time text, recomputed at each redraw.
    QString lastUpdateText();

    // --- layout ---
    // Applies the width limit for a window this wide (call on every layout).
    void layoutForWindowWidth(double windowWidth);
    void setDraggingDivider(bool dragging);
    void dragDivider(double dx);

    // A first download of the model list failed and none is cached: the
    // loading screen may offer to go on with the catalogue's fallback list.
    bool offersContinueWithoutDownload() const { return _offerContinue; }
    // Ends the wait for the background service; it keeps trying as before.
    void continueWithoutDownload();

    // --- start-up and selection ---
    QCoro::Task<> _initializeApp();
    void _checkStartMaxWindow();
    void _loadNotebooks();
    Notebook _addDefaultNotebook();
    Notebook _createDefaultNotebook();
    void _selectNotebook(const Notebook &notebook);
    void _loadNotes();
    void _selectNote(const Note &note);
    void _loadConversation();
    void _reloadNote(const Note &note, bool clearSelection);
    void _loadModels();
    void _loadModel();
    void _loadDefaultModel();
    void updateModelWithId(const QString &id);
    void updateModel(const AIModel &model);

    // --- tree panel ---
    void _clickHomepage();
    void _clickSettings();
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

    // --- chat panel ---
    // What a key press in the message field does, decided before the field
    // sees it: Enter sends (unless busy), Shift+Enter replaces the selection
    // with a line break, everything else (the keypad's Enter too) is the field's.
    struct MessageKeyResult
    {
        bool consumed = false;
        bool send = false;
        std::optional<QString> text;  // new field text, when it changes
        int cursor = -1;              // caret position in the new text
    };
    static MessageKeyResult messageKey(const QString &text, int selectionStart, int selectionEnd, bool isEnter,
                                       bool shift, bool keypad, bool busy);

    // The message field's text, handed over when it is sent (the field keeps
    // it while it is typed; typing redraws nothing).
    void setMessageText(const QString &text) { _messageText = text; }
    void setHoveredMessageIndex(int index);
    void _clickOnSend(bool isBusy);
    QCoro::Task<> _sendMessage(QString text);
    QCoro::Task<> _clickClearAllMessages();
    void _copyMessageContent(const QString &content);
    void _deleteMessagePair(int index);
    void chooseModel(const QString &value);
    void updateMessage(const QString &noteId, bool finished, const QString &modelId);
    void renameNoteTitle(const Note &note, const QString &title);

signals:
    // Something the window draws has changed.
    void changed();
    // The selected chat's state changed beyond its text: loaded, busy or
    // idle, messages added or removed, another model (the chat panel
    // redraws its controls; the message list follows the chat's model).
    void selectedChatUpdated();
    // _sendMessage took the field's text: the field empties.
    void messageTextCleared();
    // The selected notebook's search index made progress or changed state:
    // only the notes panel's status line follows (no redraw of the page,
    // which a build of a large notebook would otherwise ask for many times).
    void searchIndexChanged();
    // The message under the pointer changed (-1 for none).
    void hoveredMessageChanged(int index);

private:
    bool attached() const;
    void redraw();
    void showError(const QString &message);
    QString notebookIdFor(const Note &note) const;
    ChatProcess *createProcess(const QString &noteId, const QString &notebookId);
    void dropProcess(const QString &noteId);
    void _loadAllFolderContents(const Note &folder, QList<Note> &all);
    QCoro::Task<> showFolderPicker(FolderPickerMode mode, Note note);
    QCoro::Task<bool> applyCopy(Note note, Note target);
    QCoro::Task<bool> applyMove(Note note, Note target);
    static QString targetIdOf(const Note &target);
    void watchSearchIndex();

    HomePageUi *_ui;
    DatabaseService *_database;
    BackgroundService *_background;

    int _notesOrderBy = 0;
    bool _isLoading = true;
    bool _isSearching = false;
    QList<Notebook> _notebooks;
    QList<DamagedNotebook> _damagedNotebooks;
    std::optional<Notebook> _selectedNotebook;
    QList<Note> _notes;
    std::optional<Note> _selectedNote;
    QString _lastUpdateText;
    QSet<QString> _expandedFolders;
    QHash<QString, QList<Note>> _folderChildren;
    QString _searchText;
    QString _searchQuery;
    QHash<QString, SearchText::Snippet> _snippets;
    QPointer<SearchIndex> _searchIndex;
    QString _messageText;
    std::optional<QList<AIModel>> _models;
    std::optional<AIModel> _selectedModel;
    std::map<QString, ChatProcess *> _chatProcesses;  // owned (QObject children)
    double _leftPanelWidth = minPanelWidth;
    double _lastAvailable = 0;
    bool _isDraggingDivider = false;
    int _hoveredMessageIndex = -1;
    // What the last report of the selected chat showed, to tell a streamed
    // piece (which only its row redraws) from a change the panel draws.
    struct ReportedChat
    {
        QString noteId;
        bool busy = false;
        int count = -1;
    } _reported;

    int _modelsListener = -1;
    bool _offerContinue = false;
    bool _continueWithoutDownload = false;
    bool _started = false;
    std::chrono::milliseconds _attachedPoll{100};
    std::chrono::milliseconds _readyPoll{1000};
};
