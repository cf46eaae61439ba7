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
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <deque>

namespace {

class FakeUi final : public HomePageUi
{
public:
    bool attached = true;
    QStringList errors;
    QStringList snacks;
    QStringList calls;
    QString clipboard;
    std::optional<NewFolderRequest> lastFolderRequest;
    std::optional<NewFolderAnswer> folderAnswer;
    std::optional<QString> renameAnswer;
    bool deleteAnswer = true;
    bool clearAnswer = true;
    std::optional<FolderPickerRequest> lastPicker;
    // Targets to try in the picker, one after the other, until one succeeds.
    std::deque<Note> pickerTargets;
    QList<bool> pickerResults;

    bool isAttached() const override { return attached; }
    void showErrorSnackBar(const QString &message) override { errors.append(message); }
    void showSnackBar(const QString &message, int) override { snacks.append(message); }
    void maximizeWindow() override { calls.append(QStringLiteral("maximize")); }
    void centerWindow() override { calls.append(QStringLiteral("center")); }
    void openUrl(const QUrl &url) override { calls.append(QStringLiteral("url ") + url.toString()); }
    void openSettings(int page) override { calls.append(QStringLiteral("settings %1").arg(page)); }
    void copyToClipboard(const QString &text) override { clipboard = text; }
    void scrollMessagesToEnd() override { calls.append(QStringLiteral("scroll")); }
    QCoro::Task<std::optional<NewFolderAnswer>> askNewFolder(NewFolderRequest request) override
    {
        lastFolderRequest = request;
        co_return folderAnswer;
    }
    QCoro::Task<std::optional<QString>> askRename(QString) override { co_return renameAnswer; }
    QCoro::Task<bool> confirmDelete() override { co_return deleteAnswer; }
    QCoro::Task<bool> confirmClearAll() override { co_return clearAnswer; }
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

Note makeNote(const QString &title, const QString &parent, bool folder)
{
    const QDateTime now = QDateTime::currentDateTime();
    return Note(Note::Fields{.title = title, .content = QString(), .parentId = parent, .isFolder = folder ? 1 : 0,
                             .createdAt = now, .updatedAt = now});
}

} // namespace

class TestHomePageState final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstRunCreatesDefaultNotebook();
    void lastNotebookChoice_data();
    void lastNotebookChoice();
    void lastNoteRestore_data();
    void lastNoteRestore();
    void notesOrder_data();
    void notesOrder();
    void defaultModelChoice_data();
    void defaultModelChoice();
    void sameModelTwiceWritesOnce();
    void dividerLimits();
    void selectingSelectedChatDoesNothing();
    void folderOpenCloseReloads();
    void searchModes();
    void searchAsYouTypeWithExcerpts();
    void newChatPlacement();
    void newFolderProposals();
    void copyMoveCandidatesAndOperations();
    void deleteAndDuplicate();
    void renameRules();
    void loadingWaitsForModelsAndOffersFallback();
    void titleRules_data();
    void titleRules();
    void formatDateTime_data();
    void formatDateTime();
    void messageKeys_data();
    void messageKeys();
    void sendGuards();
    void replyRenamesNewChatAndSnapsModelBack();
    void reportsFromOtherChats();

private:
    std::unique_ptr<HomePageState> startState(bool continueAtOnce = true);
    QString addNote(const QString &title, const QString &parent = QStringLiteral("0"), bool folder = false,
                    const QString &notebook = QStringLiteral("Default"));

    std::unique_ptr<QTemporaryDir> _dir;
    FakeUi _ui;
    std::unique_ptr<BackgroundService> _background;
};

void TestHomePageState::initTestCase()
{
    ParvelloTest::isolate();
    // English texts for the names the state gives new chats and folders.
    static TranslationController translations;
    translations.setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    translations.initTranslations();
    DependencyContainer::put(&translations);
}

void TestHomePageState::init()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    _dir = std::make_unique<QTemporaryDir>();
    DatabaseService::instance().setDatabasesDirectory(_dir->path());
    DatabaseService::instance().initialize();
    _ui = FakeUi();
    _background = std::make_unique<BackgroundService>();
}

void TestHomePageState::cleanup()
{
    // Let deferred deletions of chat processes run before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    _background.reset();
    DatabaseService::instance().closeCurrentDatabase();
}

std::unique_ptr<HomePageState> TestHomePageState::startState(bool continueAtOnce)
{
    auto state = std::make_unique<HomePageState>(&_ui, &DatabaseService::instance(), _background.get());
    state->setPollIntervals(std::chrono::milliseconds(5), std::chrono::milliseconds(10));
    if (continueAtOnce)
        state->continueWithoutDownload();
    state->start();
    return state;
}

QString TestHomePageState::addNote(const QString &title, const QString &parent, bool folder, const QString &notebook)
{
    Note note = makeNote(title, parent, folder);
    return DatabaseService::instance().insertNote(notebook, note);
}

void TestHomePageState::firstRunCreatesDefaultNotebook()
{
    auto state = startState();
    QVERIFY(!state->isLoading());
    QCOMPARE(state->notebooks().size(), 1);
    QCOMPARE(state->notebooks().first().id(), QStringLiteral("Default"));
    QCOMPARE(state->notebooks().first().name(), QStringLiteral("Default"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_notebook_id"), QString()), QStringLiteral("Default"));
    QVERIFY(state->selectedNotebook());
    QCOMPARE(state->notes().size(), 1);
    QVERIFY(state->selectedNote());
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Default"));
    QVERIFY(_ui.calls.contains(QStringLiteral("center")));
    QVERIFY(_ui.errors.isEmpty());
    // The starter chat gets its process and loads its (empty) transcript.
    ChatProcess *process = state->chatProcess(*state->selectedNote()->id());
    QVERIFY(process);
    QTRY_VERIFY(_ui.calls.contains(QStringLiteral("scroll")));
    QVERIFY(process->messages().isEmpty());
}

void TestHomePageState::lastNotebookChoice_data()
{
    QTest::addColumn<QString>("stored"); // "<none>": absent
    QTest::addColumn<QString>("expected");
    QTest::newRow("existing") << QStringLiteral("Work") << QStringLiteral("Work");
    QTest::newRow("gone notebook") << QStringLiteral("Old") << QStringLiteral("Alpha");
    QTest::newRow("empty text") << QString() << QStringLiteral("Alpha");
    QTest::newRow("absent means Default") << QStringLiteral("<none>") << QStringLiteral("Default");
}

void TestHomePageState::lastNotebookChoice()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    auto &db = DatabaseService::instance();
    for (const char *name : {"Alpha", "Default", "Work"})
        db.createNotebook(Notebook(QString::fromLatin1(name), QString::fromLatin1(name)));
    db.loadNotebooks();
    if (stored != u"<none>")
        AppSetting::setUserStringConfig(QStringLiteral("last_notebook_id"), stored);
    auto state = startState();
    QCOMPARE(state->notebooks().size(), 3);
    QVERIFY(state->selectedNotebook());
    QCOMPARE(state->selectedNotebook()->id(), expected);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_notebook_id"), QString()), expected);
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
    QVERIFY(state->selectedNote());
    QCOMPARE(state->selectedNote()->title(), expectedTitle);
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
    QCOMPARE(HomePageState::notesOrderText(state->notesOrderBy()), order);
    // The root list really comes in that order.
    QTest::qWait(3);
    addNote(QStringLiteral("b"));
    QTest::qWait(3);
    addNote(QStringLiteral("a"));
    state->_loadNotes();
    QStringList shown;
    for (const Note &n : state->notes())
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
    AppSetting::setUserBoolConfig(QStringLiteral("Gemini-2.0-exp"), geminiEnabled);
    const QList<AIModel> enabled = AIModel::getAllEnabledModels();
    QVERIFY(!enabled.isEmpty());
    auto state = startState();
    QVERIFY(state->selectedModel());
    QCOMPARE(state->selectedModel()->id(), expected == u"<first>" ? enabled.first().id() : expected);
}

void TestHomePageState::sameModelTwiceWritesOnce()
{
    auto state = startState();
    const QList<AIModel> models = *state->models();
    QVERIFY(models.size() >= 2);
    const AIModel other = models.at(1).id() == state->selectedModel()->id() ? models.at(0) : models.at(1);
    AppSetting::removeConfig(QStringLiteral("selected_model_id"));
    state->updateModel(other);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("selected_model_id"), QString()), other.id());
    AppSetting::removeConfig(QStringLiteral("selected_model_id"));
    state->updateModel(other);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("selected_model_id")));
    // A choice in the selector is not written either.
    state->chooseModel(models.first().id() == other.id() ? models.at(1).id() : models.first().id());
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("selected_model_id")));
    state->chooseModel(QStringLiteral("custom_model"));
    QCOMPARE(_ui.calls.last(), QStringLiteral("settings 1"));
}

void TestHomePageState::dividerLimits()
{
    auto state = startState();
    state->layoutForWindowWidth(1140);
    state->dragDivider(1000);
    QCOMPARE(state->leftPanelWidth(), 494.0);
    state->dragDivider(-100);
    QCOMPARE(state->leftPanelWidth(), 394.0);
    state->dragDivider(-1000);
    QCOMPARE(state->leftPanelWidth(), 280.0);
    state->layoutForWindowWidth(1600);
    state->dragDivider(500);
    QCOMPARE(state->leftPanelWidth(), 780.0);
    // A narrower window shrinks a wide panel at the next layout.
    state->layoutForWindowWidth(1140);
    QCOMPARE(state->leftPanelWidth(), 494.0);
}

void TestHomePageState::selectingSelectedChatDoesNothing()
{
    auto state = startState();
    const Note selected = *state->selectedNote();
    ChatProcess *process = state->chatProcess(*selected.id());
    AppSetting::removeConfig(QStringLiteral("last_note_id_Default"));
    QSignalSpy changed(state.get(), &HomePageState::changed);
    state->_selectNote(selected);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("last_note_id_Default")));
    QCOMPARE(state->chatProcess(*selected.id()), process);
    QCOMPARE(changed.count(), 0);
    // A note without an id is refused.
    ParvelloTest::LogCapture capture;
    state->_selectNote(Note());
    QVERIFY(capture.contains(QStringLiteral("Cannot select note: note ID is null")));
}

void TestHomePageState::folderOpenCloseReloads()
{
    const QString folder = addNote(QStringLiteral("F"), QStringLiteral("0"), true);
    addNote(QStringLiteral("child 1"), folder);
    auto state = startState();
    const auto folderNote = [&] {
        for (const Note &n : state->notes())
            if (n.id() == folder)
                return n;
        return Note();
    }();
    QVERIFY(folderNote.id());
    state->_toggleFolderExpansion(folderNote);
    QVERIFY(state->expandedFolders().contains(folder));
    QCOMPARE(state->folderChildren().value(folder).size(), 1);
    state->_toggleFolderExpansion(folderNote);
    QVERIFY(!state->expandedFolders().contains(folder));
    QCOMPARE(state->folderChildren().value(folder).size(), 1); // cache kept
    addNote(QStringLiteral("child 2"), folder);
    state->_toggleFolderExpansion(folderNote);
    QCOMPARE(state->folderChildren().value(folder).size(), 2); // loaded again
    // A chat is not a folder.
    state->_toggleFolderExpansion(makeNote(QStringLiteral("x"), QStringLiteral("0"), false).copyWith({.id = QStringLiteral("x")}));
    QCOMPARE(state->expandedFolders().size(), 1);
}

void TestHomePageState::searchModes()
{
    addNote(QStringLiteral("Rust lifetimes"));
    auto state = startState();
    const int rootCount = static_cast<int>(state->notes().size());

    state->setSearchText(QStringLiteral("   "));
    state->_performSearch();
    QVERIFY(!state->isSearching());
    QCOMPARE(state->searchText(), QStringLiteral("   "));
    QCOMPARE(state->notes().size(), rootCount);

    state->setSearchText(QStringLiteral("lifetimes"));
    state->_performSearch();
    QVERIFY(state->isSearching());
    QCOMPARE(state->notes().size(), 1);
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Rust lifetimes"));

    state->setSearchText(QStringLiteral("no such words"));
    state->_performSearch();
    QVERIFY(state->isSearching());
    QVERIFY(state->notes().isEmpty());
    QVERIFY(!state->selectedNote());

    state->_performEndSearch();
    QVERIFY(!state->isSearching());
    QVERIFY(state->searchText().isEmpty());
    QCOMPARE(state->notes().size(), rootCount);
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Rust lifetimes")); // the stored last note
}

void TestHomePageState::searchAsYouTypeWithExcerpts()
{
    const QString rust = addNote(QStringLiteral("Rust lifetimes"));
    DatabaseService::instance().saveConversation(
        QStringLiteral("Default"), rust, QStringLiteral("m"),
        QStringLiteral(R"([{"role":"user","content":"why?"},{"role":"assistant","content":"The Borrow checker\nexplained"}])"));
    addNote(QStringLiteral("Other"));
    auto state = startState();
    for (const Note &note : state->notes())
        if (note.id() != rust)
            state->_selectNote(note);
    QVERIFY(state->selectedNote());
    const QString selected = *state->selectedNote()->id();
    QVERIFY(selected != rust);
    // The index of the notebook is built as soon as it is selected.
    QVERIFY(state->searchIndexProgress() || state->searchIndexReady());
    QTRY_VERIFY_WITH_TIMEOUT(state->searchIndexReady(), 20000);
    QVERIFY(!state->searchIndexProgress());
    QVERIFY(state->searchIndexError().isEmpty());

    // Typing shows the results and where they matched; the selection stays.
    state->setSearchText(QStringLiteral(" BORROW "));
    state->searchAsYouType();
    QVERIFY(state->isSearching());
    QCOMPARE(state->searchQuery(), QStringLiteral("BORROW"));
    QCOMPARE(state->notes().size(), 1);
    QCOMPARE(state->notes().first().id(), std::optional<QString>(rust));
    QCOMPARE(state->selectedNote()->id(), std::optional<QString>(selected));
    const SearchText::Snippet snippet = state->searchSnippet(state->notes().first());
    QCOMPARE(snippet.text, QStringLiteral("The Borrow checker explained"));
    QCOMPARE(snippet.text.mid(snippet.start, snippet.length), QStringLiteral("Borrow"));
    // A match by title alone has no excerpt.
    state->setSearchText(QStringLiteral("lifetimes"));
    state->searchAsYouType();
    QCOMPARE(state->notes().size(), 1);
    QVERIFY(state->searchSnippet(state->notes().first()).text.isEmpty());

    // Enter opens the first result.
    state->_performSearch();
    QCOMPARE(state->selectedNote()->id(), std::optional<QString>(rust));

    // Emptying the field leaves search mode.
    state->setSearchText(QString());
    state->searchAsYouType();
    QVERIFY(!state->isSearching());
    QVERIFY(state->searchQuery().isEmpty());
}

void TestHomePageState::newChatPlacement()
{
    const QString folder = addNote(QStringLiteral("F"), QStringLiteral("0"), true);
    const QString inside = addNote(QStringLiteral("inside"), folder);
    auto state = startState();
    Note folderNote = DatabaseService::instance().getNote(QStringLiteral("Default"), folder);
    state->_selectNote(folderNote);
    state->_createNewNote();
    QVERIFY(state->expandedFolders().contains(folder));
    QCOMPARE(state->folderChildren().value(folder).size(), 2);
    QCOMPARE(state->selectedNote()->parentId(), folder);
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("New Chat"));

    // A chat inside a folder does not make the folder the parent.
    state->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), inside));
    const int before = static_cast<int>(state->notes().size());
    state->_createNewNote();
    QCOMPARE(state->notes().size(), before + 1);
    QCOMPARE(state->selectedNote()->parentId(), QStringLiteral("0"));
    QVERIFY(_ui.errors.isEmpty());
}

void TestHomePageState::newFolderProposals()
{
    const QString rootChat = addNote(QStringLiteral("root chat"));
    const QString folder = addNote(QStringLiteral("Projects"), QStringLiteral("0"), true);
    const QString inside = addNote(QStringLiteral("inside"), folder);
    auto state = startState();
    state->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), inside));

    _ui.folderAnswer = NewFolderAnswer{QStringLiteral("  Sub  "), folder};
    state->_showNewFolderDialog();
    QVERIFY(_ui.lastFolderRequest);
    QCOMPARE(_ui.lastFolderRequest->parents.size(), 2);
    QCOMPARE(_ui.lastFolderRequest->parents.at(1).id, folder);
    QCOMPARE(_ui.lastFolderRequest->parents.at(1).title, QStringLiteral("Projects"));
    QCOMPARE(_ui.lastFolderRequest->initialParent, 1);
    QCOMPARE(_ui.lastFolderRequest->initialName, QStringLiteral("New Folder"));
    const QList<Note> children = DatabaseService::instance().getNotes(QStringLiteral("Default"), folder,
                                                                       QStringLiteral("title ASC"));
    QCOMPARE(children.size(), 2);
    QVERIFY(children.at(0).title() == u"Sub" || children.at(1).title() == u"Sub"); // trimmed
    QVERIFY(!state->expandedFolders().contains(folder));      // a closed parent stays closed

    // With a root chat selected only the root is offered; an empty name becomes the default.
    state->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), rootChat));
    _ui.folderAnswer = NewFolderAnswer{QStringLiteral("   "), QStringLiteral("0")};
    state->_showNewFolderDialog();
    QCOMPARE(_ui.lastFolderRequest->parents.size(), 1);
    bool found = false;
    for (const Note &n : state->notes())
        found = found || (n.title() == u"New Folder" && n.isFolder() == 1);
    QVERIFY(found);

    // Cancel creates nothing.
    _ui.folderAnswer.reset();
    const int before = static_cast<int>(state->notes().size());
    state->_showNewFolderDialog();
    QCOMPARE(state->notes().size(), before);
}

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
    QList<Note> candidates = state->collectFolderCandidates(db.getNote(QStringLiteral("Default"), a));
    QStringList titles;
    for (const Note &n : candidates)
        titles.append(n.title());
    QCOMPARE(titles, (QStringList{QStringLiteral("Root Folder"), QStringLiteral("B")}));
    // For a chat every folder is offered.
    candidates = state->collectFolderCandidates(db.getNote(QStringLiteral("Default"), chat));
    QCOMPARE(candidates.size(), 5);

    // Copy to the root: the dialog closes and the copy shows in the root list.
    const Note chatNote = db.getNote(QStringLiteral("Default"), chat);
    _ui.pickerTargets = {HomePageState::rootPseudoFolder()};
    state->showCopyToFolder(chatNote);
    QCOMPARE(_ui.lastPicker->mode, FolderPickerMode::Copy);
    QCOMPARE(_ui.pickerResults, QList<bool>{true});
    bool copied = false;
    for (const Note &n : state->notes())
        copied = copied || n.title() == u"chat";
    QVERIFY(copied);
    QCOMPARE(db.getNotes(QStringLiteral("Default"), a1, QStringLiteral("title ASC")).size(), 2); // original stays

    // Move the chat to B; moving to the folder it is in only closes.
    _ui.pickerResults.clear();
    _ui.pickerTargets = {db.getNote(QStringLiteral("Default"), a1)};
    state->showMoveToFolder(chatNote);
    QCOMPARE(_ui.pickerResults, QList<bool>{true});
    QCOMPARE(db.getNote(QStringLiteral("Default"), chat).parentId(), a1);
    _ui.pickerResults.clear();
    _ui.pickerTargets = {db.getNote(QStringLiteral("Default"), b)};
    state->showMoveToFolder(chatNote);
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
    for (const Note &n : state->notes())
        if (n.title() == u"first chat")
            firstChat = n;
    state->_selectNote(firstChat);
    const Note selectedBefore = *state->selectedNote();
    state->duplicateNote(selectedBefore);
    bool hasCopy = false;
    for (const Note &n : state->notes())
        hasCopy = hasCopy || n.title() == selectedBefore.title() + QStringLiteral(" (Copy)");
    QVERIFY(hasCopy);
    QCOMPARE(state->selectedNote()->id(), selectedBefore.id());

    // Deleting the selected chat inside a folder clears the selection.
    state->_toggleFolderExpansion(db.getNote(QStringLiteral("Default"), folder));
    state->_selectNote(db.getNote(QStringLiteral("Default"), inside));
    state->deleteNote(db.getNote(QStringLiteral("Default"), inside));
    QVERIFY(!state->selectedNote());
    QVERIFY(state->folderChildren().value(folder).isEmpty());

    // Cancel deletes nothing.
    _ui.deleteAnswer = false;
    const int before = static_cast<int>(state->notes().size());
    state->deleteNote(state->notes().first());
    QCOMPARE(state->notes().size(), before);

    // Deleting the selected root chat selects the first remaining root item.
    _ui.deleteAnswer = true;
    Note rootChat;
    for (const Note &n : state->notes())
        if (n.isFolder() == 0)
            rootChat = n;
    QVERIFY(rootChat.id());
    state->_selectNote(rootChat);
    state->deleteNote(rootChat);
    QVERIFY(state->selectedNote());
    QCOMPARE(state->selectedNote()->id(), state->notes().first().id());
    QVERIFY(!(state->selectedNote()->id() == rootChat.id()));
}

void TestHomePageState::renameRules()
{
    auto state = startState();
    const Note selected = *state->selectedNote();
    _ui.renameAnswer = QStringLiteral("   ");
    state->_renameNote(selected);
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), *selected.id()).title(), selected.title());
    _ui.renameAnswer = QStringLiteral("  Travel plans ");
    state->_renameNote(selected);
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), *selected.id()).title(),
             QStringLiteral("Travel plans"));
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Travel plans"));
    _ui.renameAnswer.reset();
    state->_renameNote(*state->selectedNote());
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Travel plans"));
}

void TestHomePageState::loadingWaitsForModelsAndOffersFallback()
{
    // Nothing cached and the configuration server unreachable: the page waits,
    // then offers to go on with the built-in list.
    auto state = startState(false);
    QVERIFY(state->isLoading());
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    QVERIFY(state->isLoading());
    QVERIFY(state->models()); // the fallback list was loaded underneath
    state->continueWithoutDownload();
    QTRY_VERIFY(!state->isLoading());
    QVERIFY(state->selectedModel());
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
    const QString shown = HomePageState::displayTitle(QString(length, u'x'));
    QCOMPARE(shown.size(), expectedLength);
    QVERIFY(shown.endsWith(expectedTail));
    QCOMPARE(HomePageState::indentFor(0), 8);
    QCOMPARE(HomePageState::indentFor(2), 32);
}

void TestHomePageState::formatDateTime_data()
{
    QTest::addColumn<qint64>("secondsAgo");
    QTest::addColumn<QString>("expected");
    // now = Thursday 2024-03-14 10:30
    QTest::newRow("23 hours ago is today") << qint64(23 * 3600) << QStringLiteral("Today 11:30");
    QTest::newRow("25 hours ago") << qint64(25 * 3600) << QStringLiteral("Yesterday 09:30");
    QTest::newRow("2 days: weekday") << qint64(2 * 86400 + 85 * 60) << QStringLiteral("Tue 09:05");
    QTest::newRow("3 days: date") << qint64(7 * 86400) << QStringLiteral("2024-03-07");
    QTest::newRow("future: weekday") << qint64(-3 * 86400) << QStringLiteral("Sun 10:30");
}

void TestHomePageState::formatDateTime()
{
    QFETCH(qint64, secondsAgo);
    QFETCH(QString, expected);
    const QDateTime now(QDate(2024, 3, 14), QTime(10, 30));
    QCOMPARE(HomePageState::formatDateTime(now.addSecs(-secondsAgo), now), expected);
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
    QTest::newRow("Shift+Enter replaces the selection") << QStringLiteral("xaby") << 1 << 3 << true << true << false << false
                                                        << true << false << QStringLiteral("x\ny") << 2;
    QTest::newRow("Shift+Enter at the caret") << QStringLiteral("ab") << 1 << 1 << true << true << false << false << true
                                              << false << QStringLiteral("a\nb") << 2;
    QTest::newRow("backwards selection") << QStringLiteral("xaby") << 3 << 1 << true << true << false << true << true
                                         << false << QStringLiteral("x\ny") << 2;
    QTest::newRow("Enter sends") << QStringLiteral("xaby") << 4 << 4 << true << false << false << false << true << true
                                 << same << -1;
    QTest::newRow("Enter while busy keeps the text") << QStringLiteral("xaby") << 4 << 4 << true << false << false << true
                                                     << true << false << same << -1;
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
    const auto result = HomePageState::messageKey(text, selStart, selEnd, enter, shift, keypad, busy);
    QCOMPARE(result.consumed, consumed);
    QCOMPARE(result.send, send);
    QCOMPARE(result.text.value_or(QStringLiteral("<same>")), newText);
    QCOMPARE(result.cursor, cursor);
}

void TestHomePageState::sendGuards()
{
    auto state = startState();
    const Note chat = *state->selectedNote();
    ParvelloTest::LogCapture capture;
    state->setMessageText(QStringLiteral("  \n "));
    state->_sendMessage(state->messageText());
    QCOMPARE(state->messageText(), QStringLiteral("  \n ")); // nothing sent, text stays
    QCOMPARE(state->chatProcess(*chat.id())->messages().size(), 0);

    // No chat selected: logged, the text stays.
    state->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"),
                                                           addNote(QStringLiteral("F"), QStringLiteral("0"), true)));
    state->setMessageText(QStringLiteral("hello"));
    state->_clickOnSend(false);
    QVERIFY(!state->isChatSelected());
    QVERIFY(capture.contains(QStringLiteral("Cannot send message: No valid note selected")));
    QCOMPARE(state->messageText(), QStringLiteral("hello"));
}

void TestHomePageState::replyRenamesNewChatAndSnapsModelBack()
{
    ParvelloTest::ScriptedHttpServer server;
    QVERIFY(server.listen());
    server.setPieceInterval(30);
    const auto chunk = [](const QByteArray &text) {
        return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})" + QByteArray("\n\n");
    };
    server.setResponse(ParvelloTest::ScriptedResponse::stream({chunk("Hi "), chunk("there"), chunk("!"), "data: [DONE]\n\n"}));
    const AIModel local(QStringLiteral("local"), QStringLiteral("Local"), QStringLiteral("m"), server.baseUrl(),
                        QStringLiteral("me"), QStringLiteral("sk"), 0.5, 100, ModelType::openai);
    AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText({local}))));
    AppSetting::setUserStringConfig(QStringLiteral("modelId"), QStringLiteral("local"));
    auto state = startState();
    QCOMPARE(state->selectedModel()->id(), QStringLiteral("local"));
    state->_createNewNote();
    const QString noteId = *state->selectedNote()->id();
    QTRY_VERIFY(state->chatProcess(noteId));

    state->setMessageText(QStringLiteral("Plan a trip\nto Kyoto"));
    state->_clickOnSend(false);
    QVERIFY(state->messageText().isEmpty()); // cleared before the send is awaited
    ChatProcess *process = state->chatProcess(noteId);
    QVERIFY(process->isProcessing());
    QVERIFY(state->isSelectedChatBusy());
    // A manual model change while streaming snaps back at the next piece.
    const QString other = state->models()->first().id() == u"local" ? state->models()->at(1).id()
                                                                     : state->models()->first().id();
    state->chooseModel(other);
    QCOMPARE(state->selectedModel()->id(), other);
    QTRY_COMPARE(state->selectedModel()->id(), QStringLiteral("local"));
    QTRY_VERIFY(!process->isProcessing());
    QCOMPARE(process->messages().at(1).content, QStringLiteral("Hi there!"));
    // The chat is named after its first prompt, on one line.
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Plan a trip to Kyoto"));
    QCOMPARE(DatabaseService::instance().getNote(QStringLiteral("Default"), noteId).title(),
             QStringLiteral("Plan a trip to Kyoto"));

    // The second exchange does not rename it again.
    state->setMessageText(QStringLiteral("Another"));
    state->_clickOnSend(false);
    QTRY_VERIFY(!process->isProcessing());
    QCOMPARE(process->messages().size(), 4);
    QCOMPARE(state->selectedNote()->title(), QStringLiteral("Plan a trip to Kyoto"));

    // Copy: clipboard and the 2-second snack bar. Clear all: only after confirming.
    state->_copyMessageContent(QStringLiteral("Hi there!"));
    QCOMPARE(_ui.clipboard, QStringLiteral("Hi there!"));
    QCOMPARE(_ui.snacks.last(), QStringLiteral("Message copied to clipboard"));
    _ui.clearAnswer = false;
    state->_clickClearAllMessages();
    QCOMPARE(process->messages().size(), 4);
    _ui.clearAnswer = true;
    state->_clickClearAllMessages();
    QVERIFY(process->messages().isEmpty());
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
    const Note selected = *state->selectedNote();
    QVERIFY(selected.id() != other);
    // A process for a chat that is not on screen: a finished report drops it.
    ChatProcess *background = new ChatProcess(other, QStringLiteral("Default"), {}, state.get());
    Q_UNUSED(background);
    QVERIFY(!state->chatProcess(other)); // not registered: reports are ignored
    state->updateMessage(other, true, QStringLiteral("x"));
    QVERIFY(!state->chatProcess(other));
    // Select the other chat (registers its process), then go back: idle
    // processes of left chats are dropped at once.
    state->_selectNote(DatabaseService::instance().getNote(QStringLiteral("Default"), other));
    QVERIFY(state->chatProcess(other));
    state->_selectNote(selected);
    QVERIFY(!state->chatProcess(other));
    _ui.calls.clear();
    state->updateMessage(*selected.id(), false, state->selectedModel()->id());
    QVERIFY(_ui.calls.contains(QStringLiteral("scroll")));
}

QTEST_GUILESS_MAIN(TestHomePageState)
#include "tst_homepagestate.moc"
