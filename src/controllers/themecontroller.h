// Owns the two appearance choices, the named colour scheme and dark mode:
// restores them from the settings when created, hands out the light and dark
// colour sets, and applies every change to the running application at once.
#pragma once

#include "controllers/themegenerator.h"

#include <QObject>

class ThemeController final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool darkMode READ isDarkMode NOTIFY themeChanged)
    Q_PROPERTY(QString scheme READ currentScheme NOTIFY themeChanged)

public:
    enum class ThemeMode { Light, Dark };
    Q_ENUM(ThemeMode)

    // Reads "dark_mode" and "theme_scheme" and applies them.
    explicit ThemeController(QObject *parent = nullptr);

    bool isDarkMode() const { return _darkMode; }
    QString currentScheme() const { return _scheme; }
    ThemeMode themeMode() const { return _themeMode; }

    ColorScheme lightTheme() const { return ThemeGenerator::generate(_scheme, false); }
    ColorScheme darkTheme() const { return ThemeGenerator::generate(_scheme, true); }
    // The colours in use now (dark or light according to the mode).
    const ColorScheme &colors() const { return _colors; }
    // The registered controller's colours, or the default light scheme when
    // none is registered (widgets built outside the running program).
    static ColorScheme activeColors();

    void toggleTheme();
    // Switches to a scheme of ThemeGenerator::schemeNames(); other names are ignored.
    void setScheme(const QString &scheme);

signals:
    // The scheme or the mode changed; colors() holds the new set.
    void themeChanged();

private:
    void _updateTheme();

    bool _darkMode = false;
    QString _scheme = QStringLiteral("material");
    ThemeMode _themeMode = ThemeMode::Light;
    ColorScheme _colors;
};
