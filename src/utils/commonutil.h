// Small helpers shared across the program: compact ids, the device id, the
// platform name, the application version and the choice of proxy base URL.
#pragma once

#include <QString>

#include <functional>

class CommonUtil final
{
public:
    CommonUtil() = delete;

    // A version-4 UUID as 32 lower-case hex digits without hyphens.
    static QString generateCompactUuid();

    // The machine identifier: on Windows the SQM MachineId from the local
    // machine's registry, elsewhere the platform's machine id
    // (/etc/machine-id on Linux, IOPlatformUUID on macOS). "" when missing.
    // Read afresh on every call.
    static QString getDeviceId();

    // "Windows", "Linux" or "macOS".
    static QString getPlatform();

    static QString getAppVersion();

    // One base URL of the maker's proxy, chosen once per installation from
    // the configured list (see proxyurl_index). May be empty.
    static QString getProxyUrl();

    // Replaces the machine-id source (tests). An empty function restores
    // the platform's own.
    static void setDeviceIdReaderForTesting(std::function<QString()> reader);
};
