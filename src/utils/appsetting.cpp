/*
 * Reads and writes typed values of the shared PreferencesStore. Each getter looks the key up once
 * and returns the caller's default when the key is absent. It converts whatever stored type it
 * can, and logs and returns the default for the rest. Each setter hands the value to the store,
 * turning a store error into a log line and false. The getters share textForm and clampToInt.
 */
#include "utils/appsetting.h"

#include "utils/preferencesstore.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcPrefs)

namespace {

using Type = PreferencesStore::Type;

// Text form of any stored type; doubles use 17 significant digits so that parsing the text gives
// back the same double.
QString textForm(const PreferencesStore::Value &v)
{
    switch (v.type) {
    case Type::Bool: return v.data.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Int: return QString::number(v.data.toLongLong());
    case Type::Double: return QString::number(v.data.toDouble(), 'g', 17);
    case Type::String: return v.data.toString();
    }
    // Reached only for a type outside the four handled above.
    return {};
}

// Saturates instead of wrapping: 3000000000 gives 2147483647, -3000000000 gives -2147483648.
int clampToInt(qint64 v)
{
    if (v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

} // namespace

bool AppSetting::getUserBoolConfig(const QString &key, bool defaultValue)
{
    const auto v = PreferencesStore::instance().value(key);
    if (!v)
        return defaultValue;
    switch (v->type) {
    case Type::Bool: return v->data.toBool();
    // Text is compared case-insensitively with "true": "TRUE" gives true, and any other text
    // ("yes", "1") gives false without a warning.
    case Type::String: return v->data.toString().toLower() == u"true";
    case Type::Int: return v->data.toLongLong() != 0;
    case Type::Double: break;
    }
    qCWarning(lcPrefs).noquote() << "Invalid type for bool config: " + PreferencesStore::typeName(v->type);
    return defaultValue;
}

int AppSetting::getUserIntConfig(const QString &key, int defaultValue)
{
    const auto v = PreferencesStore::instance().value(key);
    if (!v)
        return defaultValue;
    switch (v->type) {
    case Type::Int: return clampToInt(v->data.toLongLong());
    case Type::String: {
        bool ok = false;
        // Surrounding blanks are ignored, so " 42 " gives 42; "4.5" or "abc" fail and fall through
        // to the warning and the default.
        const qint64 parsed = v->data.toString().trimmed().toLongLong(&ok, 10);
        if (ok)
            return clampToInt(parsed);
        break;
    }
    case Type::Double: {
        const double d = v->data.toDouble();
        if (std::isfinite(d))
            return clampToInt(static_cast<qint64>(std::clamp(std::trunc(d), -9.2e18, 9.2e18)));
        break;
    }
    case Type::Bool: break;
    }
    qCWarning(lcPrefs).noquote() << "Invalid type for int config: " + PreferencesStore::typeName(v->type);
    return defaultValue;
}

QString AppSetting::getUserStringConfig(const QString &key, const QString &defaultValue)
{
    const auto v = PreferencesStore::instance().value(key);
    // Every stored type is accepted as text: a stored true reads as "true", a stored 7 as "7".
    return v ? textForm(*v) : defaultValue;
}

bool AppSetting::setUserBoolConfig(const QString &key, bool value)
{
    QString error;
    if (PreferencesStore::instance().setBool(key, value, &error))
        return true;
    qCWarning(lcPrefs).noquote() << "Error setting bool config: " + error;
    return false;
}

bool AppSetting::setUserIntConfig(const QString &key, int value)
{
    QString error;
    if (PreferencesStore::instance().setInt(key, value, &error))
        return true;
    qCWarning(lcPrefs).noquote() << "Error setting int config: " + error;
    return false;
}

bool AppSetting::setUserStringConfig(const QString &key, const QString &value)
{
    QString error;
    if (PreferencesStore::instance().setString(key, value, &error))
        return true;
    qCWarning(lcPrefs).noquote() << "Error setting string config: " + error;
    return false;
}

void AppSetting::setUserStringConfigInBackground(const QString &key, const QString &value)
{
    PreferencesStore::instance().setStringInBackground(key, value);
}

bool AppSetting::isConfigExist(const QString &key)
{
    return PreferencesStore::instance().contains(key);
}

bool AppSetting::removeConfig(const QString &key)
{
    QString error;
    if (PreferencesStore::instance().remove(key, &error))
        return true;
    qCWarning(lcPrefs).noquote() << "Error removing config: " + error;
    return false;
}
