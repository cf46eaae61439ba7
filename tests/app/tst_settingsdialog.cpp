// The settings dialog and its pages as a person uses them, offscreen: the
// sidebar and its highlighting, closing with Escape and with a click beside
// the box, Tab kept inside, page switching, colours following the theme,
// the model dialog's checks, keys and URL examples, the snack bar queue; and
// end to end on the real window: add a custom model pointing at a local
// server, pick it in the chat and get a reply, then switch to dark mode and
// Korean and see the main window change.
#include "app/myapp.h"
#include "app/startup.h"
#include "components/snackbar.h"
#include "components/toggleswitch.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "models/aimodel.h"
#include "scriptedhttpserver.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "screens/home/messageitem.h"
#include "screens/home/messagelistview.h"
#include "screens/settings/aboutpage.h"
#include "screens/settings/aimodelspage.h"
#include "screens/settings/appsettingspage.h"
#include "screens/settings/promptspage.h"
#include "screens/settings/settingsdialog.h"
#include "services/databaseservice.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

namespace {

// With PARVELLO_SCREENSHOT_DIR set, saves a picture of widget (for looking
// at the dialog; nothing is asserted on the pictures).
void saveShot(QWidget *widget, const QString &name)
{
    // The environment variable decides everything: when it is unset or empty, no picture is taken
    // and nothing waits.
    const QString dir = qEnvironmentVariable("PARVELLO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // Waiting 80 ms processes pending events, so layouts and repaints run before the grab is
    // taken.
    QTest::qWait(80);
    widget->grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

// Builds one server-sent-events line of the form data: {...} with text as the streamed delta
// content, followed by the blank line that ends the event. The text is pasted into the JSON as is,
// so it must not contain quotes or backslashes.
QByteArray chunk(const QByteArray &text)
{
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})" + QByteArray("\n\n");
}

// Polls the top-level widgets for up to 5000 ms until a visible T is found. If several are
// visible, the last one in the list is returned. On timeout it returns nullptr, which is why every
// caller checks the result.
template<typename T>
T *waitForDialog()
{
    T *found = nullptr;
    const auto look = [&found] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<T *>(w); d && d->isVisible())
                found = d;
        return found != nullptr;
    };
    if (!QTest::qWaitFor(look, 5000))
        return nullptr;
    return found;
}

// Returns the content of each item the message list currently shows, in order. The end-to-end test
// reads entry 1, the reply that follows the user's prompt.
QStringList shownContents(ChatPanel *panel)
{
    QStringList out;
    for (MessageItem *item : panel->messageList()->visibleItems())
        out.append(item->content());
    return out;
}

} // namespace

class TestSettingsDialog final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensOnPageWithHighlight_data();
    void opensOnPageWithHighlight();
    void escapeAndClickBesideClose();
    void tabStaysInsideAndShortcutsWait();
    void switchingDropsUnsavedInput();
    void themeChangeRecolours();
    void modelDialogChecksAndKeys();
    void urlInfoAndProviders();
    void promptsPageEditsAndPersists();
    void appSettingsAndAboutPages();
    void snackBarsQueue();
    void windowEndToEnd();

private:
    QMainWindow *makeWindow();

    // Directory for the databases. It lives as long as the test object, because initTestCase
    // points DatabaseService at it once for every test.
    QTemporaryDir _dir;
    std::unique_ptr<TranslationController> _translations;
    std::unique_ptr<ThemeController> _theme;
    std::unique_ptr<QMainWindow> _window;
};

// Runs once: isolates the test environment and moves database files into the temporary directory
// before any dialog can open a database.
void TestSettingsDialog::initTestCase()
{
    ParvelloTest::isolate();
    DatabaseService::instance().setDatabasesDirectory(_dir.path());
}

// Runs before every test. It resets preferences, redirects remote endpoints and registers fresh
// translation and theme controllers. The locale is US English, so the English strings compared
// below match.
void TestSettingsDialog::init()
{
    ParvelloTest::resetPreferences();
    ParvelloTest::pointRemoteEndpointsAt();
    _translations = std::make_unique<TranslationController>();
    _translations->setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
    _translations->initTranslations();
    _theme = std::make_unique<ThemeController>();
    DependencyContainer::put(_translations.get());
    DependencyContainer::put(_theme.get());
}

// Order matters here. The window, and with it the dialog and its pages, goes first. Deferred
// deletions are then flushed, so widgets scheduled with deleteLater are destroyed while the
// container still holds the controllers. Only after that are the controllers unregistered and
// freed.
void TestSettingsDialog::cleanup()
{
    _window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DependencyContainer::clear();
    _theme.reset();
    _translations.reset();
}

// Builds a plain main window holding one line edit named "behind". The Tab test uses that field to
// show that focus never leaves the dialog. Returns nullptr when the window is never exposed, and
// callers check for it.
QMainWindow *TestSettingsDialog::makeWindow()
{
    _window = std::make_unique<QMainWindow>();
    auto *central = new QWidget;
    auto *field = new QLineEdit(central);
    field->setObjectName(QStringLiteral("behind"));
    _window->setCentralWidget(central);
    // 1140×900 is larger than the 760×720 box, which leaves dimmed margins around it. With the box
    // centred, it spans x 190..949 and y 90..809.
    _window->resize(1140, 900);
    _window->show();
    if (!QTest::qWaitForWindowExposed(_window.get()))
        return nullptr;
    return _window.get();
}

// Each row gives the index the dialog is opened on, the objectName of the page expected, and the
// sidebar item expected to be highlighted. Indexes 9 and -1 are out of range: both land on the app
// settings page with no item highlighted (-1).
void TestSettingsDialog::opensOnPageWithHighlight_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("highlight");
    QTest::newRow("rail: user account") << 0 << "userProfilePage" << 0;
    QTest::newRow("selector: AI models") << 1 << "aiModelsPage" << 1;
    QTest::newRow("prompts") << 2 << "promptsPage" << 2;
    QTest::newRow("app settings") << 3 << "appSettingsPage" << 3;
    QTest::newRow("about") << 4 << "aboutPage" << 4;
    QTest::newRow("out of range above") << 9 << "appSettingsPage" << -1;
    QTest::newRow("out of range below") << -1 << "appSettingsPage" << -1;
}

void TestSettingsDialog::opensOnPageWithHighlight()
{
    QFETCH(int, start);
    QFETCH(QString, page);
    QFETCH(int, highlight);
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window->centralWidget(), start);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // The dialog itself is the dimming overlay, so its geometry equals the window's rect. The box
    // inside it has a fixed 760×720 size, and the sidebar is 60 px wide.
    QCOMPARE(dialog->geometry(), window->rect());  // the dimmed area is the whole window
    QCOMPARE(dialog->box()->size(), QSize(760, 720));
    QCOMPARE(dialog->sidebar()->width(), 60);
    QCOMPARE(dialog->currentPage()->objectName(), page);
    QCOMPARE(dialog->highlightedItem(), highlight);
    // The keyboard starts inside the box, on the highlighted item if any.
    QTRY_VERIFY(dialog->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == dialog);
    if (highlight >= 0) {
        QCOMPARE(QApplication::focusWidget(), dialog->sidebarItem(highlight));
        // Down and Return open the next page from the keyboard.
        if (highlight == 1) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            QCOMPARE(QApplication::focusWidget(), dialog->sidebarItem(2));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(dialog->highlightedItem(), 2);
            dialog->selectPage(start);
        }
    }
    // For every sidebar item, only the highlighted one has its "selected" property true. Each
    // shows a pointing hand cursor and has a non-empty tooltip. The out-of-range rows therefore
    // expect none of them selected.
    for (int i = 0; i < SettingsDialog::pageCount; ++i) {
        QCOMPARE(dialog->sidebarItem(i)->property("selected").toBool(), i == highlight);
        QCOMPARE(dialog->sidebarItem(i)->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(!dialog->sidebarItem(i)->toolTip().isEmpty());
    }
    // The account page with no one signed in shows "Not signed in" in its label named "subtitle".
    if (start == 0) {
        auto *text = dialog->currentPage()->findChild<QLabel *>(QStringLiteral("subtitle"));
        QVERIFY(text);
        QCOMPARE(text->text(), QStringLiteral("Not signed in"));
    }
    // The dimmed area follows the window's size; the box stays centred.
    window->resize(1300, 960);
    QTRY_COMPARE(dialog->geometry(), window->rect());
    QCOMPARE(dialog->box()->geometry().center(), dialog->rect().center());
    // Asking again while open switches the page of the same dialog.
    QCOMPARE(showSettingsDialog(window, 4), dialog);
    QCOMPARE(dialog->currentPage()->objectName(), QStringLiteral("aboutPage"));
    QCOMPARE(window->findChildren<SettingsDialog *>().size(), 1);
}

void TestSettingsDialog::escapeAndClickBesideClose()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    // The QPointer turns null once the dialog is deleted, so QTRY_VERIFY(!dialog) checks that it
    // is destroyed, not just hidden.
    QPointer<SettingsDialog> dialog = showSettingsDialog(window, 1);
    QSignalSpy finished(dialog.data(), &QDialog::finished);
    // A click inside the box keeps it open; one beside it closes it.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, dialog->box()->geometry().center());
    QCOMPARE(finished.count(), 0);
    // (10, 10) lies on the dimmed area: the centred box starts at x = (1140 − 760) / 2 = 190 and y
    // = (900 − 720) / 2 = 90. The click there emits finished exactly once.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(finished.count(), 1);
    QTRY_VERIFY(!dialog);

    dialog = showSettingsDialog(window, 3);
    QTRY_VERIFY(dialog->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == dialog);
    // Escape is sent to whichever widget inside the dialog holds focus, and it too ends with the
    // dialog deleted and no SettingsDialog left in the window.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog);
    QVERIFY(window->findChildren<SettingsDialog *>().isEmpty());
}

void TestSettingsDialog::tabStaysInsideAndShortcutsWait()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    int fired = 0;
    // A Ctrl+N shortcut on the window. It fires once with no dialog open, which proves the key
    // combination reaches it before the dialog takes over.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), window);
    connect(shortcut, &QShortcut::activated, this, [&fired] { ++fired; });
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(fired, 1);

    SettingsDialog *dialog = showSettingsDialog(window, 2);
    auto *page = qobject_cast<PromptsPage *>(dialog->currentPage());
    QVERIFY(page);
    page->titleField()->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), page->titleField());
    // With the dialog open and the title field focused, the same keys leave the counter at 1.
    QTest::keyClick(page->titleField(), Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(fired, 1);  // the window's shortcut stays silent
    QSet<QWidget *> visited;
    // Forty Tab presses, each required to land on a widget inside the dialog. The visited set
    // collects them so the checks below can tell which parts were reached.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        QVERIFY2(dialog->isAncestorOf(focus), qPrintable(focus ? focus->objectName() : QStringLiteral("none")));
        visited.insert(focus);
    }
    // The sidebar items, the rows, the buttons and both fields are reached.
    QVERIFY(visited.contains(dialog->sidebarItem(0)));
    QVERIFY(visited.contains(page->contentField()));
    QVERIFY(visited.contains(page->saveButton()));
    // The "behind" field is a child of the window, not of the dialog, so reaching it would mean
    // focus escaped the overlay.
    QVERIFY(!visited.contains(window->findChild<QLineEdit *>(QStringLiteral("behind"))));
    // Shift+Tab goes round the other way and stays inside too.
    for (int i = 0; i < 10; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
    }
}

void TestSettingsDialog::switchingDropsUnsavedInput()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 2);
    auto *page = qobject_cast<PromptsPage *>(dialog->currentPage());
    QTest::keyClicks(page->titleField(), QStringLiteral("half typed"));
    // Typing updates the page's state object immediately, before anything is saved.
    QCOMPARE(page->state()->titleField(), QStringLiteral("half typed"));
    QPointer<QWidget> old(page);
    // Clicking the About item sets both selectedIndex and the highlight to 4. The old prompts page
    // is deleted, which the QPointer shows.
    QTest::mouseClick(dialog->sidebarItem(4), Qt::LeftButton);
    QCOMPARE(dialog->selectedIndex(), 4);
    QCOMPARE(dialog->highlightedItem(), 4);
    QVERIFY(qobject_cast<AboutPage *>(dialog->currentPage()));
    QTRY_VERIFY(!old);
    QTest::mouseClick(dialog->sidebarItem(2), Qt::LeftButton);
    // Coming back builds a new PromptsPage with an empty title and the "New Prompt" heading, so
    // the half-typed text is gone.
    page = qobject_cast<PromptsPage *>(dialog->currentPage());
    QVERIFY(page);
    QVERIFY(page->titleField()->text().isEmpty());
    QCOMPARE(page->headingText(), QStringLiteral("New Prompt"));
}

void TestSettingsDialog::themeChangeRecolours()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 3);
    auto *page = qobject_cast<AppSettingsPage *>(dialog->currentPage());
    QVERIFY(page);
    // Samples the box near its bottom centre, 4 px above the edge, and the sidebar at (30, 500)
    // inside its 60 px width. These pixels are compared against the theme's surface and
    // surfaceContainerLow colours.
    const auto boxColour = [dialog] {
        return dialog->box()->grab().toImage().pixelColor(dialog->box()->width() / 2, dialog->box()->height() - 4);
    };
    const auto sidebarColour = [dialog] { return dialog->sidebar()->grab().toImage().pixelColor(30, 500); };
    const QColor lightBox = boxColour();
    const QColor lightSidebar = sidebarColour();
    QCOMPARE(lightBox.rgb(), _theme->colors().surface.rgb());
    saveShot(window, QStringLiteral("settings-appsettings-light"));
    // The switch flips the theme controller to dark mode and stores dark_mode as true. The box is
    // polled with QTRY until its pixel matches the dark surface colour.
    QTest::mouseClick(page->darkModeSwitch(), Qt::LeftButton);
    QVERIFY(_theme->isDarkMode());
    QVERIFY(page->darkModeSwitch()->isChecked());
    QTRY_COMPARE(boxColour().rgb(), _theme->colors().surface.rgb());
    QVERIFY(boxColour() != lightBox);
    QVERIFY(sidebarColour() != lightSidebar);
    QCOMPARE(sidebarColour().rgb(), _theme->colors().surfaceContainerLow.rgb());
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("dark_mode"), false), true);
    saveShot(window, QStringLiteral("settings-appsettings-dark"));

    // Every page in both modes, for looking at them.
    for (bool dark : {true, false}) {
        if (_theme->isDarkMode() != dark)
            _theme->toggleTheme();
        for (int i : {0, 1, 2, 4}) {
            dialog->selectPage(i);
            saveShot(window, QStringLiteral("settings-page%1-%2").arg(i).arg(dark ? u"dark" : u"light"));
        }
    }
}

void TestSettingsDialog::modelDialogChecksAndKeys()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 1);
    auto *page = qobject_cast<AIModelsPage *>(dialog->currentPage());
    QVERIFY(page);
    QCOMPARE(page->tabBar()->currentIndex(), 0);
    // The default tab (0) shows a switch for the first default model. Clicking the centre of tab 1
    // opens the custom tab, where the add button opens ModelDialog.
    QVERIFY(page->switchFor(AIModel::getDefaultModels().first().id()));
    QTest::mouseClick(page->tabBar(), Qt::LeftButton, {}, page->tabBar()->tabRect(1).center());
    QCOMPARE(page->state()->tabIndex(), 1);
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    ModelDialog *models = waitForDialog<ModelDialog>();
    QVERIFY(models);
    // A new model dialog focuses the display name field. It starts with temperature 0.7, max
    // tokens 409600, a hidden API key and 5 providers. The OpenRouter edit further down lists 6.
    QTRY_COMPARE(QApplication::focusWidget(), models->displayNameField());
    QCOMPARE(models->windowTitle(), QStringLiteral("Add Model"));
    QCOMPARE(models->submitButton()->text(), QStringLiteral("Add Model"));
    QCOMPARE(models->temperatureField()->text(), QStringLiteral("0.7"));
    QCOMPARE(models->maxTokensField()->text(), QStringLiteral("409600"));
    QCOMPARE(models->apiKeyField()->echoMode(), QLineEdit::Password);
    QCOMPARE(models->providerBox()->count(), 5);

    // Tab goes through every field in order, then the buttons.
    const QList<QWidget *> order{models->providerBox(),  models->modelNameField(),   models->baseUrlField(),
                                 models->apiKeyField(),  models->temperatureField(), models->maxTokensField(),
                                 models->cancelButton(), models->submitButton()};
    // Starting from the display name field, each Tab must land on the next widget in the list: the
    // provider box, the fields, then Cancel and the submit button.
    for (QWidget *expected : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected);
    }

    // Enter with an empty form: every message under its field, still open.
    models->temperatureField()->clear();
    // Clearing temperature gives the "required" message. Appending "x" to the default max tokens
    // makes a non-number. Return in the display name field submits: the dialog stays open, every
    // field shows its own message, and focus goes back to the display name field.
    QTest::keyClicks(models->maxTokensField(), QStringLiteral("x"));  // "409600x"
    models->displayNameField()->setFocus();
    QTest::keyClick(models->displayNameField(), Qt::Key_Return);
    QVERIFY(models->isVisible());
    QCOMPARE(models->errorText(models->displayNameField()), QStringLiteral("Please enter a display name"));
    QCOMPARE(models->errorText(models->modelNameField()), QStringLiteral("Please enter the model name"));
    QCOMPARE(models->errorText(models->baseUrlField()), QStringLiteral("Please enter a valid base URL"));
    QCOMPARE(models->errorText(models->apiKeyField()), QStringLiteral("Please enter the API key"));
    QCOMPARE(models->errorText(models->temperatureField()), QStringLiteral("This field is required"));
    QCOMPARE(models->errorText(models->maxTokensField()), QStringLiteral("Enter a whole number of at least 1"));
    QCOMPARE(QApplication::focusWidget(), models->displayNameField());
    saveShot(models, QStringLiteral("settings-modeldialog-errors"));

    // Other messages of the bad-input list.
    QTest::keyClicks(models->displayNameField(), QString(150, u'x'));
    QTest::keyClicks(models->baseUrlField(), QStringLiteral("ftp://files.example.com"));
    QTest::keyClicks(models->apiKeyField(), QStringLiteral(" sk-1 "));
    models->maxTokensField()->clear();
    QTest::keyClicks(models->maxTokensField(), QStringLiteral("123456789012345678901234567890"));
    QTest::keyClicks(models->temperatureField(), QStringLiteral("1.5"));
    QTest::mouseClick(models->submitButton(), Qt::LeftButton);
    QVERIFY(models->isVisible());
    QCOMPARE(models->errorText(models->displayNameField()), QStringLiteral("Use at most 100 characters"));
    QVERIFY(models->errorText(models->baseUrlField()).contains(QStringLiteral("https://")));
    QCOMPARE(models->errorText(models->apiKeyField()), QStringLiteral("The API key must not contain spaces or line breaks"));
    QCOMPARE(models->errorText(models->temperatureField()), QStringLiteral("Enter a number from 0 to 1"));
    QCOMPARE(models->errorText(models->maxTokensField()), QStringLiteral("Enter 2147483647 or less"));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("keyCustomModels")));
    saveShot(models, QStringLiteral("settings-modeldialog-errors2"));

    // The eye shows and hides the key; the key never becomes a tooltip.
    models->keyVisibilityAction()->trigger();
    QCOMPARE(models->apiKeyField()->echoMode(), QLineEdit::Normal);
    models->keyVisibilityAction()->trigger();
    QCOMPARE(models->apiKeyField()->echoMode(), QLineEdit::Password);
    QVERIFY(!models->apiKeyField()->toolTip().contains(QStringLiteral("sk-1")));

    // Escape cancels: nothing stored.
    QTest::keyClick(models->apiKeyField(), Qt::Key_Escape);
    QTRY_VERIFY(!models->isVisible());
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("keyCustomModels")));
    QVERIFY(page->state()->customModels().isEmpty());

    // A valid form submitted with Enter adds a card with its switch on.
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    // The pointer is cleared first so QTRY_VERIFY waits for the new modal dialog instead of
    // accepting the old one. Temperature and max tokens keep their defaults, and Return in the key
    // field submits.
    models = nullptr;
    QTRY_VERIFY((models = qobject_cast<ModelDialog *>(QApplication::activeModalWidget())));
    QTest::keyClicks(models->displayNameField(), QStringLiteral("Local"));
    QTest::keyClicks(models->modelNameField(), QStringLiteral("m1"));
    QTest::keyClicks(models->baseUrlField(), QStringLiteral("http://127.0.0.1:1/v1"));
    QTest::keyClicks(models->apiKeyField(), QStringLiteral("sk-1"));
    QTest::keyClick(models->apiKeyField(), Qt::Key_Return);
    // Submitting adds one custom model to the page state and to AIModel::getCustomModels. Its card
    // appears with its switch on.
    QTRY_COMPARE(page->state()->customModels().size(), 1);
    const QString id = page->state()->customModels().first().id();
    QTRY_VERIFY(page->customCard(id));
    QVERIFY(page->switchFor(id)->isChecked());
    QCOMPARE(AIModel::getCustomModels().size(), 1);

    // Edit through the card's button: the dialog is titled and labelled for editing.
    QTest::mouseClick(page->customCard(id)->findChild<QToolButton *>(QStringLiteral("editButton")), Qt::LeftButton);
    models = nullptr;
    QTRY_VERIFY((models = qobject_cast<ModelDialog *>(QApplication::activeModalWidget())));
    QCOMPARE(models->windowTitle(), QStringLiteral("Edit Model"));
    QCOMPARE(models->submitButton()->text(), QStringLiteral("Save"));
    QCOMPARE(models->displayNameField()->text(), QStringLiteral("Local"));
    QCOMPARE(models->apiKeyField()->text(), QStringLiteral("sk-1"));
    saveShot(models, QStringLiteral("settings-modeldialog-edit"));
    QTest::mouseClick(models->cancelButton(), Qt::LeftButton);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    saveShot(window, QStringLiteral("settings-custom-models"));

    // The last model that is on cannot be switched off from its switch.
    for (const AIModel &m : page->state()->defaultModels())
        page->state()->_toggleModel(m.id(), false);
    QTest::mouseClick(page->switchFor(id), Qt::LeftButton);
    QVERIFY(page->switchFor(id)->isChecked());
    QVERIFY(AppSetting::getUserBoolConfig(id, false));
    // Nor deleted: no question is asked (it would open before the click returns).
    QTest::mouseClick(page->customCard(id)->findChild<QToolButton *>(QStringLiteral("deleteButton")), Qt::LeftButton);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(page->state()->customModels().size(), 1);
}

void TestSettingsDialog::urlInfoAndProviders()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 1);
    auto *page = qobject_cast<AIModelsPage *>(dialog->currentPage());
    // Opens the add dialog straight through the page state instead of through the add button.
    page->state()->_showModelDialog(std::nullopt, false);
    ModelDialog *models = waitForDialog<ModelDialog>();
    QVERIFY(models);
    QTest::keyClicks(models->baseUrlField(), QStringLiteral("https://mine.example.com"));
    // Picking Gemini changes nothing else.
    models->providerBox()->setFocus();
    const int gemini = models->providerBox()->findData(static_cast<int>(ModelType::gemini));
    // Presses Down until the box reaches Gemini's entry, so Gemini must lie below the current
    // index. The state's selected provider follows, while the typed base URL stays as it was.
    while (models->providerBox()->currentIndex() != gemini)
        QTest::keyClick(models->providerBox(), Qt::Key_Down);
    QCOMPARE(page->state()->selectedProvider(), ModelType::gemini);
    QCOMPARE(models->baseUrlField()->text(), QStringLiteral("https://mine.example.com"));

    QCOMPARE(models->urlInfoAction()->toolTip(), QStringLiteral("Base URL examples"));
    // The info dialog shows the example base URL for the selected provider. Its copy button puts
    // that URL into the base URL field and closes the info dialog, leaving the model dialog modal
    // again.
    models->urlInfoAction()->trigger();
    UrlInfoDialog *info = nullptr;
    QTRY_VERIFY((info = qobject_cast<UrlInfoDialog *>(QApplication::activeModalWidget())));
    QCOMPARE(info->findChild<QLabel *>(QStringLiteral("exampleUrl"))->text(),
             AIModelsPageState::exampleBaseUrl(ModelType::gemini));
    QCOMPARE(info->copyButton()->toolTip(), QStringLiteral("Use this URL"));
    saveShot(info, QStringLiteral("settings-urlinfo"));
    const QString clipboardBefore = QGuiApplication::clipboard()->text();
    QTest::mouseClick(info->copyButton(), Qt::LeftButton);
    QTRY_COMPARE(models->baseUrlField()->text(), AIModelsPageState::exampleBaseUrl(ModelType::gemini));
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboardBefore);  // the clipboard is not touched
    QTRY_COMPARE(QApplication::activeModalWidget(), models);
    QTest::keyClick(models, Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activeModalWidget());

    // A stored OpenRouter model keeps its provider when saved untouched.
    const AIModel router(QStringLiteral("custom_1700000000009"), QStringLiteral("Router"), QStringLiteral("r/m"),
                         QStringLiteral("https://openrouter.ai/api/v1"), QStringLiteral("Custom"), QStringLiteral("sk-or"),
                         0.5, 1000, ModelType::openrouter);
    // setForm({}) empties the form state before opening the stored OpenRouter model. The provider
    // box then has 6 entries and shows "OpenRouter".
    page->state()->setForm({});
    page->state()->_showModelDialog(router, false);
    models = waitForDialog<ModelDialog>();
    QVERIFY(models);
    QCOMPARE(models->providerBox()->count(), 6);
    QCOMPARE(models->providerBox()->currentText(), QStringLiteral("OpenRouter"));
    QTest::mouseClick(models->cancelButton(), Qt::LeftButton);
}

void TestSettingsDialog::promptsPageEditsAndPersists()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 2);
    auto *page = qobject_cast<PromptsPage *>(dialog->currentPage());
    // The page starts with 4 prompt rows, and only the fourth has its delete button enabled.
    QCOMPARE(page->rows().size(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(page->rows().at(i)->findChild<QToolButton *>(QStringLiteral("deleteButton"))->isEnabled(), i == 3);
    QTest::keyClicks(page->titleField(), QStringLiteral("Poet"));
    page->contentField()->setFocus();
    QTest::keyClicks(page->contentField(), QStringLiteral("Rhyme."));
    // Saving the new "Poet" prompt adds a fifth row, switches the heading to "Edit Prompt" and
    // shows the "Prompt saved" snack bar. Clicking row 0 then loads the Translator template into
    // both fields.
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    QCOMPARE(page->rows().size(), 5);
    QCOMPARE(page->headingText(), QStringLiteral("Edit Prompt"));
    QTRY_COMPARE(window->findChild<SnackBar *>()->message(), QStringLiteral("Prompt saved"));
    QTest::mouseClick(page->rows().at(0), Qt::LeftButton);
    QCOMPARE(page->titleField()->text(), QStringLiteral("Translator"));
    QVERIFY(page->contentField()->toPlainText().startsWith(QStringLiteral("You are a professional translator")));
    saveShot(window, QStringLiteral("settings-prompts-selected"));

    // Leave and come back: the new template is still there.
    dialog->selectPage(4);
    dialog->selectPage(2);
    page = qobject_cast<PromptsPage *>(dialog->currentPage());
    QCOMPARE(page->rows().size(), 5);
    // Deleting it asks first.
    QTest::mouseClick(page->rows().at(4)->findChild<QToolButton *>(QStringLiteral("deleteButton")), Qt::LeftButton);
    QDialog *confirm = nullptr;
    QTRY_VERIFY((confirm = qobject_cast<QDialog *>(QApplication::activeModalWidget())));
    QVERIFY(confirm->findChild<QPushButton *>(QStringLiteral("confirmButton")));
    QCOMPARE(confirm->findChild<QPushButton *>(QStringLiteral("confirmButton"))->text(), QStringLiteral("Delete"));
    QTest::mouseClick(confirm->findChild<QPushButton *>(QStringLiteral("confirmButton")), Qt::LeftButton);
    QTRY_COMPARE(page->rows().size(), 4);
}

void TestSettingsDialog::appSettingsAndAboutPages()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 3);
    auto *page = qobject_cast<AppSettingsPage *>(dialog->currentPage());
    // Expects 55 colour schemes with the theme's current one selected, 10 languages with en_US
    // selected, and English language names (item 3 ends with " German").
    QCOMPARE(page->schemeBox()->count(), 55);
    QCOMPARE(page->schemeBox()->currentText(), _theme->currentScheme());
    QCOMPARE(page->languageBox()->count(), 10);
    QCOMPARE(page->languageBox()->currentData().toString(), QStringLiteral("en_US"));
    QVERIFY(page->languageBox()->itemText(3).endsWith(QStringLiteral(" German")));
    // The scheme box follows a change made elsewhere.
    _theme->setScheme(QStringLiteral("sepia"));
    QCOMPARE(page->schemeBox()->currentText(), QStringLiteral("sepia"));
    page->schemeBox()->setFocus();
    QTest::keyClick(page->schemeBox(), Qt::Key_Up);
    QCOMPARE(_theme->currentScheme(), page->schemeBox()->currentText());
    QVERIFY(_theme->currentScheme() != u"sepia");

    // The switch stores start_max_window as true but leaves the running window as it is.
    QTest::mouseClick(page->startMaximizedSwitch(), Qt::LeftButton);
    QVERIFY(page->startMaximizedSwitch()->isChecked());
    QVERIFY(AppSetting::getUserBoolConfig(QStringLiteral("start_max_window"), false));
    QVERIFY(!window->isMaximized());  // only from the next start

    // Korean: the page, the language names and the selected entry.
    page->languageBox()->setFocus();
    // setCurrentIndex alone does not emit QComboBox::activated, which is only sent for user
    // choices, so it is emitted by hand to run the page's language change.
    const int korean = page->languageBox()->findData(QStringLiteral("ko_KR"));
    page->languageBox()->setCurrentIndex(korean);
    emit page->languageBox()->activated(korean);
    // After the switch the locale is ko_KR. The page title, the language names and the sidebar
    // tooltips are all translated again, and ko_KR stays the selected entry.
    QCOMPARE(_translations->currentLocale(), QStringLiteral("ko_KR"));
    QCOMPARE(page->titleText(), AppTranslations::tr(QStringLiteral("settings.general.title")));
    QVERIFY(page->titleText() != QStringLiteral("App Settings"));
    QCOMPARE(page->languageBox()->currentData().toString(), QStringLiteral("ko_KR"));
    QVERIFY(!page->languageBox()->itemText(3).endsWith(QStringLiteral(" German")));
    QCOMPARE(dialog->sidebarItem(1)->toolTip(), AppTranslations::tr(QStringLiteral("settings.ai_models.title")));
    saveShot(window, QStringLiteral("settings-appsettings-ko"));
    for (int i : {0, 1, 2, 4}) {
        dialog->selectPage(i);
        saveShot(window, QStringLiteral("settings-page%1-ko").arg(i));
    }

    // About, in Korean now: version line, sections, the copy button.
    dialog->selectPage(4);
    auto *about = qobject_cast<AboutPage *>(dialog->currentPage());
    QCOMPARE(about->versionText(), AboutPageState::versionText());
    QVERIFY(about->versionText().endsWith(u' ' + CommonUtil::getAppVersion()));
    QVERIFY(about->sectionTexts().contains(AppTranslations::tr(QStringLiteral("settings.about.contact_us.content"))));
    QTest::mouseClick(about->copyButton(), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), AppTranslations::tr(QStringLiteral("settings.about.contact_us.content")));
    about->state()->setUpdateDelay(30);
    QTest::mouseClick(about->updateButton(), Qt::LeftButton);
    QTRY_COMPARE(window->findChild<SnackBar *>()->message(), AppTranslations::tr(QStringLiteral("settings.about.checking_update")));
}

void TestSettingsDialog::snackBarsQueue()
{
    QMainWindow *window = makeWindow();
    QVERIFY(window);
    SettingsDialog *dialog = showSettingsDialog(window, 4);
    // Two snack bars asked for back to back: the first shows at once, the second replaces it
    // later, and the bar then hides.
    dialog->showSnackBar(QStringLiteral("first"), 150);
    dialog->showSnackBar(QStringLiteral("second"), 150);
    auto *bar = window->findChild<SnackBar *>();
    QVERIFY(bar);
    QCOMPARE(bar->message(), QStringLiteral("first"));
    QTRY_COMPARE(bar->message(), QStringLiteral("second"));
    QVERIFY(bar->isVisible());
    QTRY_VERIFY(!bar->isVisible());
}

void TestSettingsDialog::windowEndToEnd()
{
    // startApplication builds its own translation and theme controllers, reached through runtime,
    // so the ones init registered are dropped first.
    DependencyContainer::clear();
    _theme.reset();
    _translations.reset();
    ScriptedHttpServer server;
    QVERIFY(server.listen());
    // The server answers each request with two streamed chunks and then [DONE].
    server.setResponse(ScriptedResponse::stream({chunk("Hello "), chunk("from the local model."), "data: [DONE]\n\n"}));

    // Collects the log lines, which are checked later to make sure the API key never appears in
    // them.
    ParvelloTest::LogCapture log;
    AppRuntime runtime = startApplication(nullptr);
    MyApp *window = runtime.window.get();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *home = qobject_cast<HomePage *>(window->homePage());
    HomePageState *state = home->state();
    // Waits up to 10 s for the offer to continue without a download, then takes it. A new note is
    // created so the chat panel shows an empty chat.
    QTRY_VERIFY_WITH_TIMEOUT(state->offersContinueWithoutDownload(), 10000);
    state->continueWithoutDownload();
    QTRY_VERIFY(!state->isLoading());
    state->tree()->_createNewNote();
    ChatPanel *panel = home->chatPanel();
    QTRY_COMPARE(panel->emptyText(), QStringLiteral("No messages in this chat yet"));
    // Recorded so the selector can be shown to grow by exactly one model.
    const int modelsBefore = panel->modelSelector()->count();

    // The rail's settings button opens the dialog on the account page.
    QToolButton *railSettings = nullptr;
    // The rail's settings button is found by its translated tooltip. Clicking it opens the dialog
    // with item 0 highlighted.
    for (QToolButton *b : home->findChildren<QToolButton *>())
        if (b->toolTip() == AppTranslations::tr(QStringLiteral("homepage.settings")))
            railSettings = b;
    QVERIFY(railSettings);
    QTest::mouseClick(railSettings, Qt::LeftButton);
    auto *dialog = window->findChild<SettingsDialog *>();
    QVERIFY(dialog);
    QCOMPARE(dialog->highlightedItem(), 0);

    // AI models, custom tab, add a model served by the local server.
    QTest::mouseClick(dialog->sidebarItem(1), Qt::LeftButton);
    auto *page = qobject_cast<AIModelsPage *>(dialog->currentPage());
    QVERIFY(page);
    QTest::mouseClick(page->tabBar(), Qt::LeftButton, {}, page->tabBar()->tabRect(1).center());
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    ModelDialog *models = nullptr;
    QTRY_VERIFY((models = qobject_cast<ModelDialog *>(QApplication::activeModalWidget())));
    QTest::keyClicks(models->displayNameField(), QStringLiteral("Local Test"));
    QTest::keyClicks(models->modelNameField(), QStringLiteral("local-model-1"));
    QTest::keyClicks(models->baseUrlField(), server.baseUrl() + QStringLiteral("/v1"));
    QTest::keyClicks(models->apiKeyField(), QStringLiteral("sk-end-to-end"));
    QTest::keyClick(models->apiKeyField(), Qt::Key_Return);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QTRY_COMPARE(page->state()->customModels().size(), 1);
    const QString id = page->state()->customModels().first().id();

    // The selector already lists it, without a restart.
    QTRY_COMPARE(panel->modelSelector()->count(), modelsBefore + 1);
    QVERIFY(panel->modelSelector()->findData(id) >= 0);
    // Escape is sent to the window handle and closes the settings dialog.
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    QTRY_VERIFY(!window->findChild<SettingsDialog *>());

    // Pick it in the selector with the keyboard and send a prompt.
    panel->modelSelector()->setFocus();
    // Presses Down at most 40 times until the selector's data is the new id. The selection state's
    // model follows the selector.
    for (int i = 0; i < 40 && panel->modelSelector()->currentData().toString() != id; ++i)
        QTest::keyClick(panel->modelSelector(), Qt::Key_Down);
    QCOMPARE(panel->modelSelector()->currentData().toString(), id);
    QCOMPARE(state->selection()->selectedModel()->id(), id);
    panel->messageField()->setFocus();
    QTest::keyClicks(panel->messageField(), QStringLiteral("Say hello"));
    QTest::keyClick(panel->messageField(), Qt::Key_Return);
    // The reply, item 1, joins the two chunks into one text and is labelled with the model's
    // display name. The server saw the key as a Bearer header and the model name in the JSON body.
    QTRY_COMPARE(shownContents(panel).value(1), QStringLiteral("Hello from the local model."));
    QCOMPARE(panel->messageList()->visibleItems().at(1)->label(), QStringLiteral("Local Test"));
    QCOMPARE(server.lastRequest().header("authorization"), QByteArray("Bearer sk-end-to-end"));
    QCOMPARE(server.lastRequest().json().value(QStringLiteral("model")).toString(), QStringLiteral("local-model-1"));
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QStringLiteral("sk-end-to-end")), qPrintable(line));

    // Ctrl+, opens the settings again; dark mode and Korean on the app page.
    const QString englishPlaceholder = panel->messageField()->placeholderText();
    const QColor lightPanel = panel->grab().toImage().pixelColor(panel->width() / 2, 2);
    // Ctrl+, is only sent once the window is active.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::keyClick(panel->messageField(), Qt::Key_Comma, Qt::ControlModifier);
    dialog = window->findChild<SettingsDialog *>();
    QVERIFY(dialog);
    QTest::mouseClick(dialog->sidebarItem(3), Qt::LeftButton);
    auto *app = qobject_cast<AppSettingsPage *>(dialog->currentPage());
    QVERIFY(app);
    QTest::mouseClick(app->darkModeSwitch(), Qt::LeftButton);
    const int korean = app->languageBox()->findData(QStringLiteral("ko_KR"));
    app->languageBox()->setCurrentIndex(korean);
    emit app->languageBox()->activated(korean);
    saveShot(window, QStringLiteral("settings-window-dark-ko"));
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    QTRY_VERIFY(!window->findChild<SettingsDialog *>());

    // After the dialog closes, the message field's placeholder is the ko_KR translation of
    // homepage.type_message. The panel's pixel turns to the dark theme's surface colour.
    QTRY_VERIFY(panel->messageField()->placeholderText() != englishPlaceholder);
    QCOMPARE(panel->messageField()->placeholderText(),
             runtime.translations->translations().value(QStringLiteral("ko_KR")).value(QStringLiteral("homepage.type_message")));
    QTRY_VERIFY(panel->grab().toImage().pixelColor(panel->width() / 2, 2) != lightPanel);
    QCOMPARE(panel->grab().toImage().pixelColor(panel->width() / 2, 2).rgb(), runtime.theme->colors().surface.rgb());
    QVERIFY(runtime.theme->colors().dark);
    saveShot(window, QStringLiteral("window-after-settings"));
}

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
