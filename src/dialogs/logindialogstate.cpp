/*
 * Implements the widget-free side of the login dialog: field setters, validation, error mapping
 * and the three button coroutines. Setters that change what is drawn emit changed so the dialog
 * redraws; the two text setters stay silent. Each coroutine copies what it needs (service, e-mail,
 * password, ui) into locals before a co_await and holds a QPointer to itself. After resuming, it
 * checks self and stillShown before touching state or the ui. _busy blocks a second submit or
 * reset while one runs.
 */
#include "dialogs/logindialogstate.h"

#include "buildconfig.h"
#include "services/autherror.h"
#include "services/authservice.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"

#include <QPointer>
#include <QRegularExpression>

namespace {

QString translated(const char *key)
{
    return AppTranslations::tr(QString::fromLatin1(key));
}

} // namespace

// A null auth selects AuthService::instance().
LoginDialogState::LoginDialogState(LoginDialogUi *ui, AuthService *auth, QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _auth(auth ? auth : &AuthService::instance())
{
}

LoginDialogState::~LoginDialogState() = default;

void LoginDialogState::loadDefaultValues()
{
    // Starts from the e-mail saved under "last_login_email", or empty when none is saved; changed
    // makes the dialog copy it into the field.
    _email = AppSetting::getUserStringConfig(QStringLiteral("last_login_email"), QString());
    emit changed();
}

bool LoginDialogState::stillShown() const
{
    return _ui && _ui->isShown();
}

void LoginDialogState::setBusy(bool busy)
{
    _busy = busy;
    emit changed();
}

void LoginDialogState::setErrorText(std::optional<QString> text)
{
    _errorText = std::move(text);
    emit changed();
}

void LoginDialogState::setEmail(const QString &email)
{
    // No changed signal: the field already shows what was typed, and the validation messages keep
    // their text until the next submit.
    _email = email;
}

void LoginDialogState::setPassword(const QString &password)
{
    _password = password;
}

void LoginDialogState::setTermsAccepted(bool accepted)
{
    _termsAccepted = accepted;
    emit changed();
}

void LoginDialogState::togglePasswordMasked()
{
    _passwordMasked = !_passwordMasked;
    emit changed();
}

bool LoginDialogState::isValidEmail(const QString &email)
{
    // One "@" between a local part and a domain of dot-separated labels;
    // any letters (also beyond ASCII), no spaces.
    static const QRegularExpression shape(
        QStringLiteral(R"(^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$)"), QRegularExpression::UseUnicodePropertiesOption);
    return shape.match(email).hasMatch();
}

QString LoginDialogState::validateEmail(const QString &email)
{
    if (email.isEmpty())
        return translated("auth.login.validation.email_required");
    if (!isValidEmail(email))
        return translated("auth.login.validation.email_invalid");
    return QString();
}

QString LoginDialogState::validatePassword(const QString &password)
{
    if (password.isEmpty())
        return translated("auth.login.validation.password_required");
    // The length counts UTF-16 code units, so "abcde" (5) fails and "abcdef" passes.
    if (password.size() < 6)
        return translated("auth.login.validation.password_length");
    return QString();
}

QString LoginDialogState::_getLocalizedErrorMessage(const std::exception &failure)
{
    const auto *auth = dynamic_cast<const AuthException *>(&failure);
    if (!auth)
        return ::errorText(failure);
    // Matching is a case-insensitive substring search in table order, and the first hit wins; for
    // example, "Invalid credentials for user" maps to auth.errors.invalid_credentials. An
    // unmatched service message is shown as it came.
    const QString lower = auth->message().toLower();
    struct Row
    {
        const char *contained;
        const char *key;
    };
    static const Row table[] = {
        {"email not confirmed", "auth.errors.email_not_confirmed"},
        {"invalid credentials", "auth.errors.invalid_credentials"},
        {"user not found", "auth.errors.user_not_found"},
        {"weak password", "auth.errors.weak_password"},
        {"email already exists", "auth.errors.email_already_exists"},
        {"user is not active", "auth.errors.account_disabled"},
        {"account disabled", "auth.errors.account_disabled"},
    };
    for (const Row &row : table)
        if (lower.contains(QLatin1String(row.contained)))
            return translated(row.key);
    return auth->message();
}

QCoro::Task<> LoginDialogState::_submitForm()
{
    if (_busy)
        co_return;
    // Both fields are validated before returning, so both messages can appear at once.
    _emailMessage = validateEmail(_email);
    _passwordMessage = validatePassword(_password);
    if (!_emailMessage.isEmpty() || !_passwordMessage.isEmpty()) {
        emit changed();
        co_return;
    }
    emit changed();
    // The terms box is checked only after the fields pass and only in sign-up mode, and its
    // failure goes to a snack bar, not to the error line.
    if (!_signInMode && !_termsAccepted) {
        _ui->showErrorSnackBar(translated("auth.signup.terms_required"));
        co_return;
    }
    // _busy is set without a signal of its own; the changed signal from setErrorText redraws once,
    // with the spinner running and an empty error line in place.
    _busy = true;
    setErrorText(QString());

    QPointer<LoginDialogState> self(this);
    AuthService *auth = _auth;
    // Copies are taken because this object may be destroyed while a request is awaited.
    const QString email = _email;
    const QString password = _password;
    std::optional<QString> failure;
    if (_signInMode) {
        try {
            co_await auth->signInWithPassword(email, password);
            // On sign-in success _busy stays true, since the dialog closes right away.
            if (self && self->stillShown())
                self->_ui->closeDialog(true);
            co_return;
        } catch (const std::exception &e) {
            failure = _getLocalizedErrorMessage(e);
        }
    } else {
        try {
            const AuthAnswer answer = co_await auth->signUp(email, password);
            if (!self)
                co_return;
            self->setBusy(false);
            if (!self->stillShown())
                co_return;
            // A reply with neither a session nor a user counts as a failed sign-up.
            if (!answer.session && !answer.user) {
                self->setErrorText(translated("auth.errors.signup_failed"));
                co_return;
            }
            LoginDialogUi *ui = self->_ui;
            co_await ui->showSignUpSuccess();
            if (!self || !self->stillShown())
                co_return;
            // After the success notice, the dialog moves to sign-in mode and keeps the typed
            // e-mail and password.
            self->_signInMode = true;
            self->_errorText.reset();
            emit self->changed();
            co_return;
        } catch (const std::exception &e) {
            failure = _getLocalizedErrorMessage(e);
        }
    }
    if (!self || !self->stillShown())
        co_return;
    // Failures from both branches end here: the spinner stops and the localized message fills the
    // error line.
    self->_busy = false;
    self->setErrorText(failure);
}

QCoro::Task<> LoginDialogState::switchMode()
{
    // _switching keeps a second click from starting another fade pair while one runs.
    if (_busy || _switching)
        co_return;
    _switching = true;
    QPointer<LoginDialogState> self(this);
    LoginDialogUi *ui = _ui;
    co_await ui->fade(false);
    if (!self)
        co_return;
    self->_signInMode = !self->_signInMode;
    self->_errorText.reset();
    emit self->changed();
    // When the dialog closed during the fade-out, the fade-in is skipped.
    if (!self->stillShown()) {
        self->_switching = false;
        co_return;
    }
    co_await ui->fade(true);
    if (self)
        self->_switching = false;
}

QCoro::Task<> LoginDialogState::_askForResetPassword()
{
    if (_busy)
        co_return;
    // An invalid address goes to the error line, not to the e-mail field message.
    if (_email.isEmpty() || !isValidEmail(_email)) {
        setErrorText(translated("auth.login.reset_password.email_required"));
        co_return;
    }
    QPointer<LoginDialogState> self(this);
    LoginDialogUi *ui = _ui;
    const bool confirmed = co_await ui->confirmResetPassword();
    if (!self || !confirmed || !self->stillShown())
        co_return;
    co_await self->_resetPassword();
}

QCoro::Task<> LoginDialogState::_resetPassword()
{
    _busy = true;
    setErrorText(std::nullopt);
    QPointer<LoginDialogState> self(this);
    AuthService *auth = _auth;
    const QString email = _email;
    std::optional<QString> failure;
    // A service failure shows its full text, without mapping to a translation key; any other
    // exception goes through errorText.
    try {
        co_await auth->resetPassword(email);
    } catch (const AuthException &e) {
        failure = e.fullText();
    } catch (const std::exception &e) {
        failure = ::errorText(e);
    }
    if (!self || !self->stillShown())
        co_return;
    // _errorText is set directly, so the single changed signal from setBusy redraws both the error
    // and the re-enabled buttons.
    if (failure)
        self->_errorText = failure;
    else
        self->_ui->showSuccessSnackBar(translated("auth.login.reset_password.success"));
    self->setBusy(false);
}

void LoginDialogState::openTerms()
{
    _ui->openUrl(QUrl(QString::fromUtf8(BuildConfig::termsUrl)));
}

void LoginDialogState::openPrivacy()
{
    _ui->openUrl(QUrl(QString::fromUtf8(BuildConfig::privacyUrl)));
}
