/*
 * Answers account-backend HTTP requests from in-memory users, sessions and tokens, plugged into
 * ScriptedHttpServer through the handler set in the constructor. Each request goes to handle,
 * which answers the IP echo before checking the apikey header and then dispatches on path, method
 * and grant_type; anything unmatched returns nullopt so the server sends its own 404. Password
 * grants, refresh grants and sign-ups without confirmation all end in sessionFor, which stores a
 * session with a fresh refresh token and issues an access token kept in _accessTokens. bearerUser
 * maps the Authorization header back to a user id for sign-out, the user endpoint and most rpc
 * functions.
 */
#include "localbackend.h"

#include "testsupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUuid>

namespace ParvelloTest {

namespace {

// Compact output keeps bodies on one line and gives the token claims a base64 input without
// whitespace.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// URL-safe alphabet with the trailing '=' padding removed, the form token segments use.
QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Each call reads the clock again, so two timestamps in one body can differ by a few milliseconds.
QString isoNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

ScriptedResponse jsonAnswer(const QJsonObject &object, int status = 200)
{
    return ScriptedResponse::json(compact(object), status);
}

// Database-side error body with null details and hint, as sent for an expired token (401) or an
// unknown rpc function (404).
ScriptedResponse postgrestError(int status, const QString &code, const QString &message)
{
    return jsonAnswer({{QStringLiteral("code"), code},
                       {QStringLiteral("details"), QJsonValue::Null},
                       {QStringLiteral("hint"), QJsonValue::Null},
                       {QStringLiteral("message"), message}},
                      status);
}

} // namespace

// Returns null when listen fails, before any user is added or endpoints are changed.
std::unique_ptr<LocalBackend> LocalBackend::start(const QString &clientKey, const QString &email,
                                                 const QString &password)
{
    auto backend = std::make_unique<LocalBackend>(clientKey);
    if (!backend->listen())
        return nullptr;
    if (!email.isEmpty())
        backend->addUser(email, password);
    // Runs only after listen, because baseUrl carries the port chosen there.
    pointRemoteEndpointsAt(backend->baseUrl());
    return backend;
}

LocalBackend::LocalBackend(const QString &clientKey, QObject *parent)
    : QObject(parent)
    , _clientKey(clientKey)
{
    // _server is a member, so the handler and the this it captures are destroyed together.
    _server.setHandler([this](const RecordedRequest &request) { return handle(request); });
}

// path() drops the query string, so a request to "/auth/v1/token?grant_type=password" counts under
// "/auth/v1/token".
QList<RecordedRequest> LocalBackend::requestsTo(const QByteArray &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : _server.requests())
        if (request.path() == path)
            matching.append(request);
    return matching;
}

// There is no duplicate check: a second call with the same address adds another entry, and
// findByEmail then returns the first one. The id is a random UUID without braces.
QString LocalBackend::addUser(const QString &email, const QString &password, bool confirmed)
{
    User user;
    user.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    user.email = email;
    user.password = password;
    user.confirmed = confirmed;
    _users.append(user);
    return user.id;
}

// Exact, case-sensitive comparison, unlike findByEmail; the result is a copy, so later changes to
// the backend do not show in it.
std::optional<LocalBackend::User> LocalBackend::user(const QString &email) const
{
    for (const User &user : _users)
        if (user.email == email)
            return user;
    return std::nullopt;
}

// Does nothing when no user matches the address (compared case-insensitively).
void LocalBackend::setActive(const QString &email, bool active)
{
    if (User *user = findByEmail(email))
        user->active = active;
}

// An expiry of 0 is never after the current time, so bearerUser treats every existing token as
// expired; tokens issued afterwards get a normal expiry.
void LocalBackend::expireAccessTokens()
{
    for (AccessToken &token : _accessTokens)
        token.expiresAt = 0;
}

LocalBackend::User *LocalBackend::findByEmail(const QString &email)
{
    for (User &user : _users)
        if (user.email.compare(email, Qt::CaseInsensitive) == 0)
            return &user;
    return nullptr;
}

LocalBackend::User *LocalBackend::findById(const QString &id)
{
    for (User &user : _users)
        if (user.id == id)
            return &user;
    return nullptr;
}

// Builds the user object with a fixed role and a single email identity; every timestamp is the
// current time.
QJsonObject LocalBackend::userJson(const User &user) const
{
    QJsonObject object{{QStringLiteral("id"), user.id},
                       {QStringLiteral("aud"), QStringLiteral("authenticated")},
                       {QStringLiteral("role"), QStringLiteral("authenticated")},
                       {QStringLiteral("email"), user.email},
                       {QStringLiteral("phone"), QString()},
                       {QStringLiteral("app_metadata"),
                        QJsonObject{{QStringLiteral("provider"), QStringLiteral("email")},
                                    {QStringLiteral("providers"), QJsonArray{QStringLiteral("email")}}}},
                       {QStringLiteral("user_metadata"), QJsonObject()},
                       {QStringLiteral("identities"),
                        QJsonArray{QJsonObject{{QStringLiteral("identity_id"), user.id},
                                               {QStringLiteral("provider"), QStringLiteral("email")}}}},
                       {QStringLiteral("created_at"), isoNow()},
                       {QStringLiteral("updated_at"), isoNow()},
                       {QStringLiteral("is_anonymous"), false}};
    // Confirmed users carry both confirmation timestamps, unconfirmed ones only
    // confirmation_sent_at.
    if (user.confirmed) {
        object.insert(QStringLiteral("email_confirmed_at"), isoNow());
        object.insert(QStringLiteral("confirmed_at"), isoNow());
    } else {
        object.insert(QStringLiteral("confirmation_sent_at"), isoNow());
    }
    // A pending address change adds new_email and its sent time.
    if (!user.newEmail.isEmpty()) {
        object.insert(QStringLiteral("new_email"), user.newEmail);
        object.insert(QStringLiteral("email_change_sent_at"), isoNow());
    }
    return object;
}

ScriptedResponse LocalBackend::authError(const RecordedRequest &request, int status, const QString &code,
                                         const QString &message, const QJsonObject &extra) const
{
    // extra is copied first, so any code or message keys it holds are overwritten below.
    QJsonObject body = extra;
    // With the API version header the body is {"code": "bad_jwt", "message": ...}; without it,
    // {"code": 401, "error_code": "bad_jwt", "msg": ...}.
    if (request.hasHeader("X-Supabase-Api-Version")) {
        body.insert(QStringLiteral("code"), code);
        body.insert(QStringLiteral("message"), message);
    } else {
        body.insert(QStringLiteral("code"), status);
        body.insert(QStringLiteral("error_code"), code);
        body.insert(QStringLiteral("msg"), message);
    }
    return jsonAnswer(body, status);
}

QString LocalBackend::issueAccessToken(const QString &userId, const QString &sessionId, const QString &email)
{
    // With the default lifetime of 3600 seconds and the clock at 1000, exp is 4600.
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + _lifetime;
    const QByteArray header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
    // The incremented "n" claim makes each token text different even for the same user, session
    // and second, so the insert below does not reuse an existing key.
    const QByteArray claims = base64Url(compact({{QStringLiteral("sub"), userId},
                                                 {QStringLiteral("email"), email},
                                                 {QStringLiteral("role"), QStringLiteral("authenticated")},
                                                 {QStringLiteral("exp"), exp},
                                                 {QStringLiteral("session_id"), sessionId},
                                                 {QStringLiteral("n"), ++_counter}}));
    // HMAC-SHA256 over "header.claims", so the token has the usual three dot-separated parts.
    const QByteArray signature = base64Url(
        QMessageAuthenticationCode::hash(header + '.' + claims, "local-backend-secret", QCryptographicHash::Sha256));
    const QString token = QString::fromLatin1(header + '.' + claims + '.' + signature);
    _accessTokens.insert(token, AccessToken{sessionId, userId, exp});
    return token;
}

// Stores or replaces the session under sessionId with a new 12-character refresh token; a refresh
// passes the same sessionId, so the session keeps its id and only its current token changes.
// userId must name an existing user, since user is dereferenced without a check.
ScriptedResponse LocalBackend::sessionFor(const QString &userId, const QString &sessionId)
{
    User *user = findById(userId);
    const QString refresh = QUuid::createUuid().toString(QUuid::Id128).left(12);
    _sessions[sessionId] = Session{userId, refresh};
    _refreshTokens.insert(refresh, sessionId);
    const QString access = issueAccessToken(userId, sessionId, user->email);
    // expires_in and expires_at use the same lifetime as the token's exp, but expires_at reads the
    // clock again.
    return jsonAnswer({{QStringLiteral("access_token"), access},
                       {QStringLiteral("token_type"), QStringLiteral("bearer")},
                       {QStringLiteral("expires_in"), _lifetime},
                       {QStringLiteral("expires_at"), QDateTime::currentSecsSinceEpoch() + _lifetime},
                       {QStringLiteral("refresh_token"), refresh},
                       {QStringLiteral("user"), userJson(*user)}});
}

std::variant<QString, ScriptedResponse> LocalBackend::bearerUser(const RecordedRequest &request,
                                                                 bool authServer) const
{
    const QByteArray authorization = request.header("Authorization");
    // "Bearer abc" gives "abc"; a header without that exact prefix gives an empty token, which
    // finds no entry because every stored token contains dots.
    const QString token = QString::fromLatin1(authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray());
    const auto found = _accessTokens.constFind(token);
    // The database side checks only the token's signature and expiry; the
    // authentication server also wants its session to exist.
    const bool expired = found == _accessTokens.cend() || found->expiresAt <= QDateTime::currentSecsSinceEpoch() ||
                         (authServer && !_sessions.contains(found->sessionId));
    if (!expired)
        return found->userId;
    // Authentication-server callers get the 401 bad_jwt error in authError's form; database
    // callers get the database error body.
    if (authServer)
        return authError(request, 401, QStringLiteral("bad_jwt"),
                         QStringLiteral("invalid JWT: unable to parse or verify signature, token has invalid claims: "
                                        "token is expired"));
    return postgrestError(401, QStringLiteral("PGRST301"), QStringLiteral("JWT expired"));
}

std::optional<ScriptedResponse> LocalBackend::handle(const RecordedRequest &request)
{
    const QByteArray path = request.path();
    // The IP echo is matched before the key check, so it answers without an apikey header.
    if (path == "/ip" && request.method == "GET")
        return jsonAnswer({{QStringLiteral("ip"), _echoIp}, {QStringLiteral("country"), QStringLiteral("ZZ")}});

    // Every other path, unmatched ones included, needs the client key; the header name is matched
    // case-insensitively.
    if (request.header("apikey") != _clientKey.toUtf8())
        return jsonAnswer({{QStringLiteral("message"), QStringLiteral("Invalid API key")},
                           {QStringLiteral("hint"), QStringLiteral("Double check your Supabase `anon` or `service_role` API key.")}},
                          401);

    const QJsonObject body = request.json();
    // grant_type is read from the query string, while the credentials come from the JSON body.
    const QString grant = request.query().queryItemValue(QStringLiteral("grant_type"));

    if (path == "/auth/v1/token" && request.method == "POST" && grant == u"password") {
        User *user = findByEmail(body.value(QStringLiteral("email")).toString());
        // An unknown address and a wrong password get the same 400, so the answer does not tell
        // which one failed.
        if (!user || user->password != body.value(QStringLiteral("password")).toString())
            return authError(request, 400, QStringLiteral("invalid_credentials"), QStringLiteral("Invalid login credentials"));
        if (!user->confirmed)
            return authError(request, 400, QStringLiteral("email_not_confirmed"), QStringLiteral("Email not confirmed"));
        // Each login opens a new session; earlier sessions of the same user stay valid.
        return sessionFor(user->id, QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    if (path == "/auth/v1/token" && request.method == "POST" && grant == u"refresh_token") {
        const QString token = body.value(QStringLiteral("refresh_token")).toString();
        // Checked before the lookup, so presenting a token a second time reports already_used
        // rather than not_found.
        if (_usedRefreshTokens.contains(token))
            return authError(request, 400, QStringLiteral("refresh_token_already_used"),
                             QStringLiteral("Invalid Refresh Token: Already Used"));
        const auto found = _refreshTokens.constFind(token);
        if (found == _refreshTokens.cend())
            return authError(request, 400, QStringLiteral("refresh_token_not_found"),
                             QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        const QString sessionId = *found;
        // The token is used up before the session check, so even a 403 answer below consumes it.
        _refreshTokens.remove(token);
        _usedRefreshTokens.insert(token);
        if (!_sessions.contains(sessionId) || !findById(_sessions[sessionId].userId))
            return authError(request, 403, QStringLiteral("session_not_found"),
                             QStringLiteral("Session from session_id claim in JWT does not exist"));
        // Same session id, new refresh token and new access token.
        return sessionFor(_sessions[sessionId].userId, sessionId);
    }

    if (path == "/auth/v1/signup" && request.method == "POST") {
        const QString email = body.value(QStringLiteral("email")).toString();
        const QString password = body.value(QStringLiteral("password")).toString();
        static const QRegularExpression emailShape(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
        if (!emailShape.match(email).hasMatch())
            return authError(request, 422, QStringLiteral("validation_failed"),
                             QStringLiteral("Unable to validate email address: invalid format"));
        // Length in UTF-16 code units: "12345" fails with 422 and a weak_password object listing
        // "length".
        if (password.size() < 6)
            return authError(request, 422, QStringLiteral("weak_password"),
                             QStringLiteral("Password should be at least 6 characters."),
                             {{QStringLiteral("weak_password"),
                               QJsonObject{{QStringLiteral("reasons"), QJsonArray{QStringLiteral("length")}}}}});
        const QString redirect = request.query().queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded);
        // Without confirmation a repeated address is refused outright; with it, the answer is a
        // 200 user object with a fresh random id and empty identities, giving no sign that the
        // address is taken.
        if (User *existing = findByEmail(email)) {
            if (!_confirmationRequired)
                return authError(request, 422, QStringLiteral("user_already_exists"),
                                 QStringLiteral("User already registered"));
            // Does not reveal that the account exists.
            QJsonObject object = userJson(*existing);
            object.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
            object.insert(QStringLiteral("identities"), QJsonArray());
            return jsonAnswer(object);
        }
        // The user is stored confirmed only when no confirmation is required, and keeps the
        // sign-up's decoded redirect_to.
        const QString id = addUser(email, password, !_confirmationRequired);
        findById(id)->confirmationRedirect = redirect;
        // While confirmation is required no session is issued; the caller gets only the
        // unconfirmed user.
        if (_confirmationRequired)
            return jsonAnswer(userJson(*findById(id)));
        return sessionFor(id, QUuid::createUuid().toString(QUuid::WithoutBraces));
    }

    if (path == "/auth/v1/logout" && request.method == "POST") {
        // Passing true means a token whose session has been removed is refused here.
        const auto who = bearerUser(request, true);
        if (std::holds_alternative<ScriptedResponse>(who))
            return std::get<ScriptedResponse>(who);
        const QByteArray authorization = request.header("Authorization");
        // bearerUser accepted the token, so the header starts with "Bearer " and the first seven
        // bytes can be cut.
        const QString token = QString::fromLatin1(authorization.mid(7));
        const QString sessionId = _accessTokens.value(token).sessionId;
        // The access token itself stays in _accessTokens: the authentication server refuses it
        // from now on because its session is gone, while rpc calls accept it until it expires.
        _refreshTokens.remove(_sessions.value(sessionId).refreshToken);
        _sessions.remove(sessionId);
        // 204 with an empty body, still sent with the JSON content type.
        ScriptedResponse empty = ScriptedResponse::json(QByteArray(), 204);
        return empty;
    }

    if (path == "/auth/v1/user" && (request.method == "GET" || request.method == "PUT")) {
        const auto who = bearerUser(request, true);
        if (std::holds_alternative<ScriptedResponse>(who))
            return std::get<ScriptedResponse>(who);
        User *user = findById(std::get<QString>(who));
        // A token can outlive its user after remove_user_end, which this 403 covers.
        if (!user)
            return authError(request, 403, QStringLiteral("user_not_found"), QStringLiteral("User from sub claim in JWT does not exist"));
        if (request.method == "PUT") {
            // The new address is only recorded as pending in newEmail; login keeps using the old
            // one. If the same body then fails a password check, the pending address has already
            // been stored.
            if (body.contains(QStringLiteral("email"))) {
                const QString email = body.value(QStringLiteral("email")).toString();
                User *other = findByEmail(email);
                // other != user lets a user submit their own current address again, in any letter
                // case.
                if (other && other != user)
                    return authError(request, 422, QStringLiteral("email_exists"),
                                     QStringLiteral("A user with this email address has already been registered"));
                user->newEmail = email;
            }
            if (body.contains(QStringLiteral("password"))) {
                const QString password = body.value(QStringLiteral("password")).toString();
                if (password.size() < 6)
                    return authError(request, 422, QStringLiteral("weak_password"),
                                     QStringLiteral("Password should be at least 6 characters."));
                if (password == user->password)
                    return authError(request, 422, QStringLiteral("same_password"),
                                     QStringLiteral("New password should be different from the old password."));
                user->password = password;
            }
        }
        return jsonAnswer(userJson(*user));
    }

    // Answers 200 with an empty object for any address, known or not.
    if (path == "/auth/v1/recover" && request.method == "POST")
        return jsonAnswer(QJsonObject());

    static const QByteArray rpcPrefix = "/rest/v1/rpc/";
    // "/rest/v1/rpc/check_user_status" gives the function name "check_user_status".
    if (path.startsWith(rpcPrefix) && request.method == "POST")
        return rpc(request, QString::fromUtf8(path.mid(rpcPrefix.size())));

    // nullopt makes the server answer with its own 404.
    return std::nullopt;
}

std::optional<ScriptedResponse> LocalBackend::rpc(const RecordedRequest &request, const QString &function)
{
    // A missing or non-object body gives an empty params object.
    const QJsonObject params = request.json();
    const auto success = [] { return jsonAnswer({{QStringLiteral("status"), QStringLiteral("success")}}); };

    if (function == u"check_user_status") {
        // An answer set with setStatusAnswer is sent as is for every address; otherwise an unknown
        // address reports active.
        if (!_statusAnswer.isEmpty())
            return ScriptedResponse::json(_statusAnswer, 200);
        const User *user = findByEmail(params.value(QStringLiteral("p_user_email")).toString());
        return jsonAnswer({{QStringLiteral("is_active"), user ? user->active : true}});
    }
    // This function and check_user_status answer without a bearer token.
    if (function == u"record_device_access")
        return success();

    // The rest act on behalf of a signed-in user.
    const auto who = bearerUser(request, false);
    if (std::holds_alternative<ScriptedResponse>(who))
        return std::get<ScriptedResponse>(who);
    const QString userId = std::get<QString>(who);

    if (function == u"record_user_device_login")
        return success();
    if (function == u"remove_user_end") {
        // A different p_user_id is answered with status 200 and an error object, not an HTTP
        // error.
        if (params.value(QStringLiteral("p_user_id")).toString() != userId)
            return jsonAnswer({{QStringLiteral("error"), QStringLiteral("user mismatch")}});
        // Drops every session of the user together with its current refresh token; the user's
        // access tokens stay in _accessTokens, so rpc calls accept them until expiry while
        // /auth/v1/user answers user_not_found.
        for (auto it = _sessions.begin(); it != _sessions.end();) {
            if (it->userId == userId) {
                _refreshTokens.remove(it->refreshToken);
                it = _sessions.erase(it);
            } else {
                ++it;
            }
        }
        _users.removeIf([&](const User &user) { return user.id == userId; });
        return success();
    }
    // Any other function name gets a 404 that includes the name.
    return postgrestError(404, QStringLiteral("PGRST202"),
                          QStringLiteral("Could not find the function public.%1 in the schema cache").arg(function));
}

} // namespace ParvelloTest
