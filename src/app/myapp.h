// The application root: the one main window of the program. It applies the
// theme controller's colours and the translation controller's locale, shows
// the home page, and once the first frame is on screen starts the account
// side (connect, then record an anonymous start when nobody is signed in).
// Closing it with chats that could not be saved asks first; settings that
// could not be saved are reported in a snack bar.
#pragma once

#include <QMainWindow>
#include <qcoro/qcorotask.h>

class StartupAccount;
class ThemeController;
class TranslationController;

class MyApp final : public QMainWindow
{
    Q_OBJECT

public:
    // The controllers and the account interface must outlive the window.
    MyApp(ThemeController *theme, TranslationController *translations, StartupAccount *account,
          QWidget *parent = nullptr);
    ~MyApp() override;

    // Shows the window in front of the others (a second start asks for it).
    void bringToFront();

    QWidget *homePage() const { return _homePage; }
    bool startupFinished() const { return _startupFinished; }

signals:
    // The window has been drawn once (or stayed out of view for a while).
    void firstFrameDrawn();
    // The post-first-frame work has run (successfully or not).
    void startupDone();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void scheduleAfterFirstFrame();
    QCoro::Task<> _runAfterFirstFrame();
    QCoro::Task<> _initializeApp();
    QCoro::Task<> _checkAuth();
    void applyTheme();

    ThemeController *_theme;
    TranslationController *_translations;
    StartupAccount *_account;
    QWidget *_homePage = nullptr;
    bool _firstFrameScheduled = false;
    bool _watchingExpose = false;
    // The latest the after-first-frame work waits for a window that is
    // shown but not exposed.
    static constexpr int firstFrameLatestMs = 2000;
    bool _startupFinished = false;
};
