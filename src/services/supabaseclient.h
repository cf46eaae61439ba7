// Our client of the hosted account backend: its authentication server
// (under /auth/v1) and its database functions (under /rest/v1/rpc).
//
// It signs in, up and out, reads and updates the current user, refreshes the
// session a minute before the access token expires, and calls database
// functions by name. The session survives a restart: the user (id, e-mail)
// is kept in the preferences store, the refresh token in the secret store
// (the system keychain); the access token lives in memory only, so a
// restored session is refreshed first thing.
//
// A refresh that the server refuses (4xx) ends the session here without
// touching anything else; one that fails for lack of network (or a 5xx)
// keeps it and tries again later. A request made with an access token the
// server calls expired (401) is refreshed and sent once more.
//
// Failures of the authentication server raise AuthException, those of the
// database functions AccountError. Tokens and the client key never reach a
// log line. UI thread only.
#pragma once

#include "services/autherror.h"
#include "services/httpexchange.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class SecretStore;

struct BackendUser
{
    QString id;
    QString email;
    QJsonObject json; // the server's user object as received

    static std::optional<BackendUser> fromJson(const QJsonObject &object);
};

struct BackendSession
{
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0; // Unix seconds; 0 when no access token is held
    BackendUser user;
};

// What sign-in and sign-up answer: either may be missing (a sign-up that
// waits for its e-mail confirmation has a user and no session).
struct AuthAnswer
{
    std::optional<BackendSession> session;
    std::optional<BackendUser> user;
};

class SupabaseClient final : public QObject
{
    Q_OBJECT

public:
    // baseUrl: the backend's root ("https://x.example", no trailing path).
    // secrets must outlive the client.
    SupabaseClient(const QString &baseUrl, const QString &clientKey, SecretStore *secrets,
                   QObject *parent = nullptr);
    ~SupabaseClient() override;

    QString baseUrl() const { return _baseUrl; }
    void setLimits(HttpLimits limits) { _limits = limits; }
    // Seconds before expiry at which the session is refreshed (default 60).
    void setRefreshMargin(int seconds) { _refreshMargin = seconds; }

    // Loads the stored session and refreshes it. Never throws.
    QCoro::Task<> restoreSession();

    std::optional<BackendUser> currentUser() const;
    const std::optional<BackendSession> &session() const { return _session; }

    QCoro::Task<AuthAnswer> signInWithPassword(QString email, QString password);
    QCoro::Task<AuthAnswer> signUp(QString email, QString password, QString redirectTo);
    // Ends the session at the server (errors ignored) and always here.
    QCoro::Task<> signOut();
    // GET /user with the session's access token.
    QCoro::Task<BackendUser> fetchUser();
    // PUT /user: {"email": ...} or {"password": ...}.
    QCoro::Task<BackendUser> updateUser(QJsonObject attributes);
    // True when the session was renewed; false when there is none to renew,
    // the server refused (the session is then gone) or no answer came.
    QCoro::Task<bool> refreshSession();

    // POST /rest/v1/rpc/<function> with params; the function's JSON result.
    QCoro::Task<QJsonValue> rpc(QString function, QJsonObject params);

    // The secret-store key of the refresh token and the preferences key of
    // the stored user (tests look at both).
    static QString refreshTokenKey();
    static QString storedSessionKey();

signals:
    // The signed-in user appeared, changed or went away.
    void sessionChanged();
    // A refresh ended (awaited by callers that found one running).
    void refreshFinished(bool renewed);

private:
    enum class Auth { ClientKey, AccessToken };

    QNetworkRequest makeRequest(const QString &path, Auth auth, bool authServer) const;
    QCoro::Task<HttpAnswer> send(QString path, QByteArray verb, QJsonObject body, Auth auth, bool authServer);
    // Sends with the access token, refreshing first when it has expired and
    // once more when the server says 401.
    QCoro::Task<HttpAnswer> sendAuthorised(QString path, QByteArray verb, QJsonObject body, bool authServer);
    QCoro::Task<bool> doRefresh();

    QCoro::Task<> adopt(BackendSession session);
    QCoro::Task<> dropSession(QString why);
    void persistUser();
    void scheduleRefresh();

    QString _baseUrl;
    QString _clientKey;
    SecretStore *_secrets;
    QNetworkAccessManager *_network;
    HttpLimits _limits;
    int _refreshMargin = 60;
    std::optional<BackendSession> _session;
    QTimer _refreshTimer;
    bool _refreshing = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The authentication error of a failed answer: the message from "message",
// "msg" or "error_description", the code from "code" (text), "error_code"
// or "error"; a clear text for bodies that are not such an object.
AuthException authErrorOf(const HttpAnswer &answer);
