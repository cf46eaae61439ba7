// The app settings page without widgets: start maximised, dark mode, the
// colour scheme and the display language. Every change takes effect at once
// through the theme and translation controllers (found in the dependency
// container) and is saved by them or here.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class ThemeController;
class TranslationController;

struct LanguageEntry
{
    QString code;  // "en_US", ...
    QString flag;  // the flag emoji
    QString name;  // translated in the language in force when the list was built
};

class AppSettingsPageState final : public QObject
{
    Q_OBJECT

public:
    explicit AppSettingsPageState(QObject *parent = nullptr);

    // Reads "start_max_window" again and asks for a redraw.
    void _initSettings();

    bool startMaximized() const { return _startMaximized; }
    // Used at the next start only.
    void setStartMaximized(bool on);

    bool isDarkMode() const;
    void setDarkMode(bool on);

    // Every named scheme except "custom", in the theme generator's order.
    static QStringList schemes();
    QString currentScheme() const;
    void setScheme(const QString &scheme);

    const QList<LanguageEntry> &languages() const { return _languages; }
    QString currentLocale() const;
    // Switches the language, then names every language again in it.
    void changeLocale(const QString &code);

    // The ten languages with their flags, named in the current language.
    static QList<LanguageEntry> buildLanguages();

signals:
    void changed();

private:
    ThemeController *_theme;
    TranslationController *_translations;
    bool _startMaximized = false;
    QList<LanguageEntry> _languages;
};
