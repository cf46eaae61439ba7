/*
 * Builds the account page of the settings dialog, plus the modal progress dialog and the form
 * dialog its account actions use. UserProfilePage creates its UserProfilePageState with itself as
 * the UserProfileUi. It builds all widgets once in build(), and redraw() refreshes texts, colours,
 * icons and visibility whenever the state emits changed or the palette or language changes. Each
 * ask or confirm method creates a dialog parented to the page and awaits runDialog. It returns
 * values that were captured only when the dialog was accepted. At most one progress dialog exists
 * at a time; it is held in a QPointer and parented to the window.
 */
#include "screens/settings/userprofilepage.h"

#include "components/dialogrunner.h"
#include "components/icons.h"
#include "components/snackbar.h"
#include "components/spinner.h"
#include "controllers/themecontroller.h"
#include "dialogs/logindialog.h"
#include "screens/home/homedialogs.h"
#include "utils/apptranslations.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace {

// Every visible string goes through this lookup, so redraw() can call it again after a language
// change and pick up the new text.
QString translated(const QString &key)
{
    return AppTranslations::tr(key);
}

// Reads the active colours at call time, so a dialog keeps the colours it was created with. The
// same colour fills more than one placeholder. %2 colours both label and field text, %5 (primary)
// colours the focus border and the cancel text, and %8 is the cancel hover background.
QString dialogSheet()
{
    const ColorScheme c = ThemeController::activeColors();
    return QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                          "QLineEdit { padding: 8px 10px; border: 1px solid %3; border-radius: 6px; background: %4; color: %2; }"
                          "QLineEdit:focus { border: 2px solid %5; }"
                          "QLabel#fieldMessage { color: %6; font-size: 11px; }"
                          "QLabel#notice { color: %7; font-style: italic; font-size: 11px; }"
                          "QPushButton#cancelButton { background: transparent; color: %5; border: none; border-radius: 14px;"
                          " padding: 7px 14px; font-weight: 600; }"
                          "QPushButton#cancelButton:hover { background: %8; }")
        .arg(c.surfaceContainerHigh.name(), c.onSurface.name(), c.outline.name(), c.surfaceContainerHighest.name(),
             c.primary.name(), c.error.name(), c.onSurfaceVariant.name(), c.surfaceContainerHighest.name());
}

// Used for the form's confirm button. Destructive forms pass the error and onError colours instead
// of the primary pair.
QString filledButtonSheet(const QColor &background, const QColor &foreground)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px;"
                          " padding: 7px 18px; font-weight: 600; }")
        .arg(background.name(), foreground.name());
}

// Scales the label's default font by 1.35 without making it bold. For example, a 9 pt default
// becomes 12.15 pt.
QLabel *titleLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    label->setFont(font);
    return label;
}

// A whole-row button: icon, title, description, arrow.
class ActionTile final : public QFrame
{
public:
    // The object name matches the page's QFrame#actionTile rules. WA_Hover is needed for the
    // :hover background rule to take effect on a plain QFrame.
    ActionTile(std::function<void()> onClick, QWidget *parent)
        : QFrame(parent)
        , _onClick(std::move(onClick))
    {
        setObjectName(QStringLiteral("actionTile"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

protected:
    // Fires only for a left-button release inside the tile, so pressing and dragging off the tile
    // cancels the click. An empty callback is ignored.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onClick)
            _onClick();
    }

private:
    // Set once in the constructor and called on each accepted click.
    std::function<void()> _onClick;
};

// The top-most window the page lives in (the main window).
QWidget *mainWindowOf(QWidget *widget)
{
    // Follows parentWidget() rather than window(), so it climbs past intermediate dialog windows
    // to the widget that has no parent. The argument must not be null.
    QWidget *top = widget;
    while (top->parentWidget())
        top = top->parentWidget();
    return top;
}

} // namespace

// ---------------------------------------------------------------- progress

AccountProgressDialog::AccountProgressDialog(const QString &text, QWidget *parent)
    : QDialog(parent)
    , _text(new QLabel(text, this))
{
    setObjectName(QStringLiteral("accountProgress"));
    // Modal because it blocks input while an account request is running. The dialog's reject()
    // does nothing, so Escape and the close button cannot dismiss it.
    setModal(true);
    setWindowTitle(text);
    setStyleSheet(dialogSheet());
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(24, 22, 28, 22);
    layout->setSpacing(18);
    layout->addWidget(new Spinner(28, 3.0, 10, this));
    // Stretch factor 1 gives the text all the spare width next to the fixed-size spinner.
    layout->addWidget(_text, 1);
}

// Returns the label's current text, which is the text given to the constructor.
QString AccountProgressDialog::text() const
{
    return _text->text();
}

// ---------------------------------------------------------------- forms

AccountFormDialog::AccountFormDialog(const QString &titleKey, const QString &textKey, bool notice,
                                     const QList<Field> &fields, bool destructive, Validator validator,
                                     QWidget *parent)
    : QDialog(parent)
    , _confirm(new QPushButton(translated(QStringLiteral("common.actions.confirm")), this))
    , _validator(std::move(validator))
{
    // The title key is translated twice: once for the window title and once for the large title
    // label inside the body.
    setWindowTitle(translated(titleKey));
    setStyleSheet(dialogSheet());
    setMinimumWidth(420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(8);
    layout->addWidget(titleLabel(translated(titleKey), this));
    // An empty key means no explanatory paragraph is added.
    if (!textKey.isEmpty()) {
        auto *text = new QLabel(translated(textKey), this);
        text->setWordWrap(true);
        layout->addWidget(text);
    }
    // The notice always uses the same fixed local-data text, whatever the title is.
    if (notice) {
        auto *small = new QLabel(translated(QStringLiteral("settings.userpage.delete_account_local_data_notice")), this);
        small->setObjectName(QStringLiteral("notice"));
        small->setWordWrap(true);
        layout->addWidget(small);
    }
    layout->addSpacing(4);
    // Each field adds a caption, an editor and a hidden message label, in that order. Index i in
    // _fields, _messages, values() and the validator's fields list all refer to the same field.
    for (const Field &field : fields) {
        layout->addWidget(new QLabel(translated(field.labelKey), this));
        auto *edit = new QLineEdit(this);
        // Masked fields echo as password dots. Unmasked fields are treated as e-mail input and get
        // the e-mail input-method hint.
        edit->setEchoMode(field.masked ? QLineEdit::Password : QLineEdit::Normal);
        if (!field.masked)
            edit->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        layout->addWidget(edit);
        auto *message = new QLabel(this);
        message->setObjectName(QStringLiteral("fieldMessage"));
        message->hide();
        layout->addWidget(message);
        _fields << edit;
        _messages << message;
        // Pressing Return in any field runs the same validation as the confirm button.
        connect(edit, &QLineEdit::returnPressed, this, &AccountFormDialog::submit);
    }
    layout->addSpacing(8);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(translated(QStringLiteral("common.actions.cancel")), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    const ColorScheme c = ThemeController::activeColors();
    _confirm->setObjectName(QStringLiteral("confirmButton"));
    // The confirm button gets its own sheet, which overrides the dialog's sheet for that button
    // only.
    _confirm->setStyleSheet(destructive ? filledButtonSheet(c.error, c.onError) : filledButtonSheet(c.primary, c.onPrimary));
    buttons->addWidget(cancel);
    buttons->addWidget(_confirm);
    layout->addLayout(buttons);
    // Cancel rejects directly, without running the validator.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm, &QPushButton::clicked, this, &AccountFormDialog::submit);
}

// Returns the field texts in field order; a dialog with no fields yields an empty list.
QStringList AccountFormDialog::values() const
{
    QStringList values;
    for (const QLineEdit *field : _fields)
        values << field->text();
    return values;
}

// The validator sees every value at once, so it can compare fields, for example a password against
// its confirmation.
void AccountFormDialog::submit()
{
    const FormMessages messages = _validator(values());
    for (qsizetype i = 0; i < _messages.size(); ++i) {
        // value(i) returns an empty string when the validator returned fewer messages than there
        // are fields, and that field's message is then hidden.
        const QString message = messages.fields.value(i);
        _messages[i]->setText(message);
        _messages[i]->setVisible(!message.isEmpty());
    }
    // The dialog closes only when passed() approves. Otherwise it stays open with the messages
    // shown, and the user can correct and resubmit.
    if (messages.passed())
        accept();
}

// ---------------------------------------------------------------- page

UserProfilePage::UserProfilePage(QWidget *parent, AuthService *auth)
    : QWidget(parent)
    , _state(new UserProfilePageState(this, auth, this))
    , _layout(new QVBoxLayout(this))
{
    // The state is created with this page as its UserProfileUi and as its QObject parent.
    setObjectName(QStringLiteral("userProfilePage"));
    // Widgets must exist before the first changed signal or redraw() runs, because redraw()
    // dereferences them all.
    build();
    connect(_state, &UserProfilePageState::changed, this, &UserProfilePage::redraw);
    // Fills in the texts, colours and visibility that build() leaves empty.
    redraw();
}

UserProfilePage::~UserProfilePage()
{
    // The progress dialog is parented to the window, not the page, so it would outlive the page
    // unless it is scheduled for deletion here.
    if (_progress)
        _progress->deleteLater();
}

// Creates each widget once. Texts, colours, pixmaps and visibility are all filled in later by
// redraw().
void UserProfilePage::build()
{
    _layout->setContentsMargins(32, 28, 32, 28);
    _layout->setSpacing(10);
    _heading = new QLabel(this);
    QFont headingFont = _heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.5);
    headingFont.setBold(true);
    _heading->setFont(headingFont);
    _layout->addWidget(_heading);
    _layout->addSpacing(8);
    _layout->addWidget(_buildUserInfoPanel());
    _layout->addSpacing(14);
    _layout->addWidget(_buildSectionHeader(QStringLiteral("settings.userpage.account_security")));
    // The lambdas forward clicks to the state's coroutines. Those coroutines return early when the
    // user is signed out, so the always-visible password and e-mail tiles do nothing in that case.
    _passwordRow = _buildActionTile(QStringLiteral("lock"), QStringLiteral("settings.userpage.change_password"),
                                    QStringLiteral("settings.userpage.change_password_description"), false,
                                    [this] { _state->_clickChangePassword(); });
    _layout->addWidget(_passwordRow);
    _emailRow = _buildActionTile(QStringLiteral("mail"), QStringLiteral("settings.userpage.change_email"),
                                 QStringLiteral("settings.userpage.change_email_description"), false,
                                 [this] { _state->_clickChangeEmail(); });
    _layout->addWidget(_emailRow);

    // Wrapping the header and the delete tile in one container lets redraw() hide the whole
    // operations section with a single setVisible call.
    _operations = new QWidget(this);
    auto *operations = new QVBoxLayout(_operations);
    operations->setContentsMargins(0, 14, 0, 0);
    operations->setSpacing(10);
    auto *header = _buildSectionHeader(QStringLiteral("settings.userpage.account_operations"));
    header->setParent(_operations);
    operations->addWidget(header);
    _deleteRow = _buildActionTile(QStringLiteral("delete"), QStringLiteral("settings.userpage.delete_account"),
                                  QStringLiteral("settings.userpage.delete_account_description"), true,
                                  [this] { _state->_clickDeleteAccount(); });
    _deleteRow->setParent(_operations);
    operations->addWidget(_deleteRow);
    _layout->addWidget(_operations);
    _layout->addStretch(1);
}

QWidget *UserProfilePage::_buildUserInfoPanel()
{
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("userPanel"));
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(14);
    // The avatar is 52 px square, and redraw() gives it a 26 px radius, which draws it as a
    // circle.
    _avatar = new QLabel(translated(QStringLiteral("settings.userpage.avatar_me")), panel);
    _avatar->setObjectName(QStringLiteral("avatar"));
    _avatar->setFixedSize(52, 52);
    _avatar->setAlignment(Qt::AlignCenter);
    QFont avatarFont = _avatar->font();
    avatarFont.setBold(true);
    avatarFont.setPointSizeF(avatarFont.pointSizeF() * 1.2);
    _avatar->setFont(avatarFont);
    row->addWidget(_avatar);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *user = new QLabel(translated(QStringLiteral("settings.userpage.user")), panel);
    QFont userFont = user->font();
    userFont.setBold(true);
    userFont.setPointSizeF(userFont.pointSizeF() * 1.15);
    user->setFont(userFont);
    texts->addWidget(user);
    _emailLabel = new QLabel(panel);
    _emailLabel->setObjectName(QStringLiteral("subtitle"));
    _emailLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(_emailLabel);
    row->addLayout(texts, 1);
    _accountButton = new QPushButton(panel);
    _accountButton->setObjectName(QStringLiteral("accountButton"));
    _accountButton->setCursor(Qt::PointingHandCursor);
    // Checks sign-in state at click time, so one button serves both sign-out and sign-in/register,
    // matching whatever text redraw() last set.
    connect(_accountButton, &QPushButton::clicked, this, [this] {
        if (_state->isSignedIn())
            _state->_showLogoutConfirmation();
        else
            _state->_showToLoginORRegister();
    });
    row->addWidget(_accountButton);
    return panel;
}

QLabel *UserProfilePage::_buildSectionHeader(const QString &key)
{
    auto *label = new QLabel(translated(key), this);
    label->setObjectName(QStringLiteral("sectionHeader"));
    // The translationKey property marks the label for re-translation in redraw().
    label->setProperty("translationKey", key);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QWidget *UserProfilePage::_buildActionTile(const QString &icon, const QString &titleKey,
                                           const QString &descriptionKey, bool destructive,
                                           std::function<void()> onClick)
{
    auto *tile = new ActionTile(std::move(onClick), this);
    // The destructive property is read in redraw() to colour the tile's icon with the error
    // colour.
    tile->setProperty("destructive", destructive);
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(14);
    auto *leading = new QLabel(tile);
    leading->setObjectName(QStringLiteral("tileIcon"));
    // Only the icon name and size are stored here. The pixmap is drawn in redraw(), so it follows
    // theme changes and the device pixel ratio.
    leading->setProperty("iconName", icon);
    leading->setFixedSize(24, 24);
    row->addWidget(leading);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *title = new QLabel(translated(titleKey), tile);
    // The danger object name selects the error-coloured title rule in the page's style sheet.
    title->setObjectName(destructive ? QStringLiteral("tileTitleDanger") : QStringLiteral("tileTitle"));
    title->setProperty("translationKey", titleKey);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    auto *description = new QLabel(translated(descriptionKey), tile);
    description->setObjectName(QStringLiteral("subtitle"));
    description->setProperty("translationKey", descriptionKey);
    description->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(description);
    row->addLayout(texts, 1);
    auto *arrow = new QLabel(tile);
    arrow->setObjectName(QStringLiteral("tileArrow"));
    arrow->setFixedSize(18, 18);
    row->addWidget(arrow);
    return tile;
}

void UserProfilePage::changeEvent(QEvent *event)
{
    // The base handler runs first. Palette and language changes then trigger a full redraw, since
    // colours and texts are baked into the style sheet and the labels.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange)
        redraw();
}

void UserProfilePage::redraw()
{
    const ColorScheme c = ThemeController::activeColors();
    const bool signedIn = _state->isSignedIn();
    // Rebuilt on every redraw from the current colours. %5 serves as both the panel background and
    // the tile hover background, and %3 (primary) as both the section header colour and the
    // account button background.
    setStyleSheet(QStringLiteral(
                      "QLabel { color: %1; }"
                      "QLabel#subtitle { color: %2; }"
                      "QLabel#sectionHeader { color: %3; }"
                      "QLabel#tileTitleDanger { color: %4; }"
                      "QFrame#userPanel { background: %5; border-radius: 14px; }"
                      "QLabel#avatar { background: %6; color: %7; border-radius: 26px; }"
                      "QFrame#actionTile { background: %8; border-radius: 10px; }"
                      "QFrame#actionTile:hover { background: %5; }"
                      "QPushButton#accountButton { background: %3; color: %9; border: none; border-radius: 12px;"
                      " padding: 7px 16px; font-weight: 600; }")
                      .arg(c.onSurface.name(), c.onSurfaceVariant.name(), c.primary.name(), c.error.name(),
                           c.surfaceContainerHigh.name(), c.primaryContainer.name(), c.onPrimaryContainer.name(),
                           c.surfaceContainerLow.name(), c.onPrimary.name()));
    _heading->setText(translated(QStringLiteral("settings.userpage.title")));
    _emailLabel->setText(signedIn ? _state->email() : translated(QStringLiteral("settings.userpage.not_logged_in")));
    if (signedIn) {
        _accountButton->setText(translated(QStringLiteral("settings.userpage.logout")));
        _accountButton->setIcon(Icons::get(QStringLiteral("logout"), c.onPrimary));
    } else {
        _accountButton->setText(translated(QStringLiteral("settings.userpage.sign_in_register")));
        _accountButton->setIcon(QIcon());
    }
    // The operations section is shown only while signed in, so signed-out users never see the
    // delete tile.
    _operations->setVisible(signedIn);
    // Walks every QLabel under the page. Labels without a translationKey and without a tile object
    // name are left as they are.
    for (QLabel *label : findChildren<QLabel *>()) {
        const QString key = label->property("translationKey").toString();
        if (!key.isEmpty())
            label->setText(translated(key));
        if (label->objectName() == u"tileIcon") {
            // A tileIcon's parent is its ActionTile, which carries the destructive flag set in
            // _buildActionTile.
            const bool danger = label->parentWidget()->property("destructive").toBool();
            label->setPixmap(Icons::pixmap(label->property("iconName").toString(), danger ? c.error : c.primary, 24,
                                           devicePixelRatioF()));
        } else if (label->objectName() == u"tileArrow") {
            label->setPixmap(Icons::pixmap(QStringLiteral("chevron_right"), c.onSurfaceVariant, 18, devicePixelRatioF()));
        }
    }
}

QCoro::Task<bool> UserProfilePage::openLoginDialog()
{
    // The login dialog is hosted by the page's window rather than the page itself. Its boolean
    // result is passed straight through.
    QWidget *host = window();
    co_return co_await LoginDialog::ask(host);
}

QCoro::Task<bool> UserProfilePage::confirmSignOut()
{
    auto *dialog = new ConfirmDialog(translated(QStringLiteral("settings.userpage.confirm_sign_out")),
                                     translated(QStringLiteral("settings.userpage.confirm_sign_out_message")),
                                     translated(QStringLiteral("common.actions.cancel")),
                                     translated(QStringLiteral("settings.userpage.sign_out")), false, this);
    dialog->setObjectName(QStringLiteral("signOutConfirmation"));
    // Returns true only when the dialog finished with Accepted; any other result counts as no.
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

QCoro::Task<std::optional<EmailChangeForm>> UserProfilePage::askEmailChange()
{
    auto *dialog = new AccountFormDialog(
        QStringLiteral("settings.userpage.change_email"), QString(), false,
        {{QStringLiteral("settings.userpage.current_password"), true}, {QStringLiteral("settings.userpage.new_email"), false}},
        false,
        [](const QStringList &values) {
            return UserProfilePageState::validateEmailChange({values.value(0), values.value(1)});
        },
        this);
    dialog->setObjectName(QStringLiteral("changeEmailDialog"));
    std::optional<EmailChangeForm> form;
    // form is a local of the coroutine, so it lives in the coroutine frame and stays valid while
    // runDialog is awaited. accepted fires only after the validator has passed, so a captured form
    // has already been checked. The dialog is the connection context, so the connection goes away
    // with the dialog.
    connect(dialog, &QDialog::accepted, dialog, [dialog, &form] {
        const QStringList values = dialog->values();
        form = EmailChangeForm{values.value(0), values.value(1)};
    });
    co_await runDialog(dialog);
    // Returns nothing when the dialog was cancelled or closed without accepting.
    co_return form;
}

QCoro::Task<std::optional<PasswordChangeForm>> UserProfilePage::askPasswordChange()
{
    auto *dialog = new AccountFormDialog(QStringLiteral("settings.userpage.change_password"), QString(), false,
                                         {{QStringLiteral("settings.userpage.current_password"), true},
                                          {QStringLiteral("settings.userpage.new_password"), true},
                                          {QStringLiteral("settings.userpage.confirm_password"), true}},
                                         false,
                                         [](const QStringList &values) {
                                             // The three values map to the current, new and
                                             // confirm fields in the order they were declared
                                             // above.
                                             return UserProfilePageState::validatePasswordChange(
                                                 {values.value(0), values.value(1), values.value(2)});
                                         },
                                         this);
    dialog->setObjectName(QStringLiteral("changePasswordDialog"));
    std::optional<PasswordChangeForm> form;
    connect(dialog, &QDialog::accepted, dialog, [dialog, &form] {
        const QStringList values = dialog->values();
        form = PasswordChangeForm{values.value(0), values.value(1), values.value(2)};
    });
    co_await runDialog(dialog);
    co_return form;
}

QCoro::Task<bool> UserProfilePage::confirmDeleteAccount()
{
    // The dialog has no fields and a validator that always returns an empty FormMessages. It
    // serves as a destructive-coloured yes/no prompt that also shows the local-data notice.
    auto *dialog = new AccountFormDialog(QStringLiteral("settings.userpage.delete_account"),
                                         QStringLiteral("settings.userpage.confirm_delete_account"), true, {}, true,
                                         [](const QStringList &) { return FormMessages{}; }, this);
    dialog->setObjectName(QStringLiteral("deleteAccountConfirmation"));
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

QCoro::Task<std::optional<QString>> UserProfilePage::askDeletePassword()
{
    auto *dialog = new AccountFormDialog(
        QStringLiteral("settings.userpage.delete_account"), QStringLiteral("settings.userpage.delete_account_description"),
        true, {{QStringLiteral("settings.userpage.current_password"), true}}, true,
        [](const QStringList &values) { return UserProfilePageState::validateDeletePassword(values.value(0)); }, this);
    dialog->setObjectName(QStringLiteral("deleteAccountPassword"));
    std::optional<QString> password;
    // Captures only the single password value, and only when the dialog is accepted.
    connect(dialog, &QDialog::accepted, dialog, [dialog, &password] { password = dialog->values().value(0); });
    co_await runDialog(dialog);
    co_return password;
}

void UserProfilePage::showProgress(const QString &text)
{
    // Closing any earlier dialog first keeps at most one progress dialog alive.
    closeProgress();
    // Parented to the window so it covers the whole window. open() returns at once, so the calling
    // coroutine can go on to await the request.
    _progress = new AccountProgressDialog(text, window());
    _progress->open();
}

void UserProfilePage::closeProgress()
{
    if (!_progress)
        return;
    // Uses done() because reject() is overridden to do nothing. Clearing the pointer afterwards
    // stops the destructor from deleting the dialog a second time.
    _progress->done(QDialog::Accepted);
    _progress->deleteLater();
    _progress.clear();
}

void UserProfilePage::showSuccessSnackBar(const QString &message)
{
    SnackBar::show(this, translated(QStringLiteral("common.status.success")), message, SnackBar::Kind::Success);
}

void UserProfilePage::showFailureSnackBar(const QString &message)
{
    SnackBar::show(this, translated(QStringLiteral("common.status.failed")), message, SnackBar::Kind::Failure);
}

UserProfileUi::DeletionEnd UserProfilePage::deletionEnd()
{
    const QPointer<QWidget> mainWindow(mainWindowOf(this));
    const QPointer<UserProfilePage> page(this);
    DeletionEnd end;
    // The callbacks hold QPointers because they may run after the page, or even the main window,
    // has been destroyed during the deletion request. If the main window is gone, the success
    // callback does nothing.
    end.success = [mainWindow](const QString &message) {
        if (!mainWindow)
            return;
        // Back to the main window: every dialog over it closes, the settings
        // dialog among them.
        for (QDialog *dialog : mainWindow->findChildren<QDialog *>())
            if (dialog->isVisible())
                dialog->done(QDialog::Rejected);
        SnackBar::show(mainWindow, translated(QStringLiteral("common.status.success")), message,
                       SnackBar::Kind::Success);
    };
    // Failures are reported on the page while it exists, then on the main window. If both are
    // gone, nothing is shown.
    end.failure = [mainWindow, page](const QString &message) {
        // The cast gives both branches of the conditional the same QWidget pointer type.
        QWidget *host = page ? static_cast<QWidget *>(page.data()) : mainWindow.data();
        if (host)
            SnackBar::show(host, translated(QStringLiteral("common.status.failed")), message, SnackBar::Kind::Failure);
    };
    return end;
}
