/*
 * Gives the operating system's product name: on Windows from the registry, with the build number
 * deciding whether "10" is rewritten; elsewhere from Qt's pretty product name.
 */
#include "services/deviceinfo.h"

#include <QOperatingSystemVersion>
#include <QSettings>
#include <QSysInfo>

QString SystemDeviceInfo::windowsProductName(const QString &registryValue, int buildNumber)
{
    QString name = registryValue;
    // Every occurrence is replaced, so "Windows 10 Pro" at build 22631 reads "Windows 11 Pro",
    // while build 19045 leaves it as is.
    if (buildNumber >= 22000)
        name.replace(QStringLiteral("10"), QStringLiteral("11"));
    return name;
}

QString SystemDeviceInfo::productName() const
{
#ifdef Q_OS_WIN
    const QSettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                             QSettings::NativeFormat);
    const QString value = registry.value(QStringLiteral("ProductName")).toString();
    // The build number passed to the rule is the version's microVersion().
    return windowsProductName(value, QOperatingSystemVersion::current().microVersion());
#else
    // "Debian GNU/Linux 12 (bookworm)", "macOS Sonoma (14.4)".
    return QSysInfo::prettyProductName();
#endif
}
