// AuthService: the program's account service, one per process.
//
// For now it supplies the identity that requests to the maker's services
// carry: the signed-in user's id ("0" while nobody is signed in), the device
// id (with a fallback when the machine id can't be read) and the daily
// token. Signing in and out, and the backend client that knows the current
// user, build on this class.
//
// UI thread only.
#pragma once

#include <QDate>
#include <QObject>
#include <QString>

class AuthService final : public QObject
{
    Q_OBJECT

public:
    // The user id sent while nobody is signed in.
    static constexpr char signedOutUserId[] = "0";

    // The process-wide service, created on first use (owned by the
    // application object when there is one).
    static AuthService &instance();
    // Deletes the process-wide service so that the next instance() makes a
    // fresh one (tests).
    static void resetInstance();

    explicit AuthService(QObject *parent = nullptr);
    ~AuthService() override;

    // The signed-in user's id, or "0".
    QString getUserId() const;
    // The machine id (CommonUtil::getDeviceId). When reading it fails, logs
    // "Error getting device ID: " + the error and returns the first 16 hex
    // digits of the MD5 of the current time in milliseconds since the epoch.
    QString getDeviceId() const;
    // The daily token of getUserId() and the machine id, for today (UTC).
    QString generateToken() const;

    // MD5, as 32 lower-case hex digits, of userId + deviceId + the date's
    // digits (yyyyMMdd). The sign-in records and the device access record
    // use it too (the latter with an empty user id).
    static QString dailyToken(const QString &userId, const QString &deviceId, const QDate &utcDate);

private:
    // Set by the sign-in once it exists; empty while nobody is signed in.
    QString _currentUserId;
};
