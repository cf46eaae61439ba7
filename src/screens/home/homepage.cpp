#include "screens/home/homepage.h"

#include "components/dialogrunner.h"
#include "components/snackbar.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/chatpanel.h"
#include "screens/home/homedialogs.h"
#include "screens/home/homepagestate.h"
#include "screens/home/loadingscreen.h"
#include "screens/home/notespanel.h"
#include "screens/settings/settingsdialog.h"
#include "services/backgroundservice.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QLineEdit>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QElapsedTimer>
#include <qcoro/qcorosignal.h>

HomePage::HomePage(QWidget *parent, DatabaseService *database, BackgroundService *background)
    : QWidget(parent)
    , _state(new HomePageState(this, database, background, this))
    , _stack(new QStackedLayout(this))
    , _loading(new LoadingScreen(this))
    , _main(new QWidget(this))
    , _rail(new MenuRail(_state, _main))
    , _notes(new NotesPanel(_state, _main))
    , _divider(new PanelDivider(_state, _main))
    , _chat(new ChatPanel(_state, _main))
{
    setObjectName(QStringLiteral("homePage"));
    auto *row = new QHBoxLayout(_main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_rail);
    row->addWidget(_notes);
    row->addWidget(_divider);
    row->addWidget(_chat, 1);
    _stack->addWidget(_loading);
    _stack->addWidget(_main);

    BackgroundService *service = background ? background : &BackgroundService::instance();
    _loading->setStatusText(service->statusText());
    connect(service, &BackgroundService::statusTextChanged, _loading, &LoadingScreen::setStatusText);
    connect(_loading, &LoadingScreen::continueRequested, this, [this] { _state->continueWithoutDownload(); });

    connect(_state, &HomePageState::changed, this, &HomePage::scheduleRefresh);
    connect(_state, &HomePageState::selectedChatUpdated, this, &HomePage::scheduleChatRefresh);
    if (auto *theme = DependencyContainer::find<ThemeController>())
        connect(theme, &ThemeController::themeChanged, this, &HomePage::scheduleRefresh);
    if (auto *translations = DependencyContainer::find<TranslationController>())
        connect(translations, &TranslationController::currentLocaleChanged, this, &HomePage::scheduleRefresh);

    // Window shortcuts.
    const auto shortcut = [this](const QKeySequence &keys, auto action) {
        auto *s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, [this, action] {
            if (!_state->isLoading())
                action();
        });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_N), [this] { _state->_createNewNote(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), [this] { _state->_showNewFolderDialog(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        _notes->searchField()->setFocus(Qt::ShortcutFocusReason);
        _notes->searchField()->selectAll();
    });
    // Ctrl+, opens the settings as the rail's button does.
    auto *settingsShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(settingsShortcut, &QShortcut::activated, this, [this] {
        if (!_state->isLoading())
            _state->_clickSettings();
    });

    refresh();
    _state->start();
}

HomePage::~HomePage() = default;

void HomePage::scheduleRefresh()
{
    _fullRefreshWanted = true;
    scheduleChatRefresh();
}

void HomePage::scheduleChatRefresh()
{
    // Changes are drawn at most once per frame: a reply streaming faster
    // than the screen refreshes costs one redraw per frame, not per piece.
    if (_refreshPending)
        return;
    _refreshPending = true;
    const qint64 sinceLast = _lastRefresh.isValid() ? _lastRefresh.elapsed() : frameMs;
    QTimer::singleShot(static_cast<int>(std::max<qint64>(0, frameMs - sinceLast)), this, &HomePage::refresh);
}

void HomePage::refresh()
{
    _refreshPending = false;
    _lastRefresh.start();
    const bool full = std::exchange(_fullRefreshWanted, false);
    _state->layoutForWindowWidth(width());
    _loading->setOfferContinue(_state->offersContinueWithoutDownload());
    QWidget *shown = _state->isLoading() ? static_cast<QWidget *>(_loading) : _main;
    const bool leavingLoading = _stack->currentWidget() == _loading && shown == _main;
    _stack->setCurrentWidget(shown);
    if (_state->isLoading())
        return;
    // The first thing people do in a chat program is type: once the start-up
    // chat is open, the message field has the keyboard.
    if (leavingLoading)
        _focusFieldWhenReady = true;
    if (full) {
        _notes->setFixedWidth(static_cast<int>(_state->leftPanelWidth()));
        _notes->refresh();
        _divider->update();
    }
    _chat->refresh();
    if (_focusFieldWhenReady && _chat->messageField()->isEnabled()) {
        _focusFieldWhenReady = false;
        _chat->messageField()->setFocus(Qt::OtherFocusReason);
    }
}

void HomePage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _state->layoutForWindowWidth(width());
    _notes->setFixedWidth(static_cast<int>(_state->leftPanelWidth()));
}

void HomePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstFrameSeen)
        return;
    _firstFrameSeen = true;
    QTimer::singleShot(0, this, [this] { _state->onFirstFrame(); });
}

// ---------------------------------------------------------------- HomePageUi

void HomePage::showErrorSnackBar(const QString &message)
{
    // At the bottom centre of the chat area, not across the panel divider
    // (the whole window while the loading screen shows).
    SnackBar::show(_chat, AppTranslations::tr(QStringLiteral("common.status.error")), message, SnackBar::Kind::Error);
}

void HomePage::showSnackBar(const QString &message, int milliseconds)
{
    SnackBar::show(_chat, QString(), message, SnackBar::Kind::Plain, milliseconds);
}

void HomePage::maximizeWindow()
{
    window()->showMaximized();
}

void HomePage::centerWindow()
{
    QWidget *w = window();
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(w->frameGeometry().width() / 2, w->frameGeometry().height() / 2));
}

void HomePage::openUrl(const QUrl &url)
{
    QDesktopServices::openUrl(url);
}

void HomePage::openSettings(int pageIndex)
{
    showSettingsDialog(this, pageIndex);
    emit settingsRequested(pageIndex);
}

void HomePage::copyToClipboard(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

QCoro::Task<std::optional<NewFolderAnswer>> HomePage::askNewFolder(NewFolderRequest request)
{
    auto *dialog = new NewFolderDialog(request, this);
    std::optional<NewFolderAnswer> result;
    connect(dialog, &QDialog::finished, dialog, [dialog, &result](int code) {
        if (code == QDialog::Accepted)
            result = dialog->answer();
    });
    co_await runDialog(dialog);
    co_return result;
}

QCoro::Task<std::optional<QString>> HomePage::askRename(QString currentTitle)
{
    auto *dialog = new RenameDialog(currentTitle, this);
    std::optional<QString> result;
    connect(dialog, &QDialog::finished, dialog, [dialog, &result](int code) {
        if (code == QDialog::Accepted)
            result = dialog->text();
    });
    co_await runDialog(dialog);
    co_return result;
}

QCoro::Task<bool> HomePage::confirmDelete()
{
    auto *dialog = new ConfirmDialog(AppTranslations::tr(QStringLiteral("homepage.menu.delete_title")),
                                     AppTranslations::tr(QStringLiteral("homepage.menu.delete_confirm")),
                                     AppTranslations::tr(QStringLiteral("common.actions.cancel")),
                                     AppTranslations::tr(QStringLiteral("common.actions.delete")), true, this);
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

QCoro::Task<bool> HomePage::confirmClearAll()
{
    auto *dialog = new ConfirmDialog(AppTranslations::tr(QStringLiteral("homepage.clear_all_messages")),
                                     AppTranslations::tr(QStringLiteral("homepage.confirm_clear_all_messages")),
                                     AppTranslations::tr(QStringLiteral("common.actions.cancel")),
                                     AppTranslations::tr(QStringLiteral("common.actions.clean")), true, this);
    co_return co_await runDialog(dialog) == QDialog::Accepted;
}

QCoro::Task<> HomePage::pickFolder(FolderPickerRequest request, std::function<QCoro::Task<bool>(Note target)> apply)
{
    auto *dialog = new FolderPickerDialog(std::move(request), this);
    QPointer<FolderPickerDialog> guard(dialog);
    connect(dialog, &FolderPickerDialog::actionRequested, dialog, [guard, apply](const Note &target) -> void {
        // The dialog closes only when the operation succeeded.
        [](QPointer<FolderPickerDialog> dialog, std::function<QCoro::Task<bool>(Note)> apply, Note target) -> QCoro::Task<> {
            const bool done = co_await apply(target);
            if (done && dialog)
                dialog->accept();
        }(guard, apply, target);
    });
    co_await runDialog(dialog);
}

// ---------------------------------------------------------------- divider

PanelDivider::PanelDivider(HomePageState *state, QWidget *parent)
    : QWidget(parent)
    , _state(state)
{
    setFixedWidth(static_cast<int>(HomePageState::dividerWidth));
    setCursor(Qt::SplitHCursor);
}

void PanelDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ColorScheme c = ThemeController::activeColors();
    painter.fillRect(rect(), _state->isDraggingDivider() ? c.primary : c.outlineVariant);
}

void PanelDivider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    _lastX = event->globalPosition().x();
    _state->setDraggingDivider(true);
}

void PanelDivider::mouseMoveEvent(QMouseEvent *event)
{
    if (!_state->isDraggingDivider())
        return;
    const double x = event->globalPosition().x();
    _state->dragDivider(x - _lastX);
    _lastX = x;
}

void PanelDivider::mouseReleaseEvent(QMouseEvent *)
{
    _state->setDraggingDivider(false);
}
