#include "app/myapp.h"

#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "screens/home/homepage.h"
#include "services/startupaccount.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QStyleFactory>
#include <QTimer>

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
}

void MyApp::applyTheme()
{
    QApplication::setPalette(_theme->colors().toPalette());
}

void MyApp::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (_firstFrameScheduled)
        return;
    _firstFrameScheduled = true;
    // The show event comes before the first paint; a zero timer runs after
    // the event loop has drawn the window once.
    QTimer::singleShot(0, this, [this] { _runAfterFirstFrame(); });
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
