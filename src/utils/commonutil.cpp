/*
 * Gathers small platform and installation facts: the device id (from a replaceable reader, else
 * the operating system), the platform name, the version, and a proxy base URL whose chosen index
 * is kept in the preferences.
 */
#include "utils/commonutil.h"

#include "buildconfig.h"
#include "utils/appsetting.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>

#ifdef Q_OS_WIN
#include <QSettings>
#endif

namespace {

std::function<QString()> &deviceIdReader()
{
    // Empty until a test sets one; getDeviceId then falls back to the platform's id.
    static std::function<QString()> reader;
    return reader;
}

QString platformMachineId()
{
#ifdef Q_OS_WIN
    const QSettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\SQMClient"),
                             QSettings::NativeFormat);
    return registry.value(QStringLiteral("MachineId")).toString();
#else
    return QString::fromLatin1(QSysInfo::machineUniqueId()).trimmed();
#endif
}

QString repeatedList(const char *base)
{
    const QString url = QString::fromUtf8(base);
    // The default list repeats the one built-in URL four times, so any index from 0 to 3 picks it.
    return QStringList{url, url, url, url}.join(u';');
}

} // namespace

QString CommonUtil::generateCompactUuid()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString CommonUtil::getDeviceId()
{
    if (const auto &reader = deviceIdReader())
        return reader();
    return platformMachineId();
}

void CommonUtil::setDeviceIdReaderForTesting(std::function<QString()> reader)
{
    deviceIdReader() = std::move(reader);
}

QString CommonUtil::getPlatform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Linux");
#endif
}

QString CommonUtil::getAppVersion()
{
    const QString fromApp = QCoreApplication::applicationVersion();
    // The build's version serves when the application set none.
    return fromApp.isEmpty() ? QString::fromUtf8(BuildConfig::appVersion) : fromApp;
}

QString CommonUtil::getProxyUrl()
{
    const bool useCdn = AppSetting::getUserBoolConfig(QStringLiteral("use_cdn"), false);
    const QString list = useCdn
        ? AppSetting::getUserStringConfig(QStringLiteral("proxycdn_urls"), repeatedList(BuildConfig::proxyCdnUrl))
        : AppSetting::getUserStringConfig(QStringLiteral("proxy_urls"), repeatedList(BuildConfig::proxyBaseUrl));
    const QStringList urls = list.split(u';');

    int index = AppSetting::getUserIntConfig(QStringLiteral("proxyurl_index"), -1);
    // A missing or out-of-range index, e.g. 5 for a two-entry list, is replaced by a random one in
    // range. The index is saved on every call so that later calls keep the same entry. A list that
    // is empty text splits into one empty entry, so the result is then "".
    if (index < 0 || index >= urls.size())
        index = static_cast<int>(QRandomGenerator::global()->bounded(static_cast<quint32>(urls.size())));
    AppSetting::setUserIntConfig(QStringLiteral("proxyurl_index"), index);
    return urls.at(index).trimmed();
}
