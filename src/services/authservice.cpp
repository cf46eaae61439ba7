/*
 * Holds the app's signed-in state and carries out account operations through the backend client
 * that initialize() creates. instance() lazily creates one shared service parented to the
 * application object. initialize() must run before sign-in, sign-up or the status check can find a
 * client, and it then awaits the restoring of the stored session. Coroutines copy the shared
 * _alive flag before awaiting and check it afterwards, because the destructor clears it while
 * requests may still be running. Device logins and deletions carry the daily token from
 * dailyToken, the same one generateToken gives for the proxy URL.
 */
#include "services/authservice.h"

#include "buildconfig.h"
#include "services/autherror.h"
#include "services/deviceservice.h"
#include "services/secretstore.h"
#include "utils/appsetting.h"
#include "utils/apptranslations.h"
#include "utils/commonutil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QStringDecoder>

#include <exception>

Q_LOGGING_CATEGORY(lcAuth, "parvello.auth")

namespace {

const QString keyAuthApiBaseUrl = QStringLiteral("authApiBaseUrl");
const QString keyEmailVerifyUrl = QStringLiteral("emailVerifyUrl");
const QString keyLastLoginEmail = QStringLiteral("last_login_email");
const QString keyUserLogin = QStringLiteral("kUserLogin");

// A reference to one static pointer lets instance(), resetInstance() and the destroyed handler
// share the same slot.
AuthService *&sharedService()
{
    static AuthService *service = nullptr;
    return service;
}

// The override is used only when it is non-empty; an empty value falls back to the build-time
// backend URL.
QString &builtInBaseOverride()
{
    static QString url;
    return url;
}

// Gives the 32 lowercase hex digits of the MD5 of the UTF-8 text.
QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Renders any JSON value on one line for logs. For example, the number 3 prints as "3", and null
// or undefined print as "null".
QString compactJson(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(value.toDouble());
    return QStringLiteral("null");
}

// Gives the map shape deleteAccount returns instead of throwing: {"error": text, "status":
// "error", "code": n}.
QVariantMap failureMap(const QString &error, int code)
{
    return {{QStringLiteral("error"), error}, {QStringLiteral("status"), QStringLiteral("error")},
            {QStringLiteral("code"), code}};
}

// The text of the current exception inside a catch (...) handler.
QString currentErrorText()
{
    // Rethrowing the active exception is the only way to find its type from inside a catch (...).
    // Only call this from within a handler.
    try {
        throw;
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

AuthService &AuthService::instance()
{
    AuthService *&service = sharedService();
    if (!service) {
        // The application object owns the service. Once it is destroyed, the handler clears the
        // slot, and the next call creates a fresh service.
        service = new AuthService(QCoreApplication::instance());
        connect(service, &QObject::destroyed, [] { sharedService() = nullptr; });
    }
    return *service;
}

void AuthService::resetInstance()
{
    // Deleting triggers the destroyed handler, which also clears the slot. The explicit reset
    // covers the case where nothing was created, since deleting null does nothing.
    delete sharedService();
    sharedService() = nullptr;
}

AuthService::AuthService(QObject *parent)
    : QObject(parent)
{
}

AuthService::~AuthService()
{
    *_alive = false;
}

void AuthService::setSecretStore(std::unique_ptr<SecretStore> store)
{
    // Call this before initialize(), which builds the keychain store only when none is set and
    // hands the client a raw pointer to this store.
    _secrets = std::move(store);
}

void AuthService::setBuiltInBaseUrlForTesting(const QString &url)
{
    builtInBaseOverride() = url;
}

QString AuthService::builtInBaseUrl()
{
    return builtInBaseOverride().isEmpty() ? QString::fromUtf8(BuildConfig::backendUrl) : builtInBaseOverride();
}

std::optional<QString> AuthService::decodeClientKey(const QByteArray &base64, const QByteArray &passphrase,
                                                    QString *error)
{
    // Strict decoding: any character outside the Base64 alphabet makes the whole text fail,
    // instead of being skipped.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(base64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        if (error)
            *error = QStringLiteral("the stored key text is not Base64");
        return std::nullopt;
    }
    if (passphrase.isEmpty()) {
        if (error)
            *error = QStringLiteral("the pass phrase is empty");
        return std::nullopt;
    }
    QByteArray bytes = *decoded;
    // Each byte is XORed with the passphrase byte at i % size. With a three-byte passphrase, byte
    // 4 uses passphrase byte 1.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes[i] ^ passphrase[i % passphrase.size()]);
    // Stateless strict UTF-8 decoding sets hasError() on any invalid sequence, so a wrong
    // passphrase is reported rather than producing garbled text.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString key = utf8.decode(bytes);
    if (utf8.hasError()) {
        if (error)
            *error = QStringLiteral("the key is not UTF-8 text");
        return std::nullopt;
    }
    return key;
}

QString AuthService::clientKey()
{
    QString error;
    const std::optional<QString> key = decodeClientKey(QByteArray(BuildConfig::backendClientKeyText),
                                                       QByteArray(BuildConfig::backendKeyPassphrase), &error);
    if (!key) {
        qCWarning(lcAuth).noquote() << QStringLiteral("Error decrypting AnonKey: ") + error;
        // A failure returns the literal "invalid_key" instead of throwing, so initialize() and
        // resetPassword() always get a string to send.
        return QStringLiteral("invalid_key");
    }
    return *key;
}

QCoro::Task<> AuthService::initialize()
{
    // _initialized is set before the session restore is awaited, so a second call during the
    // restore returns at once rather than building a second client.
    if (_initialized)
        co_return;
    // A stored user setting takes precedence over the build-time backend URL. resetPassword
    // ignores this setting and always uses builtInBaseUrl().
    const QString base = AppSetting::getUserStringConfig(keyAuthApiBaseUrl, QString::fromUtf8(BuildConfig::backendUrl));
    if (!_secrets)
        _secrets = std::make_unique<KeychainStore>(QStringLiteral("Parvello"));
    _supabase = new SupabaseClient(base, clientKey(), _secrets.get(), this);
    _supabase->setLimits(_limits);
    // Every session change in the client is forwarded as userChanged.
    connect(_supabase, &SupabaseClient::sessionChanged, this, &AuthService::userChanged);
    _initialized = true;
    SupabaseClient *client = _supabase;
    co_await client->restoreSession();
}

bool AuthService::isAuthenticated() const
{
    return currentUser().has_value();
}

std::optional<BackendUser> AuthService::currentUser() const
{
    // Before initialize() nobody counts as signed in.
    return _supabase ? _supabase->currentUser() : std::nullopt;
}

QCoro::Task<> AuthService::recordDeviceAccess()
{
    DeviceService device(_supabase);
    device.setLimits(_limits);
    co_await device.recordDeviceAccess();
}

QCoro::Task<bool> AuthService::checkUserStatus(QString email)
{
    try {
        if (!_supabase)
            throw AccountError(QStringLiteral("The account service is not initialised"));
        const QString function = QStringLiteral("check_user_status");
        const QJsonObject params{{QStringLiteral("p_user_email"), email}};
        const QJsonValue answer = co_await _supabase->rpc(function, params);
        qCDebug(lcAuth).noquote() << QStringLiteral("User status check response: ") + compactJson(answer);
        const QJsonValue active = answer.toObject().value(QStringLiteral("is_active"));
        // Only an explicit boolean counts. A string "false" or a missing field is an error and is
        // treated as active below.
        if (!active.isBool())
            throw AccountError(QStringLiteral("the answer has no boolean \"is_active\""));
        co_return active.toBool();
    } catch (const std::exception &e) {
        qCDebug(lcAuth).noquote() << QStringLiteral("Error checking user status: ") + errorText(e);
    }
    // Every failure, including a missing client, ends here and counts as active. Only an explicit
    // is_active false blocks a sign-in.
    co_return true;
}

QCoro::Task<AuthAnswer> AuthService::signInWithPassword(QString email, QString password)
{
    const auto alive = _alive;
    try {
        if (!_supabase)
            throw AccountError(QStringLiteral("The account service is not initialised"));
        // The order is status check, password sign-in, device login, then the saved settings. A
        // throw at any step skips the later ones.
        const bool active = co_await checkUserStatus(email);
        if (!*alive)
            throw AccountError(QStringLiteral("The account service has stopped"));
        if (!active)
            throw AccountError(AppTranslations::tr(QStringLiteral("auth.errors.account_disabled")));
        SupabaseClient *client = _supabase;
        const AuthAnswer answer = co_await client->signInWithPassword(email, password);
        if (!*alive)
            throw AccountError(QStringLiteral("The account service has stopped"));
        // The device login runs only when the answer has a user. An exception from it propagates,
        // and then the last e-mail and login flag below are not written.
        if (answer.user)
            co_await recordUserDeviceLogin(true);
        AppSetting::setUserStringConfig(keyLastLoginEmail, email);
        AppSetting::setUserBoolConfig(keyUserLogin, true);
        co_return answer;
    } catch (...) {
        qCDebug(lcAuth).noquote() << QStringLiteral("Error signing in: ") + currentErrorText();
        throw;
    }
}

QCoro::Task<AuthAnswer> AuthService::signUp(QString email, QString password)
{
    try {
        if (!_supabase)
            throw AccountError(QStringLiteral("The account service is not initialised"));
        const QString redirect =
            AppSetting::getUserStringConfig(keyEmailVerifyUrl, QString::fromUtf8(BuildConfig::emailVerifyUrl)) +
            QStringLiteral("/confirm/");
        SupabaseClient *client = _supabase;
        co_return co_await client->signUp(email, password, redirect);
    } catch (...) {
        qCDebug(lcAuth).noquote() << QStringLiteral("Error signing up: ") + currentErrorText();
        throw;
    }
}

QCoro::Task<> AuthService::signOut()
{
    const auto alive = _alive;
    // This runs before the client signs out, because recording needs the current user.
    co_await recordUserDeviceLogin(false);
    if (!*alive || !_supabase)
        co_return;
    SupabaseClient *client = _supabase;
    co_await client->signOut();
    if (*alive)
        AppSetting::setUserBoolConfig(keyUserLogin, false);
}

QCoro::Task<QJsonObject> AuthService::recordUserDeviceLogin(bool signIn)
{
    const auto alive = _alive;
    try {
        const std::optional<BackendUser> user = currentUser();
        // A user exists only when the client exists, so _supabase is non-null past this check.
        if (!user)
            throw AccountError(QStringLiteral("User not authenticated"));
        const QString deviceId = getDeviceId();
        QString loginIp = QStringLiteral("127.0.0.1");
        QString userId = QString::fromUtf8(BuildConfig::placeholderUserId);
        // A sign-out sends the loopback IP and the placeholder user id. Only a sign-in looks up
        // the client IP and sends the real id.
        if (signIn) {
            DeviceService device(nullptr);
            device.setLimits(_limits);
            loginIp = co_await device.getClientIp();
            if (!*alive)
                throw AccountError(QStringLiteral("The account service has stopped"));
            userId = user->id;
        }
        if (loginIp.isEmpty())
            loginIp = QStringLiteral("127.0.0.1");
        // The token is made from the user id actually sent, so a sign-out token uses the
        // placeholder id.
        const QString token = dailyToken(userId, deviceId, QDateTime::currentDateTimeUtc().date());
        const QJsonObject params{{QStringLiteral("p_device_id"), deviceId},
                                 {QStringLiteral("p_user_id"), userId},
                                 {QStringLiteral("p_login_ip"), loginIp},
                                 {QStringLiteral("p_token"), token}};
        const QString function = QStringLiteral("record_user_device_login");
        SupabaseClient *client = _supabase;
        const QJsonValue answer = co_await client->rpc(function, params);
        if (!answer.isObject())
            throw AccountError(QStringLiteral("Failed to record device login"));
        const QJsonObject object = answer.toObject();
        // A server-side "error" member is only logged, and the object is still returned to the
        // caller.
        if (object.contains(QStringLiteral("error")))
            qCDebug(lcAuth).noquote() << QStringLiteral("Error from record_user_device_login: ") +
                                             compactJson(object.value(QStringLiteral("error")));
        co_return object;
    } catch (...) {
        qCDebug(lcAuth).noquote() << QStringLiteral("Error recording device login: ") + currentErrorText();
        throw;
    }
}

QCoro::Task<> AuthService::resetPassword(QString email)
{
    try {
        const QString key = clientKey();
        // Needs neither initialize() nor a session: the request goes straight to the built-in
        // backend with the client key.
        QNetworkRequest request{QUrl(builtInBaseUrl() + QStringLiteral("/auth/v1/recover"))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("apikey", key.toUtf8());
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);
        QNetworkAccessManager network;
        const QByteArray verb("POST");
        const HttpLimits limits = _limits;
        const HttpAnswer answer = co_await sendHttp(&network, request, verb, body, limits);
        // Only status 200 counts as sent. Any other answered status is a failure, even another
        // 2xx.
        if (answer.answered() && answer.status == 200)
            co_return;
        if (answer.answered()) {
            const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
            const QString msg = object.value(QStringLiteral("msg")).toString();
            // For an answer with status 429 and body {"msg":"m","error_code":"c"}, this throws
            // AuthException("m", 429, "c"). When error_code is not a string, the "error" member
            // supplies the code.
            const QString code = object.value(QStringLiteral("error_code")).isString()
                                     ? object.value(QStringLiteral("error_code")).toString()
                                     : object.value(QStringLiteral("error")).toString();
            throw AuthException(msg.isEmpty() ? QStringLiteral("Failed to send reset password email") : msg,
                                answer.status, code);
        }
        // No answer at all is marked as a network failure with status 0, so callers can offer a
        // retry.
        throw AuthException(answer.error.isEmpty() ? QStringLiteral("Reset password failed") : answer.error, 0,
                            QString(), true);
    } catch (const AuthException &) {
        throw;
    } catch (const std::exception &e) {
        // Every other failure is rethrown as an AuthException carrying the same text, so callers
        // see one exception type.
        throw AuthException(errorText(e));
    }
}

QCoro::Task<bool> AuthService::updateEmail(QString newEmail, QString currentPassword)
{
    const auto alive = _alive;
    try {
        const std::optional<BackendUser> user = currentUser();
        // No user or an empty address gives false without any request.
        if (!user || user->email.isEmpty())
            co_return false;
        SupabaseClient *client = _supabase;
        const QString email = user->email;
        try {
            // Signing in again with the current address verifies the password before the change.
            co_await client->signInWithPassword(email, currentPassword);
        } catch (const std::exception &e) {
            throw AccountError(QStringLiteral("Password verification failed: ") + errorText(e));
        }
        if (!*alive)
            co_return false;
        const QJsonObject attributes{{QStringLiteral("email"), newEmail}};
        co_await client->updateUser(attributes);
        co_return true;
    } catch (const std::exception &e) {
        qCDebug(lcAuth).noquote() << QStringLiteral("Error updating email: ") + errorText(e);
    }
    // Every failure is logged and turned into false; nothing is thrown to the caller.
    co_return false;
}

QCoro::Task<bool> AuthService::updatePassword(QString currentPassword, QString newPassword)
{
    const auto alive = _alive;
    try {
        const std::optional<BackendUser> user = currentUser();
        if (!user || user->email.isEmpty())
            co_return false;
        SupabaseClient *client = _supabase;
        const QString email = user->email;
        try {
            co_await client->signInWithPassword(email, currentPassword);
        } catch (const std::exception &) {
            // A wrong password surfaces as "Failed to update password: Current password is
            // incorrect", after the outer catch adds its prefix.
            throw AccountError(QStringLiteral("Current password is incorrect"));
        }
        if (!*alive)
            co_return false;
        const QJsonObject attributes{{QStringLiteral("password"), newPassword}};
        co_await client->updateUser(attributes);
        co_return true;
    } catch (const std::exception &e) {
        // Unlike updateEmail, failures are thrown, and only a missing user gives a plain false.
        throw AccountError(QStringLiteral("Failed to update password: ") + errorText(e));
    }
}

QCoro::Task<QVariantMap> AuthService::deleteAccount(QString email, QString password)
{
    const auto alive = _alive;
    try {
        if (!isAuthenticated())
            co_return failureMap(QStringLiteral("User not authenticated"), 401);
        SupabaseClient *client = _supabase;
        try {
            // The caller's address is used for re-authentication, not the session's address.
            co_await client->signInWithPassword(email, password);
        } catch (const std::exception &e) {
            qCDebug(lcAuth).noquote() << QStringLiteral("Error authenticating user for deletion: ") + errorText(e);
            co_return failureMap(QStringLiteral("Invalid email or password"), 401);
        }
        // The sign-in can replace the session, so signed-in status is checked again before the ids
        // are read.
        if (!*alive || !isAuthenticated())
            co_return failureMap(QStringLiteral("User not authenticated"), 401);
        const QString deviceId = getDeviceId();
        const QString userId = currentUser()->id;
        const QString token = dailyToken(userId, deviceId, QDateTime::currentDateTimeUtc().date());
        qCDebug(lcAuth).noquote() << QStringLiteral("Calling remove_user_end with: userID=") + userId +
                                         QStringLiteral(", email=") + email;
        const QString function = QStringLiteral("remove_user_end");
        const QJsonObject params{{QStringLiteral("p_device_id"), deviceId},
                                 {QStringLiteral("p_user_id"), userId},
                                 {QStringLiteral("p_token"), token},
                                 {QStringLiteral("p_email"), email}};
        const QJsonValue answer = co_await client->rpc(function, params);
        qCDebug(lcAuth).noquote() << QStringLiteral("Response from remove_user_end: ") + compactJson(answer);
        if (!*alive)
            co_return failureMap(QStringLiteral("Failed to process account deletion"), 500);
        if (!answer.isObject())
            co_return failureMap(QStringLiteral("Failed to process account deletion"), 500);
        const QJsonObject object = answer.toObject();
        // A refusal from the database function is returned as its own map, and the session stays
        // signed in.
        if (object.contains(QStringLiteral("error"))) {
            qCDebug(lcAuth).noquote() << QStringLiteral("Error from remove_user_end: ") +
                                             compactJson(object.value(QStringLiteral("error")));
            co_return object.toVariantMap();
        }
        // The sign-out happens only after a successful removal.
        co_await signOut();
        co_return object.toVariantMap();
    } catch (const std::exception &e) {
        qCDebug(lcAuth).noquote() << QStringLiteral("Error in deleteAccount: ") + errorText(e);
        // No std::exception escapes this method; every failure becomes a map with code 500.
        co_return failureMap(errorText(e), 500);
    }
}

QCoro::Task<> AuthService::setUserLoginState(bool loggedIn)
{
    // The flag is written at once; the coroutine only gives the call the same shape as the others.
    AppSetting::setUserBoolConfig(keyUserLogin, loggedIn);
    co_return;
}

QString AuthService::getUserId() const
{
    const std::optional<BackendUser> user = currentUser();
    // When nobody is signed in, the fixed signedOutUserId stands in for the user id.
    return user ? user->id : QString::fromLatin1(signedOutUserId);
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
    // The fallback is the first 16 hex digits of the MD5 of the current milliseconds, so each
    // failing call gives a different id.
    return md5Hex(QString::number(QDateTime::currentMSecsSinceEpoch())).left(16);
}

QString AuthService::generateToken() const
{
    // This calls CommonUtil::getDeviceId directly, without getDeviceId()'s fallback, so an
    // exception from it reaches the caller.
    return dailyToken(getUserId(), CommonUtil::getDeviceId(), QDateTime::currentDateTimeUtc().date());
}

QString AuthService::dailyToken(const QString &userId, const QString &deviceId, const QDate &utcDate)
{
    // For user "u" and device "d", this hashes "ud" followed by the eight yyyyMMdd digits of the
    // UTC day. The token is the same all day and changes at UTC midnight.
    return md5Hex(userId + deviceId + utcDate.toString(QStringLiteral("yyyyMMdd")));
}
