/*
 * Talks to the account backend's authentication and database REST endpoints and keeps the
 * signed-in session. The access token lives only in memory, the refresh token in the SecretStore,
 * and the user object in the user settings. All requests pass through send(), whose headers come
 * from makeRequest(). sendAuthorised() first renews an expiring token through refreshSession() and
 * retries once on 401. refreshSession() lets one doRefresh() run at a time, which adopts, drops or
 * keeps the session and retries later. Coroutines that read members after an await copy the shared
 * _alive flag first, because the client may be destroyed while they are suspended.
 */
#include "services/supabaseclient.h"

#include "services/secretstore.h"
#include "utils/appsetting.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QUrlQuery>

#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcBackend, "parvello.backend")

namespace {

// Sent as a header only on requests to the authentication server.
constexpr char apiVersion[] = "2024-01-01";

// Both a parse error and valid JSON that is not an object, such as an array, give nullopt.
std::optional<QJsonObject> objectOf(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A session object of the authentication server, or nullopt when the body
// is not one.
std::optional<BackendSession> sessionOf(const QJsonObject &object)
{
    const QString access = object.value(QStringLiteral("access_token")).toString();
    const QString refresh = object.value(QStringLiteral("refresh_token")).toString();
    const std::optional<BackendUser> user = BackendUser::fromJson(object.value(QStringLiteral("user")).toObject());
    // An access token, a refresh token and a user with an id are all required.
    if (access.isEmpty() || refresh.isEmpty() || !user)
        return std::nullopt;
    BackendSession session;
    session.accessToken = access;
    session.refreshToken = refresh;
    session.user = *user;
    const QJsonValue expiresAt = object.value(QStringLiteral("expires_at"));
    const QJsonValue expiresIn = object.value(QStringLiteral("expires_in"));
    // An absolute expires_at wins. Otherwise expires_in counts from now, so 3600 read at 1000
    // gives 4600. With neither field, one hour is assumed.
    if (expiresAt.isDouble())
        session.expiresAt = qint64(expiresAt.toDouble());
    else if (expiresIn.isDouble())
        session.expiresAt = nowSeconds() + qint64(expiresIn.toDouble());
    else
        session.expiresAt = nowSeconds() + 3600;
    return session;
}

// For answers whose status was fine but whose body was not the expected object, so only the status
// is reported.
AuthException unexpectedAnswer(const HttpAnswer &answer)
{
    return AuthException(QStringLiteral("Unexpected answer from the authentication server (HTTP %1)").arg(answer.status),
                         answer.status);
}

} // namespace

// Only the id is required; email may be empty. The whole object is kept in json so persistUser()
// stores it as received.
std::optional<BackendUser> BackendUser::fromJson(const QJsonObject &object)
{
    const QString id = object.value(QStringLiteral("id")).toString();
    if (id.isEmpty())
        return std::nullopt;
    BackendUser user;
    user.id = id;
    user.email = object.value(QStringLiteral("email")).toString();
    user.json = object;
    return user;
}

AuthException authErrorOf(const HttpAnswer &answer)
{
    // No HTTP answer at all gives status 0 with the last argument true, the same flag set below
    // for 5xx answers.
    if (!answer.answered())
        return AuthException(answer.error, 0, QString(), true);
    const std::optional<QJsonObject> object = objectOf(answer.body);
    if (!object)
        return AuthException(QStringLiteral("Unexpected answer from the authentication server (HTTP %1)").arg(answer.status),
                             answer.status, QString(), answer.status >= 500);
    QString message;
    // The first non-empty string among these fields, checked in this order, becomes the message.
    for (const char *name : {"message", "msg", "error_description"}) {
        const QJsonValue value = object->value(QLatin1String(name));
        if (value.isString() && !value.toString().isEmpty()) {
            message = value.toString();
            break;
        }
    }
    QString code;
    if (object->value(QStringLiteral("code")).isString())
        code = object->value(QStringLiteral("code")).toString();
    else if (object->value(QStringLiteral("error_code")).isString())
        code = object->value(QStringLiteral("error_code")).toString();
    else if (object->value(QStringLiteral("error")).isString())
        code = object->value(QStringLiteral("error")).toString();
    // Example: a 422 whose body is only {"error":"x"} yields message "x" and code "x".
    if (message.isEmpty())
        message = code.isEmpty() ? QStringLiteral("Authentication request failed (HTTP %1)").arg(answer.status) : code;
    return AuthException(message, answer.status, code, answer.status >= 500);
}

// A trailing slash is cut from the base URL, so paths that begin with '/' join without doubling
// it.
SupabaseClient::SupabaseClient(const QString &baseUrl, const QString &clientKey, SecretStore *secrets,
                               QObject *parent)
    : QObject(parent)
    , _baseUrl(baseUrl.endsWith(u'/') ? baseUrl.chopped(1) : baseUrl)
    , _clientKey(clientKey)
    , _secrets(secrets)
    , _network(new QNetworkAccessManager(this))
{
    // Requests carry the client key and the session token: they follow no
    // redirect to another server.
    _network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    _refreshTimer.setSingleShot(true);
    // Each scheduleRefresh() restarts this single-shot timer; its timeout starts a refresh whose
    // task nobody awaits.
    connect(&_refreshTimer, &QTimer::timeout, this, [this] { refreshSession(); });
}

// _alive is shared with every coroutine that copied it; once cleared, they stop touching this
// object when they resume.
SupabaseClient::~SupabaseClient()
{
    *_alive = false;
}

// The key names below are shared by restoreSession(), adopt() and dropSession(); changing them
// leaves what earlier runs stored unread.
QString SupabaseClient::refreshTokenKey()
{
    return QStringLiteral("backend_refresh_token");
}

QString SupabaseClient::storedSessionKey()
{
    return QStringLiteral("backend_session_user");
}

std::optional<BackendUser> SupabaseClient::currentUser() const
{
    if (!_session)
        return std::nullopt;
    return _session->user;
}

QNetworkRequest SupabaseClient::makeRequest(const QString &path, Auth auth, bool authServer) const
{
    QNetworkRequest request{QUrl(_baseUrl + path)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("apikey", _clientKey.toUtf8());
    // An AccessToken request made without a session carries the client key as bearer.
    const QString bearer = auth == Auth::AccessToken && _session ? _session->accessToken : _clientKey;
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    if (authServer)
        request.setRawHeader("X-Supabase-Api-Version", apiVersion);
    return request;
}

QCoro::Task<HttpAnswer> SupabaseClient::send(QString path, QByteArray verb, QJsonObject body, Auth auth,
                                             bool authServer)
{
    const QNetworkRequest request = makeRequest(path, auth, authServer);
    // An empty body is omitted, except for POST and PUT, which send "{}".
    const QByteArray bytes = body.isEmpty() && verb != "POST" && verb != "PUT"
                                 ? QByteArray()
                                 : QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkAccessManager *network = _network;
    const HttpLimits limits = _limits;
    co_return co_await sendHttp(network, request, verb, bytes, limits);
}

QCoro::Task<HttpAnswer> SupabaseClient::sendAuthorised(QString path, QByteArray verb, QJsonObject body,
                                                       bool authServer)
{
    const auto alive = _alive;
    if (!_session)
        throw AuthException(QStringLiteral("Auth session missing!"), 401, QStringLiteral("session_not_found"));
    // The token is renewed first when it is empty, as after restoreSession(), or expires within 5
    // seconds. For example, expiresAt 1000 at now 996 renews.
    if (_session->accessToken.isEmpty() || _session->expiresAt <= nowSeconds() + 5) {
        co_await refreshSession();
        if (!*alive)
            throw AuthException(QStringLiteral("The account service has stopped"));
        if (!_session)
            throw AuthException(QStringLiteral("Auth session missing!"), 401, QStringLiteral("session_not_found"));
        // An empty token here means the refresh failed without a 4xx, since a 4xx would have
        // dropped the session. The error carries status 0, like an unreachable server.
        if (_session->accessToken.isEmpty())
            throw AuthException(QStringLiteral("Could not renew the session: the server is not reachable"), 0,
                                QString(), true);
    }
    HttpAnswer answer = co_await send(path, verb, body, Auth::AccessToken, authServer);
    if (!*alive)
        throw AuthException(QStringLiteral("The account service has stopped"));
    if (answer.answered() && answer.status == 401 && _session) {
        // The server thinks the access token has expired (clock skew, a
        // revoked token): renew it once and try again.
        const bool renewed = co_await refreshSession();
        if (!*alive)
            throw AuthException(QStringLiteral("The account service has stopped"));
        // When renewal fails, the first 401 answer is returned as is; there is only one retry.
        if (renewed && _session)
            answer = co_await send(path, verb, body, Auth::AccessToken, authServer);
    }
    co_return answer;
}

// Rebuilds a session from the stored user and the refresh token, with no access token, and then
// lets refreshSession() fetch one.
QCoro::Task<> SupabaseClient::restoreSession()
{
    const auto alive = _alive;
    const QString stored = AppSetting::getUserStringConfig(storedSessionKey(), QString());
    // With no stored user the start is signed out, and the secret store is not touched.
    if (stored.isEmpty())
        co_return;
    const std::optional<QJsonObject> object = objectOf(stored.toUtf8());
    const std::optional<BackendUser> user =
        object ? BackendUser::fromJson(object->value(QStringLiteral("user")).toObject()) : std::nullopt;
    const QString tokenKey = refreshTokenKey();
    const std::optional<QString> refreshToken = co_await _secrets->read(tokenKey);
    if (!*alive)
        co_return;
    // A stored user without a readable token, or the reverse, is cleared from both stores by
    // dropSession().
    if (!user || !refreshToken || refreshToken->isEmpty()) {
        qCInfo(lcBackend) << "Stored session is incomplete; starting signed out";
        const QString why = QStringLiteral("incomplete stored session");
        co_await dropSession(why);
        co_return;
    }
    BackendSession session;
    session.refreshToken = *refreshToken;
    session.user = *user;
    _session = session;
    // The restored user is announced before the network refresh, so it shows even when the server
    // cannot be reached.
    emit sessionChanged();
    co_await refreshSession();
}

QCoro::Task<bool> SupabaseClient::refreshSession()
{
    const auto alive = _alive;
    // A second caller waits for refreshFinished from the running refresh and shares its result,
    // instead of sending another request with the same token.
    if (_refreshing) {
        const bool renewed = co_await qCoro(this, &SupabaseClient::refreshFinished);
        co_return renewed;
    }
    if (!_session || _session->refreshToken.isEmpty())
        co_return false;
    _refreshing = true;
    bool renewed = false;
    // Any exception counts as a failed renewal, so _refreshing is reset and the waiters are
    // released.
    try {
        renewed = co_await doRefresh();
    } catch (...) {
        renewed = false;
    }
    if (!*alive)
        co_return false;
    _refreshing = false;
    emit refreshFinished(renewed);
    co_return renewed;
}

// Needs a session, which refreshSession() has checked before calling this.
QCoro::Task<bool> SupabaseClient::doRefresh()
{
    const auto alive = _alive;
    const QString usedToken = _session->refreshToken;
    QJsonObject body{{QStringLiteral("refresh_token"), usedToken}};
    const HttpAnswer answer = co_await send(QStringLiteral("/auth/v1/token?grant_type=refresh_token"), "POST", body,
                                            Auth::ClientKey, true);
    if (!*alive)
        co_return false;
    // Signed out (or in as someone else) while the refresh was on its way.
    if (!_session || _session->refreshToken != usedToken)
        co_return false;
    if (answer.answered() && answer.status == 200) {
        const std::optional<QJsonObject> object = objectOf(answer.body);
        const std::optional<BackendSession> session = object ? sessionOf(*object) : std::nullopt;
        if (session) {
            co_await adopt(*session);
            co_return true;
        }
    }
    // A 4xx means the refresh token was refused, so the session is dropped. 5xx and network errors
    // keep it for a later try.
    if (answer.answered() && answer.status >= 400 && answer.status < 500) {
        const AuthException error = authErrorOf(answer);
        const QString why = QStringLiteral("the server refused the session (%1)").arg(error.message());
        co_await dropSession(why);
        co_return false;
    }
    const QString why = answer.answered() ? QStringLiteral("HTTP %1").arg(answer.status) : answer.error;
    qCInfo(lcBackend).noquote() << QStringLiteral("Session refresh failed, kept for a later try: ") + why;
    if (*alive && _session) {
        // Replaces any pending schedule with a retry in 60 seconds.
        _refreshTimer.start(std::chrono::seconds(60));
    }
    co_return false;
}

QCoro::Task<> SupabaseClient::adopt(BackendSession session)
{
    const auto alive = _alive;
    // Compared before _session is overwritten.
    const bool sameUser = _session && _session->user.id == session.user.id;
    _session = session;
    // Memory, settings and timer are updated before the first await, so callers see the new
    // session right away.
    persistUser();
    scheduleRefresh();
    const QString key = refreshTokenKey();
    const QString token = session.refreshToken;
    // A different user is announced at once; for the same user the signal waits until the new
    // token has been written.
    if (!sameUser)
        emit sessionChanged();
    const bool kept = co_await _secrets->write(key, token);
    if (*alive && !kept)
        qCWarning(lcBackend) << "The session could not be stored; it ends with this run";
    if (*alive && sameUser)
        emit sessionChanged();
}

// Memory, timer and the stored user are cleared before the only await, so the signed-out state
// holds at once.
QCoro::Task<> SupabaseClient::dropSession(QString why)
{
    const auto alive = _alive;
    const bool hadSession = _session.has_value();
    _session.reset();
    _refreshTimer.stop();
    AppSetting::removeConfig(storedSessionKey());
    // sessionChanged is emitted only when a session existed, so repeated drops stay quiet.
    if (hadSession) {
        qCInfo(lcBackend).noquote() << QStringLiteral("Signed out on this device: ") + why;
        emit sessionChanged();
    }
    const QString key = refreshTokenKey();
    if (*alive)
        co_await _secrets->remove(key);
}

// Only {"user": ...} goes into settings; tokens are not part of it.
void SupabaseClient::persistUser()
{
    if (!_session)
        return;
    const QJsonObject stored{{QStringLiteral("user"), _session->user.json}};
    AppSetting::setUserStringConfig(storedSessionKey(),
                                    QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact)));
}

void SupabaseClient::scheduleRefresh()
{
    if (!_session || _session->expiresAt == 0)
        return;
    // The refresh fires _refreshMargin seconds before expiry, never below zero, and the wait is
    // capped at one day. For example, expiresAt 5000, margin 60 and now 1000 give 3940 s. An
    // expiresAt of 0 schedules nothing.
    const qint64 due = std::max<qint64>(0, _session->expiresAt - _refreshMargin - nowSeconds());
    // QTimer takes an int of milliseconds.
    _refreshTimer.start(std::chrono::milliseconds(std::min<qint64>(due * 1000, 24LL * 3600 * 1000)));
}

QCoro::Task<AuthAnswer> SupabaseClient::signInWithPassword(QString email, QString password)
{
    const auto alive = _alive;
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    const HttpAnswer answer =
        co_await send(QStringLiteral("/auth/v1/token?grant_type=password"), "POST", body, Auth::ClientKey, true);
    if (!*alive)
        throw AuthException(QStringLiteral("The account service has stopped"));
    // A missing or non-200 answer throws the server's error. A 200 without a complete session
    // throws unexpectedAnswer; otherwise the session is adopted before returning.
    if (!answer.answered() || answer.status != 200)
        throw authErrorOf(answer);
    const std::optional<QJsonObject> object = objectOf(answer.body);
    const std::optional<BackendSession> session = object ? sessionOf(*object) : std::nullopt;
    if (!session)
        throw unexpectedAnswer(answer);
    co_await adopt(*session);
    co_return AuthAnswer{session, session->user};
}

QCoro::Task<AuthAnswer> SupabaseClient::signUp(QString email, QString password, QString redirectTo)
{
    const auto alive = _alive;
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("data"), QJsonObject()}};
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("redirect_to"), QString::fromLatin1(QUrl::toPercentEncoding(redirectTo)));
    const QString path = QStringLiteral("/auth/v1/signup?") + query.toString(QUrl::FullyEncoded);
    const HttpAnswer answer = co_await send(path, "POST", body, Auth::ClientKey, true);
    if (!*alive)
        throw AuthException(QStringLiteral("The account service has stopped"));
    if (!answer.answered() || answer.status != 200)
        throw authErrorOf(answer);
    const std::optional<QJsonObject> object = objectOf(answer.body);
    if (!object)
        throw unexpectedAnswer(answer);
    // A full session signs the user in at once.
    if (const std::optional<BackendSession> session = sessionOf(*object)) {
        co_await adopt(*session);
        co_return AuthAnswer{session, session->user};
    }
    // With e-mail confirmation on, the answer is the user alone.
    co_return AuthAnswer{std::nullopt, BackendUser::fromJson(*object)};
}

QCoro::Task<> SupabaseClient::signOut()
{
    const auto alive = _alive;
    // The server is told only when there is an access token; a failed server call is only logged,
    // and the local session is dropped regardless.
    if (_session && !_session->accessToken.isEmpty()) {
        const HttpAnswer answer =
            co_await send(QStringLiteral("/auth/v1/logout?scope=local"), "POST", QJsonObject(), Auth::AccessToken, true);
        if (!*alive)
            co_return;
        if (!answer.answered() || answer.status >= 300)
            qCInfo(lcBackend).noquote() << QStringLiteral("Server sign-out failed, signing out here anyway: ") +
                                               authErrorOf(answer).message();
    }
    const QString why = QStringLiteral("signed out");
    co_await dropSession(why);
}

QCoro::Task<BackendUser> SupabaseClient::fetchUser()
{
    const auto alive = _alive;
    const HttpAnswer answer = co_await sendAuthorised(QStringLiteral("/auth/v1/user"), "GET", QJsonObject(), true);
    if (!*alive)
        throw AuthException(QStringLiteral("The account service has stopped"));
    if (!answer.answered() || answer.status != 200)
        throw authErrorOf(answer);
    const std::optional<QJsonObject> object = objectOf(answer.body);
    const std::optional<BackendUser> user = object ? BackendUser::fromJson(*object) : std::nullopt;
    if (!user)
        throw unexpectedAnswer(answer);
    co_return *user;
}

QCoro::Task<BackendUser> SupabaseClient::updateUser(QJsonObject attributes)
{
    const auto alive = _alive;
    const HttpAnswer answer = co_await sendAuthorised(QStringLiteral("/auth/v1/user"), "PUT", attributes, true);
    if (!*alive)
        throw AuthException(QStringLiteral("The account service has stopped"));
    if (!answer.answered() || answer.status != 200)
        throw authErrorOf(answer);
    const std::optional<QJsonObject> object = objectOf(answer.body);
    const std::optional<BackendUser> user = object ? BackendUser::fromJson(*object) : std::nullopt;
    if (!user)
        throw unexpectedAnswer(answer);
    // The session takes the new user only if it is still the same account.
    if (_session && _session->user.id == user->id) {
        _session->user = *user;
        persistUser();
        emit sessionChanged();
    }
    co_return *user;
}

QCoro::Task<QJsonValue> SupabaseClient::rpc(QString function, QJsonObject params)
{
    const auto alive = _alive;
    static const QRegularExpression name(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    // Only an identifier may follow the path prefix, so the name cannot add path segments or a
    // query.
    if (!name.match(function).hasMatch())
        throw AccountError(QStringLiteral("Invalid database function name"));
    const QString path = QStringLiteral("/rest/v1/rpc/") + function;
    HttpAnswer answer;
    // Signed in, the call carries the user's token; otherwise it carries the client key.
    if (_session)
        answer = co_await sendAuthorised(path, "POST", params, false);
    else
        answer = co_await send(path, "POST", params, Auth::ClientKey, false);
    if (!*alive)
        throw AccountError(QStringLiteral("The account service has stopped"));
    if (!answer.answered())
        throw AccountError(answer.error, 0, true);
    if (answer.status < 200 || answer.status >= 300) {
        const std::optional<QJsonObject> object = objectOf(answer.body);
        const QString message = object && object->value(QStringLiteral("message")).isString()
                                    ? object->value(QStringLiteral("message")).toString()
                                    : QStringLiteral("The database function %1 failed (HTTP %2)")
                                          .arg(function)
                                          .arg(answer.status);
        throw AccountError(message, answer.status, answer.status >= 500);
    }
    // An empty body, as from a function returning nothing, is returned as JSON null.
    if (answer.body.trimmed().isEmpty())
        co_return QJsonValue(QJsonValue::Null);
    // A scalar result is valid JSON too: wrap it to parse it.
    QJsonParseError error{};
    // Example: a body of 42 parses as [42], and element 0 is returned.
    const QJsonDocument document = QJsonDocument::fromJson("[" + answer.body + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        throw AccountError(QStringLiteral("Unexpected answer from the database function %1").arg(function),
                           answer.status);
    co_return document.array().at(0);
}
