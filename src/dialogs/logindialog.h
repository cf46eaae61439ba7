// The login dialog: sign in with e-mail and password, register, or ask for
// a password-reset mail. Its fields and button actions live in
// LoginDialogState; this class draws them and implements LoginDialogUi
// (confirmations, snack bars, the fade, the browser).
//
// Opened window-modal over the settings dialog; ask() resolves true after
// a successful sign-in and false when the dialog was closed otherwise
// (close button or Escape).
#pragma once

#include "dialogs/logindialogstate.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

class QCheckBox;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class Spinner;

class LoginDialog final : public QDialog, public LoginDialogUi
{
    Q_OBJECT

public:
    explicit LoginDialog(QWidget *parent = nullptr, AuthService *auth = nullptr);
    ~LoginDialog() override;

    // Opens a login dialog over parent and waits for its answer.
    static QCoro::Task<bool> ask(QWidget *parent);

    LoginDialogState *state() const { return _state; }
    bool answer() const { return _answer; }

    // The parts tests and screenshots reach for.
    QLineEdit *emailField() const { return _email; }
    QLineEdit *passwordField() const { return _password; }
    QPushButton *submitButton() const { return _submit; }
    QPushButton *modeButton() const { return _mode; }
    QPushButton *forgotButton() const { return _forgot; }
    QToolButton *closeButton() const { return _close; }
    QLabel *errorLine() const { return _error; }
    QLabel *titleLabel() const { return _title; }
    QCheckBox *termsBox() const { return _terms; }
    QLabel *termsText() const { return _termsText; }
    QLabel *emailMessage() const { return _emailMessage; }
    QLabel *passwordMessage() const { return _passwordMessage; }

    // Replaces the system browser (tests).
    static void setUrlOpenerForTesting(std::function<void(const QUrl &)> opener);
    // The terms row's text as rich text: before "{{terms}}", the terms link,
    // between the placeholders, the privacy link; nothing after "{{privacy}}".
    static QString termsRichText(const QString &agreement, const QString &terms, const QString &privacy,
                                 const QColor &linkColor);

    // LoginDialogUi
    bool isShown() const override;
    void closeDialog(bool signedIn) override;
    void showErrorSnackBar(const QString &message) override;
    void showSuccessSnackBar(const QString &message) override;
    QCoro::Task<bool> confirmResetPassword() override;
    QCoro::Task<> showSignUpSuccess() override;
    QCoro::Task<> fade(bool forward) override;
    void openUrl(const QUrl &url) override;

signals:
    // The running fade reached its end or another fade took over.
    void fadeStopped();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void redraw();
    void stepFade();
    void applyStyle();

    LoginDialogState *_state;
    QWidget *_content;
    QGraphicsOpacityEffect *_opacity;
    QLabel *_icon;
    QLabel *_title;
    QLineEdit *_email;
    QLabel *_emailMessage;
    QLineEdit *_password;
    QAction *_eye;
    QLabel *_passwordMessage;
    QLabel *_error;
    QWidget *_termsRow;
    QCheckBox *_terms;
    QLabel *_termsText;
    QPushButton *_submit;
    Spinner *_spinner;
    QPushButton *_mode;
    QPushButton *_forgot;
    QToolButton *_close;
    bool _answer = false;
    bool _closed = false;
    bool _fadedIn = false;
    QTimer _fadeTimer;
    QElapsedTimer _fadeClock;
    qreal _fadeFrom = 0.0;
    qreal _fadeTo = 1.0;
};
