// A local stand-in for the hosted account backend, on 127.0.0.1: the
// authentication server (/auth/v1: password and refresh-token grants,
// sign-up with e-mail confirmation, sign-out, current user, user update,
// password recovery), the database functions the program calls
// (/rest/v1/rpc/...) and an IP echo (/ip). It answers with the real status
// codes and body forms: the newer error form {"code","message"} when the
// request carries X-Supabase-Api-Version, else {"code","error_code","msg"}.
//
// Users, sessions and refresh tokens live in memory; every refresh token
// works once and is replaced by a new one. Every request is recorded
// (method, path, headers, body). A path prefix given a scripted answer on
// server() answers that way instead, for failures the backend can't make
// by itself (HTML from a gateway, a hang, a huge body).
#pragma once

#include "scriptedhttpserver.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace ParvelloTest {

class LocalBackend final : public QObject
{
    Q_OBJECT

public:
    struct User
    {
        QString id;
        QString email;
        QString password;
        bool confirmed = true;
        bool active = true;
        QString newEmail;            // pending e-mail change
        QString confirmationRedirect; // redirect_to of the sign-up
    };

    explicit LocalBackend(const QString &clientKey, QObject *parent = nullptr);

    // A backend listening on a free port with one user (when email is not
    // empty), and the program's remote endpoints pointed at it. Null when no
    // port could be had.
    static std::unique_ptr<LocalBackend> start(const QString &clientKey, const QString &email = {},
                                               const QString &password = {});

    bool listen() { return _server.listen(); }
    QString baseUrl() const { return _server.baseUrl(); }
    ScriptedHttpServer &server() { return _server; }

    const QList<RecordedRequest> &requests() const { return _server.requests(); }
    // Requests whose path is exactly path, in order.
    QList<RecordedRequest> requestsTo(const QByteArray &path) const;
    int countOf(const QByteArray &path) const { return int(requestsTo(path).size()); }

    // Adds a user; returns its id.
    QString addUser(const QString &email, const QString &password, bool confirmed = true);
    std::optional<User> user(const QString &email) const;
    void setActive(const QString &email, bool active);
    // Answer of "check_user_status" for every address: a JSON object text
    // replacing {"is_active": ...} (empty: the real answer).
    void setStatusAnswer(const QByteArray &json) { _statusAnswer = json; }
    // Sign-up waits for an e-mail confirmation (default on).
    void setConfirmationRequired(bool required) { _confirmationRequired = required; }
    // Lifetime of new access tokens in seconds (default 3600).
    void setAccessTokenLifetime(int seconds) { _lifetime = seconds; }
    // Every access token issued so far counts as expired from now on.
    void expireAccessTokens();
    // The number of sessions the server holds.
    int sessionCount() const { return int(_sessions.size()); }
    // The answer of the IP echo.
    void setEchoIp(const QString &ip) { _echoIp = ip; }

private:
    struct Session
    {
        QString userId;
        QString refreshToken; // the one that works now
    };
    struct AccessToken
    {
        QString sessionId;
        QString userId;
        qint64 expiresAt = 0;
    };

    std::optional<ScriptedResponse> handle(const RecordedRequest &request);
    ScriptedResponse authError(const RecordedRequest &request, int status, const QString &code,
                               const QString &message, const QJsonObject &extra = {}) const;
    ScriptedResponse sessionFor(const QString &userId, const QString &sessionId);
    // The user behind the request's bearer token, or the error to answer.
    std::variant<QString, ScriptedResponse> bearerUser(const RecordedRequest &request, bool authServer) const;
    QJsonObject userJson(const User &user) const;
    User *findByEmail(const QString &email);
    User *findById(const QString &id);
    QString issueAccessToken(const QString &userId, const QString &sessionId, const QString &email);

    std::optional<ScriptedResponse> rpc(const RecordedRequest &request, const QString &function);

    ScriptedHttpServer _server;
    QString _clientKey;
    QList<User> _users;
    QHash<QString, Session> _sessions;          // id -> session
    QHash<QString, QString> _refreshTokens;     // token -> session id (current tokens)
    QSet<QString> _usedRefreshTokens;
    QHash<QString, AccessToken> _accessTokens;  // token -> claims
    QByteArray _statusAnswer;
    bool _confirmationRequired = true;
    int _lifetime = 3600;
    QString _echoIp = QStringLiteral("203.0.113.7");
    int _counter = 0;
};

} // namespace ParvelloTest
