// The account screens on the real window offscreen, against the local
// backend: the login dialog in both modes with its error line, the user
// profile page signed out and in, the progress dialog, and a sign-in that
// survives a restart of the program. With PARVELLO_SCREENSHOT_DIR set, the
// screens are saved there in light and dark.
#include "app/myapp.h"
#include "app/startup.h"
#include "controllers/themecontroller.h"
#include "dialogs/logindialog.h"
#include "localbackend.h"
#include "screens/settings/settingsdialog.h"
#include "screens/settings/userprofilepage.h"
#include "services/authservice.h"
#include "services/databaseservice.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QTextDocument>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using ParvelloTest::LocalBackend;

namespace {

// The one account that init() gives the local backend; signInThroughTheDialog types these two
// values, and the deletion test checks that the backend no longer knows this address.
const QString email = QStringLiteral("ada@example.org");
const QString password = QStringLiteral("correct horse");

// Writes nothing unless PARVELLO_SCREENSHOT_DIR is set, so ordinary runs leave no files; a null
// widget is skipped. Pending events are processed first so the picture shows the latest layout.
// Example: dir "/tmp/s" and name "progress-dark" give "/tmp/s/progress-dark.png".
void saveShot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("PARVELLO_SCREENSHOT_DIR");
    if (dir.isEmpty() || !widget)
        return;
    QApplication::processEvents();
    widget->grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

// Returns the first shown top-level widget of type T, or null. Hidden widgets of the same type are
// passed over, so a test can wait for a dialog to appear or disappear by polling this.
template<typename T>
T *visibleTopLevel()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<T *>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

} // namespace

// init() gives each test slot fresh preferences, a new local backend and no account service, and
// cleanup() takes all of that down again, so no sign-in or request count carries from one test to
// the next.
class TestAccountWindow final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void loginDialogInBothModes_data();
    void loginDialogInBothModes();
    void profilePageFacesAndProgress_data();
    void profilePageFacesAndProgress();
    void signedInSurvivesARestart();
    void signUpSuccessDialogReturnsToSignIn();
    void termsRow_data();
    void termsRow();
    void deletionReturnsToTheMainWindowSignedOut();

private:
    // The start-up order with the real account service; the first frame's
    // account work is waited for.
    AppRuntime startProgram();
    // Opens the settings dialog from the menu rail; its page 0.
    UserProfilePage *openProfilePage(QWidget *window);
    // Clicks the page's account button, fills the login dialog with the fixed account, waits up to
    // ten seconds for the dialog to close, then checks that the page shows the address.
    void signInThroughTheDialog(UserProfilePage *page);

    // Holds the databases for the whole run and is removed with the test object.
    QTemporaryDir _dir;
    // Recreated in each init(), so request counts such as countOf() start at zero in every test.
    std::unique_ptr<LocalBackend> _backend;
    // Set by openProfilePage; being a QPointer, it reads null once the dialog is deleted, which
    // cleanup and the deletion test rely on.
    QPointer<QDialog> _host;
};

void TestAccountWindow::initTestCase()
{
    // Runs once before all tests: databases go to the temporary folder, and the device id is fixed
    // so the backend sees one device across both starts in signedInSurvivesARestart.
    ParvelloTest::isolate();
    DatabaseService::instance().setDatabasesDirectory(_dir.path());
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("device-9"); });
}

void TestAccountWindow::init()
{
    // Preferences are reset before the backend starts, and the account service is dropped last, so
    // the test's first instance() call builds a service with no sign-in.
    ParvelloTest::resetPreferences();
    _backend = LocalBackend::start(AuthService::clientKey(), email, password);
    // A backend that could not start ends the test here.
    QVERIFY(_backend);
    AuthService::resetInstance();
}

void TestAccountWindow::cleanup()
{
    // Deletes the settings dialog only while it still exists; the QPointer is null if it is
    // already gone.
    if (_host)
        delete _host;
    // The service and the container are emptied before the backend stops.
    AuthService::resetInstance();
    DependencyContainer::clear();
    _backend.reset();
}

AppRuntime TestAccountWindow::startProgram()
{
    // Set before start-up so that the service handed to the program already has these limits.
    AuthService::instance().setLimits({3000, 1024 * 1024});
    AppRuntime runtime = startApplication(&AuthService::instance());
    // The spy exists before show(), so a startupDone emitted during the first frame is counted. A
    // start-up slower than ten seconds only warns, and the test goes on with whatever is on
    // screen.
    QSignalSpy done(runtime.window.get(), &MyApp::startupDone);
    runtime.window->show();
    if (!done.wait(10000))
        qWarning("start-up did not finish");
    return runtime;
}

UserProfilePage *TestAccountWindow::openProfilePage(QWidget *window)
{
    // The settings button of the menu rail opens the settings dialog on the user page.
    QToolButton *settingsButton = nullptr;
    // Looks through the menu rail's tool buttons for the one whose tooltip is "Settings"; when
    // several match, the last one wins.
    for (QToolButton *button : window->findChild<QWidget *>(QStringLiteral("menuRail"))->findChildren<QToolButton *>())
        if (button->toolTip() == u"Settings")
            settingsButton = button;
    if (!settingsButton)
        return nullptr;
    // The click opens the dialog as a child of the window; if it never appears or is never
    // exposed, null comes back and the caller's QVERIFY(page) fails.
    QTest::mouseClick(settingsButton, Qt::LeftButton);
    auto *settings = window->findChild<SettingsDialog *>();
    if (!settings || !QTest::qWaitForWindowExposed(settings))
        return nullptr;
    // Kept so that cleanup deletes the dialog after the test.
    _host = settings;
    return qobject_cast<UserProfilePage *>(settings->currentPage());
}

void TestAccountWindow::signInThroughTheDialog(UserProfilePage *page)
{
    QTest::mouseClick(page->accountButton(), Qt::LeftButton);
    LoginDialog *dialog = nullptr;
    // The pointer is assigned inside the polled condition, so it holds the dialog once it is
    // shown.
    QTRY_VERIFY((dialog = visibleTopLevel<LoginDialog>()) != nullptr);
    dialog->emailField()->setText(email);
    dialog->passwordField()->setText(password);
    QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
    // A successful sign-in closes the dialog; the ten seconds cover the round trip to the local
    // backend.
    QTRY_VERIFY_WITH_TIMEOUT(!visibleTopLevel<LoginDialog>(), 10000);
    QCOMPARE(page->emailLabel()->text(), email);
}

void TestAccountWindow::loginDialogInBothModes_data()
{
    // Each data-driven test runs twice: the row named "dark" toggles the theme once after
    // start-up.
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestAccountWindow::loginDialogInBothModes()
{
    QFETCH(bool, dark);
    AppRuntime runtime = startProgram();
    if (dark)
        runtime.theme->toggleTheme();
    const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    // Stored before the dialog is built; the dialog is expected to fill its e-mail field from this
    // value.
    AppSetting::setUserStringConfig(QStringLiteral("last_login_email"), email);

    auto *dialog = new LoginDialog(runtime.window.get());
    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCOMPARE(dialog->emailField()->text(), email);
    QVERIFY(!dialog->termsBox()->isVisible());
    QVERIFY(dialog->forgotButton()->isVisible());
    QCOMPARE(dialog->closeButton()->toolTip(), QStringLiteral("Close"));

    // A wrong password: the server's message in the error line, the dialog stays.
    dialog->passwordField()->setText(QStringLiteral("wrong password"));
    QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
    // Checked right after the click: the button stays disabled while the request is out and comes
    // back with the error.
    QVERIFY(!dialog->submitButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(dialog->errorLine()->isVisible() && !dialog->errorLine()->text().isEmpty(), 10000);
    QCOMPARE(dialog->errorLine()->text(), QStringLiteral("Invalid login credentials"));
    QVERIFY(dialog->submitButton()->isEnabled());
    QVERIFY(dialog->isVisible());
    // Waits for the fade-in opacity effect to reach full before the picture is taken.
    QTRY_VERIFY(dialog->findChild<QGraphicsOpacityEffect *>()->opacity() > 0.99);
    saveShot(dialog, QStringLiteral("login-signin-error") + suffix);

    // The eye button shows the password.
    QCOMPARE(dialog->passwordField()->echoMode(), QLineEdit::Password);
    // Calls the state's toggle directly instead of clicking the eye button.
    dialog->state()->togglePasswordMasked();
    QCOMPARE(dialog->passwordField()->echoMode(), QLineEdit::Normal);

    // Sign-up mode: the terms row, and a weak password refused by the server.
    QTest::mouseClick(dialog->modeButton(), Qt::LeftButton);
    QTRY_VERIFY(!dialog->state()->isSignInMode());
    QVERIFY(!dialog->errorLine()->isVisible());
    QTRY_VERIFY(dialog->termsBox()->isVisible());
    QVERIFY(!dialog->forgotButton()->isVisible());
    QCOMPARE(dialog->titleLabel()->text(), QStringLiteral("Create Account"));
    QVERIFY(dialog->termsText()->text().contains(QStringLiteral("Terms of Service")));
    dialog->termsBox()->setChecked(true);
    dialog->emailField()->setText(QStringLiteral("new@example.org"));
    // Replaces the backend's sign-up answer with a 429 carrying a message; the error line must
    // show that message.
    _backend->server().setResponse("/auth/v1/signup", ParvelloTest::ScriptedResponse::json(
        R"({"code":"over_email_send_rate_limit","message":"Email rate limit exceeded"})", 429));
    QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->errorLine()->isVisible() && !dialog->errorLine()->text().isEmpty(), 10000);
    QCOMPARE(dialog->errorLine()->text(), QStringLiteral("Email rate limit exceeded"));
    QTRY_VERIFY(dialog->findChild<QGraphicsOpacityEffect *>()->opacity() > 0.99);
    saveShot(dialog, QStringLiteral("login-signup-error") + suffix);

    // The close button answers false.
    QSignalSpy finished(dialog, &QDialog::finished);
    QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
    // The close button ends the dialog exactly once.
    QCOMPARE(finished.count(), 1);
    QVERIFY(!dialog->answer());
    delete dialog;
}

void TestAccountWindow::profilePageFacesAndProgress_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestAccountWindow::profilePageFacesAndProgress()
{
    QFETCH(bool, dark);
    AppRuntime runtime = startProgram();
    if (dark)
        runtime.theme->toggleTheme();
    const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    UserProfilePage *page = openProfilePage(runtime.window.get());
    QVERIFY(page);
    // Signed out: placeholder text, the sign-in button, no operations section, yet the
    // change-password row is shown.
    QCOMPARE(page->emailLabel()->text(), QStringLiteral("Not signed in"));
    QCOMPARE(page->accountButton()->text(), QStringLiteral("Sign In / Sign Up"));
    QVERIFY(!page->operationsSection()->isVisible());
    QVERIFY(page->changePasswordRow()->isVisible());
    // Signed out the rows do nothing.
    QTest::mouseClick(page->changePasswordRow(), Qt::LeftButton);
    QVERIFY(!visibleTopLevel<AccountFormDialog>());
    saveShot(_host, QStringLiteral("profile-signed-out") + suffix);

    signInThroughTheDialog(page);
    QCOMPARE(page->accountButton()->text(), QStringLiteral("Sign Out"));
    QVERIFY(page->operationsSection()->isVisible());
    saveShot(_host, QStringLiteral("profile-signed-in") + suffix);

    // The e-mail form keeps failing fields open, then hands over to the
    // progress dialog while the server works.
    QTest::mouseClick(page->changeEmailRow(), Qt::LeftButton);
    AccountFormDialog *form = nullptr;
    // Looked for under the settings dialog until it is both found and visible.
    QTRY_VERIFY((form = _host->findChild<AccountFormDialog *>()) != nullptr && form->isVisible());
    form->field(0)->setText(password);
    form->field(1)->setText(QStringLiteral("ada+news@example.org"));
    QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
    // Still open straight after the click, with no wait for a reply, so the address is refused by
    // the form itself.
    QVERIFY(form->isVisible());
    QCOMPARE(form->message(1)->text(), QStringLiteral("Please enter a valid email address"));
    form->field(1)->setText(QStringLiteral("ada@new-mail.org"));
    // The server now never answers this path, and the client's limit is lowered so that its time
    // limit ends the request well inside the ten-second wait below.
    _backend->server().setResponse("/auth/v1/user", ParvelloTest::ScriptedResponse::silent());
    AuthService::instance().client()->setLimits({1500, 1024 * 1024});
    QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
    QTRY_VERIFY(page->progressDialog() && page->progressDialog()->isVisible());
    // The form may already be deleted, which the QPointer-like check on form does not cover, so
    // only visibility is required when it exists.
    QVERIFY(!form || !form->isVisible());
    saveShot(page->progressDialog(), QStringLiteral("progress") + suffix);
    // The server never answers: the time limit ends it with the failure snack bar.
    QTRY_VERIFY_WITH_TIMEOUT(!page->progressDialog(), 10000);
    auto *snack = page->window()->findChild<QWidget *>(QStringLiteral("snackBar"));
    QVERIFY(snack && snack->isVisible());
    // The snack bar's last label holds its message.
    QVERIFY(snack->findChildren<QLabel *>().last()->text().contains(QStringLiteral("Could not change the email address")));
    saveShot(page->window(), QStringLiteral("profile-email-failed") + suffix);
    // A failed change leaves the session signed in.
    QVERIFY(AuthService::instance().isAuthenticated());
}

void TestAccountWindow::signedInSurvivesARestart()
{
    {
        AppRuntime first = startProgram();
        // Nobody signed in: one device access recorded after the first frame.
        QCOMPARE(_backend->countOf("/rest/v1/rpc/record_device_access"), 1);
        UserProfilePage *page = openProfilePage(first.window.get());
        QVERIFY(page);
        QCOMPARE(page->emailLabel()->text(), QStringLiteral("Not signed in"));
        signInThroughTheDialog(page);
        QCOMPARE(_backend->countOf("/rest/v1/rpc/record_user_device_login"), 1);
        delete _host;
    }
    // The program ends; a new run on the same preferences and backend.
    AuthService::resetInstance();
    DependencyContainer::clear();
    AppRuntime second = startProgram();
    QVERIFY(AuthService::instance().isAuthenticated());
    // Still one: the signed-in second start records no further device access.
    QCOMPARE(_backend->countOf("/rest/v1/rpc/record_device_access"), 1);
    UserProfilePage *page = openProfilePage(second.window.get());
    QVERIFY(page);
    QCOMPARE(page->emailLabel()->text(), email);
    QCOMPARE(page->accountButton()->text(), QStringLiteral("Sign Out"));
    // No sign-in dialog appeared at any start.
    QVERIFY(!visibleTopLevel<LoginDialog>());
}

void TestAccountWindow::signUpSuccessDialogReturnsToSignIn()
{
    AppRuntime runtime = startProgram();
    auto *dialog = new LoginDialog(runtime.window.get());
    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTest::mouseClick(dialog->modeButton(), Qt::LeftButton);
    QTRY_VERIFY(dialog->termsBox()->isVisible());
    dialog->emailField()->setText(QStringLiteral("new@example.org"));
    dialog->passwordField()->setText(QStringLiteral("secret1"));
    // Without the terms box: the snack bar, nothing sent.
    QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
    // The snack bar is a child of the login dialog.
    auto *snack = dialog->findChild<QWidget *>(QStringLiteral("snackBar"));
    QVERIFY(snack && snack->isVisible());
    // No sign-up request reached the backend, so the unchecked terms box stopped it before
    // sending.
    QCOMPARE(_backend->countOf("/auth/v1/signup"), 0);

    dialog->termsBox()->setChecked(true);
    QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
    QDialog *success = nullptr;
    // The success dialog is a child of the login dialog, found by its object name.
    QTRY_VERIFY_WITH_TIMEOUT((success = dialog->findChild<QDialog *>(QStringLiteral("signUpSuccess"))) && success->isVisible(), 10000);
    // Escape does not dismiss it; its OK button returns to sign-in mode.
    QTest::keyClick(success, Qt::Key_Escape);
    QVERIFY(success->isVisible());
    QTest::mouseClick(success->findChild<QPushButton *>(QStringLiteral("okButton")), Qt::LeftButton);
    QTRY_VERIFY(dialog->state()->isSignInMode());
    // Both fields keep what was typed, ready for signing in.
    QCOMPARE(dialog->emailField()->text(), QStringLiteral("new@example.org"));
    QCOMPARE(dialog->passwordField()->text(), QStringLiteral("secret1"));
    QVERIFY(dialog->isVisible());
    delete dialog;
}

void TestAccountWindow::termsRow_data()
{
    QTest::addColumn<QString>("agreement");
    QTest::addColumn<QString>("visible");
    // Rows: each placeholder is replaced by its link title; text after the privacy link is
    // dropped; markup in the agreement comes out as literal text.
    QTest::newRow("plain") << QStringLiteral("I agree to the {{terms}} and the {{privacy}}")
                           << QStringLiteral("I agree to the Terms and the Privacy");
    QTest::newRow("text after privacy is dropped") << QStringLiteral("Ich akzeptiere {{terms}} und {{privacy}} vollständig.")
                                                   << QStringLiteral("Ich akzeptiere Terms und Privacy");
    QTest::newRow("markup is text") << QStringLiteral("<b>Yes</b> {{terms}} & {{privacy}}")
                                    << QStringLiteral("<b>Yes</b> Terms & Privacy");
}

void TestAccountWindow::termsRow()
{
    QFETCH(QString, agreement);
    QFETCH(QString, visible);
    // Parsing the rich text with QTextDocument gives the plain text a user reads, without the link
    // markup.
    const QString rich = LoginDialog::termsRichText(agreement, QStringLiteral("Terms"), QStringLiteral("Privacy"), Qt::blue);
    QTextDocument document;
    document.setHtml(rich);
    QCOMPARE(document.toPlainText(), visible);
    // The links carry the targets "terms" and "privacy", which the dialog maps to the pages it
    // opens.
    QVERIFY(rich.contains(QStringLiteral("href=\"terms\"")));
    QVERIFY(rich.contains(QStringLiteral("href=\"privacy\"")));

    // The links open the two pages in the browser.
    AppRuntime runtime = startApplication(nullptr);
    QList<QUrl> opened;
    // Opened URLs are collected instead of going to a browser; the opener is cleared again before
    // the checks so later tests get the default.
    LoginDialog::setUrlOpenerForTesting([&opened](const QUrl &url) { opened << url; });
    LoginDialog dialog(runtime.window.get());
    // Emitting linkActivated stands for a click on each link, in this order.
    emit dialog.termsText()->linkActivated(QStringLiteral("terms"));
    emit dialog.termsText()->linkActivated(QStringLiteral("privacy"));
    LoginDialog::setUrlOpenerForTesting({});
    QCOMPARE(opened.size(), 2);
    QVERIFY(opened[0].toString().contains(QStringLiteral("terms")));
    QVERIFY(opened[1].toString().contains(QStringLiteral("privacy")));
}

void TestAccountWindow::deletionReturnsToTheMainWindowSignedOut()
{
    AppRuntime runtime = startProgram();
    const QString notebook = DatabaseService::instance().notebooksDirectory();
    // Taken before sign-in, to be compared after the account is deleted.
    const QStringList filesBefore = QDir(notebook).entryList(QDir::Files);
    UserProfilePage *page = openProfilePage(runtime.window.get());
    QVERIFY(page);
    signInThroughTheDialog(page);

    QTest::mouseClick(page->deleteRow(), Qt::LeftButton);
    AccountFormDialog *confirmation = nullptr;
    // The confirmation is found by object name; confirming it leads to the password dialog.
    QTRY_VERIFY((confirmation = page->findChild<AccountFormDialog *>(QStringLiteral("deleteAccountConfirmation"))) && confirmation->isVisible());
    QTest::mouseClick(confirmation->confirmButton(), Qt::LeftButton);
    AccountFormDialog *passwordDialog = nullptr;
    QTRY_VERIFY((passwordDialog = page->findChild<AccountFormDialog *>(QStringLiteral("deleteAccountPassword"))) && passwordDialog->isVisible());
    // Empty: stays open with the field's message.
    QTest::mouseClick(passwordDialog->confirmButton(), Qt::LeftButton);
    QVERIFY(passwordDialog->isVisible());
    QCOMPARE(passwordDialog->message(0)->text(), QStringLiteral("Please enter a password"));
    passwordDialog->field(0)->setText(password);
    QTest::mouseClick(passwordDialog->confirmButton(), Qt::LeftButton);

    // Back at the main window: the page's dialog is closed, the user signed out.
    QTRY_VERIFY_WITH_TIMEOUT(!_host || !_host->isVisible(), 10000);
    QVERIFY(!AuthService::instance().isAuthenticated());
    // The backend no longer has the account.
    QVERIFY(!_backend->user(email));
    auto *snack = runtime.window->findChild<QWidget *>(QStringLiteral("snackBar"));
    QVERIFY(snack && snack->isVisible());
    QVERIFY(snack->findChildren<QLabel *>().last()->text().contains(QStringLiteral("deleted")));
    // The notebooks on this computer are untouched.
    QCOMPARE(QDir(notebook).entryList(QDir::Files), filesBefore);
    // The list must not be empty, or the comparison above would prove nothing.
    QVERIFY(!filesBefore.isEmpty());
}

// Builds the application and runs every private slot in turn, with init() and cleanup() around
// each.
QTEST_MAIN(TestAccountWindow)
#include "tst_accountwindow.moc"
