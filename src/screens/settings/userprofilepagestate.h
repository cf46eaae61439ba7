// The user profile page without widgets: whether someone is signed in and
// with which address (read from AuthService at every redraw, never kept),
// the checks of the three account forms, and what each button does: sign
// in or register, sign out, change the password, change the e-mail
// address, delete the account. Dialogs, the progress dialog, snack bars
// and the way back to the main window come through UserProfileUi.
//
// Coroutines re-check after every co_await that the page still exists; a
// result that arrives after the page has gone shows nothing, except the
// account deletion, whose snack bar and return to the main window still
// happen. UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AuthService;

struct EmailChangeForm
{
    QString currentPassword;
    QString newEmail;
};

struct PasswordChangeForm
{
    QString currentPassword;
    QString newPassword;
    QString confirmPassword;
};

// Field messages of a form (translated; "" where the field passed).
struct FormMessages
{
    QStringList fields;
    bool passed() const
    {
        for (const QString &message : fields)
            if (!message.isEmpty())
                return false;
        return true;
    }
};

class UserProfileUi
{
public:
    virtual ~UserProfileUi() = default;

    // The login dialog; true after a sign-in.
    virtual QCoro::Task<bool> openLoginDialog() = 0;
    virtual QCoro::Task<bool> confirmSignOut() = 0;
    // The form dialogs check their fields with the state's validators on
    // confirm and stay open while one fails; nullopt for cancel. They are
    // closed once the form passed, before the operation starts.
    virtual QCoro::Task<std::optional<EmailChangeForm>> askEmailChange() = 0;
    virtual QCoro::Task<std::optional<PasswordChangeForm>> askPasswordChange() = 0;
    virtual QCoro::Task<bool> confirmDeleteAccount() = 0;
    // The password of the deletion; nullopt for cancel.
    virtual QCoro::Task<std::optional<QString>> askDeletePassword() = 0;

    virtual void showProgress(const QString &text) = 0;
    // Closes the progress dialog if it is still open.
    virtual void closeProgress() = 0;
    virtual void showSuccessSnackBar(const QString &message) = 0;
    virtual void showFailureSnackBar(const QString &message) = 0;

    // What ends a deletion, usable after the page has gone: the snack bar
    // (success or failure) and, on success, the way back to the main window
    // that closes the settings dialog and every other dialog.
    struct DeletionEnd
    {
        std::function<void(const QString &message)> success;
        std::function<void(const QString &message)> failure;
    };
    virtual DeletionEnd deletionEnd() = 0;
};

class UserProfilePageState final : public QObject
{
    Q_OBJECT

public:
    // auth null: the process-wide service.
    explicit UserProfilePageState(UserProfileUi *ui, AuthService *auth = nullptr, QObject *parent = nullptr);
    ~UserProfilePageState() override;

    bool isSignedIn() const;
    // The signed-in user's address, or "" when nobody is signed in.
    QString email() const;

    QCoro::Task<> _showToLoginORRegister();
    QCoro::Task<> _showLogoutConfirmation();
    QCoro::Task<> _clickChangePassword();
    QCoro::Task<> _clickChangeEmail();
    QCoro::Task<> _clickDeleteAccount();
    QCoro::Task<> _showDeleteAccountPasswordConfirmation();
    // Asks the page to redraw from the auth service's current state.
    void refresh();

    // Checks on confirm: [current password, new e-mail].
    static FormMessages validateEmailChange(const EmailChangeForm &form);
    // [current password, new password, confirmation].
    static FormMessages validatePasswordChange(const PasswordChangeForm &form);
    // [current password].
    static FormMessages validateDeletePassword(const QString &password);
    // The e-mail pattern of the change form: ^[\w-\.]+@([\w-]+\.)+[\w-]{2,4}$
    // with \w the ASCII letters, digits and underscore.
    static bool matchesEmailPattern(const QString &email);

signals:
    // Redraw from the auth service.
    void changed();

private:
    UserProfileUi *_ui;
    AuthService *_auth;
};
