// The user profile page's state against the local backend: both faces, the
// form checks, and each account operation with its progress dialog and
// snack bars, including results that arrive after the page has gone.
#include "controllers/translationcontroller.h"
#include "localbackend.h"
#include "screens/settings/userprofilepagestate.h"
#include "services/authservice.h"
#include "taskrunner.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"

#include <QSignalSpy>
#include <QTest>

using ParvelloTest::LocalBackend;
using ParvelloTest::run;
using ParvelloTest::ScriptedResponse;

namespace {

const QString email = QStringLiteral("ada@example.org");
const QString password = QStringLiteral("correct horse");

// Looks a key up through AppTranslations, so the expected texts match whatever translations
// initTestCase loaded and the tests do not depend on one language.
QString t(const char *key)
{
    return AppTranslations::tr(QString::fromLatin1(key));
}

// Each UserProfileUi call appends one line to events, so a test can compare the exact order of
// dialog, progress and snack-bar steps. The public fields set in advance what each dialog answers.
class FakeUi final : public UserProfileUi
{
public:
    QStringList events;
    // When false, the login dialog returns false without signing in, which the page sees as a
    // login that did not happen.
    bool loginSucceeds = true;
    // A single answer is used by both confirmSignOut and confirmDeleteAccount.
    bool confirmAnswer = true;
    // An empty optional here, or in the two fields below, makes the dialog behave as if the user
    // cancelled it.
    std::optional<EmailChangeForm> emailForm;
    std::optional<PasswordChangeForm> passwordForm;
    std::optional<QString> deletePassword;
    // Deletes the page's state while the operation runs (set by the test).
    std::function<void()> whileRunning;

    // Signs in for real against the local backend, so AuthService changes state exactly as it does
    // after a genuine login, and the page must notice that change on its own.
    QCoro::Task<bool> openLoginDialog() override
    {
        events << QStringLiteral("login dialog");
        if (!loginSucceeds)
            co_return false;
        const QString address = email;
        const QString secret = password;
        co_await AuthService::instance().signInWithPassword(address, secret);
        co_return true;
    }
    QCoro::Task<bool> confirmSignOut() override
    {
        events << QStringLiteral("confirm sign-out");
        co_return confirmAnswer;
    }
    QCoro::Task<std::optional<EmailChangeForm>> askEmailChange() override
    {
        events << QStringLiteral("email form");
        co_return emailForm;
    }
    QCoro::Task<std::optional<PasswordChangeForm>> askPasswordChange() override
    {
        events << QStringLiteral("password form");
        co_return passwordForm;
    }
    QCoro::Task<bool> confirmDeleteAccount() override
    {
        events << QStringLiteral("confirm deletion");
        co_return confirmAnswer;
    }
    QCoro::Task<std::optional<QString>> askDeletePassword() override
    {
        events << QStringLiteral("deletion password");
        co_return deletePassword;
    }
    // The hook runs after the progress line is logged. The log therefore still shows the progress
    // step even when the hook destroys the page state.
    void showProgress(const QString &text) override
    {
        events << QStringLiteral("progress: ") + text;
        if (whileRunning)
            whileRunning();
    }
    void closeProgress() override { events << QStringLiteral("close progress"); }
    void showSuccessSnackBar(const QString &message) override { events << QStringLiteral("success: ") + message; }
    void showFailureSnackBar(const QString &message) override { events << QStringLiteral("failed: ") + message; }
    // Both callbacks write through a pointer to this FakeUi's own list, not through the page. They
    // keep working after the UserProfilePageState is destroyed, for as long as the FakeUi lives.
    // The suffix on the success text shows that the success callback, and not the failure one,
    // ran.
    DeletionEnd deletionEnd() override
    {
        QStringList *log = &ended;
        return {[log](const QString &m) { *log << QStringLiteral("success: ") + m + QStringLiteral(" / main window"); },
                [log](const QString &m) { *log << QStringLiteral("failed: ") + m; }};
    }
    // Deletion outcomes land here, apart from events, because the page hands them to these
    // callbacks instead of the snack-bar methods.
    QStringList ended; // outlives the page
};

} // namespace

class TestUserProfilePageState final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signedOutFaceOffersOnlySignIn();
    void signInRedrawsTheSignedInFace();
    void emailForm_data();
    void emailForm();
    void passwordForm_data();
    void passwordForm();
    void changeEmail_data();
    void changeEmail();
    void changePassword_data();
    void changePassword();
    void signOut_data();
    void signOut();
    void deleteAccount_data();
    void deleteAccount();
    void resultsAfterThePageHasGone();

private:
    void signIn();

    // Lives for the whole test run. initTestCase registers it in DependencyContainer once for
    // every test.
    TranslationController _translations;
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<FakeUi> _ui;
    // The state keeps the raw FakeUi pointer, so _ui must outlive _state. cleanup() therefore
    // resets _state first.
    std::unique_ptr<UserProfilePageState> _state;
};

void TestUserProfilePageState::initTestCase()
{
    ParvelloTest::isolate();
    _translations.initTranslations();
    DependencyContainer::put(&_translations);
}

// Every test gets a fresh backend, a fresh AuthService singleton pointed at it, a fixed device id,
// and a new FakeUi and page state. The page state is built only after initialize() has finished,
// so it starts signed out.
void TestUserProfilePageState::init()
{
    ParvelloTest::resetPreferences();
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("device-5"); });
    // The backend accepts only the email/password pair from the top of this file.
    _backend = LocalBackend::start(AuthService::clientKey(), email, password);
    QVERIFY(_backend);
    AuthService::resetInstance();
    AuthService::instance().setLimits({2000, 1024 * 1024});
    run(AuthService::instance().initialize());
    _ui = std::make_unique<FakeUi>();
    _state = std::make_unique<UserProfilePageState>(_ui.get());
}

// The order matters. The state goes before the FakeUi it points to, and AuthService is reset
// before the backend it talks to stops.
void TestUserProfilePageState::cleanup()
{
    _state.reset();
    _ui.reset();
    AuthService::resetInstance();
    _backend.reset();
}

// Signs in through AuthService directly, bypassing the page and FakeUi, so the events log stays
// empty for the test's own checks.
void TestUserProfilePageState::signIn()
{
    QVERIFY(!run(AuthService::instance().signInWithPassword(email, password)).failed());
}

// While signed out, the three account actions do nothing at all: no dialog opens and no request
// reaches the backend.
void TestUserProfilePageState::signedOutFaceOffersOnlySignIn()
{
    QVERIFY(!_state->isSignedIn());
    QCOMPARE(_state->email(), QString());
    run(_state->_clickChangePassword());
    run(_state->_clickChangeEmail());
    run(_state->_clickDeleteAccount());
    QVERIFY(_ui->events.isEmpty());
    QVERIFY(_backend->requests().isEmpty());
}

void TestUserProfilePageState::signInRedrawsTheSignedInFace()
{
    QSignalSpy changed(_state.get(), &UserProfilePageState::changed);
    // The first attempt's login dialog fails, so the page must stay signed out. The second attempt
    // signs in and the page must show the address.
    _ui->loginSucceeds = false;
    run(_state->_showToLoginORRegister());
    QVERIFY(!_state->isSignedIn());
    _ui->loginSucceeds = true;
    run(_state->_showToLoginORRegister());
    QVERIFY(_state->isSignedIn());
    QCOMPARE(_state->email(), email);
    // Only checks that at least one change was signalled, since a sign-in may signal more than
    // once.
    QVERIFY(changed.count() >= 1);
}

// The two key columns name the expected message for the password field and the email field, with
// an empty key meaning no message. The rows pin down the accepted address form. It must be ASCII,
// with no plus sign and no space, and end in a top-level domain of 2 to 4 letters ("de" and "info"
// pass; "x" and "store" fail). Letter case does not matter.
void TestUserProfilePageState::emailForm_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("passwordKey");
    QTest::addColumn<QString>("emailKey");
    QTest::newRow("both empty") << "" << "" << "settings.userpage.password_required" << "settings.userpage.email_required";
    QTest::newRow("two-letter country") << password << "ada@example.de" << "" << "";
    QTest::newRow("four letters") << password << "a.b-c_d@mail.example.info" << "" << "";
    QTest::newRow("plus sign") << password << "ada+news@example.org" << "" << "settings.userpage.invalid_email";
    QTest::newRow("five-letter domain") << password << "ada@example.store" << "" << "settings.userpage.invalid_email";
    QTest::newRow("one-letter domain") << password << "ada@example.x" << "" << "settings.userpage.invalid_email";
    QTest::newRow("not ascii") << password << "zoë@example.org" << "" << "settings.userpage.invalid_email";
    QTest::newRow("capital letters pass") << password << "Ada@Example.ORG" << "" << "";
    QTest::newRow("space") << password << "ada @example.org" << "" << "settings.userpage.invalid_email";
    // 288 letters plus the 12 of "@example.org" make 300 characters, which still passes: no length
    // limit is applied.
    QTest::newRow("300 characters") << password << QString(288, u'a') + "@example.org" << "" << "";
}

void TestUserProfilePageState::emailForm()
{
    QFETCH(QString, secret);
    QFETCH(QString, address);
    QFETCH(QString, passwordKey);
    QFETCH(QString, emailKey);
    const FormMessages messages = UserProfilePageState::validateEmailChange({secret, address});
    // Field 0 holds the password message and field 1 the email message. QList::value() gives an
    // empty QString for a missing index, so an absent entry counts as "no message".
    QCOMPARE(messages.fields.value(0), passwordKey.isEmpty() ? QString() : AppTranslations::tr(passwordKey));
    QCOMPARE(messages.fields.value(1), emailKey.isEmpty() ? QString() : AppTranslations::tr(emailKey));
    // passed() must be true exactly when neither field has a message.
    QCOMPARE(messages.passed(), passwordKey.isEmpty() && emailKey.isEmpty());
}

// Fields are current, new and confirmation, in that order. "12345" (5 characters) is too short and
// "123456" (6) is enough. A mismatch is reported on the confirmation field only.
void TestUserProfilePageState::passwordForm_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("all empty") << "" << "" << "" << QStringList{"settings.userpage.password_required", "settings.userpage.password_required", "settings.userpage.password_required"};
    QTest::newRow("five characters") << "old" << "12345" << "12345" << QStringList{"", "settings.userpage.password_too_short", ""};
    QTest::newRow("six, confirmation differs") << "old" << "123456" << "123457" << QStringList{"", "", "settings.userpage.passwords_do_not_match"};
    QTest::newRow("passes") << "old" << "123456" << "123456" << QStringList{"", "", ""};
    // 10000 characters are accepted, so no upper limit applies.
    QTest::newRow("10000 characters") << "old" << QString(10000, u'p') << QString(10000, u'p') << QStringList{"", "", ""};
}

void TestUserProfilePageState::passwordForm()
{
    QFETCH(QString, current);
    QFETCH(QString, next);
    QFETCH(QString, confirm);
    QFETCH(QStringList, keys);
    const FormMessages messages = UserProfilePageState::validatePasswordChange({current, next, confirm});
    // There are always exactly three entries, one per field, even when all of them are empty.
    QCOMPARE(messages.fields.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(messages.fields[i], keys[i].isEmpty() ? QString() : AppTranslations::tr(keys[i]));
}

// A wrong password shows the translated generic failure text. The change-password test below, by
// contrast, shows the server's own message.
void TestUserProfilePageState::changeEmail_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("changed") << password << QStringLiteral("success: ") + t("settings.userpage.email_updated");
    QTest::newRow("wrong password") << QStringLiteral("nope") << QStringLiteral("failed: ") + t("settings.userpage.email_update_failed");
}

void TestUserProfilePageState::changeEmail()
{
    QFETCH(QString, secret);
    QFETCH(QString, outcome);
    signIn();
    _ui->emailForm = EmailChangeForm{secret, QStringLiteral("ada@new.example")};
    run(_state->_clickChangeEmail());
    // The form is gone before the progress dialog, which closes before the result shows.
    QCOMPARE(_ui->events, QStringList({QStringLiteral("email form"),
                                       QStringLiteral("progress: ") + t("settings.userpage.updating_email"),
                                       QStringLiteral("close progress"), outcome}));
    // Neither a successful nor a failed email change signs the user out.
    QVERIFY(_state->isSignedIn());

    // Cancelled: nothing happens.
    _ui->events.clear();
    // An unset form means the user cancelled it: no progress dialog, no request and no snack bar
    // follow.
    _ui->emailForm.reset();
    run(_state->_clickChangeEmail());
    QCOMPARE(_ui->events, QStringList{QStringLiteral("email form")});
}

void TestUserProfilePageState::changePassword_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("changed") << password << QStringLiteral("success: ") + t("settings.userpage.password_updated");
    // Here the failure snack bar carries the backend's own message after a fixed prefix, not a
    // translated text.
    QTest::newRow("wrong current password") << QStringLiteral("nope") << QStringLiteral("failed: Failed to update password: Current password is incorrect");
}

void TestUserProfilePageState::changePassword()
{
    QFETCH(QString, current);
    QFETCH(QString, outcome);
    signIn();
    _ui->passwordForm = PasswordChangeForm{current, QStringLiteral("brand new"), QStringLiteral("brand new")};
    run(_state->_clickChangePassword());
    QCOMPARE(_ui->events, QStringList({QStringLiteral("password form"),
                                       QStringLiteral("progress: ") + t("settings.userpage.updating_password"),
                                       QStringLiteral("close progress"), outcome}));
}

// The columns are the dialog answer, whether the device-login record call fails, and the expected
// signed-in state afterwards. When that call fails, the user stays signed in.
void TestUserProfilePageState::signOut_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("recordFails");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed out") << true << false << false;
    QTest::newRow("declined") << false << false << true;
    QTest::newRow("device record fails") << true << true << true;
}

void TestUserProfilePageState::signOut()
{
    QFETCH(bool, confirm);
    QFETCH(bool, recordFails);
    QFETCH(bool, signedIn);
    signIn();
    if (recordFails)
        _backend->server().setResponse("/rest/v1/rpc/record_user_device_login", ScriptedResponse::json("<html/>", 502));
    _ui->confirmAnswer = confirm;
    QSignalSpy changed(_state.get(), &UserProfilePageState::changed);
    run(_state->_showLogoutConfirmation());
    QCOMPARE(_state->isSignedIn(), signedIn);
    // In every row only the confirmation dialog appears: sign-out shows no progress dialog and no
    // snack bar.
    QCOMPARE(_ui->events, QStringList{QStringLiteral("confirm sign-out")});
    // changed is signalled exactly when the sign-out really happened.
    QCOMPARE(changed.isEmpty(), signedIn);
}

// ended is the single expected line in FakeUi::ended, or empty when no callback should run.
// removeAnswer, when not empty, replaces the backend's reply to the remove call with a 200
// carrying that body.
void TestUserProfilePageState::deleteAccount_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QByteArray>("removeAnswer");
    QTest::addColumn<QString>("ended");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("deleted") << true << password << QByteArray() << QStringLiteral("success: ") + t("settings.userpage.account_deleted") + QStringLiteral(" / main window") << false;
    // A wrong password fails before the remove call is sent (see the countOf check below). The
    // user stays signed in, and the backend's text is shown.
    QTest::newRow("wrong password") << true << QStringLiteral("nope") << QByteArray() << QStringLiteral("failed: Invalid email or password") << true;
    // A reply without an error text is treated as a failure, shown with the translated generic
    // text, yet the user ends signed out.
    QTest::newRow("refused without a text") << true << password << QByteArray(R"({"status":"pending"})") << QStringLiteral("failed: ") + t("settings.userpage.account_delete_failed") << false;
    // An error text in the reply is shown as it stands, and the user stays signed in.
    QTest::newRow("refused with a text") << true << password << QByteArray(R"({"error":"Too many deletions today"})") << QStringLiteral("failed: Too many deletions today") << true;
    QTest::newRow("declined") << false << password << QByteArray() << QString() << true;
}

void TestUserProfilePageState::deleteAccount()
{
    QFETCH(bool, confirm);
    QFETCH(QString, secret);
    QFETCH(QByteArray, removeAnswer);
    QFETCH(QString, ended);
    QFETCH(bool, signedIn);
    signIn();
    // This setting is written before the deletion and read back afterwards. In every row,
    // including a successful deletion, the user's settings are left as they were.
    AppSetting::setUserStringConfig(QStringLiteral("last_notebook"), QStringLiteral("Work"));
    if (!removeAnswer.isEmpty())
        _backend->server().setResponse("/rest/v1/rpc/remove_user_end", ScriptedResponse::json(removeAnswer, 200));
    _ui->confirmAnswer = confirm;
    _ui->deletePassword = secret;
    run(_state->_clickDeleteAccount());
    // The outcome arrives only through the deletionEnd callbacks, never through the snack-bar
    // methods that log into events.
    QCOMPARE(_ui->ended, ended.isEmpty() ? QStringList() : QStringList{ended});
    QCOMPARE(_state->isSignedIn(), signedIn);
    if (confirm)
        QCOMPARE(_ui->events, QStringList({QStringLiteral("confirm deletion"), QStringLiteral("deletion password"),
                                           QStringLiteral("progress: ") + t("settings.userpage.deleting_account"),
                                           QStringLiteral("close progress")}));
    else
        QCOMPARE(_ui->events, QStringList{QStringLiteral("confirm deletion")});
    // The remove call is sent once, and only when the deletion was confirmed with the right
    // password.
    QCOMPARE(_backend->countOf("/rest/v1/rpc/remove_user_end"), secret == password && confirm ? 1 : 0);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_notebook"), QString()), QStringLiteral("Work"));
}

// The whileRunning hook destroys the page state at the moment its progress dialog appears, while
// the request is still under way.
void TestUserProfilePageState::resultsAfterThePageHasGone()
{
    signIn();
    // The e-mail change answers after the page was closed: nothing shows.
    _ui->emailForm = EmailChangeForm{password, QStringLiteral("ada@new.example")};
    _ui->whileRunning = [this] { _state.reset(); };
    run(_state->_clickChangeEmail());
    QVERIFY(!_state);
    // The progress line is the last event: after the page is gone, no close-progress step and no
    // snack bar are logged for the email change.
    QCOMPARE(_ui->events.last(), QStringLiteral("progress: ") + t("settings.userpage.updating_email"));

    // The deletion still ends with its snack bar and the way back.
    _state = std::make_unique<UserProfilePageState>(_ui.get());
    // whileRunning is still set, so the deletion also destroys this new state as soon as its
    // progress shows.
    _ui->events.clear();
    _ui->deletePassword = password;
    // Starts at the password step, so no confirmation dialog is involved.
    run(_state->_showDeleteAccountPasswordConfirmation());
    QVERIFY(!_state);
    // The deletion still reports its outcome, because the callbacks write to FakeUi, which
    // outlives the page.
    QCOMPARE(_ui->ended, QStringList{QStringLiteral("success: ") + t("settings.userpage.account_deleted") + QStringLiteral(" / main window")});
    QVERIFY(!AuthService::instance().isAuthenticated());
}

QTEST_GUILESS_MAIN(TestUserProfilePageState)
#include "tst_userprofilepagestate.moc"
