#include "app/myapp.h"

#include "components/snackbar.h"
#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/homedialogs.h"
#include "screens/home/homepage.h"
#include "screens/home/homepagestate.h"
#include "services/startupaccount.h"
#include "utils/apptranslations.h"
#include "utils/preferencesstore.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLoggingCategory>
#include <QPointer>
#include <QStyleFactory>
#include <QTimer>
#include <QWindow>

Q_LOGGING_CATEGORY(lcApp, "parvello.app")

MyApp::MyApp(ThemeController *theme, TranslationController *translations, StartupAccount *account, QWidget *parent)
    : QMainWindow(parent)
    , _theme(theme)
    , _translations(translations)
    , _account(account)
{
    // Fusion draws every control from the palette, so the generated colours
    // reach all widgets the same way on every platform.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    applyTheme();
    connect(_theme, &ThemeController::themeChanged, this, &MyApp::applyTheme);

    _homePage = new HomePage(this);
    setCentralWidget(_homePage);

    // Settings that cannot be written are kept for the run; the user hears
    // of it once.
    QPointer<MyApp> self(this);
    PreferencesStore::setProblemHandler([self](PreferencesStore::Problem problem, const QString &) {
        const QString key = problem == PreferencesStore::Problem::NewerFormat
            ? QStringLiteral("notices.preferences_newer")
            : QStringLiteral("notices.preferences_not_saved");
        // Queued: the write may come from the middle of anything.
        QTimer::singleShot(0, self, [self, key] {
            if (self)
                SnackBar::show(self, AppTranslations::tr(QStringLiteral("common.status.error")),
                               AppTranslations::tr(key), SnackBar::Kind::Error, 8000);
        });
    });
}

MyApp::~MyApp()
{
    PreferencesStore::setProblemHandler({});
}

void MyApp::bringToFront()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MyApp::closeEvent(QCloseEvent *event)
{
    auto *home = qobject_cast<HomePage *>(_homePage);
    if (home && !home->state()->selection()->saveAllChats()) {
        const int count = static_cast<int>(home->state()->selection()->unsavedChats().size());
        ConfirmDialog dialog(AppTranslations::tr(QStringLiteral("notices.quit_unsaved_title")),
                             AppTranslations::tr(QStringLiteral("notices.quit_unsaved_message"),
                                                 QHash<QString, QString>{{QStringLiteral("count"), QString::number(count)}}),
                             AppTranslations::tr(QStringLiteral("common.actions.cancel")),
                             AppTranslations::tr(QStringLiteral("notices.quit_anyway")), true, this);
        dialog.setObjectName(QStringLiteral("quitUnsavedDialog"));
        if (dialog.exec() != QDialog::Accepted) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void MyApp::applyTheme()
{
    QApplication::setPalette(_theme->colors().toPalette());
}

void MyApp::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (_firstFrameScheduled || _watchingExpose)
        return;
    // The show event comes before the first frame: the window is drawn when
    // the system first exposes it, and the work waits for that. A window
    // that stays hidden from view (started minimised) starts it later.
    _watchingExpose = true;
    if (QWindow *handle = windowHandle())
        handle->installEventFilter(this);
    QTimer::singleShot(firstFrameLatestMs, this, [this] { scheduleAfterFirstFrame(); });
}

bool MyApp::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed())
        scheduleAfterFirstFrame();
    return QMainWindow::eventFilter(watched, event);
}

void MyApp::scheduleAfterFirstFrame()
{
    if (_firstFrameScheduled)
        return;
    _firstFrameScheduled = true;
    if (QWindow *handle = windowHandle())
        handle->removeEventFilter(this);
    // Posted: the expose is drawn and flushed before this runs.
    QTimer::singleShot(0, this, [this] {
        if (auto *home = qobject_cast<HomePage *>(_homePage))
            home->firstFrameDrawn();
        emit firstFrameDrawn();
        _runAfterFirstFrame();
    });
}

QCoro::Task<> MyApp::_runAfterFirstFrame()
{
    QPointer<MyApp> self(this);
    try {
        co_await _initializeApp();
    } catch (const std::exception &e) {
        // Nothing above us awaits this work: report it like any unhandled
        // asynchronous error. The home page's own start-up is not affected.
        qCCritical(lcApp).noquote() << "Unhandled error after start-up: " + QString::fromUtf8(e.what());
    }
    if (self) {
        self->_startupFinished = true;
        emit self->startupDone();
    }
}

QCoro::Task<> MyApp::_initializeApp()
{
    if (!_account)
        co_return;
    StartupAccount *account = _account;
    QPointer<MyApp> self(this);
    co_await account->initialize();
    if (!self)
        co_return;
    co_await self->_checkAuth();
}

QCoro::Task<> MyApp::_checkAuth()
{
    if (_account->isAuthenticated())
        co_return;
    co_await _account->recordDeviceAccess();
}
