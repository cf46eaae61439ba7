// AuthService: the program's one gateway to the hosted account backend,
// one per process.
//
// It connects the backend client (SupabaseClient) at start-up, signs users
// in, up and out, asks for password-reset mail, changes the e-mail address
// and the password, deletes the account, asks the backend whether an
// account is active, records on which device a user signs in and out, and
// supplies the user id, device id and daily token that requests to the
// maker's services carry. It is also the account side of start-up
// (StartupAccount): connect, then record an anonymous start when nobody is
// signed in.
//
// The backend client key is kept obfuscated in the build settings and
// rebuilt at run time; neither it nor any token is ever logged.
//
// UI thread only.
#pragma once

#include "services/httpexchange.h"
#include "services/startupaccount.h"
#include "services/supabaseclient.h"

#include <QDate>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class SecretStore;

class AuthService final : public QObject, public StartupAccount
{
    Q_OBJECT

public:
    // The user id sent while nobody is signed in.
    static constexpr char signedOutUserId[] = "0";

    // The process-wide service, created on first use (owned by the
    // application object when there is one).
    static AuthService &instance();
    // Deletes the process-wide service so that the next instance() makes a
    // fresh one (tests, and a restart of the window in tests).
    static void resetInstance();

    explicit AuthService(QObject *parent = nullptr);
    ~AuthService() override;

    // Creates the backend client for the base URL in "authApiBaseUrl" and
    // restores a stored session. A second call does nothing.
    QCoro::Task<> initialize() override;
    bool isInitialized() const { return _initialized; }
    // A user is signed in.
    bool isAuthenticated() const override;
    // Records this start of the program (nobody signed in) at the backend.
    QCoro::Task<> recordDeviceAccess() override;

    std::optional<BackendUser> currentUser() const;
    // The backend client; null before initialize().
    SupabaseClient *client() const { return _supabase; }

    // Raises the failure (after logging it); an inactive account raises
    // the translated "auth.errors.account_disabled" text.
    QCoro::Task<AuthAnswer> signInWithPassword(QString email, QString password);
    QCoro::Task<AuthAnswer> signUp(QString email, QString password);
    // Raises when the device record fails; the user then stays signed in.
    QCoro::Task<> signOut();
    // Raises AuthException on failure.
    QCoro::Task<> resetPassword(QString email);
    QCoro::Task<bool> updateEmail(QString newEmail, QString currentPassword);
    // Raises "Failed to update password: ..." on failure.
    QCoro::Task<bool> updatePassword(QString currentPassword, QString newPassword);
    // "error", "status", "code" on the service's own failures, else the
    // backend's answer.
    QCoro::Task<QVariantMap> deleteAccount(QString email, QString password);
    // Fails open: true when the check can't be made.
    QCoro::Task<bool> checkUserStatus(QString email);
    QCoro::Task<QJsonObject> recordUserDeviceLogin(bool signIn);
    QCoro::Task<> setUserLoginState(bool loggedIn);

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

    // The client key from its obfuscated Base64 form: each byte XORed with
    // the pass phrase's UTF-8 bytes in turn, the result read as UTF-8.
    // nullopt with *error set when the text is not Base64 or the result not UTF-8.
    static std::optional<QString> decodeClientKey(const QByteArray &base64, const QByteArray &passphrase,
                                                  QString *error = nullptr);
    // The build's client key, or "invalid_key" (logged) when it can't be rebuilt.
    static QString clientKey();

    // Tests: request limits for the clients made afterwards, the secret
    // store the next initialize() uses, and the base URL that
    // resetPassword() uses in place of the built-in one.
    void setLimits(HttpLimits limits) { _limits = limits; }
    void setSecretStore(std::unique_ptr<SecretStore> store);
    static void setBuiltInBaseUrlForTesting(const QString &url);

signals:
    // Someone signed in or out, or the user's details changed.
    void userChanged();

private:
    static QString builtInBaseUrl();

    bool _initialized = false;
    SupabaseClient *_supabase = nullptr;
    std::unique_ptr<SecretStore> _secrets;
    HttpLimits _limits;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
