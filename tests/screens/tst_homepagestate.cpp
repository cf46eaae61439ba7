// The home page state, headless, on real notebook files in a temporary
// folder; dialogs and snack bars are answered by a scripted UI.
#include "models/aimodel.h"
#include "screens/home/homepagestate.h"
#include "services/backgroundservice.h"
#include "services/chatprocess.h"
#include "services/databaseservice.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"
#include "controllers/translationcontroller.h"

#include "scriptedhttpserver.h"

#include <QJsonArray>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <map>
#include <memory>

namespace {

// Stands in for the page's widgets. Each HomePageUi request is either recorded in a public field
// that the tests read, or answered from a field the test filled in beforehand. Dialogs and
// confirmations therefore finish at once, with no user in the loop.
class FakeUi final : public HomePageUi
{
public:
    // Returned by isAttached; it starts true, and init resets it together with every other field.
    bool attached = true;
    // Texts of error and plain snack bars, in the order they were shown; tests count them or read
    // the first or last one.
    QStringList errors;
    QStringList snacks;
    // Window and navigation requests recorded as short texts such as "center", "settings 1" or
    // "url " followed by the address, so a test can check which happened and in what order.
    QStringList calls;
    QString clipboard;
    // Holds the last request given to askNewFolder, so a test can read the proposed parents, the
    // preselected parent index and the suggested name even when the answer is a cancel.
    std::optional<NewFolderRequest> lastFolderRequest;
    // Scripted answer of the new-folder dialog; leaving it empty plays a cancel. renameAnswer
    // works the same way for the rename dialog.
    std::optional<NewFolderAnswer> folderAnswer;
    std::optional<QString> renameAnswer;
    // Answers of the delete and clear-all confirmations; true plays a confirm, false a refusal.
    bool deleteAnswer = true;
    bool clearAnswer = true;
    std::optional<FolderPickerRequest> lastPicker;
    // Targets to try in the picker, one after the other, until one succeeds.
    std::deque<Note> pickerTargets;
    // Gets one entry per apply call, in call order, telling whether that target was accepted;
    // tests clear it before opening the picker again.
    QList<bool> pickerResults;

    bool isAttached() const override { return attached; }
    void showErrorSnackBar(const QString &message) override { errors.append(message); }
    void showSnackBar(const QString &message, int) override { snacks.append(message); }
    void maximizeWindow() override { calls.append(QStringLiteral("maximize")); }
    void centerWindow() override { calls.append(QStringLiteral("center")); }
    void openUrl(const QUrl &url) override { calls.append(QStringLiteral("url ") + url.toString()); }
    void openSettings(int page) override { calls.append(QStringLiteral("settings %1").arg(page)); }
    void copyToClipboard(const QString &text) override { clipboard = text; }
    // Stores the request before answering, so the proposals stay visible to the test after the
    // coroutine has returned.
    QCoro::Task<std::optional<NewFolderAnswer>> askNewFolder(NewFolderRequest request) override
    {
        lastFolderRequest = request;
        co_return folderAnswer;
    }
    QCoro::Task<std::optional<QString>> askRename(QString) override { co_return renameAnswer; }
    QCoro::Task<bool> confirmDelete() override { co_return deleteAnswer; }
    QCoro::Task<bool> confirmClearAll() override { co_return clearAnswer; }
    // Plays the folder picker. Queued targets are handed to the state's apply callback one at a
    // time. A false result lets the next target be tried. The first true result ends the loop, and
    // any targets left stay queued. With an empty queue, apply is never called.
    QCoro::Task<> pickFolder(FolderPickerRequest request, std::function<QCoro::Task<bool>(Note)> apply) override
    {
        lastPicker = request;
        while (!pickerTargets.empty()) {
            const Note target = pickerTargets.front();
            pickerTargets.pop_front();
            const bool done = co_await apply(target);
            pickerResults.append(done);
            if (done)
                break;
        }
    }
};

// Builds an unsaved note with no id; insertNote gives it one. createdAt and updatedAt share the
// current time, so tests that depend on ordering by update time wait a few milliseconds between
// inserts.
Note makeNote(const QString &title, const QString &parent, bool folder)
{
    const QDateTime now = QDateTime::currentDateTime();
    // isFolder is stored as an integer 1 or 0; the tests later compare it against those integers.
    return Note(Note::Fields{.title = title, .content = QString(), .parentId = parent, .isFolder = folder ? 1 : 0,
                             .createdAt = now, .updatedAt = now});
}

} // namespace

// Drives a real HomePageState against the DatabaseService singleton and a fresh temporary
// directory per test. FakeUi scripts every dialog answer. Each test builds its state through
// startState and reads the results from the state's tree, selection and layout parts, from stored
// settings and from the database.
class TestHomePageState final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before all test functions.
    void initTestCase();
    // Runs before every test function and before every data row of a data-driven one.
    void init();
    // Runs after every test function and data row, once the test's own state object has already
    // been destroyed.
    void cleanup();

    void firstRunCreatesDefaultNotebook();
    // Each *_data slot adds columns and named rows; QtTest runs the matching test once per row,
    // and QFETCH reads the row's values.
    void lastNotebookChoice_data();
    void lastNotebookChoice();
    void damagedNotebookIsSetAside_data();
    void damagedNotebookIsSetAside();
    void lastNoteRestore_data();
    void lastNoteRestore();
    void notesOrder_data();
    void notesOrder();
    void defaultModelChoice_data();
    void defaultModelChoice();
    void sameModelTwiceWritesOnce();
    void dividerLimits();
    void selectingSelectedChatDoesNothing();
    void changesReachOnlyTheirConcern_data();
    void changesReachOnlyTheirConcern();
    void folderOpenCloseReloads();
    void searchModes();
    void searchAsYouTypeWithExcerpts();
    void startupReadsTheChatBeforeTheSearchIndex_data();
    void startupReadsTheChatBeforeTheSearchIndex();
    void newChatPlacement();
    void newFolderProposals();
    void copyMoveCandidatesAndOperations();
    void deleteAndDuplicate();
    void renameRules();
    void loadingWaitsForModelsAndOffersFallback();
    void titleRules_data();
    void titleRules();
    void titleFromPrompt_data();
    void titleFromPrompt();
    void formatDateTime_data();
    void formatDateTime();
    void messageKeys_data();
    void messageKeys();
    void sendGuards();
    void replyRenamesNewChatAndSnapsModelBack();
    void reportsFromOtherChats();

private:
    // Creates a state wired to the shared fake UI, the database singleton and the background
    // service, and starts it. With continueAtOnce false, the state is left waiting for the model
    // list download.
    std::unique_ptr<HomePageState> startState(bool continueAtOnce = true);
    // Helper that inserts a note straight into the database and returns the id it received.
    QString addNote(const QString &title, const QString &parent = QStringLiteral("0"), bool folder = false,
                    const QString &notebook = QStringLiteral("Default"));

    // Recreated by init for every test, so each test starts with an empty database directory.
    // Replacing the previous QTemporaryDir destroys it, which removes its folder by default.
    std::unique_ptr<QTemporaryDir> _dir;
    // A member rather than a local, so its address never changes. Every state built by startState
    // keeps &_ui, and init resets the contents by assignment.
    FakeUi _ui;
    // Handed to each state as a raw pointer. It is rebuilt in init and destroyed in cleanup, after
    // the test's state has gone out of scope.
    std::unique_ptr<BackgroundService> _background;
};

void TestHomePageState::initTestCase()
{
    // Called once, before any preference or database is touched by the tests below.
    ParvelloTest::isolate();
    // English texts for the names the state gives new chats and folders.
    static TranslationController translations;
    // The locale is fixed before initTranslations, so the loaded texts do not depend on the
    // machine's locale. The object is a static local, so the address given to the container stays
    // valid for the whole run.
    translations.setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    translations.initTranslations();
    DependencyContainer::put(&translations);
}

void TestHomePageState::init()
{
    // Every test starts from default preferences, so settings such as last_notebook_id, modelId or
    // notes_order_by written by one test do not reach the next.
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    _dir = std::make_unique<QTemporaryDir>();
    // The directory must be set before initialize, so the database files land in this test's
    // temporary folder.
    DatabaseService::instance().setDatabasesDirectory(_dir->path());
    DatabaseService::instance().initialize();
    // Clears recorded calls and scripted answers left by the previous test, while keeping the
    // object's address.
    _ui = FakeUi();
    _background = std::make_unique<BackgroundService>();
}

void TestHomePageState::cleanup()
{
    // Let deferred deletions of chat processes run before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Destroyed only after the deferred deletions have run, and before the database is closed
    // last.
    _background.reset();
    DatabaseService::instance().closeCurrentDatabase();
}

// Every test uses this path, so all states share the same fake UI, poll intervals and background
// service.
std::unique_ptr<HomePageState> TestHomePageState::startState(bool continueAtOnce)
{
    auto state = std::make_unique<HomePageState>(&_ui, &DatabaseService::instance(), _background.get());
    // Short poll intervals keep the QTRY waits in these tests brief.
    state->setPollIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(10));
    // Must come before start. firstRunCreatesDefaultNotebook expects isLoading to be false as soon
    // as this returns, while loadingWaitsForModelsAndOffersFallback passes false and sees the
    // state still loading.
    if (continueAtOnce)
        state->continueWithoutDownload();
    state->start();
    return state;
}

// Writes to the database without going through the state. A state that is already running sees the
// new note only after a reload, such as _loadNotes, or after a folder is reopened.
QString TestHomePageState::addNote(const QString &title, const QString &parent, bool folder, const QString &notebook)
{
    Note note = makeNote(title, parent, folder);
    return DatabaseService::instance().insertNote(notebook, note);
}

// With an empty directory, the start creates the "Default" notebook, stores it as the last
// notebook and selects its single starter chat, which is also titled "Default".
void TestHomePageState::firstRunCreatesDefaultNotebook()
{
    auto state = startState();
    QVERIFY(!state->isLoading());
    QCOMPARE(state->tree()->notebooks().size(), 1);
    QCOMPARE(state->tree()->notebooks().first().id(), QStringLiteral("Default"));
    QCOMPARE(state->tree()->notebooks().first().name(), QStringLiteral("Default"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_notebook_id"), QString()), QStringLiteral("Default"));
    QVERIFY(state->tree()->selectedNotebook());
    QCOMPARE(state->tree()->notes().size(), 1);
    QVERIFY(state->selection()->selectedNote());
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Default"));
    // The fake UI records window requests, so this shows that the first start centres the window.
    QVERIFY(_ui.calls.contains(QStringLiteral("center")));
    QVERIFY(_ui.errors.isEmpty());
    // The starter chat gets its process and loads its (empty) transcript.
    ChatProcess *process = state->selection()->chatProcess(*state->selection()->selectedNote()->id());
    QVERIFY(process);
    QVERIFY(process->messages().isEmpty());
}

void TestHomePageState::lastNotebookChoice_data()
{
    QTest::addColumn<QString>("stored"); // "<none>": absent
    QTest::addColumn<QString>("expected");
    QTest::newRow("existing") << QStringLiteral("Work") << QStringLiteral("Work");
    // A stored id that names no notebook, and an empty stored text, both end in "Alpha"; only an
    // absent setting picks "Default".
    QTest::newRow("gone notebook") << QStringLiteral("Old") << QStringLiteral("Alpha");
    QTest::newRow("empty text") << QString() << QStringLiteral("Alpha");
    QTest::newRow("absent means Default") << QStringLiteral("<none>") << QStringLiteral("Default");
}

void TestHomePageState::lastNotebookChoice()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    auto &db = DatabaseService::instance();
    // Three notebooks exist before the start; loadNotebooks makes the service list them.
    for (const char *name : {"Alpha", "Default", "Work"})
        db.createNotebook(Notebook(QString::fromLatin1(name), QString::fromLatin1(name)));
    db.loadNotebooks();
    if (stored != u"<none>")
        AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), stored);
    auto state = startState();
    QCOMPARE(state->tree()->notebooks().size(), 3);
    QVERIFY(state->tree()->selectedNotebook());
    QCOMPARE(state->tree()->selectedNotebook()->id(), expected);
    // The chosen notebook is written back, so a stale or empty stored value is replaced by the one
    // actually opened.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_notebook_id"), QString()), expected);
}

void TestHomePageState::damagedNotebookIsSetAside_data()
{
    QTest::addColumn<QString>("last");
    QTest::newRow("the damaged one was last") << QStringLiteral("Broken");
    QTest::newRow("an intact one was last") << QStringLiteral("Work");
}

// A file with the notebook extension but plain text as content. The start must list it among the
// damaged notebooks instead of failing, keep working in the intact notebook, show one error naming
// it, and leave its bytes untouched.
void TestHomePageState::damagedNotebookIsSetAside()
{
    QFETCH(QString, last);
    auto &db = DatabaseService::instance();
    db.createNotebook(Notebook(QStringLiteral("Work"), QStringLiteral("Work")));
    const QString chat = addNote(QStringLiteral("intact chat"), QStringLiteral("0"), false, QStringLiteral("Work"));
    // A notebook file that is not a database at all.
    const QString brokenPath = db.notebooksDirectory() + QStringLiteral("/Broken.covdata");
    {
        QFile broken(brokenPath);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(QByteArray("this is not an SQLite file, just some bytes ").repeated(200));
    }
    // The file is read back before any state exists, so the final comparison has the exact bytes
    // as written.
    const QByteArray before = [&] { QFile f(brokenPath); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    // Closing and reloading make the service pick up the new file among the notebooks.
    db.closeCurrentDatabase();
    db.loadNotebooks();
    AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), last);

    auto state = startState();
    // The damaged file is kept out of the normal notebook list, whichever notebook was stored as
    // last.
    QCOMPARE(state->tree()->notebooks().size(), 1);
    QCOMPARE(state->tree()->notebooks().first().id(), QStringLiteral("Work"));
    QCOMPARE(state->tree()->damagedNotebooks().size(), 1);
    QCOMPARE(state->tree()->damagedNotebooks().first().notebook.id(), QStringLiteral("Broken"));
    QVERIFY(!state->tree()->damagedNotebooks().first().error.isEmpty());
    // The intact notebook is selected and usable.
    QVERIFY(state->tree()->selectedNotebook());
    QCOMPARE(state->tree()->selectedNotebook()->id(), QStringLiteral("Work"));
    QCOMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(chat));
    const qsizetype notes = state->tree()->notes().size();
    // Creating a chat checks that the intact notebook accepts writes after the damaged one was set
    // aside.
    state->tree()->_createNewNote();
    QCOMPARE(state->tree()->notes().size(), notes + 1);
    // The message names the damaged notebook.
    QCOMPARE(_ui.errors.size(), 1);
    QVERIFY(_ui.errors.first().contains(QStringLiteral("\"Broken\"")));
    // Nothing was written to the damaged file.
    QFile after(brokenPath);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

void TestHomePageState::lastNoteRestore_data()
{
    QTest::addColumn<QString>("which"); // absent, root, inFolder, deleted, folderFirst
    QTest::addColumn<QString>("expectedTitle");
    QTest::newRow("absent: first root item") << QStringLiteral("absent") << QStringLiteral("Newest");
    QTest::newRow("stored root item") << QStringLiteral("root") << QStringLiteral("Older");
    QTest::newRow("stored item inside a folder") << QStringLiteral("inFolder") << QStringLiteral("Newest");
    QTest::newRow("stored item deleted") << QStringLiteral("deleted") << QStringLiteral("Newest");
}

// The stored last note is restored only when it is a chat still at the root. An id inside a
// folder, or one matching no note, falls back to the first root item, like an absent setting.
void TestHomePageState::lastNoteRestore()
{
    QFETCH(QString, which);
    QFETCH(QString, expectedTitle);
    auto &db = DatabaseService::instance();
    db.createNotebook(Notebook(QStringLiteral("Default"), QStringLiteral("Default")));
    db.loadNotebooks();
    // Keep the starter chat out of the way: delete it.
    for (const Note &n : db.getNotes(QStringLiteral("Default"), QStringLiteral("0"), QStringLiteral("updated_at DESC")))
        db.deleteNote(QStringLiteral("Default"), *n.id());
    const QString folder = addNote(QStringLiteral("Folder"), QStringLiteral("0"), true);
    // The pauses give distinct update times, so the root list by newest update is Newest, Older,
    // Folder; Inside is not at the root.
    QTest::qWait(5);
    const QString older = addNote(QStringLiteral("Older"));
    const QString inside = addNote(QStringLiteral("Inside"), folder);
    QTest::qWait(5);
    addNote(QStringLiteral("Newest"));
    const QString key = QStringLiteral("last_note_id_Default");
    if (which == u"root")
        AppSetting::setUserStringConfig(key, older);
    else if (which == u"inFolder")
        AppSetting::setUserStringConfig(key, inside);
    else if (which == u"deleted")
        AppSetting::setUserStringConfig(key, CommonUtil::generateCompactUuid());
    auto state = startState();
    QVERIFY(state->selection()->selectedNote());
    QCOMPARE(state->selection()->selectedNote()->title(), expectedTitle);
}

void TestHomePageState::notesOrder_data()
{
    QTest::addColumn<QString>("stored"); // "<none>": absent
    QTest::addColumn<QString>("order");
    QTest::addColumn<QStringList>("titles"); // the root list: starter chat, then "b", then "a"
    const QStringList newestFirst{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("Default")};
    const QStringList oldestFirst{QStringLiteral("Default"), QStringLiteral("b"), QStringLiteral("a")};
    // Titles compare by code point, as SQLite's default collation does.
    const QStringList byTitle{QStringLiteral("Default"), QStringLiteral("a"), QStringLiteral("b")};
    const QStringList byTitleDown{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("Default")};
    QTest::newRow("absent") << QStringLiteral("<none>") << QStringLiteral("updated_at DESC") << newestFirst;
    QTest::newRow("1") << QStringLiteral("1") << QStringLiteral("updated_at ASC") << oldestFirst;
    QTest::newRow("2") << QStringLiteral("2") << QStringLiteral("title ASC") << byTitle;
    QTest::newRow("text 3") << QStringLiteral("3") << QStringLiteral("title DESC") << byTitleDown;
    QTest::newRow("7") << QStringLiteral("7") << QStringLiteral("updated_at DESC") << newestFirst;
    QTest::newRow("-1") << QStringLiteral("-1") << QStringLiteral("updated_at DESC") << newestFirst;
}

void TestHomePageState::notesOrder()
{
    QFETCH(QString, stored);
    QFETCH(QString, order);
    QFETCH(QStringList, titles);
    if (stored != u"<none>")
        AppSetting::setUserStringConfig(QStringLiteral("notes_order_by"), stored);
    auto state = startState();
    // notesOrderText turns the stored choice into the ordering clause compared here.
    QCOMPARE(NotesTreeState::notesOrderText(state->tree()->notesOrderBy()), order);
    // The root list really comes in that order.
    QTest::qWait(3);
    addNote(QStringLiteral("b"));
    QTest::qWait(3);
    addNote(QStringLiteral("a"));
    // A reload is needed because addNote bypasses the running state.
    state->tree()->_loadNotes();
    QStringList shown;
    for (const Note &n : state->tree()->notes())
        shown.append(n.title());
    QCOMPARE(shown, titles);
}

void TestHomePageState::defaultModelChoice_data()
{
    QTest::addColumn<QString>("modelId");       // "<none>": absent
    QTest::addColumn<QString>("defaultModelId"); // "<none>": absent
    QTest::addColumn<bool>("geminiEnabled");
    QTest::addColumn<QString>("expected");       // "<first>": the first enabled model
    QTest::newRow("nothing set, Gemini enabled") << QStringLiteral("<none>") << QStringLiteral("<none>") << true
                                                 << QStringLiteral("Gemini-2.0-exp");
    QTest::newRow("nothing set, Gemini off") << QStringLiteral("<none>") << QStringLiteral("<none>") << false
                                             << QStringLiteral("<first>");
    QTest::newRow("unknown id falls back to Gemini") << QStringLiteral("nope") << QStringLiteral("<none>") << true
                                                     << QStringLiteral("Gemini-2.0-exp");
    QTest::newRow("modelId names a model") << QStringLiteral("DeepSeek") << QStringLiteral("gpt-4") << true
                                           << QStringLiteral("DeepSeek");
    QTest::newRow("defaultModelId when modelId absent") << QStringLiteral("<none>") << QStringLiteral("gpt-4") << true
                                                        << QStringLiteral("gpt-4");
}

void TestHomePageState::defaultModelChoice()
{
    QFETCH(QString, modelId);
    QFETCH(QString, defaultModelId);
    QFETCH(bool, geminiEnabled);
    QFETCH(QString, expected);
    if (modelId != u"<none>")
        AppSetting::setUserStringConfig(QStringLiteral("modelId"), modelId);
    if (defaultModelId != u"<none>")
        AppSetting::setUserStringConfig(QStringLiteral("defaultModelId"), defaultModelId);
    // Gemini is not among the built-in fallback models: add it as a custom one.
    const AIModel gemini(QStringLiteral("Gemini-2.0-exp"), QStringLiteral("Gemini 2.0"), QStringLiteral("gemini-2.0-flash-exp"),
                         QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("Google"), QStringLiteral("k"), 0.7, 8192,
                         ModelType::gemini);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({gemini}))));
    // The enabled flag of a model is a bool setting keyed by the model's id.
    AppSetting::setUserBoolConfig(QStringLiteral("Gemini-2.0-exp"), geminiEnabled);
    // Read before the start, so "<first>" resolves against the same enabled list the state sees.
    const QList<AIModel> enabled = AIModel::getAllEnabledModels();
    QVERIFY(!enabled.isEmpty());
    auto state = startState();
    QVERIFY(state->selection()->selectedModel());
    QCOMPARE(state->selection()->selectedModel()->id(), expected == u"<first>" ? enabled.first().id() : expected);
}

// updateModel writes selected_model_id only when the model actually changes. The first call writes
// it. The second call, with the same model, writes nothing, so the key removed before it stays
// absent.
void TestHomePageState::sameModelTwiceWritesOnce()
{
    auto state = startState();
    const QList<AIModel> models = *state->selection()->models();
    QVERIFY(models.size() >= 2);
    const AIModel other = models.at(1).id() == state->selection()->selectedModel()->id() ? models.at(0) : models.at(1);
    // The key is removed before each call, so its presence afterwards shows that this very call
    // wrote it.
    AppSetting::removeConfig(QStringLiteral("selected_model_id"));
    state->selection()->updateModel(other);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("selected_model_id"), QString()), other.id());
    AppSetting::removeConfig(QStringLiteral("selected_model_id"));
    state->selection()->updateModel(other);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("selected_model_id")));
    // A choice in the selector is not written either.
    state->selection()->chooseModel(models.first().id() == other.id() ? models.at(1).id() : models.first().id());
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("selected_model_id")));
    // The id "custom_model" does not select a model; it opens settings page 1, the last recorded
    // call.
    state->selection()->chooseModel(QStringLiteral("custom_model"));
    QCOMPARE(_ui.calls.last(), QStringLiteral("settings 1"));
}

// Drags are relative, and the result is clamped between 280 and a maximum that grows with the
// window. At 1140 the maximum is 484, so +1000 stops at 484; -100 gives 384; -1000 stops at 280.
// At 1600, +500 gives 780 and another +500 (1280) stops at 944.
void TestHomePageState::dividerLimits()
{
    auto state = startState();
    state->layout()->layoutForWindowWidth(1140);
    state->layout()->dragDivider(1000);
    QCOMPARE(state->layout()->leftPanelWidth(), 484.0);
    state->layout()->dragDivider(-100);
    QCOMPARE(state->layout()->leftPanelWidth(), 384.0);
    state->layout()->dragDivider(-1000);
    QCOMPARE(state->layout()->leftPanelWidth(), 280.0);
    state->layout()->layoutForWindowWidth(1600);
    state->layout()->dragDivider(500);
    QCOMPARE(state->layout()->leftPanelWidth(), 780.0);
    state->layout()->dragDivider(500);
    QCOMPARE(state->layout()->leftPanelWidth(), 944.0);  // 1600 - 54 - 2 - 600
    // A narrower window shrinks a wide panel at the next layout.
    state->layout()->layoutForWindowWidth(1140);
    QCOMPARE(state->layout()->leftPanelWidth(), 484.0);
}

// Selecting the chat that is already selected does nothing: no last-note write, the same process
// and no selection or chat signal.
void TestHomePageState::selectingSelectedChatDoesNothing()
{
    auto state = startState();
    const Note selected = *state->selection()->selectedNote();
    ChatProcess *process = state->selection()->chatProcess(*selected.id());
    // The key is removed first, so a write by _selectNote would show up.
    AppSetting::removeConfig(QStringLiteral("last_note_id_Default"));
    QSignalSpy changed(state->selection(), &ChatSelectionState::selectionChanged);
    QSignalSpy chatUpdated(state->selection(), &ChatSelectionState::selectedChatUpdated);
    state->selection()->_selectNote(selected);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("last_note_id_Default")));
    QCOMPARE(state->selection()->chatProcess(*selected.id()), process);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(chatUpdated.count(), 0);
    // A note without an id is refused.
    ParvelloTest::LogCapture capture;
    state->selection()->_selectNote(Note());
    QVERIFY(capture.contains(QStringLiteral("Cannot select note: note ID is null")));
}

// Each concern's change is heard on its own signal only: the widgets of the
// other concerns stay as they are.
void TestHomePageState::changesReachOnlyTheirConcern_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("expected");
    // A chat selection raises both selection and chat. Selecting a folder raises only selection.
    // Renaming a root chat also changes the tree. Switching notebook reaches everything except
    // models, hover, width and loading.
    QTest::newRow("open a folder") << QStringLiteral("folder") << QStringList{QStringLiteral("tree")};
    QTest::newRow("search as you type") << QStringLiteral("search") << QStringList{QStringLiteral("tree")};
    QTest::newRow("choose a model") << QStringLiteral("model") << QStringList{QStringLiteral("models")};
    QTest::newRow("drag the divider") << QStringLiteral("divider") << QStringList{QStringLiteral("width")};
    QTest::newRow("hover a message") << QStringLiteral("hover") << QStringList{QStringLiteral("hover")};
    QTest::newRow("select a chat") << QStringLiteral("select")
                                   << QStringList{QStringLiteral("selection"), QStringLiteral("chat")};
    QTest::newRow("select a folder") << QStringLiteral("select folder") << QStringList{QStringLiteral("selection")};
    QTest::newRow("rename a root chat") << QStringLiteral("rename")
                                        << QStringList{QStringLiteral("tree"), QStringLiteral("selection")};
    QTest::newRow("another notebook")
        << QStringLiteral("notebook")
        << QStringList{QStringLiteral("notebooks"), QStringLiteral("tree"), QStringLiteral("selection"),
                       QStringLiteral("chat"), QStringLiteral("index")};
}

void TestHomePageState::changesReachOnlyTheirConcern()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, expected);
    // Created before the start, so "Second" is already in the notebook list the state loads.
    DatabaseService::instance().createNotebook(Notebook(QStringLiteral("Second"), QStringLiteral("Second")));
    const QString folder = addNote(QStringLiteral("searchable folder"), QStringLiteral("0"), true);
    addNote(QStringLiteral("inside"), folder);
    QTest::qWait(3);
    const QString other = addNote(QStringLiteral("other chat"));
    QTest::qWait(3);
    addNote(QStringLiteral("newest chat"));
    // Pins the start to Default, where the notes above were added.
    AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), QStringLiteral("Default"));
    auto state = startState();
    QVERIFY(state->selection()->selectedNote());
    QVERIFY(state->selection()->models() && state->selection()->models()->size() >= 2);
    // Set before the spies exist, so any width signal from this layout is not counted.
    state->layout()->layoutForWindowWidth(1400);
    // The model list download has failed by now (the loading screen's offer).
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    // And the search index, built on a worker, has settled.
    QTRY_VERIFY_WITH_TIMEOUT(state->tree()->searchIndexReady(), 20000);

    NotesTreeState *tree = state->tree();
    ChatSelectionState *selection = state->selection();
    HomeLayoutState *layout = state->layout();
    // One spy per signal, keyed by concern name. shared_ptr is needed because QSignalSpy cannot be
    // copied and an initializer list copies its elements.
    const std::map<QString, std::shared_ptr<QSignalSpy>> spies{
        {QStringLiteral("notebooks"), std::make_shared<QSignalSpy>(tree, &NotesTreeState::notebooksChanged)},
        {QStringLiteral("tree"), std::make_shared<QSignalSpy>(tree, &NotesTreeState::treeChanged)},
        {QStringLiteral("index"), std::make_shared<QSignalSpy>(tree, &NotesTreeState::searchIndexChanged)},
        {QStringLiteral("selection"), std::make_shared<QSignalSpy>(selection, &ChatSelectionState::selectionChanged)},
        {QStringLiteral("chat"), std::make_shared<QSignalSpy>(selection, &ChatSelectionState::selectedChatUpdated)},
        {QStringLiteral("models"), std::make_shared<QSignalSpy>(selection, &ChatSelectionState::modelsChanged)},
        {QStringLiteral("hover"), std::make_shared<QSignalSpy>(selection, &ChatSelectionState::hoveredMessageChanged)},
        {QStringLiteral("width"), std::make_shared<QSignalSpy>(layout, &HomeLayoutState::leftPanelWidthChanged)},
        {QStringLiteral("loading"), std::make_shared<QSignalSpy>(state.get(), &HomePageState::loadingChanged)},
    };
    // Reads the note fresh from the database on each call, rather than from the state's lists.
    const auto noteById = [&](const QString &id) { return DatabaseService::instance().getNote(QStringLiteral("Default"), id); };

    if (operation == u"folder") {
        tree->_toggleFolderExpansion(noteById(folder));
    } else if (operation == u"search") {
        tree->setSearchText(QStringLiteral("searchable"));
        tree->searchAsYouType();
        QVERIFY(tree->isSearching());
    } else if (operation == u"model") {
        const QList<AIModel> models = *selection->models();
        // Picks whichever of the first two models is not selected, so chooseModel really changes
        // something.
        selection->chooseModel(models.at(0).id() == selection->selectedModel()->id() ? models.at(1).id()
                                                                                       : models.at(0).id());
    } else if (operation == u"divider") {
        layout->dragDivider(40);
    } else if (operation == u"hover") {
        selection->setHoveredMessageIndex(1);
    } else if (operation == u"select") {
        selection->_selectNote(noteById(other));
    } else if (operation == u"select folder") {
        selection->_selectNote(noteById(folder));
    } else if (operation == u"rename") {
        selection->renameNoteTitle(*selection->selectedNote(), QStringLiteral("renamed"));
        QCOMPARE(selection->selectedNote()->title(), QStringLiteral("renamed"));
    } else if (operation == u"notebook") {
        // Picks "Second" whichever position it sorted to in the list.
        tree->_selectNotebook(tree->notebooks().at(tree->notebooks().at(0).id() == u"Second" ? 0 : 1));
        QCOMPARE(tree->selectedNotebook()->id(), QStringLiteral("Second"));
    }
    // Expected signals are waited for with QTRY, since some arrive after the call returns. The
    // next loop runs only after those waits, so late signals of other concerns also have had time
    // to show.
    for (const auto &[name, spy] : spies) {
        if (expected.contains(name))
            QTRY_VERIFY2(spy->count() > 0, qPrintable(name + QStringLiteral(" was not signalled")));
    }
    // "loading" is never expected, so no operation here may toggle the loading state.
    for (const auto &[name, spy] : spies) {
        if (!expected.contains(name))
            QVERIFY2(spy->count() == 0, qPrintable(name + QStringLiteral(" was signalled as well")));
    }
}

// Closing a folder keeps its children cached. Opening it again reloads them from the database, so
// a child added while it was closed appears.
void TestHomePageState::folderOpenCloseReloads()
{
    const QString folder = addNote(QStringLiteral("F"), QStringLiteral("0"), true);
    addNote(QStringLiteral("child 1"), folder);
    auto state = startState();
    // Finds the folder in the state's loaded root list, as the UI would pass it.
    const auto folderNote = [&] {
        for (const Note &n : state->tree()->notes())
            if (n.id() == folder)
                return n;
        return Note();
    }();
    QVERIFY(folderNote.id());
    state->tree()->_toggleFolderExpansion(folderNote);
    QVERIFY(state->tree()->expandedFolders().contains(folder));
    QCOMPARE(state->tree()->folderChildren().value(folder).size(), 1);
    state->tree()->_toggleFolderExpansion(folderNote);
    QVERIFY(!state->tree()->expandedFolders().contains(folder));
    QCOMPARE(state->tree()->folderChildren().value(folder).size(), 1); // cache kept
    addNote(QStringLiteral("child 2"), folder);
    state->tree()->_toggleFolderExpansion(folderNote);
    QCOMPARE(state->tree()->folderChildren().value(folder).size(), 2); // loaded again
    // A chat is not a folder.
    state->tree()->_toggleFolderExpansion(makeNote(QStringLiteral("x"), QStringLiteral("0"), false).copyWith({.id = QStringLiteral("x")}));
    QCOMPARE(state->tree()->expandedFolders().size(), 1);
}

void TestHomePageState::searchModes()
{
    addNote(QStringLiteral("Rust lifetimes"));
    auto state = startState();
    const int rootCount = static_cast<int>(state->tree()->notes().size());

    // Whitespace-only text does not enter search mode. The text is kept as typed and the root list
    // is unchanged.
    state->tree()->setSearchText(QStringLiteral("   "));
    state->tree()->_performSearch();
    QVERIFY(!state->tree()->isSearching());
    QCOMPARE(state->tree()->searchText(), QStringLiteral("   "));
    QCOMPARE(state->tree()->notes().size(), rootCount);

    state->tree()->setSearchText(QStringLiteral("lifetimes"));
    state->tree()->_performSearch();
    QVERIFY(state->tree()->isSearching());
    QCOMPARE(state->tree()->notes().size(), 1);
    // A search selects its first result.
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Rust lifetimes"));

    state->tree()->setSearchText(QStringLiteral("no such words"));
    state->tree()->_performSearch();
    QVERIFY(state->tree()->isSearching());
    QVERIFY(state->tree()->notes().isEmpty());
    // An empty result also clears the selection.
    QVERIFY(!state->selection()->selectedNote());

    state->tree()->_performEndSearch();
    QVERIFY(!state->tree()->isSearching());
    QVERIFY(state->tree()->searchText().isEmpty());
    QCOMPARE(state->tree()->notes().size(), rootCount);
    // The chat selected by the search is what gets stored as the last note, and ending the search
    // restores it.
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Rust lifetimes")); // the stored last note
}

void TestHomePageState::searchAsYouTypeWithExcerpts()
{
    const QString rust = addNote(QStringLiteral("Rust lifetimes"));
    // Conversations are stored as JSON text. The assistant reply contains a newline, which the
    // excerpt shows as a space.
    DatabaseService::instance().saveConversation(
        QStringLiteral("Default"), rust, QStringLiteral("m"),
        QStringLiteral(R"([{"role":"user","content":"why?"},{"role":"assistant","content":"The Borrow checker\nexplained"}])"));
    addNote(QStringLiteral("Other"));
    auto state = startState();
    // Selects every note other than the Rust chat, so the last such note in list order stays
    // selected and the search can be shown not to move it.
    for (const Note &note : state->tree()->notes())
        if (note.id() != rust)
            state->selection()->_selectNote(note);
    QVERIFY(state->selection()->selectedNote());
    const QString selected = *state->selection()->selectedNote()->id();
    QVERIFY(selected != rust);
    // The index of the notebook is built once the start-up chat is read.
    QTRY_VERIFY_WITH_TIMEOUT(state->tree()->searchIndexReady(), 20000);
    QVERIFY(!state->tree()->searchIndexProgress());
    QVERIFY(state->tree()->searchIndexError().isEmpty());

    // Typing shows the results and where they matched; the selection stays.
    state->tree()->setSearchText(QStringLiteral(" BORROW "));
    state->tree()->searchAsYouType();
    QVERIFY(state->tree()->isSearching());
    // The query is the trimmed text, and matching ignores case: "BORROW" finds "Borrow".
    QCOMPARE(state->tree()->searchQuery(), QStringLiteral("BORROW"));
    QCOMPARE(state->tree()->notes().size(), 1);
    QCOMPARE(state->tree()->notes().first().id(), std::optional<QString>(rust));
    QCOMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(selected));
    const SearchText::Snippet snippet = state->tree()->searchSnippet(state->tree()->notes().first());
    // The newline of the stored reply becomes a space. start and length mark the matched word
    // inside the excerpt.
    QCOMPARE(snippet.text, QStringLiteral("The Borrow checker explained"));
    QCOMPARE(snippet.text.mid(snippet.start, snippet.length), QStringLiteral("Borrow"));
    // A match by title alone has no excerpt.
    state->tree()->setSearchText(QStringLiteral("lifetimes"));
    state->tree()->searchAsYouType();
    QCOMPARE(state->tree()->notes().size(), 1);
    QVERIFY(state->tree()->searchSnippet(state->tree()->notes().first()).text.isEmpty());

    // Enter opens the first result.
    state->tree()->_performSearch();
    QCOMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(rust));

    // Emptying the field leaves search mode.
    state->tree()->setSearchText(QString());
    state->tree()->searchAsYouType();
    QVERIFY(!state->tree()->isSearching());
    QVERIFY(state->tree()->searchQuery().isEmpty());
}

// The start-up reads the last chat's transcript before it returns (the first
// frame shows it); the search index, which the first frame does not need,
// is opened or built right after, and a search before that still finds.
void TestHomePageState::startupReadsTheChatBeforeTheSearchIndex_data()
{
    QTest::addColumn<bool>("searchFirst");
    QTest::newRow("index opened after the chat") << false;
    QTest::newRow("a search before that") << true;
}

void TestHomePageState::startupReadsTheChatBeforeTheSearchIndex()
{
    QFETCH(bool, searchFirst);
    const QString chat = addNote(QStringLiteral("Compilers"));
    DatabaseService::instance().saveConversation(
        QStringLiteral("Default"), chat, QStringLiteral("m"),
        QStringLiteral(R"([{"role":"user","content":"what is SSA?"},{"role":"assistant","content":"Static single assignment"}])"));
    addNote(QStringLiteral("Other"));
    // Makes this chat the one restored at start, so its transcript is the one read first.
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), chat);

    auto state = startState();
    QVERIFY(!state->isLoading());
    QCOMPARE(state->selection()->selectedNote()->id(), std::optional<QString>(chat));
    ChatProcess *process = state->selection()->chatProcess(chat);
    QVERIFY(process);
    // The transcript is already loaded when startState returns, with both stored messages.
    QCOMPARE(process->loadState(), ChatProcess::LoadState::Loaded);
    QCOMPARE(process->messages().size(), 2);
    // Nothing of the index yet: neither opened nor being built.
    QVERIFY(!state->tree()->searchIndexReady());
    QVERIFY(!state->tree()->searchIndexProgress());
    if (searchFirst) {
        // A search meanwhile answers (from the notebook itself).
        state->tree()->setSearchText(QStringLiteral("single assignment"));
        state->tree()->_performSearch();
        QCOMPARE(state->tree()->notes().size(), 1);
        QCOMPARE(state->tree()->notes().first().id(), std::optional<QString>(chat));
    }
    QTRY_VERIFY_WITH_TIMEOUT(state->tree()->searchIndexReady(), 20000);
    QVERIFY(state->tree()->searchIndexError().isEmpty());
}

void TestHomePageState::newChatPlacement()
{
    const QString folder = addNote(QStringLiteral("F"), QStringLiteral("0"), true);
    const QString inside = addNote(QStringLiteral("inside"), folder);
    auto state = startState();
    Note folderNote = DatabaseService::instance().getNote(QStringLiteral("Default"), folder);
    state->selection()->_selectNote(folderNote);
    // With a folder selected, the new chat goes inside it. The folder opens, listing "inside" and
    // the new chat.
    state->tree()->_createNewNote();
    QVERIFY(state->tree()->expandedFolders().contains(folder));
    QCOMPARE(state->tree()->folderChildren().value(folder).size(), 2);
    QCOMPARE(state->selection()->selectedNote()->parentId(), folder);
    // "New Chat" comes from the English translations loaded in initTestCase.
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("New Chat"));

    // A chat inside a folder does not make the folder the parent.
    state->selection()->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), inside));
    const int before = static_cast<int>(state->tree()->notes().size());
    state->tree()->_createNewNote();
    QCOMPARE(state->tree()->notes().size(), before + 1);
    QCOMPARE(state->selection()->selectedNote()->parentId(), QStringLiteral("0"));
    QVERIFY(_ui.errors.isEmpty());
}

void TestHomePageState::newFolderProposals()
{
    const QString rootChat = addNote(QStringLiteral("root chat"));
    const QString folder = addNote(QStringLiteral("Projects"), QStringLiteral("0"), true);
    const QString inside = addNote(QStringLiteral("inside"), folder);
    auto state = startState();
    state->selection()->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), inside));

    // The answer carries a padded name and Projects as parent; the name is saved trimmed.
    _ui.folderAnswer = NewFolderAnswer{QStringLiteral("  Sub  "), folder};
    state->tree()->_showNewFolderDialog();
    QVERIFY(_ui.lastFolderRequest);
    QCOMPARE(_ui.lastFolderRequest->parents.size(), 2);
    QCOMPARE(_ui.lastFolderRequest->parents.at(1).id, folder);
    QCOMPARE(_ui.lastFolderRequest->parents.at(1).title, QStringLiteral("Projects"));
    // The preselected index 1 is Projects, the folder holding the selected chat, which the request
    // lists second.
    QCOMPARE(_ui.lastFolderRequest->initialParent, 1);
    QCOMPARE(_ui.lastFolderRequest->initialName, QStringLiteral("New Folder"));
    // Projects now holds "inside" and the new "Sub".
    const QList<Note> children = DatabaseService::instance().getNotes(QStringLiteral("Default"), folder,
                                                                       QStringLiteral("title ASC"));
    QCOMPARE(children.size(), 2);
    QVERIFY(children.at(0).title() == u"Sub" || children.at(1).title() == u"Sub"); // trimmed
    QVERIFY(!state->tree()->expandedFolders().contains(folder));      // a closed parent stays closed

    // With a root chat selected only the root is offered; an empty name becomes the default.
    state->selection()->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), rootChat));
    // A whitespace-only name falls back to the suggested "New Folder", created at the root.
    _ui.folderAnswer = NewFolderAnswer{QStringLiteral("   "), QStringLiteral("0")};
    state->tree()->_showNewFolderDialog();
    QCOMPARE(_ui.lastFolderRequest->parents.size(), 1);
    bool found = false;
    for (const Note &n : state->tree()->notes())
        found = found || (n.title() == u"New Folder" && n.isFolder() == 1);
    QVERIFY(found);

    // Cancel creates nothing.
    _ui.folderAnswer.reset();
    // Counted before the cancelled dialog; an empty answer must add nothing.
    const int before = static_cast<int>(state->tree()->notes().size());
    state->tree()->_showNewFolderDialog();
    QCOMPARE(state->tree()->notes().size(), before);
}

// Builds A containing A1, which contains A11 and the chat, plus B at the root. These cover the
// folder exclusions and the copy and move targets.
void TestHomePageState::copyMoveCandidatesAndOperations()
{
    const QString a = addNote(QStringLiteral("A"), QStringLiteral("0"), true);
    const QString a1 = addNote(QStringLiteral("A1"), a, true);
    const QString a11 = addNote(QStringLiteral("A11"), a1, true);
    const QString b = addNote(QStringLiteral("B"), QStringLiteral("0"), true);
    const QString chat = addNote(QStringLiteral("chat"), a1);
    Q_UNUSED(a11);
    auto state = startState();
    auto &db = DatabaseService::instance();

    // For folder A neither A nor anything below it is offered.
    QList<Note> candidates = state->tree()->collectFolderCandidates(db.getNote(QStringLiteral("Default"), a));
    QStringList titles;
    for (const Note &n : candidates)
        titles.append(n.title());
    // The root pseudo folder, titled "Root Folder", comes first. A and everything below it (A1,
    // A11) are left out, since a folder cannot go into itself or its descendants.
    QCOMPARE(titles, (QStringList{QStringLiteral("Root Folder"), QStringLiteral("B")}));
    // For a chat every folder is offered.
    candidates = state->tree()->collectFolderCandidates(db.getNote(QStringLiteral("Default"), chat));
    // Five candidates: Root Folder, A, A1, A11 and B.
    QCOMPARE(candidates.size(), 5);

    // Copy to the root: the dialog closes and the copy shows in the root list.
    const Note chatNote = db.getNote(QStringLiteral("Default"), chat);
    // rootPseudoFolder as a target means copying to the root; apply accepts it and the picker
    // closes.
    _ui.pickerTargets = {NotesTreeState::rootPseudoFolder()};
    state->tree()->showCopyToFolder(chatNote);
    QCOMPARE(_ui.lastPicker->mode, FolderPickerMode::Copy);
    QCOMPARE(_ui.pickerResults, QList<bool>{true});
    bool copied = false;
    for (const Note &n : state->tree()->notes())
        copied = copied || n.title() == u"chat";
    QVERIFY(copied);
    // A1 still holds A11 and the original chat, so copying left the source in place.
    QCOMPARE(db.getNotes(QStringLiteral("Default"), a1, QStringLiteral("title ASC")).size(), 2); // original stays

    // Move the chat to B; moving to the folder it is in only closes.
    _ui.pickerResults.clear();
    // The chat's own folder as a target is accepted, which closes the picker, and the parent stays
    // A1.
    _ui.pickerTargets = {db.getNote(QStringLiteral("Default"), a1)};
    state->tree()->showMoveToFolder(chatNote);
    QCOMPARE(_ui.pickerResults, QList<bool>{true});
    QCOMPARE(db.getNote(QStringLiteral("Default"), chat).parentId(), a1);
    _ui.pickerResults.clear();
    // The same chatNote, still naming A1 as parent, is moved to B; the database then shows B as
    // parent.
    _ui.pickerTargets = {db.getNote(QStringLiteral("Default"), b)};
    state->tree()->showMoveToFolder(chatNote);
    QCOMPARE(db.getNote(QStringLiteral("Default"), chat).parentId(), b);
}

void TestHomePageState::deleteAndDuplicate()
{
    addNote(QStringLiteral("first chat"));
    addNote(QStringLiteral("second chat"));
    const QString folder = addNote(QStringLiteral("F"), QStringLiteral("0"), true);
    const QString inside = addNote(QStringLiteral("inside"), folder);
    auto state = startState();
    auto &db = DatabaseService::instance();

    // Duplicate a root chat: a sibling " (Copy)", not selected.
    Note firstChat;
    // Finds "first chat" in the root list to use as the selected chat.
    for (const Note &n : state->tree()->notes())
        if (n.title() == u"first chat")
            firstChat = n;
    state->selection()->_selectNote(firstChat);
    const Note selectedBefore = *state->selection()->selectedNote();
    // The copy is added next to it with " (Copy)" appended, and the selection stays on the
    // original.
    state->tree()->duplicateNote(selectedBefore);
    bool hasCopy = false;
    for (const Note &n : state->tree()->notes())
        hasCopy = hasCopy || n.title() == selectedBefore.title() + QStringLiteral(" (Copy)");
    QVERIFY(hasCopy);
    QCOMPARE(state->selection()->selectedNote()->id(), selectedBefore.id());

    // Deleting the selected chat inside a folder clears the selection.
    state->tree()->_toggleFolderExpansion(db.getNote(QStringLiteral("Default"), folder));
    state->selection()->_selectNote(db.getNote(QStringLiteral("Default"), inside));
    state->tree()->deleteNote(db.getNote(QStringLiteral("Default"), inside));
    QVERIFY(!state->selection()->selectedNote());
    QVERIFY(state->tree()->folderChildren().value(folder).isEmpty());

    // Cancel deletes nothing.
    _ui.deleteAnswer = false;
    // deleteNote asks for confirmation first; a false answer leaves the list as it was.
    const int before = static_cast<int>(state->tree()->notes().size());
    state->tree()->deleteNote(state->tree()->notes().first());
    QCOMPARE(state->tree()->notes().size(), before);

    // Deleting the selected root chat selects the first remaining root item.
    _ui.deleteAnswer = true;
    Note rootChat;
    // The loop keeps the last chat in list order.
    for (const Note &n : state->tree()->notes())
        if (n.isFolder() == 0)
            rootChat = n;
    QVERIFY(rootChat.id());
    state->selection()->_selectNote(rootChat);
    // Deleting the selected root chat selects whatever is now first in the root list.
    state->tree()->deleteNote(rootChat);
    QVERIFY(state->selection()->selectedNote());
    QCOMPARE(state->selection()->selectedNote()->id(), state->tree()->notes().first().id());
    QVERIFY(!(state->selection()->selectedNote()->id() == rootChat.id()));
}

// Rename follows the dialog answer. Whitespace only is ignored. A padded name is saved trimmed,
// both in the database and in the selected note. An empty answer (cancel) keeps the title.
void TestHomePageState::renameRules()
{
    auto state = startState();
    const Note selected = *state->selection()->selectedNote();
    _ui.renameAnswer = QStringLiteral("   ");
    state->tree()->_renameNote(selected);
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), *selected.id()).title(), selected.title());
    _ui.renameAnswer = QStringLiteral("  Travel plans ");
    state->tree()->_renameNote(selected);
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), *selected.id()).title(),
             QStringLiteral("Travel plans"));
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Travel plans"));
    _ui.renameAnswer.reset();
    state->tree()->_renameNote(*state->selection()->selectedNote());
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Travel plans"));
}

void TestHomePageState::loadingWaitsForModelsAndOffersFallback()
{
    // Nothing cached and the configuration server unreachable: the page waits,
    // then offers to go on with the built-in list.
    auto state = startState(false);
    QVERIFY(state->isLoading());
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    QVERIFY(state->isLoading());
    QVERIFY(state->selection()->models()); // the fallback list was loaded underneath
    state->continueWithoutDownload();
    QTRY_VERIFY(!state->isLoading());
    QVERIFY(state->selection()->selectedModel());
    // The background service keeps running after the user continued with the built-in list.
    QVERIFY(_background->isStarted()); // still trying
}

void TestHomePageState::titleRules_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("expectedTail");
    QTest::addColumn<int>("expectedLength");
    QTest::newRow("50 shown whole") << 50 << QStringLiteral("x") << 50;
    QTest::newRow("51 cut to 47 + ...") << 51 << QStringLiteral("...") << 50;
    QTest::newRow("short") << 3 << QStringLiteral("x") << 3;
}

void TestHomePageState::titleRules()
{
    QFETCH(int, length);
    QFETCH(QString, expectedTail);
    QFETCH(int, expectedLength);
    const QString shown = NotesTreeState::displayTitle(QString(length, u'x'));
    QCOMPARE(shown.size(), expectedLength);
    QVERIFY(shown.endsWith(expectedTail));
    // The indent checks use fixed levels 0 and 2 and are the same in every row.
    QCOMPARE(NotesTreeState::indentFor(0), 8);
    QCOMPARE(NotesTreeState::indentFor(2), 32);
}

void TestHomePageState::titleFromPrompt_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("title");
    const QString emoji = QStringLiteral("\U0001F600");
    QTest::newRow("one line") << QStringLiteral("Plan a trip") << QStringLiteral("Plan a trip");
    QTest::newRow("line breaks become spaces") << QStringLiteral("Plan a trip\nto Kyoto\r\nin May\rsoon")
                                               << QStringLiteral("Plan a trip to Kyoto in May soon");
    QTest::newRow("200 characters stay whole") << QString(200, u'x') << QString(200, u'x');
    // A 10 MiB prompt still gives a 200-character title.
    QTest::newRow("a pasted document is cut") << QString(10 * 1024 * 1024, u'y') << QString(200, u'y');
    // The first 200 units are 150 a's and 50 spaces; the trailing spaces are dropped, leaving 150
    // a's.
    QTest::newRow("no space left at the cut") << QString(150, u'a') + QString(100, u' ') + u'b' << QString(150, u'a');
    // 199 z's plus an emoji (two UTF-16 units) make 201 units. Cutting at 200 would split the
    // pair, so the whole emoji is dropped, leaving 199 z's.
    QTest::newRow("no half character at the cut") << QString(199, u'z') + emoji << QString(199, u'z');
}

void TestHomePageState::titleFromPrompt()
{
    QFETCH(QString, prompt);
    QFETCH(QString, title);
    QCOMPARE(ChatSelectionState::titleFromPrompt(prompt), title);
}

void TestHomePageState::formatDateTime_data()
{
    QTest::addColumn<qint64>("secondsAgo");
    QTest::addColumn<QString>("expected");
    // now = Thursday 2024-03-14 10:30
    QTest::newRow("23 hours ago is today") << qint64(23 * 3600) << QStringLiteral("Today 11:30");
    QTest::newRow("25 hours ago") << qint64(25 * 3600) << QStringLiteral("Yesterday 09:30");
    // Two days and 85 minutes back is 09:05 two days earlier, shown as a weekday and time. Seven
    // days back shows only the date. Three days ahead shows a weekday with the time.
    QTest::newRow("2 days: weekday") << qint64(2 * 86400 + 85 * 60) << QStringLiteral("Tue 09:05");
    QTest::newRow("3 days: date") << qint64(7 * 86400) << QStringLiteral("2024-03-07");
    QTest::newRow("future: weekday") << qint64(-3 * 86400) << QStringLiteral("Sun 10:30");
}

void TestHomePageState::formatDateTime()
{
    QFETCH(qint64, secondsAgo);
    QFETCH(QString, expected);
    // A fixed now is passed in, so the expected texts do not depend on the clock.
    const QDateTime now(QDate(2024, 3, 14), QTime(10, 30));
    QCOMPARE(ChatSelectionState::formatDateTime(now.addSecs(-secondsAgo), now), expected);
}

void TestHomePageState::messageKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selEnd");
    QTest::addColumn<bool>("enter");
    QTest::addColumn<bool>("shift");
    QTest::addColumn<bool>("keypad");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<bool>("send");
    QTest::addColumn<QString>("newText"); // "<same>": unchanged
    QTest::addColumn<int>("cursor");
    const QString same = QStringLiteral("<same>");
    // Shift+Enter on "xaby" with 1..3 selected replaces "ab" by a newline, giving "x\ny" with the
    // caret after the newline at 2.
    QTest::newRow("Shift+Enter replaces the selection") << QStringLiteral("xaby") << 1 << 3 << true << true << false << false
                                                        << true << false << QStringLiteral("x\ny") << 2;
    QTest::newRow("Shift+Enter at the caret") << QStringLiteral("ab") << 1 << 1 << true << true << false << false << true
                                              << false << QStringLiteral("a\nb") << 2;
    // A selection given end-first (3..1) gives the same result, and a busy chat does not stop the
    // newline.
    QTest::newRow("backwards selection") << QStringLiteral("xaby") << 3 << 1 << true << true << false << true << true
                                         << false << QStringLiteral("x\ny") << 2;
    // Plain Enter is consumed and sends when idle. While the chat is busy it is still consumed,
    // but nothing is sent and the text stays.
    QTest::newRow("Enter sends") << QStringLiteral("xaby") << 4 << 4 << true << false << false << false << true << true
                                 << same << -1;
    QTest::newRow("Enter while busy keeps the text") << QStringLiteral("xaby") << 4 << 4 << true << false << false << true
                                                     << true << false << same << -1;
    // Keypad Enter and any other key are not consumed and are left to the field.
    QTest::newRow("keypad Enter is the field's") << QStringLiteral("xaby") << 4 << 4 << true << false << true << false
                                                 << false << false << same << -1;
    QTest::newRow("other keys are the field's") << QStringLiteral("xaby") << 4 << 4 << false << false << false << false
                                                << false << false << same << -1;
}

void TestHomePageState::messageKeys()
{
    QFETCH(QString, text);
    QFETCH(int, selStart);
    QFETCH(int, selEnd);
    QFETCH(bool, enter);
    QFETCH(bool, shift);
    QFETCH(bool, keypad);
    QFETCH(bool, busy);
    QFETCH(bool, consumed);
    QFETCH(bool, send);
    QFETCH(QString, newText);
    QFETCH(int, cursor);
    const auto result = ChatSelectionState::messageKey(text, selStart, selEnd, enter, shift, keypad, busy);
    QCOMPARE(result.consumed, consumed);
    QCOMPARE(result.send, send);
    // value_or turns an unchanged text into "<same>", matching the rows.
    QCOMPARE(result.text.value_or(QStringLiteral("<same>")), newText);
    QCOMPARE(result.cursor, cursor);
}

void TestHomePageState::sendGuards()
{
    auto state = startState();
    const Note chat = *state->selection()->selectedNote();
    ParvelloTest::LogCapture capture;
    state->selection()->setMessageText(QStringLiteral("  \n "));
    // Whitespace-only text is not sent: the field keeps it and the chat gets no message.
    state->selection()->_sendMessage(state->selection()->messageText());
    QCOMPARE(state->selection()->messageText(), QStringLiteral("  \n ")); // nothing sent, text stays
    QCOMPARE(state->selection()->chatProcess(*chat.id())->messages().size(), 0);

    // No chat selected: logged, the text stays.
    state->selection()->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"),
                                                           addNote(QStringLiteral("F"), QStringLiteral("0"), true)));
    state->selection()->setMessageText(QStringLiteral("hello"));
    state->selection()->_clickOnSend(false);
    QVERIFY(!state->selection()->isChatSelected());
    QVERIFY(capture.contains(QStringLiteral("Cannot send message: No valid note selected")));
    QCOMPARE(state->selection()->messageText(), QStringLiteral("hello"));
}

void TestHomePageState::replyRenamesNewChatAndSnapsModelBack()
{
    // A local HTTP server that plays a scripted streaming response; the model below points at its
    // baseUrl.
    ParvelloTest::ScriptedHttpServer server;
    QVERIFY(server.listen());
    // Pieces are sent 30 ms apart, so the stream lasts long enough for the model change below to
    // happen while it is still running.
    server.setPieceInterval(30);
    // Each piece is a server-sent event: a data line with a JSON delta carrying the text, ended by
    // a blank line.
    const auto chunk = [](const QByteArray &text) {
        return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})" + QByteArray("\n\n");
    };
    // Three pieces, then the [DONE] line; their contents join into "Hi there!".
    server.setResponse(ParvelloTest::ScriptedResponse::stream({chunk("Hi "), chunk("there"), chunk("!"), "data: [DONE]\n\n"}));
    const AIModel local(QStringLiteral("local"), QStringLiteral("Local"), QStringLiteral("m"), server.baseUrl(),
                        QStringLiteral("me"), QStringLiteral("sk"), 0.5, 100, ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    // modelId names the custom model, so it is selected at start.
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("local"));
    auto state = startState();
    QCOMPARE(state->selection()->selectedModel()->id(), QStringLiteral("local"));
    state->tree()->_createNewNote();
    const QString noteId = *state->selection()->selectedNote()->id();
    // The new chat's process appears asynchronously, hence the wait.
    QTRY_VERIFY(state->selection()->chatProcess(noteId));

    state->selection()->setMessageText(QStringLiteral("Plan a trip\nto Kyoto"));
    state->selection()->_clickOnSend(false);
    QVERIFY(state->selection()->messageText().isEmpty()); // cleared before the send is awaited
    ChatProcess *process = state->selection()->chatProcess(noteId);
    QVERIFY(process->isProcessing());
    QVERIFY(state->selection()->isSelectedChatBusy());
    // A manual model change while streaming snaps back at the next piece.
    const QString other = state->selection()->models()->first().id() == u"local" ? state->selection()->models()->at(1).id()
                                                                     : state->selection()->models()->first().id();
    state->selection()->chooseModel(other);
    QCOMPARE(state->selection()->selectedModel()->id(), other);
    QTRY_COMPARE(state->selection()->selectedModel()->id(), QStringLiteral("local"));
    QTRY_VERIFY(!process->isProcessing());
    // Index 0 holds the user prompt, index 1 the streamed reply.
    QCOMPARE(process->messages().at(1).content, QStringLiteral("Hi there!"));
    // The chat is named after its first prompt, on one line.
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Plan a trip to Kyoto"));
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), noteId).title(),
             QStringLiteral("Plan a trip to Kyoto"));

    // The second exchange does not rename it again.
    state->selection()->setMessageText(QStringLiteral("Another"));
    state->selection()->_clickOnSend(false);
    QTRY_VERIFY(!process->isProcessing());
    // Two exchanges of prompt and reply give four messages.
    QCOMPARE(process->messages().size(), 4);
    QCOMPARE(state->selection()->selectedNote()->title(), QStringLiteral("Plan a trip to Kyoto"));

    // Copy: clipboard and the 2-second snack bar. Clear all: only after confirming.
    state->selection()->_copyMessageContent(QStringLiteral("Hi there!"));
    QCOMPARE(_ui.clipboard, QStringLiteral("Hi there!"));
    QCOMPARE(_ui.snacks.last(), QStringLiteral("Message copied to clipboard"));
    _ui.clearAnswer = false;
    // With the confirmation refused, all four messages stay.
    state->selection()->_clickClearAllMessages();
    QCOMPARE(process->messages().size(), 4);
    _ui.clearAnswer = true;
    state->selection()->_clickClearAllMessages();
    QVERIFY(process->messages().isEmpty());
    // After clearing, the stored conversation text starts with an empty JSON array.
    QVERIFY(DatabaseService::instance().getConversation(QStringLiteral("Default"), noteId)->value(QStringLiteral("messages"))
                .toString().startsWith(QStringLiteral("[]")));
}

void TestHomePageState::reportsFromOtherChats()
{
    addNote(QStringLiteral("first chat"));
    QTest::qWait(3);
    const QString other = addNote(QStringLiteral("other chat"));
    QTest::qWait(3);
    addNote(QStringLiteral("newest chat"));
    auto state = startState();
    const Note selected = *state->selection()->selectedNote();
    QVERIFY(selected.id() != other);
    // A process for a chat that is not on screen: a finished report drops it.
    ChatProcess *background = new ChatProcess(other, QStringLiteral("Default"), {}, state->selection());
    Q_UNUSED(background);
    QVERIFY(!state->selection()->chatProcess(other)); // not registered: reports are ignored
    // A report for a chat with no registered process is ignored and does not create one.
    state->selection()->updateMessage(other, true, QStringLiteral("x"));
    QVERIFY(!state->selection()->chatProcess(other));
    // Select the other chat (registers its process), then go back: idle
    // processes of left chats are dropped at once.
    state->selection()->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), other));
    QVERIFY(state->selection()->chatProcess(other));
    state->selection()->_selectNote(selected);
    QVERIFY(!state->selection()->chatProcess(other));
    // Reports of the selected chat redraw the panel when more than its text
    // changed (a finished exchange); reports of other chats do not.
    QSignalSpy updated(state->selection(), &ChatSelectionState::selectedChatUpdated);
    // Selecting the other chat and going back leaves the state as after the previous step; the spy
    // is then cleared, so only the reports below are counted.
    state->selection()->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), other));
    state->selection()->_selectNote(selected);
    updated.clear();
    state->selection()->updateMessage(other, false, state->selection()->selectedModel()->id());
    QCOMPARE(updated.size(), 0);
    // A report for the selected chat with true as second argument raises exactly one update, while
    // the report for the other chat raised none.
    state->selection()->updateMessage(*selected.id(), true, state->selection()->selectedModel()->id());
    QCOMPARE(updated.size(), 1);
}

// Creates a QCoreApplication without any GUI and runs every private slot of the class as a test.
QTEST_GUILESS_MAIN(TestHomePageState)
#include "tst_homepagestate.moc"
