/*
 * Builds and runs the login dialog's widgets and implements the LoginDialogUi callbacks that
 * LoginDialogState calls back into. The constructor creates every child widget and wires text
 * edits, buttons and links into the state object. It also connects the state's changed signal to
 * redraw, which copies the state (mode, busy flag, field messages, error line, masked password)
 * back into the widgets. The content sits under an opacity effect that starts at 0 and is animated
 * by fade and stepFade on a 16 ms timer; the first show fades it in. closeDialog records the
 * answer before done() so that ask can read it when finished fires.
 */
#include "dialogs/logindialog.h"

#include "components/dialogrunner.h"
#include "components/icons.h"
#include "components/snackbar.h"
#include "components/spinner.h"
#include "controllers/themecontroller.h"
#include "screens/home/homedialogs.h"
#include "utils/apptranslations.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QEasingCurve>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace {

// Passes a Latin-1 key literal to AppTranslations::tr, so every lookup below is written as a plain
// dotted key such as "auth.login.title".
QString translated(const char *key)
{
    return AppTranslations::tr(QString::fromLatin1(key));
}

// Holds the hook set by setUrlOpenerForTesting in a function-local static that every dialog
// shares. It stays empty until set, and openUrl then falls back to QDesktopServices.
std::function<void(const QUrl &)> &urlOpener()
{
    static std::function<void(const QUrl &)> opener;
    return opener;
}

// A message with one button that only that button closes.
class NoticeDialog final : public QDialog
{
public:
    // Lays out an enlarged heading, a wrapped message and a right-aligned default button that
    // accepts. Colours are read from the active theme once, here, so an open notice keeps the
    // colours it was built with.
    NoticeDialog(const QString &title, const QString &message, const QString &button, QWidget *parent)
        : QDialog(parent)
    {
        setWindowTitle(title);
        setMinimumWidth(400);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 22, 24, 18);
        layout->setSpacing(12);
        auto *heading = new QLabel(title, this);
        QFont font = heading->font();
        font.setPointSizeF(font.pointSizeF() * 1.35);
        heading->setFont(font);
        layout->addWidget(heading);
        auto *text = new QLabel(message, this);
        text->setWordWrap(true);
        layout->addWidget(text);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *ok = new QPushButton(button, this);
        ok->setObjectName(QStringLiteral("okButton"));
        ok->setDefault(true);
        row->addWidget(ok);
        layout->addLayout(row);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        const ColorScheme c = ThemeController::activeColors();
        setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                                     "QPushButton { background: %3; color: %4; border: none; border-radius: 14px;"
                                     " padding: 7px 18px; font-weight: 600; }")
                          .arg(c.surfaceContainerHigh.name(), c.onSurface.name(), c.primary.name(), c.onPrimary.name()));
    }

protected:
    // Escape does not dismiss it: the OK button says what happens next.
    void reject() override {}
};

} // namespace

// Members are created in the initialiser list in declaration order, so _state exists before any
// widget and _content exists before the children parented to it. _eye stays null here; the redraw
// at the end of the constructor creates it.
LoginDialog::LoginDialog(QWidget *parent, AuthService *auth)
    : QDialog(parent)
    , _state(new LoginDialogState(this, auth, this))
    , _content(new QWidget(this))
    , _opacity(new QGraphicsOpacityEffect(_content))
    , _icon(new QLabel(_content))
    , _title(new QLabel(_content))
    , _email(new QLineEdit(_content))
    , _emailMessage(new QLabel(_content))
    , _password(new QLineEdit(_content))
    , _eye(nullptr)
    , _passwordMessage(new QLabel(_content))
    , _error(new QLabel(_content))
    , _termsRow(new QWidget(_content))
    , _terms(new QCheckBox(_termsRow))
    , _termsText(new QLabel(_termsRow))
    , _submit(new QPushButton(_content))
    , _spinner(new Spinner(18, 2.0, 12, _submit))
    , _mode(new QPushButton(_content))
    , _forgot(new QPushButton(_content))
    , _close(new QToolButton(this))
{
    setObjectName(QStringLiteral("loginDialog"));
    setWindowTitle(translated("auth.login.title"));
    setModal(true);
    // The content starts fully transparent; the first showEvent fades it up to 1. The effect is
    // parented to _content, and setGraphicsEffect also gives _content ownership of it.
    _opacity->setOpacity(0.0);
    _content->setGraphicsEffect(_opacity);
    _content->setFixedWidth(450);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 30, 28, 24);
    outer->addWidget(_content);

    auto *layout = new QVBoxLayout(_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    _icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(_icon);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    _title->setAlignment(Qt::AlignCenter);
    layout->addWidget(_title);
    layout->addSpacing(10);

    _email->setObjectName(QStringLiteral("emailField"));
    _email->setPlaceholderText(translated("auth.login.email"));
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    layout->addWidget(_email);
    _emailMessage->setObjectName(QStringLiteral("fieldMessage"));
    layout->addWidget(_emailMessage);

    _password->setObjectName(QStringLiteral("passwordField"));
    _password->setPlaceholderText(translated("auth.login.password"));
    layout->addWidget(_password);
    _passwordMessage->setObjectName(QStringLiteral("fieldMessage"));
    layout->addWidget(_passwordMessage);

    _error->setObjectName(QStringLiteral("errorLine"));
    _error->setAlignment(Qt::AlignCenter);
    _error->setWordWrap(true);
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_error);

    auto *termsLayout = new QHBoxLayout(_termsRow);
    termsLayout->setContentsMargins(0, 0, 0, 0);
    termsLayout->setSpacing(6);
    termsLayout->addWidget(_terms, 0, Qt::AlignTop);
    _termsText->setWordWrap(true);
    _termsText->setTextFormat(Qt::RichText);
    _termsText->setTextInteractionFlags(Qt::TextBrowserInteraction);
    termsLayout->addWidget(_termsText, 1);
    layout->addWidget(_termsRow);

    layout->addSpacing(6);
    _submit->setObjectName(QStringLiteral("submitButton"));
    _submit->setMinimumHeight(40);
    _submit->setDefault(true);
    layout->addWidget(_submit);
    // The spinner is a child of the submit button and stays hidden until redraw sees the state
    // busy; redraw then centres it over the emptied button.
    _spinner->hide();

    _mode->setObjectName(QStringLiteral("textButton"));
    _mode->setFlat(true);
    layout->addWidget(_mode, 0, Qt::AlignHCenter);
    _forgot->setObjectName(QStringLiteral("textButton"));
    _forgot->setFlat(true);
    layout->addWidget(_forgot, 0, Qt::AlignHCenter);

    _close->setToolTip(translated("auth.login.close"));
    _close->setAutoRaise(true);
    _close->setIconSize(QSize(20, 20));
    _close->setFixedSize(32, 32);

    // Typing only updates the state: setEmail and setPassword emit no changed signal, so
    // keystrokes do not cause a redraw that writes the text back.
    connect(_email, &QLineEdit::textChanged, _state, &LoginDialogState::setEmail);
    connect(_password, &QLineEdit::textChanged, _state, &LoginDialogState::setPassword);
    // Enter in the e-mail field moves focus to the password field; Enter there submits, the same
    // as the button.
    connect(_email, &QLineEdit::returnPressed, _password, qOverload<>(&QWidget::setFocus));
    // Each lambda uses _state as its context object, so these connections end with the state; the
    // coroutine tasks they start are not awaited here.
    connect(_password, &QLineEdit::returnPressed, _state, [this] { _state->_submitForm(); });
    connect(_submit, &QPushButton::clicked, _state, [this] { _state->_submitForm(); });
    connect(_mode, &QPushButton::clicked, _state, [this] { _state->switchMode(); });
    connect(_forgot, &QPushButton::clicked, _state, [this] { _state->_askForResetPassword(); });
    connect(_terms, &QCheckBox::toggled, _state, &LoginDialogState::setTermsAccepted);
    // Only the two hrefs that termsRichText writes, "terms" and "privacy", do anything; any other
    // link is ignored.
    connect(_termsText, &QLabel::linkActivated, _state, [this](const QString &link) {
        if (link == u"terms")
            _state->openTerms();
        else if (link == u"privacy")
            _state->openPrivacy();
    });
    connect(_close, &QToolButton::clicked, this, [this] { closeDialog(false); });
    // A 16 ms tick gives about 60 opacity steps per second while a fade runs.
    _fadeTimer.setInterval(16);
    connect(&_fadeTimer, &QTimer::timeout, this, &LoginDialog::stepFade);
    connect(_state, &LoginDialogState::changed, this, &LoginDialog::redraw);
    // _closed flips on every finish, including done() from closeDialog, so isShown turns false and
    // later state callbacks stop touching the dialog.
    connect(this, &QDialog::finished, this, [this] { _closed = true; });

    // The saved e-mail is loaded before the first explicit redraw so it lands in the field, and
    // applyStyle runs before that redraw so the style sheet and close icon are already set.
    _state->loadDefaultValues();
    applyStyle();
    redraw();
}

LoginDialog::~LoginDialog() = default;

void LoginDialog::setUrlOpenerForTesting(std::function<void(const QUrl &)> opener)
{
    urlOpener() = std::move(opener);
}

QCoro::Task<bool> LoginDialog::ask(QWidget *parent)
{
    // Created without an AuthService, so its state uses the process-wide instance.
    auto *dialog = new LoginDialog(parent);
    QPointer<LoginDialog> guard(dialog);
    bool answer = false;
    // The finished handler copies answer() into this coroutine's local. Closing by Escape or the
    // close button leaves _answer at its initial false.
    connect(dialog, &QDialog::finished, dialog, [dialog, &answer] { answer = dialog->answer(); });
    co_await runDialog(dialog);
    co_return answer;
}

QString LoginDialog::termsRichText(const QString &agreement, const QString &terms, const QString &privacy,
                                   const QColor &linkColor)
{
    static const QString termsMark = QStringLiteral("{{terms}}");
    static const QString privacyMark = QStringLiteral("{{privacy}}");
    const qsizetype termsAt = agreement.indexOf(termsMark);
    const qsizetype privacyAt = agreement.indexOf(privacyMark, std::max<qsizetype>(0, termsAt));
    // Without "{{terms}}", the whole agreement comes first and both links follow it directly.
    const QString before = termsAt >= 0 ? agreement.left(termsAt) : agreement;
    const QString between = termsAt >= 0 && privacyAt >= 0
                                ? agreement.mid(termsAt + termsMark.size(), privacyAt - termsAt - termsMark.size())
                                : QString();
    const QString link = QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration: underline;\">%3</a>");
    // Every translated part is HTML-escaped, so markup characters in a translation show as text;
    // only the two anchors are real markup.
    return QStringLiteral("<span>") + before.toHtmlEscaped() +
           link.arg(QStringLiteral("terms"), linkColor.name(), terms.toHtmlEscaped()) + between.toHtmlEscaped() +
           link.arg(QStringLiteral("privacy"), linkColor.name(), privacy.toHtmlEscaped()) + QStringLiteral("</span>");
}

// %3 (outline) doubles as the disabled text colour, and %6 (error) colours both the field messages
// and the error line. The selectors match the object names set in the constructor.
void LoginDialog::applyStyle()
{
    const ColorScheme c = ThemeController::activeColors();
    setStyleSheet(QStringLiteral(
                      "QDialog#loginDialog { background: %1; }"
                      "QLabel { color: %2; }"
                      "QLineEdit { padding: 9px 10px; border: 1px solid %3; border-radius: 8px; background: %4; color: %2; }"
                      "QLineEdit:focus { border: 2px solid %5; }"
                      "QLabel#fieldMessage { color: %6; font-size: 11px; }"
                      "QLabel#errorLine { color: %6; }"
                      "QPushButton#submitButton { background: %5; color: %7; border: none; border-radius: 20px;"
                      " font-weight: 600; padding: 8px 18px; }"
                      "QPushButton#submitButton:disabled { background: %8; color: %3; }"
                      "QPushButton#textButton { background: transparent; color: %5; border: none; padding: 4px 10px; }"
                      "QPushButton#textButton:disabled { color: %3; }"
                      "QPushButton#textButton:hover { text-decoration: underline; }"
                      "QCheckBox { color: %2; }")
                      .arg(c.surfaceContainerHigh.name(), c.onSurface.name(), c.outline.name(),
                           c.surfaceContainerHighest.name(), c.primary.name(), c.error.name(), c.onPrimary.name(),
                           c.surfaceContainerHighest.name()));
    // The close icon is tinted here together with the sheet; applyStyle runs only from the
    // constructor.
    _close->setIcon(Icons::get(QStringLiteral("close"), c.onSurfaceVariant));
}

// Rebuilds every widget from the state. It runs for each changed signal, on every show and once at
// construction, so each step must give the same result when repeated.
void LoginDialog::redraw()
{
    const ColorScheme c = ThemeController::activeColors();
    const bool signIn = _state->isSignInMode();
    const bool busy = _state->isBusy();
    _icon->setPixmap(Icons::pixmap(signIn ? QStringLiteral("login") : QStringLiteral("person_add"), c.primary, 56,
                                   devicePixelRatioF()));
    _title->setText(signIn ? translated("auth.login.title") : translated("auth.signup.title"));
    setWindowTitle(_title->text());

    // Writes only when the texts differ: setText would fire textChanged back into setEmail and
    // reset the cursor.
    if (_email->text() != _state->email())
        _email->setText(_state->email());
    // The leading and trailing actions are added only on the first redraw. The actions() checks
    // keep repeated redraws from stacking icons, and _eye is valid from then on.
    if (_email->actions().isEmpty())
        _email->addAction(Icons::get(QStringLiteral("mail"), c.onSurfaceVariant), QLineEdit::LeadingPosition);
    if (_password->actions().isEmpty()) {
        _password->addAction(Icons::get(QStringLiteral("lock"), c.onSurfaceVariant), QLineEdit::LeadingPosition);
        _eye = _password->addAction(QIcon(), QLineEdit::TrailingPosition);
        _eye->setObjectName(QStringLiteral("eyeButton"));
        connect(_eye, &QAction::triggered, _state, &LoginDialogState::togglePasswordMasked);
    }
    const bool masked = _state->isPasswordMasked();
    _password->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    // Shows visibility_off while the password is masked and visibility while it is shown in plain
    // text.
    _eye->setIcon(Icons::get(masked ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                             c.onSurfaceVariant));

    _emailMessage->setText(_state->emailMessage());
    _emailMessage->setVisible(!_state->emailMessage().isEmpty());
    _passwordMessage->setText(_state->passwordMessage());
    _passwordMessage->setVisible(!_state->passwordMessage().isEmpty());

    // The line is visible whenever errorText holds a value, even an empty string; a submit sets an
    // empty one, so the line keeps its place while the request runs.
    _error->setVisible(_state->errorText().has_value());
    _error->setText(_state->errorText().value_or(QString()));

    _termsRow->setVisible(!signIn);
    _terms->setChecked(_state->termsAccepted());
    // Rebuilt on every redraw, so the link colour follows the current primary colour.
    _termsText->setText(termsRichText(translated("auth.signup.terms_agreement"), translated("auth.signup.terms_of_service"),
                                      translated("auth.signup.privacy_policy"), c.primary));

    // While busy, the submit button is disabled and blank with the spinner centred in it, and the
    // mode and forgot buttons are disabled too, so no second action can start.
    _submit->setEnabled(!busy);
    _submit->setText(busy ? QString() : signIn ? translated("auth.login.sign_in") : translated("auth.signup.submit"));
    _spinner->setVisible(busy);
    _spinner->move((_submit->width() - _spinner->width()) / 2, (_submit->height() - _spinner->height()) / 2);
    _mode->setText(signIn ? translated("auth.login.no_account") : translated("auth.signup.has_account"));
    _mode->setEnabled(!busy);
    _forgot->setText(translated("auth.login.forgot_password"));
    _forgot->setVisible(signIn);
    _forgot->setEnabled(!busy);
    // The close button is in no layout, so it is placed by hand 8 px from the top-right corner and
    // raised above the content.
    _close->move(width() - _close->width() - 8, 8);
    _close->raise();
}

// Redraws after the base show so the sizes used to place the spinner and the close button are
// current; only the first show starts the fade-in.
void LoginDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    redraw();
    if (!_fadedIn) {
        _fadedIn = true;
        fade(true);
    }
}

bool LoginDialog::isShown() const
{
    return !_closed;
}

// Does nothing once the dialog has finished. _answer is set before done() because done() emits
// finished, where ask reads answer().
void LoginDialog::closeDialog(bool signedIn)
{
    if (_closed)
        return;
    _answer = signedIn;
    done(signedIn ? QDialog::Accepted : QDialog::Rejected);
}

// The title comes from a common status key; the message is shown unchanged.
void LoginDialog::showErrorSnackBar(const QString &message)
{
    SnackBar::show(this, translated("common.status.error"), message, SnackBar::Kind::Error);
}

void LoginDialog::showSuccessSnackBar(const QString &message)
{
    SnackBar::show(this, translated("common.status.success"), message, SnackBar::Kind::Success);
}

// Resolves true only when the confirmation ends Accepted; any other result gives false.
QCoro::Task<bool> LoginDialog::confirmResetPassword()
{
    auto *dialog = new ConfirmDialog(translated("auth.login.reset_password.confirm_title"),
                                     translated("auth.login.reset_password.confirm_message"), translated("common.actions.cancel"),
                                     translated("common.actions.confirm"), false, this);
    dialog->setObjectName(QStringLiteral("resetConfirmation"));
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

// Resolves once the notice has finished; NoticeDialog's reject does nothing, so its OK button is
// the way it closes.
QCoro::Task<> LoginDialog::showSignUpSuccess()
{
    auto *dialog = new NoticeDialog(translated("auth.login.sign_up_success_title"), translated("auth.login.sign_up_success_message"),
                                    translated("auth.login.ok"), this);
    dialog->setObjectName(QStringLiteral("signUpSuccess"));
    co_await runDialog(dialog);
}

// Resolves when fadeStopped fires, either from stepFade reaching the end or from a later fade
// taking over. The takeover emit below happens before this call's own co_await, so it resumes only
// the earlier waiter.
QCoro::Task<> LoginDialog::fade(bool forward)
{
    // A fade started while another runs takes over from where that one is;
    // the earlier one counts as finished.
    if (_fadeTimer.isActive()) {
        _fadeTimer.stop();
        emit fadeStopped();
    }
    // Starting from the current opacity means a fade reversed half-way continues from there
    // instead of jumping to 0 or 1.
    _fadeFrom = _opacity->opacity();
    _fadeTo = forward ? 1.0 : 0.0;
    _fadeClock.start();
    _fadeTimer.start();
    QPointer<LoginDialog> self(this);
    co_await qCoro(this, &LoginDialog::fadeStopped);
}

void LoginDialog::stepFade()
{
    // 300 ms, easing in (slow start, fast end).
    const qreal progress = std::min<qreal>(1.0, _fadeClock.elapsed() / 300.0);
    // Example: at 150 ms progress is 0.5 and eased is 0.5³ = 0.125, so a fade from 0 to 1 sets
    // opacity 0.125; from 300 ms on, progress clamps to 1 and the opacity lands exactly on
    // _fadeTo.
    const qreal eased = QEasingCurve(QEasingCurve::InCubic).valueForProgress(progress);
    _opacity->setOpacity(_fadeFrom + (_fadeTo - _fadeFrom) * eased);
    if (progress >= 1.0) {
        _fadeTimer.stop();
        emit fadeStopped();
    }
}

// Uses the hook when one is set, otherwise the system browser.
void LoginDialog::openUrl(const QUrl &url)
{
    if (urlOpener())
        urlOpener()(url);
    else
        QDesktopServices::openUrl(url);
}
