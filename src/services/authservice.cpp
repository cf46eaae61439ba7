#include "services/authservice.h"

#include "utils/commonutil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcAuth, "parvello.auth")

namespace {

AuthService *&sharedService()
{
    static AuthService *service = nullptr;
    return service;
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

AuthService &AuthService::instance()
{
    AuthService *&service = sharedService();
    if (!service) {
        service = new AuthService(QCoreApplication::instance());
        connect(service, &QObject::destroyed, [] { sharedService() = nullptr; });
    }
    return *service;
}

void AuthService::resetInstance()
{
    delete sharedService();
    sharedService() = nullptr;
}

AuthService::AuthService(QObject *parent)
    : QObject(parent)
{
}

AuthService::~AuthService() = default;

QString AuthService::getUserId() const
{
    return _currentUserId.isEmpty() ? QString::fromLatin1(signedOutUserId) : _currentUserId;
}

QString AuthService::getDeviceId() const
{
    try {
        return CommonUtil::getDeviceId();
    } catch (const std::exception &e) {
        qCWarning(lcAuth).noquote() << QStringLiteral("Error getting device ID: ") + QString::fromUtf8(e.what());
    } catch (...) {
        qCWarning(lcAuth).noquote() << QStringLiteral("Error getting device ID: unknown error");
    }
    return md5Hex(QString::number(QDateTime::currentMSecsSinceEpoch())).left(16);
}

QString AuthService::generateToken() const
{
    return dailyToken(getUserId(), CommonUtil::getDeviceId(), QDateTime::currentDateTimeUtc().date());
}

QString AuthService::dailyToken(const QString &userId, const QString &deviceId, const QDate &utcDate)
{
    return md5Hex(userId + deviceId + utcDate.toString(QStringLiteral("yyyyMMdd")));
}
