// DeviceService: the device access record. It gathers a few facts about
// the computer and the program, finds the public IP address through the
// IP-echo endpoints (primary, then backup, "127.0.0.1" when both fail) and
// reports an access of this device with the database function
// "record_device_access". Start-up calls it once per run when nobody is
// signed in; the account service uses the IP lookup for its sign-in record.
//
// Nothing here fails outward: every failure ends in a log line and a
// neutral result. Stateless; UI thread only.
#pragma once

#include "services/httpexchange.h"

#include <QDate>
#include <QJsonObject>
#include <QObject>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class DeviceInfoSource;
class QNetworkAccessManager;
class SupabaseClient;

class DeviceService final : public QObject
{
    Q_OBJECT

public:
    // client may be null when only the IP lookup is wanted; both must
    // outlive the service. info null: the system's own facts.
    explicit DeviceService(SupabaseClient *client, const DeviceInfoSource *info = nullptr,
                           QObject *parent = nullptr);
    ~DeviceService() override;

    void setLimits(HttpLimits limits) { _limits = limits; }

    // "deviceId", "platformName", "platformLite", "isVirtual", "isEmulator",
    // "appVersion", "osVersion".
    QCoro::Task<QVariantMap> getDeviceAndPlatformInfo();
    // The public IP address, or "127.0.0.1" when neither endpoint answered.
    QCoro::Task<QString> getClientIp();
    // The backend's answer, or nullopt when the record failed or was refused.
    QCoro::Task<std::optional<QJsonObject>> recordDeviceAccess();

    // MD5 hex of deviceId + the UTC date (yyyyMMdd) of today.
    static QString _generateToken(const QString &deviceId);

private:
    struct IpLookup
    {
        std::optional<QString> ip;
        QString error; // set when the lookup failed; empty for a status other than 200
    };
    QCoro::Task<IpLookup> ipFrom(QString url);

    SupabaseClient *_client;
    const DeviceInfoSource *_info;
    std::unique_ptr<DeviceInfoSource> _ownInfo;
    QNetworkAccessManager *_network;
    HttpLimits _limits;
};
