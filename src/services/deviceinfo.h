// The platform layer behind the device facts: the name of the operating
// system as the system itself gives it. On Windows that is the registry's
// "ProductName" (with "10" read as "11" from build 22000 on, since Windows
// 11 still calls itself Windows 10 there); on macOS and Linux the system's
// own product name and version.
#pragma once

#include <QString>

class DeviceInfoSource
{
public:
    virtual ~DeviceInfoSource() = default;
    // The operating system's product name; "" when it can't be read.
    virtual QString productName() const = 0;
};

class SystemDeviceInfo final : public DeviceInfoSource
{
public:
    QString productName() const override;

    // The Windows rule on its own: every "10" becomes "11" from build 22000 on.
    static QString windowsProductName(const QString &registryValue, int buildNumber);
};
