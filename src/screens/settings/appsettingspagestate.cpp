/*
 * Holds the values of the app settings page and applies each change through the theme and
 * translation controllers, or through the user preference store for start maximised. Either
 * controller may be absent from the dependency container. Then the getters fall back to light
 * mode, an empty scheme and "en_US", and the dark mode, scheme and locale setters do nothing. Each
 * change that is applied ends in the changed signal, which the page answers with a redraw.
 */
#include "screens/settings/appsettingspagestate.h"

#include "controllers/themecontroller.h"
#include "controllers/translationcontroller.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

namespace {

const QString startMaxKey = QStringLiteral("start_max_window");

struct Language
{
    const char *code;
    const char16_t *flag;
};

// Chinese (Taiwan) shares the flag of Chinese (China).
constexpr Language languageTable[] = {
    {"en_US", u"\U0001F1FA\U0001F1F8"}, {"zh_CN", u"\U0001F1E8\U0001F1F3"}, {"zh_TW", u"\U0001F1E8\U0001F1F3"},
    {"de_DE", u"\U0001F1E9\U0001F1EA"}, {"ja_JP", u"\U0001F1EF\U0001F1F5"}, {"es_ES", u"\U0001F1EA\U0001F1F8"},
    {"fr_FR", u"\U0001F1EB\U0001F1F7"}, {"pt_BR", u"\U0001F1E7\U0001F1F7"}, {"it_IT", u"\U0001F1EE\U0001F1F9"},
    {"ko_KR", u"\U0001F1F0\U0001F1F7"},
};

} // namespace

AppSettingsPageState::AppSettingsPageState(QObject *parent)
    : QObject(parent)
    , _theme(DependencyContainer::find<ThemeController>())
    , _translations(DependencyContainer::find<TranslationController>())
    , _languages(buildLanguages())
{
    // The scheme and mode may also change elsewhere; the page follows.
    if (_theme)
        connect(_theme, &ThemeController::themeChanged, this, &AppSettingsPageState::changed);
    _initSettings();
}

// Each name is looked up under "settings.general.language.locales." plus the code, for example
// "settings.general.language.locales.de_DE", in the language in force at the time of the call.
QList<LanguageEntry> AppSettingsPageState::buildLanguages()
{
    QList<LanguageEntry> list;
    for (const Language &l : languageTable) {
        const QString code = QLatin1String(l.code);
        list.append({code, QString::fromUtf16(l.flag),
                     AppTranslations::tr(QStringLiteral("settings.general.language.locales.") + code)});
    }
    return list;
}

void AppSettingsPageState::_initSettings()
{
    _startMaximized = AppSetting::getUserBoolConfig(startMaxKey, false);
    emit changed();
}

void AppSettingsPageState::setStartMaximized(bool on)
{
    AppSetting::setUserBoolConfig(startMaxKey, on);
    // Reading the value back after the write makes the shown value what the store holds, and it
    // emits changed.
    _initSettings();
}

bool AppSettingsPageState::isDarkMode() const
{
    return _theme && _theme->isDarkMode();
}

void AppSettingsPageState::setDarkMode(bool on)
{
    // toggleTheme flips the mode, so it is called only when the requested mode differs from the
    // current one; a call with an equal value would invert it.
    if (!_theme || on == _theme->isDarkMode())
        return;
    _theme->toggleTheme();
    emit changed();
}

QStringList AppSettingsPageState::schemes()
{
    QStringList names = ThemeGenerator::schemeNames();
    names.removeAll(QStringLiteral("custom"));
    return names;
}

QString AppSettingsPageState::currentScheme() const
{
    return _theme ? _theme->currentScheme() : QString();
}

void AppSettingsPageState::setScheme(const QString &scheme)
{
    if (_theme && scheme != _theme->currentScheme())
        _theme->setScheme(scheme);
}

QString AppSettingsPageState::currentLocale() const
{
    return _translations ? _translations->currentLocale() : QStringLiteral("en_US");
}

void AppSettingsPageState::changeLocale(const QString &code)
{
    if (!_translations)
        return;
    _translations->changeLocale(code);
    // The names were built in the old language, so the list is rebuilt to name them in the new one
    // before the redraw.
    _languages = buildLanguages();
    emit changed();
}
