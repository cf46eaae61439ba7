// The login dialog without widgets: its fields (busy, sign-in or sign-up
// mode, error line, masked password, terms box, the two text fields and
// their validation messages) and what its buttons do: submit, switch mode,
// ask for a password reset. The widgets draw from it and forward input;
// dialogs, snack bars, the fade, the browser and closing come back through
// LoginDialogUi. Account work is done by AuthService.
//
// Results that arrive after the dialog was closed change nothing: every
// coroutine re-checks that the state still exists and the dialog is still
// shown after each co_await. UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

class AuthService;

class LoginDialogUi
{
public:
    virtual ~LoginDialogUi() = default;

    // The dialog is still on screen.
    virtual bool isShown() const = 0;
    // Closes the dialog with its answer (true: signed in).
    virtual void closeDialog(bool signedIn) = 0;
    // Snack bar titled "common.status.error" in the error-container colours.
    virtual void showErrorSnackBar(const QString &message) = 0;
    // Snack bar titled "common.status.success" on green.
    virtual void showSuccessSnackBar(const QString &message) = 0;
    // The reset confirmation; false for cancel or a click outside.
    virtual QCoro::Task<bool> confirmResetPassword() = 0;
    // The sign-up success dialog; resolves when its OK button was pressed.
    virtual QCoro::Task<> showSignUpSuccess() = 0;
    // Runs the content fade forwards (to opaque) or backwards (to clear).
    virtual QCoro::Task<> fade(bool forward) = 0;
    virtual void openUrl(const QUrl &url) = 0;
};

class LoginDialogState final : public QObject
{
    Q_OBJECT

public:
    // auth null: the process-wide service.
    explicit LoginDialogState(LoginDialogUi *ui, AuthService *auth = nullptr, QObject *parent = nullptr);
    ~LoginDialogState() override;

    // Fills the e-mail field from "last_login_email".
    void loadDefaultValues();

    bool isBusy() const { return _busy; }
    bool isSignInMode() const { return _signInMode; }
    // nullopt: no error line; an empty text still takes its place.
    const std::optional<QString> &errorText() const { return _errorText; }
    bool isPasswordMasked() const { return _passwordMasked; }
    bool termsAccepted() const { return _termsAccepted; }
    QString email() const { return _email; }
    QString password() const { return _password; }
    // Field messages from the last validation ("" when the field passed).
    QString emailMessage() const { return _emailMessage; }
    QString passwordMessage() const { return _passwordMessage; }

    void setEmail(const QString &email);
    void setPassword(const QString &password);
    void setTermsAccepted(bool accepted);
    void togglePasswordMasked();

    // The submit button.
    QCoro::Task<> _submitForm();
    // The mode switch: fade out, flip the mode, clear the error, fade in.
    QCoro::Task<> switchMode();
    // The forgot-password button.
    QCoro::Task<> _askForResetPassword();
    QCoro::Task<> _resetPassword();
    // The terms and privacy links.
    void openTerms();
    void openPrivacy();

    // The translated message of the field's failure, "" when it passes.
    static QString validateEmail(const QString &email);
    static QString validatePassword(const QString &password);
    // The e-mail syntax check: a local part, "@", a domain with a dot, no spaces.
    static bool isValidEmail(const QString &email);
    // The message shown in the error line for a failure.
    static QString _getLocalizedErrorMessage(const std::exception &failure);

signals:
    void changed();

private:
    bool stillShown() const;
    void setBusy(bool busy);
    void setErrorText(std::optional<QString> text);

    LoginDialogUi *_ui;
    AuthService *_auth;
    bool _busy = false;
    bool _signInMode = true;
    std::optional<QString> _errorText;
    bool _passwordMasked = true;
    bool _termsAccepted = false;
    QString _email;
    QString _password;
    QString _emailMessage;
    QString _passwordMessage;
    bool _switching = false;
};
