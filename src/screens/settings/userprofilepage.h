// The user profile page of the settings dialog (page 0): signed out it
// offers to sign in or register; signed in it shows the account's address
// and offers sign-out, password and e-mail changes and account deletion.
// It draws UserProfilePageState and implements UserProfileUi: the login
// dialog, the confirmations, the three account forms, the progress dialog
// and the snack bars.
#pragma once

#include "screens/settings/userprofilepagestate.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// The modal progress dialog of the account operations: a spinner and a text.
class AccountProgressDialog final : public QDialog
{
    Q_OBJECT

public:
    AccountProgressDialog(const QString &text, QWidget *parent);
    QString text() const;

protected:
    // Only the operation closes it.
    void reject() override {}

private:
    QLabel *_text;
};

// A form of masked (or e-mail) fields with a message under each, checked by
// a validator when the confirm button is pressed; stays open while a field fails.
class AccountFormDialog final : public QDialog
{
    Q_OBJECT

public:
    struct Field
    {
        QString labelKey;
        bool masked = true;
    };
    using Validator = std::function<FormMessages(const QStringList &values)>;

    AccountFormDialog(const QString &titleKey, const QString &textKey, bool notice, const QList<Field> &fields,
                      bool destructive, Validator validator, QWidget *parent);

    QStringList values() const;
    QLineEdit *field(int index) const { return _fields.value(index); }
    QLabel *message(int index) const { return _messages.value(index); }
    QPushButton *confirmButton() const { return _confirm; }

private:
    void submit();

    QList<QLineEdit *> _fields;
    QList<QLabel *> _messages;
    QPushButton *_confirm;
    Validator _validator;
};

class UserProfilePage final : public QWidget, public UserProfileUi
{
    Q_OBJECT

public:
    // auth null: the process-wide service.
    explicit UserProfilePage(QWidget *parent = nullptr, AuthService *auth = nullptr);
    ~UserProfilePage() override;

    UserProfilePageState *state() const { return _state; }

    // The parts tests and screenshots reach for.
    QLabel *emailLabel() const { return _emailLabel; }
    QPushButton *accountButton() const { return _accountButton; }
    QWidget *changePasswordRow() const { return _passwordRow; }
    QWidget *changeEmailRow() const { return _emailRow; }
    QWidget *deleteRow() const { return _deleteRow; }
    QWidget *operationsSection() const { return _operations; }
    AccountProgressDialog *progressDialog() const { return _progress; }

    // UserProfileUi
    QCoro::Task<bool> openLoginDialog() override;
    QCoro::Task<bool> confirmSignOut() override;
    QCoro::Task<std::optional<EmailChangeForm>> askEmailChange() override;
    QCoro::Task<std::optional<PasswordChangeForm>> askPasswordChange() override;
    QCoro::Task<bool> confirmDeleteAccount() override;
    QCoro::Task<std::optional<QString>> askDeletePassword() override;
    void showProgress(const QString &text) override;
    void closeProgress() override;
    void showSuccessSnackBar(const QString &message) override;
    void showFailureSnackBar(const QString &message) override;
    DeletionEnd deletionEnd() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    void build();
    void redraw();
    QWidget *_buildUserInfoPanel();
    QLabel *_buildSectionHeader(const QString &key);
    QWidget *_buildActionTile(const QString &icon, const QString &titleKey, const QString &descriptionKey,
                              bool destructive, std::function<void()> onClick);

    UserProfilePageState *_state;
    QVBoxLayout *_layout;
    QLabel *_heading = nullptr;
    QLabel *_avatar = nullptr;
    QLabel *_emailLabel = nullptr;
    QPushButton *_accountButton = nullptr;
    QWidget *_passwordRow = nullptr;
    QWidget *_emailRow = nullptr;
    QWidget *_operations = nullptr;
    QWidget *_deleteRow = nullptr;
    QPointer<AccountProgressDialog> _progress;
};
