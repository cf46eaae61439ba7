// The fixed start-up order of the program, shared by main() and the tests:
// translations, the two controllers in the dependency container, the window
// title and minimum size, then the root window.
#pragma once

#include <QSize>

#include <memory>

class MyApp;
class QThread;
class StartupAccount;
class ThemeController;
class TranslationController;

struct AppRuntime
{
    AppRuntime();
    ~AppRuntime();
    AppRuntime(AppRuntime &&) noexcept;
    AppRuntime &operator=(AppRuntime &&) noexcept;

    // Waits for the thread before deleting it.
    struct ThreadJoiner
    {
        void operator()(QThread *thread) const;
    };
    // Declared in this order so that the window goes before the controllers,
    // and the start-up's helper thread is waited for last.
    std::unique_ptr<QThread, ThreadJoiner> warmUp;
    std::unique_ptr<TranslationController> translations;
    std::unique_ptr<ThemeController> theme;
    std::unique_ptr<MyApp> window;
};

inline constexpr QSize minimumWindowSize{1140, 900};

// Called by main() before it makes the QApplication: starts reading the
// system's font configuration on another core (fontconfig, where Qt uses
// it; nothing elsewhere). The start-up's helper thread goes on from there.
void beginStartupBeforeApplication();

// Runs the start-up steps and returns the root window, not yet shown.
// The account interface may be null (nothing is done after the first frame).
AppRuntime startApplication(StartupAccount *account);
