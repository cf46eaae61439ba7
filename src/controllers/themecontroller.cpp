/*
 * Holds the current scheme name and the dark flag, restores them from user settings at
 * construction, and saves each later change. Every change regenerates the colour set, installs it
 * as the application palette when a GUI application exists, and emits themeChanged.
 */
#include "controllers/themecontroller.h"

#include "utils/appsetting.h"
#include "utils/dependencycontainer.h"

#include <QGuiApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTheme, "parvello.theme")

namespace {
const QString darkModeKey = QStringLiteral("dark_mode");
const QString schemeKey = QStringLiteral("theme_scheme");
const QString defaultScheme = QStringLiteral("greenM3");
} // namespace

ThemeController::ThemeController(QObject *parent)
    : QObject(parent)
{
    _darkMode = AppSetting::getUserBoolConfig(darkModeKey, false);
    const QString stored = AppSetting::getUserStringConfig(schemeKey, defaultScheme);
    // An unknown stored name falls back to greenM3 for this run only; the stored setting is left
    // as it was.
    _scheme = ThemeGenerator::isKnownScheme(stored) ? stored : defaultScheme;
    if (_scheme != stored)
        qCDebug(lcTheme).noquote() << "ThemeController: unknown colour scheme" << stored << "- using" << defaultScheme;
    _themeMode = _darkMode ? ThemeMode::Dark : ThemeMode::Light;
    _updateTheme();
}

ColorScheme ThemeController::activeColors()
{
    // Without a registered controller, a fresh set is generated on each call; with one, the set it
    // already holds is returned.
    if (const auto *theme = DependencyContainer::find<ThemeController>())
        return theme->colors();
    return ThemeGenerator::generate(defaultScheme, false);
}

void ThemeController::toggleTheme()
{
    _darkMode = !_darkMode;
    _themeMode = _darkMode ? ThemeMode::Dark : ThemeMode::Light;
    AppSetting::setUserBoolConfig(darkModeKey, _darkMode);
    _updateTheme();
}

void ThemeController::setScheme(const QString &scheme)
{
    if (!ThemeGenerator::isKnownScheme(scheme)) {
        qCDebug(lcTheme).noquote() << "ThemeController: ignoring unknown colour scheme" << scheme;
        return;
    }
    _scheme = scheme;
    AppSetting::setUserStringConfig(schemeKey, scheme);
    _updateTheme();
}

void ThemeController::_updateTheme()
{
    _colors = _themeMode == ThemeMode::Dark ? darkTheme() : lightTheme();
    // Under a non-GUI application instance no palette is set, but the signal is still emitted.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::setPalette(_colors.toPalette());
    emit themeChanged();
}
