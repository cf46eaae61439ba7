// The fixed start-up order of the program, shared by main() and the tests:
// translations, the two controllers in the dependency container, the window
// title and minimum size, then the root window.
#pragma once

#include <QSize>

#include <memory>

class MyApp;
class StartupAccount;
class ThemeController;
class TranslationController;

struct AppRuntime
{
    AppRuntime();
    ~AppRuntime();
    AppRuntime(AppRuntime &&) noexcept;
    AppRuntime &operator=(AppRuntime &&) noexcept;

    // Declared in this order so that the window goes before the controllers.
    std::unique_ptr<TranslationController> translations;
    std::unique_ptr<ThemeController> theme;
    std::unique_ptr<MyApp> window;
};

inline constexpr QSize minimumWindowSize{1140, 900};

// Runs the start-up steps and returns the root window, not yet shown.
// The account interface may be null (nothing is done after the first frame).
AppRuntime startApplication(StartupAccount *account);
