/*
 * Loads locale tables from JSON assets listed in an asset manifest, flattens nested keys into
 * dotted ones, and answers lookups with fallbacks. initTranslations must run first: it records
 * each locale file, picks a locale from settings or the system, and loads only that locale's
 * language plus en_US. Other files load on demand through ensureLoaded, which caches each table
 * and remembers failures. translate reads only tables that are already loaded.
 */
#include "controllers/translationcontroller.h"

#include "utils/appsetting.h"
#include "utils/jsontext.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcTranslations, "parvello.translations")

namespace {

const QString fallbackLocale = QStringLiteral("en_US");
const QString languageKey = QStringLiteral("app_language");

// Carries the message into what(), so the catch blocks here can report it as a std::exception.
class TranslationError final : public std::runtime_error
{
public:
    explicit TranslationError(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// Throws on a syntax error, giving Qt's message and the byte offset, and also on valid JSON whose
// top level is not an object.
QJsonObject parseObject(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw TranslationError(error.errorString() + QStringLiteral(" at offset ") + QString::number(error.offset));
    if (!doc.isObject())
        throw TranslationError(QStringLiteral("not a JSON object"));
    return doc.object();
}

} // namespace

TranslationController::TranslationController(QObject *parent)
    : QObject(parent)
{
}

QString TranslationController::assetPath(const QString &name) const
{
    return _assetRoot.endsWith(u'/') ? _assetRoot + name : _assetRoot + u'/' + name;
}

QByteArray TranslationController::loadAsset(const QString &name) const
{
    QFile file(assetPath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw TranslationError(QStringLiteral("cannot open asset %1: %2").arg(name, file.errorString()));
    return file.readAll();
}

// Recurses into objects, so {"menu":{"open":"Open"}} yields the key "menu.open". Null members are
// skipped, and any other value is stored through jsonValueText.
void TranslationController::flattenMap(const QString &prefix, const QJsonObject &object, TranslationTable &table)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + u'.' + it.key();
        const QJsonValue value = it.value();
        if (value.isObject())
            flattenMap(key, value.toObject(), table);
        else if (!value.isNull() && !value.isUndefined())
            table.insert(key, jsonValueText(value));
    }
}

// Returns true if the table is already present or loads now. A code missing from the manifest, or
// one whose file has already failed, returns false at once, so a broken file is read and logged
// only once.
bool TranslationController::ensureLoaded(const QString &code) const
{
    if (_translations.contains(code))
        return true;
    const auto path = _localePaths.constFind(code);
    if (path == _localePaths.cend() || _tried.contains(code))
        return false;
    _tried.insert(code);
    try {
        const QJsonObject object = parseObject(loadAsset(*path));
        TranslationTable table;
        flattenMap(QString(), object, table);
        _translations.insert(code, table);
        // The load order is the manifest's, whatever order files are read in.
        _loadOrder.clear();
        for (auto it = _localePaths.cbegin(); it != _localePaths.cend(); ++it)
            if (_translations.contains(it.key()))
                _loadOrder.append(it.key());
        return true;
    } catch (const std::exception &e) {
        qCWarning(lcTranslations).noquote()
            << "Error loading locale file " + *path + ": " + QString::fromStdString(e.what());
        return false;
    }
}

void TranslationController::ensureLanguageLoaded(const QString &code) const
{
    // What a lookup in this locale can fall back on: the locales of the
    // same language and "en_US".
    const QString language = code.section(u'_', 0, 0);
    // For "pt_BR" this loads every manifest locale starting with "pt_", then en_US; translate
    // finds nothing in a table that was never loaded.
    for (auto it = _localePaths.cbegin(); it != _localePaths.cend(); ++it)
        if (it.key().section(u'_', 0, 0) == language)
            ensureLoaded(it.key());
    ensureLoaded(fallbackLocale);
}

void TranslationController::ensureAllLoaded() const
{
    // Used by translations and loadedLocales so that both report every readable locale, not only
    // the ones loaded so far.
    for (auto it = _localePaths.cbegin(); it != _localePaths.cend(); ++it)
        ensureLoaded(it.key());
}

const QHash<QString, TranslationTable> &TranslationController::translations() const
{
    ensureAllLoaded();
    return _translations;
}

QStringList TranslationController::loadedLocales() const
{
    ensureAllLoaded();
    return _loadOrder;
}

void TranslationController::initTranslations()
{
    try {
        const QJsonObject manifest = parseObject(loadAsset(QStringLiteral("AssetManifest.json")));
        // QJsonObject iterates its members sorted by name; the manifest is
        // written sorted too, so this is its order. Only the locale in use
        // (and what its lookups fall back on) is read now; the others when
        // they are asked for, as ten files take a few ms of every start.
        for (auto it = manifest.begin(); it != manifest.end(); ++it) {
            if (it.key().startsWith(u"assets/locales/") && it.key().endsWith(u".json")) {
                // For example, "assets/locales/de_DE.json" gives the code "de_DE".
                QString code = it.key().section(u'/', -1);
                code.remove(QStringLiteral(".json"));
                _localePaths.insert(code, it.key());
            }
        }

        const QString saved = AppSetting::getUserStringConfig(languageKey, QString());
        // A saved code is kept only if its file loads. Otherwise the system locale is tried, and
        // the result overwrites the setting.
        if (!saved.isEmpty() && ensureLoaded(saved)) {
            _currentLocale = saved;
        } else {
            const QLocale system = _systemLocale.value_or(QLocale::system());
            // A system locale of German in Germany gives "de_DE"; with no territory the country
            // defaults to US. A code with no locale file becomes en_US.
            const QString country = system.territory() == QLocale::AnyTerritory
                ? QStringLiteral("US")
                : QLocale::territoryToCode(system.territory());
            const QString code = QLocale::languageToCode(system.language()) + u'_' + country;
            _currentLocale = ensureLoaded(code) ? code : fallbackLocale;
            AppSetting::setUserStringConfig(languageKey, _currentLocale);
        }
        // Loads the fallback tables before the signal, so the first lookups after it can already
        // use them.
        ensureLanguageLoaded(_currentLocale);
        applyFrameworkLocale();
        emit currentLocaleChanged(_currentLocale);
    } catch (const std::exception &e) {
        // A missing or broken manifest stops initialisation here: no locale is chosen and no
        // signal is sent.
        qCWarning(lcTranslations).noquote() << "Error initializing translations: " + QString::fromStdString(e.what());
    }
}

void TranslationController::changeLocale(const QString &code)
{
    // An unknown or unreadable code changes nothing: the locale stays, no setting is saved and no
    // signal is sent.
    if (!ensureLoaded(code))
        return;
    ensureLanguageLoaded(code);
    _currentLocale = code;
    applyFrameworkLocale();
    AppSetting::setUserStringConfig(languageKey, code);
    emit currentLocaleChanged(code);
}

void TranslationController::applyFrameworkLocale()
{
    // The language and country parts, e.g. "en" and "US" from "en_US", become the default QLocale
    // used for number and date formatting.
    const QString language = _currentLocale.section(u'_', 0, 0);
    const QString country = _currentLocale.section(u'_', 1, 1);
    QLocale::setDefault(QLocale(language + u'_' + country));
}

// Looks in the current table first, then in other loaded locales of the same language in load
// order, then in en_US, and finally returns the key itself. For "de_AT", a missing key is tried in
// a loaded "de_DE" before English.
QString TranslationController::translate(const QString &key) const
{
    const auto lookup = [this, &key](const QString &code) -> std::optional<QString> {
        const auto table = _translations.constFind(code);
        if (table == _translations.cend())
            return std::nullopt;
        const auto text = table->constFind(key);
        if (text == table->cend())
            return std::nullopt;
        return *text;
    };
    if (auto text = lookup(_currentLocale))
        return *text;
    const QString language = _currentLocale.section(u'_', 0, 0);
    for (const QString &code : _loadOrder) {
        if (code != _currentLocale && code.section(u'_', 0, 0) == language)
            if (auto text = lookup(code))
                return *text;
    }
    if (auto text = lookup(fallbackLocale))
        return *text;
    return key;
}
