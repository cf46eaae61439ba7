/*
 * Keeps the selected note, the enabled models with the chosen one, and a map from note id to the
 * ChatProcess that holds that chat, and routes the chat panel's actions to the selected chat's
 * process. Each process reports back through updateMessage. For the selected chat, updateMessage
 * names a new chat after its first prompt, follows the model the reply used, and emits
 * selectedChatUpdated only when the chat, its busy state or its message count changes. Processes
 * of other chats are dropped once their reply finishes, and selecting another note drops the
 * previous chat's process if it is idle. Start-up runs _loadModels, which runs _loadModel: the
 * default model first, then the selected chat's conversation.
 */
#include "screens/home/chatselectionstate.h"

#include "screens/home/notestreestate.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <stdexcept>

Q_DECLARE_LOGGING_CATEGORY(lcHome)

namespace {

// Used when neither setting names a model, and again when the stored id is not among the enabled
// models.
const QString fallbackModelId = QStringLiteral("Gemini-2.0-exp");

QString errorText(const std::exception &e)
{
    // The exception's message is read as UTF-8 for logs and snack bars.
    return QString::fromUtf8(e.what());
}

} // namespace

ChatSelectionState::ChatSelectionState(HomePageUi *ui, DatabaseService *database, NotesTreeState *tree, QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _database(database)
    , _tree(tree)
{
}

// Chat processes are children and go with us; a reply still streaming into
// one is abandoned with the window.
ChatSelectionState::~ChatSelectionState() = default;

bool ChatSelectionState::attached() const
{
    // With no ui, or one that is no longer attached, errors are only logged and _loadModels
    // neither emits nor loads a model.
    return _ui && _ui->isAttached();
}

void ChatSelectionState::showError(const QString &message)
{
    if (attached())
        _ui->showErrorSnackBar(message);
}

// ---------------------------------------------------------------- helpers

QString ChatSelectionState::titleFromPrompt(const QString &prompt)
{
    // A title is one line: line breaks (and other line separators) become
    // spaces. Only the start of a long prompt is looked at.
    QString title = prompt.left(2 * maxTitleLength);
    // "\r\n" is replaced first, so a Windows line break becomes one space rather than two.
    title.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar &c : title)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    // Trailing spaces are trimmed only after a cut. With maxTitleLength 200, if index 199 is a
    // high surrogate, keeping 200 characters would separate it from its low surrogate at 200, so
    // 199 are kept.
    if (title.size() > maxTitleLength) {
        // Never half a surrogate pair.
        const bool split = title.at(maxTitleLength - 1).isHighSurrogate();
        title.truncate(split ? maxTitleLength - 1 : maxTitleLength);
        while (!title.isEmpty() && title.back().isSpace())
            title.chop(1);
    }
    return title;
}

QString ChatSelectionState::formatDateTime(const QDateTime &time, const QDateTime &now)
{
    // Counts whole 24-hour spans rather than calendar days: 30 hours back gives 1 ("Yesterday
    // HH:mm"), 50 hours gives 2 (weekday and time), 72 or more gives the date alone.
    const qint64 days = time.msecsTo(now) / (24LL * 3600 * 1000);
    const QString hhmm = time.toString(QStringLiteral("HH:mm"));
    if (days == 0)
        return QStringLiteral("Today ") + hhmm;
    if (days == 1)
        return QStringLiteral("Yesterday ") + hhmm;
    if (days >= 3)
        return time.toString(QStringLiteral("yyyy-MM-dd"));
    static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // dayOfWeek runs from 1 for Monday to 7 for Sunday, hence the minus one.
    return QString::fromLatin1(weekdays[time.date().dayOfWeek() - 1]) + u' ' + hhmm;
}

QString ChatSelectionState::lastUpdateText()
{
    if (!isChatSelected()) {
        _lastUpdateText = QStringLiteral(" ");
        return _lastUpdateText;
    }
    ChatProcess *process = chatProcess(*_selectedNote->id());
    // When the process exists but has no update time, the text cached from the previous call is
    // returned unchanged.
    if (!process) {
        _lastUpdateText = QStringLiteral(" ");
    } else if (const auto when = process->updatedAt()) {
        _lastUpdateText = formatDateTime(*when);
    }
    return _lastUpdateText;
}

QString ChatSelectionState::notebookIdFor(const Note &note) const
{
    // The note's own notebook wins; otherwise the tree's selected notebook. The result is empty
    // when there is neither, and callers treat that as no notebook.
    if (note.notebookId() && !note.notebookId()->isEmpty())
        return *note.notebookId();
    return _tree && _tree->selectedNotebook() ? _tree->selectedNotebook()->id() : QString();
}

bool ChatSelectionState::isChatSelected() const
{
    // Only isFolder() == 1 counts as a folder; any other value is a chat.
    return _selectedNote && _selectedNote->id() && _selectedNote->isFolder() != 1;
}

ChatProcess *ChatSelectionState::chatProcess(const QString &noteId) const
{
    const auto it = _chatProcesses.find(noteId);
    return it == _chatProcesses.end() ? nullptr : it->second;
}

bool ChatSelectionState::isSelectedChatBusy() const
{
    if (!isChatSelected())
        return false;
    const ChatProcess *process = chatProcess(*_selectedNote->id());
    return process && process->isProcessing();
}

ChatProcess *ChatSelectionState::createProcess(const QString &noteId, const QString &notebookId)
{
    // The callback checks the guard, so a report that arrives after this object is gone does
    // nothing.
    QPointer<ChatSelectionState> self(this);
    auto *process = new ChatProcess(noteId, notebookId,
                                    [self](const QString &id, bool finished, const QString &modelId) {
                                        if (self)
                                            self->updateMessage(id, finished, modelId);
                                    },
                                    this);
    // A save that fails or recovers changes the selected chat's title bar
    // mark without any new message.
    connect(process, &ChatProcess::saveStateChanged, this, [this, noteId] {
        // noteId is captured by value, so the signal fires only while that same chat is still the
        // selected one.
        if (_selectedNote && _selectedNote->id() == noteId)
            emit selectedChatUpdated();
    });
    // Overwrites any entry for the id; callers look the process up first and create one only when
    // it is missing.
    _chatProcesses[noteId] = process;
    return process;
}

QList<ChatProcess *> ChatSelectionState::unsavedChats() const
{
    QList<ChatProcess *> unsaved;
    for (const auto &[id, process] : _chatProcesses)
        if (process->hasUnsavedChanges())
            unsaved.append(process);
    return unsaved;
}

bool ChatSelectionState::saveAllChats()
{
    bool allSaved = true;
    for (const auto &[id, process] : _chatProcesses)
        allSaved = process->flush() && allSaved;
    return allSaved;
}

void ChatSelectionState::dropProcess(const QString &noteId)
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
    // The entry leaves the map at once, so chatProcess stops finding it before the deferred delete
    // runs.
    _chatProcesses.erase(it);
}

ChatProcess *ChatSelectionState::ensureSelectedChatProcess()
{
    if (!isChatSelected())
        return nullptr;
    const QString id = *_selectedNote->id();
    if (ChatProcess *existing = chatProcess(id))
        return existing;
    // Unlike _loadConversation, this creates the process even when notebookIdFor gives an empty
    // id.
    return createProcess(id, notebookIdFor(*_selectedNote));
}

void ChatSelectionState::loadSelectedChatNow()
{
    if (!isChatSelected())
        return;
    if (ChatProcess *process = chatProcess(*_selectedNote->id()))
        process->loadNow();
}

// ---------------------------------------------------------------- selection

void ChatSelectionState::_selectNote(const Note &note)
{
    if (!note.id()) {
        qCWarning(lcHome).noquote() << "Cannot select note: note ID is null";
        return;
    }
    // Selecting the note that is already selected changes nothing, including the remembered last
    // note.
    if (_selectedNote && _selectedNote->id() == note.id())
        return;
    try {
        if (_tree && _tree->selectedNotebook())
            // Written in the background: opening a chat must not wait for
            // the disk.
            AppSetting::setUserStringConfigInBackground(
                QStringLiteral("last_note_id_") + _tree->selectedNotebook()->id(), *note.id());
        // With no notebook selected, the note's notebook is selected first. If it is not in the
        // tree, the throw below leaves the selection unchanged and shows the generic error.
        if (_tree && !_tree->selectedNotebook() && note.notebookId()) {
            const QList<Notebook> &notebooks = _tree->notebooks();
            const auto found = std::find_if(notebooks.cbegin(), notebooks.cend(),
                                            [&note](const Notebook &n) { return n.id() == *note.notebookId(); });
            if (found == notebooks.cend())
                throw std::runtime_error("Notebook not found: " + note.notebookId()->toStdString());
            _tree->_selectNotebook(*found);
        }
        // Selecting a folder skips process handling, so the previous chat's process stays in the
        // map.
        if (note.isFolder() == 1) {
            _selectedNote = note;
            emit selectionChanged();
            return;
        }
        if (_selectedNote && _selectedNote->id()) {
            ChatProcess *previous = chatProcess(*_selectedNote->id());
            // A chat that is still streaming keeps its process; updateMessage drops it when its
            // reply finishes.
            if (previous && !previous->isProcessing())
                dropProcess(*_selectedNote->id());
        }
        _selectedNote = note;
        // The process exists before selectionChanged, so listeners that redraw find the new chat's
        // process.
        _loadConversation();
        emit selectionChanged();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << "Error selecting chat: " + errorText(e);
        showError(AppTranslations::tr(QStringLiteral("homepage.errors.generic"),
                                      QHash<QString, QString>{{QStringLiteral("error"), errorText(e)}}));
    }
}

void ChatSelectionState::clearSelection()
{
    if (!_selectedNote)
        return;
    // The processes are kept; only the selection goes.
    _selectedNote.reset();
    emit selectionChanged();
}

void ChatSelectionState::_loadConversation()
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
    // An existing process is not reloaded; updateMessage is called as if it had reported, with the
    // selected model's id, so the panel redraws without a model switch.
    if (!chatProcess(noteId))
        createProcess(noteId, notebookId);
    else
        updateMessage(noteId, false, _selectedModel ? _selectedModel->id() : QString());
}

// ---------------------------------------------------------------- models

void ChatSelectionState::_loadModels()
{
    try {
        // On failure _models keeps its previous value, listeners are still told, and the exception
        // goes on to the caller.
        _models = AIModel::getAllEnabledModels();
    } catch (...) {
        if (attached())
            emit modelsChanged();
        throw;
    }
    if (attached()) {
        emit modelsChanged();
        _loadModel();
    }
}

void ChatSelectionState::_loadModel()
{
    _loadDefaultModel();
    _loadConversation();
}

void ChatSelectionState::_loadDefaultModel()
{
    // Lookup order: "modelId", then "defaultModelId", then fallbackModelId.
    const QString fallback = AppSetting::getUserStringConfig(QStringLiteral("defaultModelId"), fallbackModelId);
    updateModelWithId(AppSetting::getUserStringConfig(QStringLiteral("modelId"), fallback));
}

void ChatSelectionState::updateModelWithId(const QString &id)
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
    // If neither the wanted id nor the fallback is enabled, the first model in the list is chosen.
    updateModel(found != models.cend() ? *found : models.first());
}

void ChatSelectionState::updateModel(const AIModel &model)
{
    if (model.id().isEmpty()) {
        qCWarning(lcHome).noquote() << "Cannot update model: model ID is null or empty";
        return;
    }
    // Choosing the current model again neither emits nor writes the setting.
    if (_selectedModel && _selectedModel->id() == model.id())
        return;
    _selectedModel = model;
    emit modelsChanged();
    AppSetting::setUserStringConfig(QStringLiteral("selected_model_id"), model.id());
}

// ---------------------------------------------------------------- chat panel

ChatSelectionState::MessageKeyResult ChatSelectionState::messageKey(const QString &text, int selectionStart,
                                                                    int selectionEnd, bool isEnter, bool shift,
                                                                    bool keypad, bool busy)
{
    MessageKeyResult result;
    // Any other key, and the keypad's Enter, leaves consumed false so the field handles it.
    if (!isEnter || keypad)
        return result;
    result.consumed = true;
    if (shift) {
        // The selection may run either way. For text "abcd" with a selection from 3 to 1: from=1,
        // to=3, the new text is "a\nd" and the caret goes to 2.
        const int from = std::clamp(std::min(selectionStart, selectionEnd), 0, static_cast<int>(text.size()));
        const int to = std::clamp(std::max(selectionStart, selectionEnd), 0, static_cast<int>(text.size()));
        result.text = text.left(from) + u'\n' + text.mid(to);
        result.cursor = from + 1;
        return result;
    }
    // Plain Enter is consumed even while busy, so no line break is inserted, but nothing is sent.
    result.send = !busy;
    return result;
}

void ChatSelectionState::setHoveredMessageIndex(int index)
{
    if (_hoveredMessageIndex == index)
        return;
    _hoveredMessageIndex = index;
    emit hoveredMessageChanged(index);
}

void ChatSelectionState::_clickOnSend(bool isBusy)
{
    // While busy, the button stops the selected chat's reply instead of sending.
    if (isBusy) {
        if (isChatSelected())
            if (ChatProcess *process = chatProcess(*_selectedNote->id()))
                process->cancel();
        return;
    }
    // Sends the text last handed over by setMessageText, not what the field shows.
    _sendMessage(_messageText);
}

QCoro::Task<> ChatSelectionState::_sendMessage(QString text)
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
        // Reached when the default lookup set nothing; the first enabled model is used instead.
        if (!_selectedModel && _models && !_models->isEmpty()) {
            _selectedModel = _models->first();
            emit modelsChanged();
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
    // The field is emptied before the await; the prompt lives on in the coroutine's copy.
    _messageText.clear();
    emit messageTextCleared();
    QPointer<ChatProcess> guard(process);
    QPointer<ChatSelectionState> self(this);
    // A copy, so choosing another model while the send is awaited does not reach this send.
    const AIModel model = *_selectedModel;
    co_await process->sendMessage(text, model);
    // The process may have been dropped, or this object destroyed, during the await.
    if (!guard || !self)
        co_return;
    if (guard->loadState() == ChatProcess::LoadState::Unreadable) {
        // Nothing was sent: the prompt goes back into the field.
        if (_messageText.isEmpty()) {
            _messageText = text;
            emit messageTextRestored(text);
        }
        showError(AppTranslations::tr(QStringLiteral("notices.chat_unreadable")));
        emit selectedChatUpdated();
    }
}

QCoro::Task<> ChatSelectionState::_clickClearAllMessages()
{
    QPointer<ChatSelectionState> self(this);
    const bool confirmed = co_await _ui->confirmClearAll();
    // The dialog is awaited, so the selection may have changed; the chat cleared is the one
    // selected when the answer comes.
    if (!confirmed || !self || !self->isChatSelected())
        co_return;
    if (ChatProcess *process = self->chatProcess(*self->_selectedNote->id()))
        process->clearMessages();
}

void ChatSelectionState::_copyMessageContent(const QString &content)
{
    _ui->copyToClipboard(content);
    _ui->showSnackBar(AppTranslations::tr(QStringLiteral("homepage.chatbox.copied")), 2000);
}

void ChatSelectionState::_deleteMessagePair(int index)
{
    if (!isChatSelected())
        return;
    if (ChatProcess *process = chatProcess(*_selectedNote->id()))
        process->deleteMessage(index);
}

void ChatSelectionState::chooseModel(const QString &value)
{
    if (value.isEmpty())
        return;
    // The "custom_model" entry is no model: it opens the settings and the selection stays.
    if (value == u"custom_model") {
        _ui->openSettings(1);
        return;
    }
    if (!_models || _models->isEmpty())
        return;
    // An unknown id falls back to the first model.
    const auto found = std::find_if(_models->cbegin(), _models->cend(), [&value](const AIModel &m) { return m.id() == value; });
    // Set first so that updateModel sees no change: a manual choice is not
    // written to "selected_model_id".
    _selectedModel = found != _models->cend() ? *found : _models->first();
    updateModel(*_selectedModel);
    // updateModel returned early because the model was already set, so this is the only signal
    // emitted.
    emit modelsChanged();
}

void ChatSelectionState::updateMessage(const QString &noteId, bool finished, const QString &modelId)
{
    ChatProcess *process = chatProcess(noteId);
    if (!process)
        return;
    if (_selectedNote && _selectedNote->id() == noteId) {
        // Two messages after a finished reply are the first prompt and its answer, so a chat is
        // named only after its first exchange.
        if (finished && process->messages().size() == 2)
            renameNoteTitle(*_selectedNote, titleFromPrompt(process->messages().first().content));
        // The model the process reports replaces the selector's choice.
        if (!(_selectedModel && _selectedModel->id() == modelId))
            updateModelWithId(modelId);
        // A streamed piece changes one row of the chat's model, which the
        // message list hears by itself (and follows when at its end); the
        // panel's controls change only with the busy state or the number of
        // messages.
        const ReportedChat now{noteId, process->isProcessing(), static_cast<int>(process->messages().size())};
        // A finished reply always reports, even when busy and count look unchanged.
        if (finished || now.noteId != _reported.noteId || now.busy != _reported.busy || now.count != _reported.count) {
            _reported = now;
            emit selectedChatUpdated();
        }
        return;
    }
    // A chat that is not selected loses its process once its reply ends; dropProcess keeps it if
    // it cannot be saved.
    if (finished)
        dropProcess(noteId);
}

void ChatSelectionState::renameNoteTitle(const Note &note, const QString &title)
{
    if (title.isEmpty() || title == note.title())
        return;
    // The notebook id comes from the tree's selection, not from the note.
    const QString notebookId = _tree && _tree->selectedNotebook() ? _tree->selectedNotebook()->id() : QString();
    try {
        // A failed database rename is only logged; the note is still renamed in memory and in the
        // tree below.
        _database->updateNoteTitle(notebookId, note.id().value_or(QString()), title);
    } catch (const std::exception &e) {
        qCDebug(lcHome).noquote() << "Rename failed:" << errorText(e);
    }
    const Note renamed = note.copyWith({.title = title, .updatedAt = QDateTime::currentDateTime()});
    if (_selectedNote && _selectedNote->id() == note.id()) {
        _selectedNote = renamed;
        emit selectionChanged();
    }
    if (_tree)
        _tree->_reloadNote(renamed, false);
}
