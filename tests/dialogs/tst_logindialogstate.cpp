// The login dialog's state against the local backend: validation, the terms
// box, the error-message table, the mode switch, password reset, sign-up,
// the busy flag, and answers that arrive after the dialog was closed.
#include "controllers/translationcontroller.h"
#include "dialogs/logindialogstate.h"
#include "localbackend.h"
#include "services/autherror.h"
#include "services/authservice.h"
#include "taskrunner.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"

#include <QTest>

using ParvelloTest::LocalBackend;
using ParvelloTest::run;
using ParvelloTest::ScriptedResponse;

namespace {

// The account seeded into the local backend by init. The 13-character password clears the
// six-character minimum that validation enforces.
const QString email = QStringLiteral("ada@example.org");
// Kept in a constant because sign-in, the second half of answersAfterCloseChangeNothing and the
// unconfirmed-user row all reuse it.
const QString password = QStringLiteral("correct horse");

// Looks up the translation for a key, so expected strings match what the dialog shows whatever
// language is loaded.
QString t(const char *key)
{
    return AppTranslations::tr(QString::fromLatin1(key));
}

// Records every call the dialog state makes on its UI, so tests can check effects without widgets.
// The coroutine methods finish at once.
class FakeUi final : public LoginDialogUi
{
public:
    // Returned by isShown. Tests set it to false to act as if the user closed the dialog while a
    // request was running.
    bool shown = true;
    // Stays empty until closeDialog is called and then holds its flag, so an empty value means the
    // dialog was never closed.
    std::optional<bool> closedWith;
    QStringList errorSnackBars;
    QStringList successSnackBars;
    // What confirmResetPassword answers. Setting it to false lets a row decline the reset prompt.
    bool confirmAnswer = true;
    int confirmations = 0;
    int signUpSuccesses = 0;
    // One entry per fade call, in call order, so tests can check the sequence of directions during
    // a mode switch.
    QList<bool> fades;
    QList<QUrl> opened;

    bool isShown() const override { return shown; }
    void closeDialog(bool signedIn) override
    {
        closedWith = signedIn;
        shown = false;
    }
    void showErrorSnackBar(const QString &message) override { errorSnackBars << message; }
    void showSuccessSnackBar(const QString &message) override { successSnackBars << message; }
    QCoro::Task<bool> confirmResetPassword() override
    {
        ++confirmations;
        co_return confirmAnswer;
    }
    QCoro::Task<> showSignUpSuccess() override
    {
        ++signUpSuccesses;
        co_return;
    }
    QCoro::Task<> fade(bool forward) override
    {
        fades << forward;
        co_return;
    }
    void openUrl(const QUrl &url) override { opened << url; }
};

} // namespace

// Each test slot gets a fresh backend, auth service, FakeUi and LoginDialogState from init, and
// they are torn down in cleanup.
class TestLoginDialogState final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void emailIsPrefilledFromTheLastSignIn();
    void validation_data();
    void validation();
    void signUpNeedsTheTermsBox();
    void errorMessages_data();
    void errorMessages();
    void signInClosesWithTrue();
    void failedSignInStaysOpenWithTheErrorLine_data();
    void failedSignInStaysOpenWithTheErrorLine();
    void busyBlocksASecondRequest();
    void switchingModesKeepsTheFields();
    void resetPassword_data();
    void resetPassword();
    void signUpSuccessReturnsToSignIn();
    void signUpAnswerWithoutUserOrSession();
    void answersAfterCloseChangeNothing();
    void termsLinksOpenInTheBrowser();

private:
    // Registered by address in the dependency container during initTestCase. As a member it
    // outlives every test that looks translations up.
    TranslationController _translations;
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<FakeUi> _ui;
    std::unique_ptr<LoginDialogState> _state;
};

void TestLoginDialogState::initTestCase()
{
    // Runs once before any test, so preferences and translations are in place before init builds
    // per-test objects.
    ParvelloTest::isolate();
    _translations.initTranslations();
    DependencyContainer::put(&_translations);
}

void TestLoginDialogState::init()
{
    ParvelloTest::resetPreferences();
    // Replaces the device-id reader with one that returns a fixed string, so each test sees the
    // same id on any host.
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("device-3"); });
    // Starts the local backend with the service's client key and one user. QVERIFY aborts the test
    // if it could not start.
    _backend = LocalBackend::start(AuthService::clientKey(), email, password);
    QVERIFY(_backend);
    // Resets the singleton so no session from an earlier test carries over. Limits are set before
    // initialize is awaited.
    AuthService::resetInstance();
    AuthService::instance().setLimits({2000, 1024 * 1024});
    run(AuthService::instance().initialize());
    _ui = std::make_unique<FakeUi>();
    // The state keeps the raw FakeUi pointer, so the FakeUi must outlive it.
    _state = std::make_unique<LoginDialogState>(_ui.get());
}

void TestLoginDialogState::cleanup()
{
    // The state goes first so it never holds a dangling pointer to the FakeUi. The auth service is
    // reset before the backend it was talking to is released.
    _state.reset();
    _ui.reset();
    AuthService::resetInstance();
    _backend.reset();
}

void TestLoginDialogState::emailIsPrefilledFromTheLastSignIn()
{
    // The constructor alone leaves the email empty. Only loadDefaultValues reads the saved
    // last_login_email setting.
    QCOMPARE(_state->email(), QString());
    AppSetting::setUserStringConfig(QStringLiteral("last_login_email"), email);
    _state->loadDefaultValues();
    QCOMPARE(_state->email(), email);
    QVERIFY(_state->isSignInMode());
    QVERIFY(_state->isPasswordMasked());
    // errorText is optional: nullopt means no error line at all, which differs from an empty
    // string.
    QVERIFY(!_state->errorText());
    _state->togglePasswordMasked();
    QVERIFY(!_state->isPasswordMasked());
}

void TestLoginDialogState::validation_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("emailKey");
    QTest::addColumn<QString>("passwordKey");
    // The first two columns go into the form. The last two are translation keys for the expected
    // field messages, where an empty key means no message.
    QTest::newRow("both empty") << QString() << QString() << "auth.login.validation.email_required" << "auth.login.validation.password_required";
    QTest::newRow("no at sign") << "ada.example.org" << password << "auth.login.validation.email_invalid" << "";
    QTest::newRow("no local part") << "@example.org" << password << "auth.login.validation.email_invalid" << "";
    QTest::newRow("no domain") << "ada@" << password << "auth.login.validation.email_invalid" << "";
    QTest::newRow("no dot in domain") << "ada@localhost" << password << "auth.login.validation.email_invalid" << "";
    QTest::newRow("space inside") << "ada lovelace@example.org" << password << "auth.login.validation.email_invalid" << "";
    QTest::newRow("leading space") << " ada@example.org" << password << "auth.login.validation.email_invalid" << "";
    // Five characters fails and the "123456" check below passes, which pins the minimum length at
    // six.
    QTest::newRow("five characters") << email << "12345" << "" << "auth.login.validation.password_length";
    QTest::newRow("one character") << email << "1" << "" << "auth.login.validation.password_length";
}

void TestLoginDialogState::validation()
{
    QFETCH(QString, address);
    QFETCH(QString, secret);
    QFETCH(QString, emailKey);
    QFETCH(QString, passwordKey);
    _state->setEmail(address);
    _state->setPassword(secret);
    // With invalid fields the submit ends before any network call, so the backend logs no request
    // and the busy flag is left clear.
    run(_state->_submitForm());
    QCOMPARE(_state->emailMessage(), emailKey.isEmpty() ? QString() : AppTranslations::tr(emailKey));
    QCOMPARE(_state->passwordMessage(), passwordKey.isEmpty() ? QString() : AppTranslations::tr(passwordKey));
    QVERIFY(_backend->requests().isEmpty());
    QVERIFY(!_state->isBusy());

    // Ordinary addresses and six characters or more pass.
    for (const QString &good : {QStringLiteral("a.b-c_d+e@mail.example.co.uk"), QStringLiteral("名前@例え.jp")})
        QCOMPARE(LoginDialogState::validateEmail(good), QString());
    QCOMPARE(LoginDialogState::validatePassword(QStringLiteral("123456")), QString());
    // No upper bound applies, at least up to 10000 characters.
    QCOMPARE(LoginDialogState::validatePassword(QString(10000, u'x')), QString());
}

void TestLoginDialogState::signUpNeedsTheTermsBox()
{
    // Sign-up mode starts with the terms box unticked, so this submit must stop at the terms check
    // even though both fields are valid.
    run(_state->switchMode());
    QVERIFY(!_state->isSignInMode());
    _state->setEmail(QStringLiteral("new@example.org"));
    _state->setPassword(password);
    run(_state->_submitForm());
    QCOMPARE(_ui->errorSnackBars, QStringList{t("auth.signup.terms_required")});
    QVERIFY(_backend->requests().isEmpty());
    QVERIFY(!_state->isBusy());
}

void TestLoginDialogState::errorMessages_data()
{
    QTest::addColumn<bool>("authError");
    QTest::addColumn<QString>("message");
    // The authError column chooses AuthException when true and AccountError when false.
    QTest::addColumn<QString>("shown"); // a key, or the text itself when it isn't one
    QTest::newRow("email not confirmed") << true << "Email not confirmed" << "auth.errors.email_not_confirmed";
    QTest::newRow("any case") << true << "EMAIL Not CONFIRMED yet" << "auth.errors.email_not_confirmed";
    QTest::newRow("invalid credentials") << true << "invalid credentials given" << "auth.errors.invalid_credentials";
    QTest::newRow("user not found") << true << "User not found" << "auth.errors.user_not_found";
    QTest::newRow("weak password") << true << "Weak password: too short" << "auth.errors.weak_password";
    QTest::newRow("email already exists") << true << "Email already exists" << "auth.errors.email_already_exists";
    QTest::newRow("user is not active") << true << "User is not active" << "auth.errors.account_disabled";
    QTest::newRow("account disabled") << true << "Account disabled by admin" << "auth.errors.account_disabled";
    // The message contains both phrases. The expected key shows that the email-not-confirmed entry
    // is checked before invalid credentials.
    QTest::newRow("first row wins") << true << "invalid credentials or email not confirmed" << "auth.errors.email_not_confirmed";
    // "Invalid login credentials" has a word between "invalid" and "credentials", so no phrase
    // matches and the raw text is shown.
    QTest::newRow("no row: as it came") << true << "Invalid login credentials" << "Invalid login credentials";
    // A non-auth error is shown as its text, even when that text would match a table phrase.
    QTest::newRow("other failure: its text") << false << "Email not confirmed" << "Email not confirmed";
}

void TestLoginDialogState::errorMessages()
{
    QFETCH(bool, authError);
    QFETCH(QString, message);
    QFETCH(QString, shown);
    const QString expected = shown.startsWith(QStringLiteral("auth.")) ? AppTranslations::tr(shown) : shown;
    // Guards the comparison below: each auth.* key must have a translation that differs from the
    // key, so a lookup that returns the key unchanged cannot pass.
    QVERIFY(expected != shown || !shown.startsWith(QStringLiteral("auth.")));
    if (authError)
        QCOMPARE(LoginDialogState::_getLocalizedErrorMessage(AuthException(message, 400, QStringLiteral("x"))), expected);
    else
        QCOMPARE(LoginDialogState::_getLocalizedErrorMessage(AccountError(message)), expected);
}

void TestLoginDialogState::signInClosesWithTrue()
{
    _state->setEmail(email);
    _state->setPassword(password);
    // The task is held rather than awaited, so the busy flag and the cleared error line can be
    // seen while the request is still in flight.
    auto task = _state->_submitForm();
    QVERIFY(_state->isBusy());
    // During a request the error line is an empty string, not nullopt.
    QCOMPARE(_state->errorText(), std::optional<QString>(QString()));
    run(std::move(task));
    QCOMPARE(_ui->closedWith, std::optional<bool>(true));
    QVERIFY(AuthService::instance().isAuthenticated());
}

void TestLoginDialogState::failedSignInStaysOpenWithTheErrorLine_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("shown");
    // "wrong!" is six characters, so it passes local validation and reaches the server. The
    // server's message has no table phrase and is shown as it came.
    QTest::newRow("wrong password") << QStringLiteral("wrong!") << true << QStringLiteral("Invalid login credentials");
    QTest::newRow("unconfirmed") << password << false << t("auth.errors.email_not_confirmed");
}

void TestLoginDialogState::failedSignInStaysOpenWithTheErrorLine()
{
    QFETCH(QString, secret);
    QFETCH(bool, confirmed);
    QFETCH(QString, shown);
    // The seeded user is confirmed, so the unconfirmed case adds a separate address through
    // addUser with false as its third argument.
    const QString address = confirmed ? email : QStringLiteral("late@example.org");
    if (!confirmed)
        _backend->addUser(address, password, false);
    _state->setEmail(address);
    _state->setPassword(secret);
    run(_state->_submitForm());
    QCOMPARE(_state->errorText(), std::optional<QString>(shown));
    QVERIFY(!_state->isBusy());
    QVERIFY(_state->isSignInMode());
    QVERIFY(!_ui->closedWith);
}

void TestLoginDialogState::busyBlocksASecondRequest()
{
    _state->setEmail(email);
    _state->setPassword(QStringLiteral("wrong!"));
    // The first request uses a wrong password, so it fails and does not close the dialog, which
    // keeps the later counts simple.
    auto first = _state->_submitForm();
    QVERIFY(_state->isBusy());
    run(_state->_submitForm());
    run(_state->_askForResetPassword());
    run(_state->switchMode());
    QVERIFY(_state->isSignInMode());
    run(std::move(first));
    // While the first request was running, the second submit, the reset request and the mode
    // switch were all ignored: one token call, no reset prompt, mode unchanged.
    QCOMPARE(_backend->countOf("/auth/v1/token"), 1);
    QCOMPARE(_ui->confirmations, 0);
}

void TestLoginDialogState::switchingModesKeepsTheFields()
{
    _state->setEmail(email);
    _state->setPassword(QStringLiteral("wrong!"));
    run(_state->_submitForm());
    QVERIFY(_state->errorText());
    run(_state->switchMode());
    QVERIFY(!_state->isSignInMode());
    // Switching modes clears the error line to nullopt but keeps the email, password and terms
    // flag, as the checks after the second switch show.
    QVERIFY(!_state->errorText());
    _state->setTermsAccepted(true);
    run(_state->switchMode());
    QVERIFY(_state->isSignInMode());
    QCOMPARE(_state->email(), email);
    QCOMPARE(_state->password(), QStringLiteral("wrong!"));
    QVERIFY(_state->termsAccepted());
    // Each switch calls fade twice, first with false and then with true, so two switches log four
    // entries.
    QCOMPARE(_ui->fades, QList<bool>({false, true, false, true}));
}

void TestLoginDialogState::resetPassword_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("confirmations");
    QTest::addColumn<int>("requests");
    // Any other value is compared as the exact error text.
    QTest::addColumn<QString>("error"); // nullopt written as "-"
    QTest::addColumn<bool>("success");
    // Empty and malformed addresses give the same error before the confirmation prompt, so no
    // prompt and no request occur.
    QTest::newRow("empty address") << QString() << true << QByteArray("{}") << 200 << 0 << 0 << t("auth.login.reset_password.email_required") << false;
    QTest::newRow("invalid address") << "ada@" << true << QByteArray("{}") << 200 << 0 << 0 << t("auth.login.reset_password.email_required") << false;
    QTest::newRow("declined") << email << false << QByteArray("{}") << 200 << 1 << 0 << "-" << false;
    QTest::newRow("sent") << email << true << QByteArray("{}") << 200 << 1 << 1 << "-" << true;
    // On failure the error line shows the server's msg, followed by its HTTP status and error_code
    // in parentheses.
    QTest::newRow("rate limit: the full text") << email << true
        << QByteArray(R"({"code":429,"error_code":"over_email_send_rate_limit","msg":"For security purposes, you can only request this after 60 seconds."})") << 429 << 1 << 1
        << "For security purposes, you can only request this after 60 seconds. (status 429, code over_email_send_rate_limit)" << false;
}

void TestLoginDialogState::resetPassword()
{
    QFETCH(QString, address);
    QFETCH(bool, confirm);
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(int, confirmations);
    QFETCH(int, requests);
    QFETCH(QString, error);
    QFETCH(bool, success);
    // Replaces the backend's normal recover reply with the row's body and status.
    _backend->server().setResponse("/auth/v1/recover", ScriptedResponse::json(answer, status));
    _ui->confirmAnswer = confirm;
    _state->setEmail(address);
    run(_state->_askForResetPassword());
    QCOMPARE(_ui->confirmations, confirmations);
    QCOMPARE(_backend->countOf("/auth/v1/recover"), requests);
    QCOMPARE(_state->errorText(), error == u"-" ? std::optional<QString>() : std::optional<QString>(error));
    QCOMPARE(_ui->successSnackBars, success ? QStringList{t("auth.login.reset_password.success")} : QStringList());
    // Reset problems go to the error line, never to the email field's message.
    QVERIFY(_state->emailMessage().isEmpty());
    QVERIFY(!_state->isBusy());
}

void TestLoginDialogState::signUpSuccessReturnsToSignIn()
{
    run(_state->switchMode());
    _state->setEmail(QStringLiteral("new@example.org"));
    _state->setPassword(QStringLiteral("secret1"));
    _state->setTermsAccepted(true);
    run(_state->_submitForm());
    // A successful sign-up shows the success UI, returns to sign-in with both fields kept and
    // leaves the dialog open. The backend now has the user.
    QCOMPARE(_ui->signUpSuccesses, 1);
    QVERIFY(_state->isSignInMode());
    QCOMPARE(_state->email(), QStringLiteral("new@example.org"));
    QCOMPARE(_state->password(), QStringLiteral("secret1"));
    QVERIFY(!_state->isBusy());
    QVERIFY(!_ui->closedWith);
    QVERIFY(_backend->user(QStringLiteral("new@example.org")));

    // A weak password: the server's message, shown as it came.
    run(_state->switchMode());
    _state->setEmail(QStringLiteral("other@example.org"));
    // The message contains "weak password", so it maps to the weak_password translation, as in
    // errorMessages.
    _backend->server().setResponse("/auth/v1/signup", ScriptedResponse::json(R"({"code":"weak_password","message":"Password is a weak password"})", 422));
    run(_state->_submitForm());
    QCOMPARE(_state->errorText(), std::optional<QString>(t("auth.errors.weak_password")));
    QVERIFY(!_state->isSignInMode());
}

void TestLoginDialogState::signUpAnswerWithoutUserOrSession()
{
    // A 200 reply with neither user nor session counts as a failed sign-up: generic error, no
    // success UI, still in sign-up mode.
    _backend->server().setResponse("/auth/v1/signup", ScriptedResponse::json("{}", 200));
    run(_state->switchMode());
    _state->setEmail(QStringLiteral("new@example.org"));
    _state->setPassword(QStringLiteral("secret1"));
    _state->setTermsAccepted(true);
    run(_state->_submitForm());
    QCOMPARE(_state->errorText(), std::optional<QString>(t("auth.errors.signup_failed")));
    QCOMPARE(_ui->signUpSuccesses, 0);
    QVERIFY(!_state->isSignInMode());
}

void TestLoginDialogState::answersAfterCloseChangeNothing()
{
    _state->setEmail(email);
    _state->setPassword(QStringLiteral("wrong!"));
    auto task = _state->_submitForm();
    // Cleared after the request has started, so its failure arrives after the dialog counts as
    // closed and no error is written.
    _ui->shown = false; // closed while the request runs
    run(std::move(task));
    QCOMPARE(_state->errorText(), std::optional<QString>(QString()));
    QVERIFY(!_ui->closedWith);

    // And the dialog's state itself may be gone by then.
    _state->setPassword(password);
    _ui->shown = true;
    auto second = _state->_submitForm();
    _state.reset();
    run(std::move(second));
    QVERIFY(!_ui->closedWith);
}

void TestLoginDialogState::termsLinksOpenInTheBrowser()
{
    _state->openTerms();
    _state->openPrivacy();
    // Each link call opens exactly one URL, and the two targets are valid and differ.
    QCOMPARE(_ui->opened.size(), 2);
    QVERIFY(_ui->opened[0].isValid() && _ui->opened[1].isValid());
    QVERIFY(_ui->opened[0] != _ui->opened[1]);
}

// Builds a main with a QCoreApplication and no GUI, then runs every private slot of the test
// class.
QTEST_GUILESS_MAIN(TestLoginDialogState)
#include "tst_logindialogstate.moc"
