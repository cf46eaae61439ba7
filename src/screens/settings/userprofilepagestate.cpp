/*
 * Holds the account logic behind the profile page, with no widgets of its own. It reads sign-in
 * state from AuthService, checks form input with static validators, and runs each account action
 * as a coroutine. Each coroutine asks the UserProfileUi for input, calls the service and reports
 * the outcome. changed is emitted on the service's userChanged signal and from refresh(), and the
 * page redraws on it. Every coroutine keeps a QPointer to itself and checks it after each
 * co_await, because the state may be destroyed while a dialog or request is pending.
 */
#include "screens/settings/userprofilepagestate.h"

#include "services/autherror.h"
#include "services/authservice.h"
#include "utils/apptranslations.h"

#include <QPointer>
#include <QRegularExpression>

namespace {

QString translated(const char *key)
{
    // Keys are plain ASCII literals, so a Latin-1 conversion is enough.
    return AppTranslations::tr(QString::fromLatin1(key));
}

QString requiredPassword(const QString &password)
{
    // An empty return means the field passed; validators build their message lists from this
    // convention.
    return password.isEmpty() ? translated("settings.userpage.password_required") : QString();
}

} // namespace

UserProfilePageState::UserProfilePageState(UserProfileUi *ui, AuthService *auth, QObject *parent)
    : QObject(parent)
    , _ui(ui)
    , _auth(auth ? auth : &AuthService::instance())
{
    connect(_auth, &AuthService::userChanged, this, &UserProfilePageState::changed);
}

UserProfilePageState::~UserProfilePageState() = default;

bool UserProfilePageState::isSignedIn() const
{
    return _auth->currentUser().has_value();
}

QString UserProfilePageState::email() const
{
    const auto user = _auth->currentUser();
    // Returns an empty string when signed out; the delete flow relies on that as a stop condition.
    return user ? user->email : QString();
}

void UserProfilePageState::refresh()
{
    emit changed();
}

bool UserProfilePageState::matchesEmailPattern(const QString &email)
{
    // Spelled out in ASCII classes: \w would also match other scripts' letters.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^[A-Za-z0-9_\-.]+@([A-Za-z0-9_\-]+\.)+[A-Za-z0-9_\-]{2,4}$)"));
    return pattern.match(email).hasMatch();
}

FormMessages UserProfilePageState::validateEmailChange(const EmailChangeForm &form)
{
    QString emailMessage;
    if (form.newEmail.isEmpty())
        emailMessage = translated("settings.userpage.email_required");
    else if (!matchesEmailPattern(form.newEmail))
        emailMessage = translated("settings.userpage.invalid_email");
    // Messages are ordered current password, then new e-mail, matching the dialog's fields.
    return {{requiredPassword(form.currentPassword), emailMessage}};
}

FormMessages UserProfilePageState::validatePasswordChange(const PasswordChangeForm &form)
{
    QString newMessage = requiredPassword(form.newPassword);
    // The length is checked only once the password is non-empty. For example, "abc12" has 5
    // characters, fails the 6-character minimum and gets the too-short message.
    if (newMessage.isEmpty() && form.newPassword.size() < 6)
        newMessage = translated("settings.userpage.password_too_short");
    QString confirmMessage = requiredPassword(form.confirmPassword);
    // The mismatch message appears only when the confirmation is non-empty, so an empty
    // confirmation gets the required message instead.
    if (confirmMessage.isEmpty() && form.confirmPassword != form.newPassword)
        confirmMessage = translated("settings.userpage.passwords_do_not_match");
    return {{requiredPassword(form.currentPassword), newMessage, confirmMessage}};
}

FormMessages UserProfilePageState::validateDeletePassword(const QString &password)
{
    return {{requiredPassword(password)}};
}

QCoro::Task<> UserProfilePageState::_showToLoginORRegister()
{
    QPointer<UserProfilePageState> self(this);
    UserProfileUi *ui = _ui;
    const bool signedIn = co_await ui->openLoginDialog();
    // Refreshes only if the login dialog reported success and the state still exists.
    if (self && signedIn)
        self->refresh();
}

QCoro::Task<> UserProfilePageState::_showLogoutConfirmation()
{
    QPointer<UserProfilePageState> self(this);
    UserProfileUi *ui = _ui;
    const bool yes = co_await ui->confirmSignOut();
    if (!self || !yes)
        co_return;
    // Read through self because the state was checked to be alive just before this line.
    AuthService *auth = self->_auth;
    try {
        co_await auth->signOut();
    } catch (const std::exception &) {
        // The device record failed: still signed in; the page stays as it is.
        co_return;
    }
    if (self)
        self->refresh();
}

QCoro::Task<> UserProfilePageState::_clickChangeEmail()
{
    if (!isSignedIn())
        co_return;
    QPointer<UserProfilePageState> self(this);
    UserProfileUi *ui = _ui;
    const std::optional<EmailChangeForm> form = co_await ui->askEmailChange();
    if (!self || !form)
        co_return;
    AuthService *auth = self->_auth;
    // The progress dialog appears only after a valid form has been accepted.
    ui->showProgress(translated("settings.userpage.updating_email"));
    const QString newEmail = form->newEmail;
    const QString password = form->currentPassword;
    std::optional<QString> raised;
    bool ok = false;
    try {
        ok = co_await auth->updateEmail(newEmail, password);
    } catch (const std::exception &e) {
        raised = errorText(e);
    }
    // If the state is gone, no ui calls are made at all, because _ui is an unguarded raw pointer.
    if (!self)
        co_return;
    ui->closeProgress();
    // An exception's text takes precedence over the boolean result. refresh() runs only on
    // success, so the new address is shown.
    if (raised) {
        ui->showFailureSnackBar(*raised);
    } else if (ok) {
        ui->showSuccessSnackBar(translated("settings.userpage.email_updated"));
        self->refresh();
    } else {
        ui->showFailureSnackBar(translated("settings.userpage.email_update_failed"));
    }
}

QCoro::Task<> UserProfilePageState::_clickChangePassword()
{
    if (!isSignedIn())
        co_return;
    QPointer<UserProfilePageState> self(this);
    UserProfileUi *ui = _ui;
    const std::optional<PasswordChangeForm> form = co_await ui->askPasswordChange();
    if (!self || !form)
        co_return;
    AuthService *auth = self->_auth;
    ui->showProgress(translated("settings.userpage.updating_password"));
    const QString current = form->currentPassword;
    const QString next = form->newPassword;
    std::optional<QString> raised;
    bool ok = false;
    try {
        ok = co_await auth->updatePassword(current, next);
    } catch (const std::exception &e) {
        raised = errorText(e);
    }
    if (!self)
        co_return;
    ui->closeProgress();
    if (raised)
        ui->showFailureSnackBar(*raised);
    else if (ok)
        ui->showSuccessSnackBar(translated("settings.userpage.password_updated"));
}

QCoro::Task<> UserProfilePageState::_clickDeleteAccount()
{
    if (!isSignedIn())
        co_return;
    QPointer<UserProfilePageState> self(this);
    UserProfileUi *ui = _ui;
    const bool yes = co_await ui->confirmDeleteAccount();
    if (!self || !yes)
        co_return;
    // Deletion takes two steps: a plain confirmation, then the password form.
    co_await self->_showDeleteAccountPasswordConfirmation();
}

QCoro::Task<> UserProfilePageState::_showDeleteAccountPasswordConfirmation()
{
    QPointer<UserProfilePageState> self(this);
    UserProfileUi *ui = _ui;
    const std::optional<QString> password = co_await ui->askDeletePassword();
    if (!self || !password)
        co_return;
    const QString email = self->email();
    // A signed-out state, or an account with no address, ends the flow before anything is sent.
    if (email.isEmpty())
        co_return;
    // Taken now: the deletion ends the same way after the page has gone.
    const UserProfileUi::DeletionEnd end = ui->deletionEnd();
    AuthService *auth = self->_auth;
    ui->showProgress(translated("settings.userpage.deleting_account"));
    const QString secret = *password;
    QVariantMap result;
    std::optional<QString> raised;
    try {
        result = co_await auth->deleteAccount(email, secret);
    } catch (const std::exception &e) {
        raised = errorText(e);
    }
    // The progress dialog is closed only while the state lives, but the end callbacks below run
    // either way.
    if (self)
        ui->closeProgress();
    if (raised) {
        end.failure(*raised);
        co_return;
    }
    // Only a "status" of "success" counts as deleted. Otherwise the service's "error" text is
    // shown, or a generic message when that text is empty.
    if (result.value(QStringLiteral("status")).toString() == u"success") {
        end.success(translated("settings.userpage.account_deleted"));
        co_return;
    }
    const QString error = result.value(QStringLiteral("error")).toString();
    end.failure(error.isEmpty() ? translated("settings.userpage.account_delete_failed") : error);
}
