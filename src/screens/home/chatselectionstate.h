// The selected note and what hangs on it, without widgets: the selected
// chat or folder, the enabled models and the selected model, one live
// ChatProcess per chat that is on screen or still streaming, and the chat
// panel's operations (send, stop, clear, copy, delete a message pair, the
// processes' change callback, naming a new chat after its first prompt).
//
// Its signals name what changed: the selection, the model list and choice,
// the selected chat's state; a streamed piece of text reaches only the
// chat's message model, not these signals. It reads the selected notebook
// from NotesTreeState and asks it to reload a list after a rename.
// UI thread only; coroutines re-check that the object still exists after
// every co_await.
#pragma once

#include "models/aimodel.h"
#include "models/note.h"
#include "screens/home/homepageui.h"

#include <QDateTime>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <map>
#include <optional>

class ChatProcess;
class DatabaseService;
class NotesTreeState;

class ChatSelectionState final : public QObject
{
    Q_OBJECT

public:
    ChatSelectionState(HomePageUi *ui, DatabaseService *database, NotesTreeState *tree, QObject *parent = nullptr);
    ~ChatSelectionState() override;

    // --- fields ---
    const std::optional<Note> &selectedNote() const { return _selectedNote; }
    const std::optional<QList<AIModel>> &models() const { return _models; }
    const std::optional<AIModel> &selectedModel() const { return _selectedModel; }
    int hoveredMessageIndex() const { return _hoveredMessageIndex; }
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
    // Reads the selected chat's transcript now rather than on the next turn
    // of the event loop (the start-up, once the models are known).
    void loadSelectedChatNow();
    bool isSelectedChatBusy() const;
    bool isChatSelected() const;

    // --- helpers shared with the widgets ---
    // The automatic title of a chat: its first prompt on one line, at most
    // maxTitleLength characters (a pasted document is no title, and a title
    // of megabytes would be carried through every list and redraw).
    static constexpr int maxTitleLength = 200;
    static QString titleFromPrompt(const QString &prompt);
    static QString formatDateTime(const QDateTime &time, const QDateTime &now = QDateTime::currentDateTime());
    // The title bar's time text, recomputed at each redraw.
    QString lastUpdateText();

    // --- selection ---
    void _selectNote(const Note &note);
    void _loadConversation();
    // Nothing selected any more (another notebook, a deleted note, no
    // search results).
    void clearSelection();

    // --- models ---
    void _loadModels();
    void _loadModel();
    void _loadDefaultModel();
    void updateModelWithId(const QString &id);
    void updateModel(const AIModel &model);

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
    // Another note is selected, none is, or the selected one got a new title.
    void selectionChanged();
    // The model list or the selected model changed.
    void modelsChanged();
    // The selected chat's state changed beyond its text: loaded, busy or
    // idle, messages added or removed, saved or not (the chat panel redraws
    // its controls; a streamed piece only changes a row of the chat's model).
    void selectedChatUpdated();
    // _sendMessage took the field's text: the field empties.
    void messageTextCleared();
    // A prompt that could not be sent goes back into the field.
    void messageTextRestored(const QString &text);
    // The message under the pointer changed (-1 for none).
    void hoveredMessageChanged(int index);

private:
    bool attached() const;
    void showError(const QString &message);
    QString notebookIdFor(const Note &note) const;
    ChatProcess *createProcess(const QString &noteId, const QString &notebookId);
    void dropProcess(const QString &noteId);

    HomePageUi *_ui;
    DatabaseService *_database;
    NotesTreeState *_tree;

    std::optional<Note> _selectedNote;
    QString _lastUpdateText;
    QString _messageText;
    std::optional<QList<AIModel>> _models;
    std::optional<AIModel> _selectedModel;
    std::map<QString, ChatProcess *> _chatProcesses;  // owned (QObject children)
    int _hoveredMessageIndex = -1;
    // What the last report of the selected chat showed, to tell a streamed
    // piece (which only its row redraws) from a change the panel draws.
    struct ReportedChat
    {
        QString noteId;
        bool busy = false;
        int count = -1;
    } _reported;
};
