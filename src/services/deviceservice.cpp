/*
 * Reports this device's access to the backend. getDeviceAndPlatformInfo collects facts from the
 * info source and CommonUtil, getClientIp asks the configured IP-echo addresses in turn through
 * ipFrom, and recordDeviceAccess combines both with a token into the "record_device_access" call.
 * Each failure along the way is logged and turned into a fallback address or an empty result.
 */
#include "services/deviceservice.h"

#include "buildconfig.h"
#include "services/autherror.h"
#include "services/authservice.h"
#include "services/deviceinfo.h"
#include "services/supabaseclient.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkAccessManager>

Q_LOGGING_CATEGORY(lcDevice, "parvello.device")

namespace {

// User-setting keys that can override the two IP-echo addresses; both fall back to the same
// built-in address.
const QString keyIpDefault = QStringLiteral("getipurldefault");
const QString keyIpBackup = QStringLiteral("getipurlbackup");

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

DeviceService::DeviceService(SupabaseClient *client, const DeviceInfoSource *info, QObject *parent)
    : QObject(parent)
    , _client(client)
    , _info(info)
    , _network(new QNetworkAccessManager(this))
{
    // When no source is given, the service makes a SystemDeviceInfo and owns it through _ownInfo,
    // so _info stays valid for the service's lifetime.
    if (!_info) {
        _ownInfo = std::make_unique<SystemDeviceInfo>();
        _info = _ownInfo.get();
    }
}

DeviceService::~DeviceService() = default;

QString DeviceService::_generateToken(const QString &deviceId)
{
    // The token depends on today's UTC date, so it changes at UTC midnight, not local midnight.
    return AuthService::dailyToken(QString(), deviceId, QDateTime::currentDateTimeUtc().date());
}

QCoro::Task<QVariantMap> DeviceService::getDeviceAndPlatformInfo()
{
    // Nothing here awaits, so the task finishes at once; platformName is the platform and the
    // product joined by a space, and both virtual flags are always false.
    const QString product = _info->productName();
    const QString platform = CommonUtil::getPlatform();
    QVariantMap facts;
    facts.insert(QStringLiteral("deviceId"), CommonUtil::getDeviceId());
    facts.insert(QStringLiteral("platformName"), platform + u' ' + product);
    facts.insert(QStringLiteral("platformLite"), platform);
    facts.insert(QStringLiteral("isVirtual"), false);
    facts.insert(QStringLiteral("isEmulator"), false);
    facts.insert(QStringLiteral("appVersion"), CommonUtil::getAppVersion());
    facts.insert(QStringLiteral("osVersion"), product);
    co_return facts;
}

QCoro::Task<DeviceService::IpLookup> DeviceService::ipFrom(QString url)
{
    IpLookup lookup;
    const QUrl address(url);
    // Addresses that are not http or https are refused before any request is made.
    if (!address.isValid() || (address.scheme() != u"http" && address.scheme() != u"https")) {
        lookup.error = QStringLiteral("invalid address");
        co_return lookup;
    }
    QNetworkRequest request{address};
    QNetworkAccessManager *network = _network;
    const HttpLimits limits = _limits;
    const QByteArray verb("GET");
    const QByteArray body;
    const HttpAnswer answer = co_await sendHttp(network, request, verb, body, limits);
    // No answer at all, such as a transport failure or a limit being hit, carries sendHttp's error
    // text.
    if (!answer.answered()) {
        lookup.error = answer.error;
        co_return lookup;
    }
    // A status other than 200 returns neither an address nor an error, so the caller moves on
    // without logging it.
    if (answer.status != 200)
        co_return lookup;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        lookup.error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                     : QStringLiteral("the answer is not a JSON object");
        co_return lookup;
    }
    // Only a JSON object whose "ip" member is a string counts; a number or a missing member is an
    // error.
    const QJsonValue ip = document.object().value(QStringLiteral("ip"));
    if (!ip.isString()) {
        lookup.error = QStringLiteral("the answer has no \"ip\" text");
        co_return lookup;
    }
    lookup.ip = ip.toString();
    co_return lookup;
}

QCoro::Task<QString> DeviceService::getClientIp()
{
    const QString primary = AppSetting::getUserStringConfig(keyIpDefault, QString::fromUtf8(BuildConfig::ipEchoUrl));
    const IpLookup first = co_await ipFrom(primary);
    // The backup is asked only when the primary gave no address.
    if (first.ip)
        co_return *first.ip;
    if (!first.error.isEmpty())
        qCDebug(lcDevice).noquote() << QStringLiteral("Failed to get IP from primary source: ") + first.error;

    const QString backup = AppSetting::getUserStringConfig(keyIpBackup, QString::fromUtf8(BuildConfig::ipEchoUrl));
    const IpLookup second = co_await ipFrom(backup);
    if (second.ip)
        co_return *second.ip;
    if (!second.error.isEmpty())
        qCDebug(lcDevice).noquote() << QStringLiteral("Failed to get IP from backup source: ") + second.error;
    co_return QStringLiteral("127.0.0.1");
}

QCoro::Task<std::optional<QJsonObject>> DeviceService::recordDeviceAccess()
{
    try {
        const QVariantMap facts = co_await getDeviceAndPlatformInfo();
        const QString ip = co_await getClientIp();
        const QString deviceId = facts.value(QStringLiteral("deviceId")).toString();
        const QString token = _generateToken(deviceId);
        // Checked after the facts and the IP lookup, so even without a client the lookups run
        // before the call fails.
        if (!_client)
            throw AccountError(QStringLiteral("No backend client"));

        // This one lookup supplies both the first and the last access address.
        const QJsonObject params{
            {QStringLiteral("p_device_id"), deviceId},
            {QStringLiteral("p_token"), token},
            {QStringLiteral("p_first_access_ip"), ip},
            {QStringLiteral("p_last_access_ip"), ip},
            {QStringLiteral("p_app_version"), facts.value(QStringLiteral("appVersion")).toString()},
            {QStringLiteral("p_platform"), facts.value(QStringLiteral("platformName")).toString()},
            {QStringLiteral("p_is_virtual"), facts.value(QStringLiteral("isVirtual")).toBool()},
            {QStringLiteral("p_is_emulator"), facts.value(QStringLiteral("isEmulator")).toBool()},
        };
        const QString function = QStringLiteral("record_device_access");
        std::optional<QJsonObject> answer;
        // A failed call is only logged here and leaves answer empty, which the check below turns
        // into an AccountError that the outer catch logs.
        try {
            const QJsonValue result = co_await _client->rpc(function, params);
            // A result that is not an object is treated like no answer.
            if (result.isObject())
                answer = result.toObject();
        } catch (const std::exception &e) {
            // The call itself failed: no answer.
            qCDebug(lcDevice) << "Error details:";
            qCDebug(lcDevice).noquote() << QStringLiteral("Error: ") + errorText(e);
            qCDebug(lcDevice).noquote() << QStringLiteral("Stack trace: ") + QStringLiteral("(not available)");
        }
        if (!answer)
            throw AccountError(QStringLiteral("Failed to record device access"));
        // A refusal carrying an "error" member is logged and ends in nullopt without throwing.
        if (answer->contains(QStringLiteral("error"))) {
            const QJsonValue error = answer->value(QStringLiteral("error"));
            qCDebug(lcDevice).noquote() << QStringLiteral("Error from record_device_access: ") +
                                               (error.isString() ? error.toString()
                                                                 : compactJson(QJsonObject{{QStringLiteral("error"), error}}));
            co_return std::nullopt;
        }
        co_return answer;
    } catch (const std::exception &e) {
        qCDebug(lcDevice).noquote() << QStringLiteral("Error recording device access: ") + errorText(e);
    }
    co_return std::nullopt;
}
