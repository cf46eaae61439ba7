// Start-up order and the application root, on the real window offscreen.
#include "app/myapp.h"
#include "components/snackbar.h"
#include "utils/apptranslations.h"
#include "utils/preferencesstore.h"
#include "app/startup.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "markdown/codehighlighter.h"
#include "markdown/mathtypesetter.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/markdownwidget.h"
#include "models/aimodel.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "screens/home/messageitem.h"
#include "screens/home/messagelistview.h"
#include "screens/home/notespanel.h"
#include "services/databaseservice.h"
#include "services/startupaccount.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/dependencycontainer.h"
#include "utils/encryptionutil.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <functional>
#include <stdexcept>
#include <utility>

namespace {

class FakeAccount final : public StartupAccount
{
public:
    bool signedIn = false;
    bool failInitialize = false;
    int initializeCalls = 0;
    int recordCalls = 0;
    const bool *windowDrawn = nullptr;
    bool drawnAtInitialize = false;

    QCoro::Task<> initialize() override
    {
        ++initializeCalls;
        drawnAtInitialize = windowDrawn && *windowDrawn;
        if (failInitialize)
            throw std::runtime_error("backend unreachable");
        co_return;
    }
    bool isAuthenticated() const override { return signedIn; }
    QCoro::Task<> recordDeviceAccess() override
    {
        ++recordCalls;
        co_return;
    }
};

// Calls back at the first paint event of the watched widget.
class FirstPaint final : public QObject
{
public:
    explicit FirstPaint(std::function<void()> seen)
        : _seen(std::move(seen))
    {
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && _seen) {
            std::exchange(_seen, nullptr)();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _seen;
};

} // namespace

class TestStartup final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ParvelloTest::isolate();
        DatabaseService::instance().setDatabasesDirectory(_dir.path());
    }
    void init()
    {
        ParvelloTest::resetPreferences();
        ParvelloTest::pointRemoteEndpointsAt();
    }
    void cleanup() { DependencyContainer::clear(); }

    void windowTitleAndMinimumSize();
    void firstFrameShowsTheTreeAndTheChat();
    void controllersAreRegisteredOnce();
    void damagedNotebookIsReportedInTheFirstWindow();
    void localeFollowsTheController_data();
    void localeFollowsTheController();
    void accountStepAfterFirstFrame_data();
    void accountStepAfterFirstFrame();
    void themeChangesRecolourTheRunningWindow();
    void panelsAreDrawnInTheThemeColours_data();
    void panelsAreDrawnInTheThemeColours();
    void settingThatCannotBeSavedIsReported();
    void formulasAreTypesetInReplies();
    void codeIsHighlightedInReplies_data();
    void codeIsHighlightedInReplies();

private:
    QTemporaryDir _dir;
};

void TestStartup::windowTitleAndMinimumSize()
{
    AppRuntime runtime = startApplication(nullptr);
    MyApp *window = runtime.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("Parvello"));
    QCOMPARE(window->minimumSize(), QSize(1140, 900));
    window->resize(800, 600);
    QVERIFY(window->width() >= 1140);
    QVERIFY(window->height() >= 900);
    QVERIFY(window->homePage() != nullptr);
    QVERIFY(window->homePage()->isVisible());
}

// With a model list kept from an earlier run, the very first frame of the
// window already shows the tree and the last chat's messages: no loading
// screen, no "no messages" face, no empty list that fills a frame later.
// The search index follows once the window stands.
void TestStartup::firstFrameShowsTheTreeAndTheChat()
{
    auto &db = DatabaseService::instance();
    db.initialize();
    AppSetting::setUserStringConfig(QStringLiteral("keyDefaultModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText(AIModel::fallbackModels()))));
    const QDateTime now = QDateTime::currentDateTime().addSecs(30000);
    // Longer than the title bar: cut at the width the bar has in the frame.
    const QString title = QStringLiteral("First frame of a chat whose title goes on ").repeated(3).trimmed();
    const QString chat = db.insertNote(QStringLiteral("Default"),
                                       Note(Note::Fields{.title = title, .createdAt = now, .updatedAt = now}));
    db.saveConversation(QStringLiteral("Default"), chat, QStringLiteral("m"),
                        QStringLiteral(R"([{"role":"user","content":"Hello there"},{"role":"assistant","content":"**Hi**, how can I help?"}])"));
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), chat);

    AppRuntime runtime = startApplication(nullptr);
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    QVERIFY(home);
    bool painted = false;
    bool loadingMade = true;
    int treeRows = 0;
    QString emptyText = QStringLiteral("unset");
    qsizetype shownMessages = 0;
    bool indexOpenBeforeFrame = true;
    QString shownTitle;
    FirstPaint watcher([&] {
        shownTitle = home->chatPanel()->shownTitle();
        painted = true;
        indexOpenBeforeFrame = home->state()->tree()->searchIndexReady() || home->state()->tree()->searchIndexProgress();
        loadingMade = home->loadingScreen() != nullptr;
        treeRows = home->notesPanel()->model()->rowCount();
        emptyText = home->chatPanel()->emptyText();
        shownMessages = home->chatPanel()->messageList()->visibleItems().size();
    });
    runtime.window->installEventFilter(&watcher);
    runtime.window->show();
    QTRY_VERIFY(painted);
    QVERIFY(!loadingMade);
    QVERIFY(treeRows >= 1);
    QCOMPARE(emptyText, QString());
    QCOMPARE(shownMessages, 2);
    QVERIFY(title.startsWith(home->chatPanel()->titleText()));
    auto *titleLabel = home->chatPanel()->findChild<QWidget *>(QStringLiteral("chatTitle"));
    QVERIFY(titleLabel);
    const QFontMetrics titleMetrics(titleLabel->font());
    QVERIFY2(shownTitle.endsWith(QChar(0x2026)) && home->chatPanel()->titleText().startsWith(shownTitle.chopped(1)), qPrintable(shownTitle));
    QVERIFY(titleMetrics.horizontalAdvance(shownTitle) <= titleLabel->width());
    QVERIFY2(titleMetrics.horizontalAdvance(shownTitle) > titleLabel->width() * 3 / 4,
             qPrintable(QStringLiteral("%1 of %2 px").arg(titleMetrics.horizontalAdvance(shownTitle)).arg(titleLabel->width())));
    QVERIFY(!home->state()->isLoading());
    // The search index is opened once the first frame is drawn, not before.
    QVERIFY(!indexOpenBeforeFrame);
    QTRY_VERIFY_WITH_TIMEOUT(home->state()->tree()->searchIndexReady(), 20000);
}

// The notebooks are read before the panels exist: what goes wrong then is
// still shown once they do.
void TestStartup::damagedNotebookIsReportedInTheFirstWindow()
{
    auto &db = DatabaseService::instance();
    db.initialize();
    const QString broken = db.notebooksDirectory() + QStringLiteral("/Broken.covdata");
    {
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    const auto removeBroken = qScopeGuard([&] {
        QFile::remove(broken);
        DatabaseService::instance().initialize();
    });

    AppRuntime runtime = startApplication(nullptr);
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    QVERIFY(home);
    const auto bars = runtime.window->findChildren<SnackBar *>();
    QCOMPARE(bars.size(), 1);
    QVERIFY2(bars.first()->message().contains(QStringLiteral("Broken")), qPrintable(bars.first()->message()));
    // The intact notebook is the one shown.
    QCOMPARE(home->state()->tree()->selectedNotebook()->id(), QStringLiteral("Default"));
}

void TestStartup::controllersAreRegisteredOnce()
{
    AppRuntime runtime = startApplication(nullptr);
    QCOMPARE(DependencyContainer::size(), 2);
    QCOMPARE(DependencyContainer::find<TranslationController>(), runtime.translations.get());
    QCOMPARE(DependencyContainer::find<ThemeController>(), runtime.theme.get());
}

void TestStartup::localeFollowsTheController_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QLocale::Language>("language");
    QTest::addColumn<QLocale::Territory>("territory");
    QTest::newRow("en_US") << QStringLiteral("en_US") << QLocale::English << QLocale::UnitedStates;
    QTest::newRow("pt_BR") << QStringLiteral("pt_BR") << QLocale::Portuguese << QLocale::Brazil;
    QTest::newRow("zh_TW") << QStringLiteral("zh_TW") << QLocale::Chinese << QLocale::Taiwan;
}

void TestStartup::localeFollowsTheController()
{
    QFETCH(QString, saved);
    QFETCH(QLocale::Language, language);
    QFETCH(QLocale::Territory, territory);
    AppSetting::setUserStringConfig(QStringLiteral("app_language"), saved);
    AppRuntime runtime = startApplication(nullptr);
    QCOMPARE(runtime.translations->currentLocale(), saved);
    QCOMPARE(QLocale().language(), language);
    QCOMPARE(QLocale().territory(), territory);
}

void TestStartup::accountStepAfterFirstFrame_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("failInitialize");
    QTest::addColumn<int>("records");
    QTest::newRow("nobody signed in records one access") << false << false << 1;
    QTest::newRow("restored session records none") << true << false << 0;
    QTest::newRow("failed initialise skips the check") << false << true << 0;
}

void TestStartup::accountStepAfterFirstFrame()
{
    QFETCH(bool, signedIn);
    QFETCH(bool, failInitialize);
    QFETCH(int, records);
    FakeAccount account;
    account.signedIn = signedIn;
    account.failInitialize = failInitialize;
    AppRuntime runtime = startApplication(&account);
    // Nothing happens before the window is on screen.
    QCOMPARE(account.initializeCalls, 0);

    ParvelloTest::LogCapture capture;
    QSignalSpy done(runtime.window.get(), &MyApp::startupDone);
    bool drawn = false;
    account.windowDrawn = &drawn;
    FirstPaint watcher([&drawn] { drawn = true; });
    runtime.window->installEventFilter(&watcher);
    runtime.window->show();
    QVERIFY(done.wait(5000));
    QCOMPARE(account.initializeCalls, 1);
    // ... and not before it has been drawn.
    QVERIFY(account.drawnAtInitialize);
    QCOMPARE(account.recordCalls, records);
    QCOMPARE(capture.contains(QStringLiteral("backend unreachable")), failInitialize);

    // Showing the window again does not repeat the work.
    runtime.window->hide();
    runtime.window->show();
    QTest::qWait(50);
    QCOMPARE(account.initializeCalls, 1);
    QCOMPARE(QApplication::activeModalWidget(), nullptr); // no sign-in dialog at start-up
}

void TestStartup::themeChangesRecolourTheRunningWindow()
{
    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    QCOMPARE(runtime.window->palette().color(QPalette::Window), runtime.theme->lightTheme().surface);
    runtime.theme->toggleTheme();
    QTRY_COMPARE(runtime.window->palette().color(QPalette::Window), runtime.theme->darkTheme().surface);
    QTRY_COMPARE(runtime.window->homePage()->palette().color(QPalette::Window), runtime.theme->darkTheme().surface);
}

void TestStartup::panelsAreDrawnInTheThemeColours_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// The panels' backgrounds, the lines between the bars and the list, and the
// avatars' rounded fills are painted by the widgets themselves: each shows
// its colour of the theme in the drawn window.
void TestStartup::panelsAreDrawnInTheThemeColours()
{
    QFETCH(bool, dark);
    auto &db = DatabaseService::instance();
    db.initialize();
    AppSetting::setUserBoolConfig(QStringLiteral("dark_mode"), dark);
    AppSetting::setUserStringConfig(QStringLiteral("keyDefaultModels"),
                                    EncryptionUtil::encryptAES(QString::fromUtf8(AIModel::listToJsonText(AIModel::fallbackModels()))));
    const QDateTime now = QDateTime::currentDateTime().addSecs(40000);
    const QString chat = db.insertNote(QStringLiteral("Default"),
                                       Note(Note::Fields{.title = QStringLiteral("Colours"), .createdAt = now, .updatedAt = now}));
    db.saveConversation(QStringLiteral("Default"), chat, QStringLiteral("m"),
                        QStringLiteral(R"([{"role":"user","content":"Hello"},{"role":"assistant","content":"Hi"}])"));
    AppSetting::setUserStringConfig(QStringLiteral("last_note_id_Default"), chat);

    AppRuntime runtime = startApplication(nullptr);
    const ColorScheme c = runtime.theme->colors();
    QCOMPARE(c.surface, dark ? runtime.theme->darkTheme().surface : runtime.theme->lightTheme().surface);
    auto *home = qobject_cast<HomePage *>(runtime.window->homePage());
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    MessageListView *list = home->chatPanel()->messageList();
    QTRY_COMPARE(list->visibleItems().size(), 2);
    const QImage shot = runtime.window->grab().toImage();
    const auto colourAt = [&](QWidget *widget, QPoint at) { return shot.pixel(widget->mapTo(runtime.window.get(), at)); };

    auto *titleBar = home->chatPanel()->findChild<QWidget *>(QStringLiteral("titleBar"));
    auto *inputArea = home->chatPanel()->findChild<QWidget *>(QStringLiteral("inputArea"));
    auto *rail = home->findChild<QWidget *>(QStringLiteral("menuRail"));
    auto *line = home->notesPanel()->findChild<QWidget *>(QStringLiteral("panelLine"));
    QVERIFY(titleBar && inputArea && rail && line);
    QCOMPARE(colourAt(titleBar, QPoint(4, 4)), c.surface.rgb());
    QCOMPARE(colourAt(titleBar, QPoint(4, titleBar->height() - 1)), c.outlineVariant.rgb());
    QCOMPARE(colourAt(inputArea, QPoint(4, 0)), c.outlineVariant.rgb());
    QCOMPARE(colourAt(inputArea, QPoint(4, 4)), c.surface.rgb());
    QCOMPARE(colourAt(rail, QPoint(rail->width() / 2, rail->height() / 2)), c.surfaceContainer.rgb());
    QCOMPARE(colourAt(line, QPoint(line->width() / 2, 0)), c.outlineVariant.rgb());
    // Below the last row of the tree, the panel's own background.
    QCOMPARE(colourAt(home->notesPanel(), QPoint(8, home->notesPanel()->height() - 8)), c.surfaceContainerLow.rgb());
    // The avatars' fills, beside the icon on their left edge: light blue for
    // the user, light green for the reply; the rounded corner shows the list.
    const QList<MessageItem *> items = list->visibleItems();
    const auto avatarAt = [&](int row, QPoint at) {
        for (MessageItem *item : items)
            if (item->index() == row)
                return colourAt(item, QPoint(20, 10) + at);
        return QRgb(0);
    };
    QCOMPARE(avatarAt(0, QPoint(1, 15)), qRgb(0xd6, 0xe8, 0xff));
    QCOMPARE(avatarAt(1, QPoint(1, 15)), qRgb(0xd8, 0xf3, 0xdc));
    QVERIFY(avatarAt(0, QPoint(0, 0)) != qRgb(0xd6, 0xe8, 0xff));
}

void TestStartup::settingThatCannotBeSavedIsReported()
{
    AppRuntime runtime = startApplication(nullptr);
    runtime.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(runtime.window.get()));
    // A file where the folder should be: no write can succeed.
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("notadir")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PreferencesStore::useFile(blocker.fileName() + QStringLiteral("/preferences.json"));
    runtime.theme->toggleTheme();
    const QString expected = AppTranslations::tr(QStringLiteral("notices.preferences_not_saved"));
    QTRY_VERIFY(runtime.window->findChild<SnackBar *>());
    QTRY_COMPARE(runtime.window->findChild<SnackBar *>()->message(), expected);
    // The change itself holds for the run.
    QVERIFY(runtime.theme->isDarkMode());
    ParvelloTest::resetPreferences();
}

QTEST_MAIN(TestStartup)
void TestStartup::formulasAreTypesetInReplies()
{
    // The program installs the TeX typesetter for every Markdown view: a
    // formula gets a box of its own, a broken one none (the view then shows
    // its source in red).
    Markdown::setMathTypesetter(nullptr);
    AppRuntime runtime = startApplication(nullptr);
    const std::shared_ptr<Markdown::MathTypesetter> typesetter = Markdown::mathTypesetter();
    QVERIFY(typesetter);
    const auto fraction = typesetter->typeset(QStringLiteral("\\frac{1}{2}"), 16, Qt::black, true);
    QVERIFY(fraction);
    const auto single = typesetter->typeset(QStringLiteral("1"), 16, Qt::black, true);
    QVERIFY(single);
    // A built-up fraction stands taller than its digits alone.
    QVERIFY(fraction->height() + fraction->depth() > 1.5 * (single->height() + single->depth()));
    QVERIFY(fraction->width() > 0);
    QVERIFY(!typesetter->typeset(QStringLiteral("\\frac{1}{2"), 16, Qt::black, true));
    QVERIFY(!typesetter->typeset(QStringLiteral("\\unknowncommand"), 16, Qt::black, false));
}

namespace {

// The character format at the first occurrence of `text` in a view.
QTextCharFormat formatOf(const MarkdownWidget &view, const QString &text)
{
    for (const auto &block : view.renderer().blocks()) {
        const QTextCursor found = block->document()->find(text);
        if (found.isNull())
            continue;
        QTextCursor at(block->document());
        at.setPosition(found.selectionStart() + 1);
        return at.charFormat();
    }
    return {};
}

} // namespace

void TestStartup::codeIsHighlightedInReplies_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<quint32>("keyword");
    QTest::addColumn<quint32>("string");
    QTest::addColumn<quint32>("comment");
    QTest::addColumn<quint32>("plain");
    QTest::newRow("light") << false << 0xFF7928A1u << 0xFF008000u << 0xFF696969u << 0u;
    QTest::newRow("dark") << true << 0xFFD2A8FFu << 0xFF7EE787u << 0xFF8B949Eu << 0xFFD4D4D4u;
}

void TestStartup::codeIsHighlightedInReplies()
{
    // The program installs the grammar highlighter for every Markdown view:
    // a reply's code block, with the chat panel's settings, comes out in
    // the code theme's colours, a string over several lines coloured on
    // each of them, every token at the code body's size.
    QFETCH(bool, dark);
    QFETCH(quint32, keyword);
    QFETCH(quint32, string);
    QFETCH(quint32, comment);
    QFETCH(quint32, plain);
    Markdown::setCodeHighlighter(nullptr);
    AppRuntime runtime = startApplication(nullptr);
    QVERIFY(Markdown::codeHighlighter());
    if (runtime.theme->isDarkMode() != dark)
        runtime.theme->toggleTheme();
    const QString reply = QStringLiteral("Here:\n\n```python\ndef area(r):\n    \"\"\"Circle area,\n    in square units.\"\"\"\n"
                                         "    return 3.14 * r * r  # approx\n```\n");
    MarkdownWidget view(reply, chatMarkdownConfig(), chatMarkdownGenerator());
    view.resize(700, view.heightForWidth(700));
    // The first Python block of the run waits for its grammar, made on a
    // worker thread.
    QTRY_COMPARE(formatOf(view, QStringLiteral("def")).foreground().color().rgba(), keyword);
    QCOMPARE(formatOf(view, QStringLiteral("return")).foreground().color().rgba(), keyword);
    QCOMPARE(formatOf(view, QStringLiteral("in square")).foreground().color().rgba(), string);
    QCOMPARE(formatOf(view, QStringLiteral("# approx")).foreground().color().rgba(), comment);
    // Uncoloured code takes the frame body's text colour (the light one
    // follows the colour scheme).
    const QTextCharFormat other = formatOf(view, QStringLiteral(" * r"));
    if (plain)
        QCOMPARE(other.foreground().color().rgba(), plain);
    QVERIFY(other.foreground().color().rgba() != keyword);
    for (const QString &token : {QStringLiteral("def"), QStringLiteral("in square"), QStringLiteral(" * r")})
        QCOMPARE(formatOf(view, token).font().pixelSize(), 14);
    ParvelloTest::resetPreferences();
}

#include "tst_startup.moc"
