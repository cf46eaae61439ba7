// The account service against the local backend: start-up connection and
// restored sessions, sign-in, sign-up, sign-out, password reset, e-mail and
// password changes, account deletion, and what bad answers do to each.
#include "controllers/translationcontroller.h"
#include "localbackend.h"
#include "services/authservice.h"
#include "services/autherror.h"
#include "services/secretstore.h"
#include "services/supabaseclient.h"
#include "taskrunner.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"
#include "utils/dependencycontainer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTest>

using ParvelloTest::Failure;
using ParvelloTest::LocalBackend;
using ParvelloTest::run;
using ParvelloTest::ScriptedResponse;

namespace {

// The device reader installed in init returns this id, so every device record and daily token in
// the checks can be predicted.
const QString deviceId = QStringLiteral("device-0001");
// The address and password of the account the local backend is seeded with in init. Most cases
// sign in with them, and some cases compare them against what was sent or logged.
const QString email = QStringLiteral("ada@example.org");
const QString password = QStringLiteral("correct horse");

} // namespace

// Each private slot is one Qt Test case, and a slot ending in _data supplies the rows for the slot
// of the same name. init and cleanup run around every case, so each case starts with fresh
// preferences, a fresh local backend holding one seeded account, and a new AuthService singleton.
class TestAuthService final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once for the whole run, before the first case.
    void initTestCase();
    // Runs before every case and fails that case if the backend cannot start or the first
    // initialize fails.
    void init();
    void cleanup();

    void clientKeyIsRebuiltFromItsText_data();
    void clientKeyIsRebuiltFromItsText();
    void initializeTwiceMakesOneClient();
    void userStatus_data();
    void userStatus();
    void signInRecordsTheDevice();
    void signInFailures_data();
    void signInFailures();
    void inactiveAccountNeverReachesTheAuthServer();
    void slowServerEndsWithAClearFailure();
    void signUpSendsTheConfirmationLink();
    void signUpFailures_data();
    void signUpFailures();
    void sessionSurvivesARestart();
    void refreshRefusedSignsOutLocally_data();
    void refreshRefusedSignsOutLocally();
    void refreshWithoutNetworkKeepsTheSession();
    void expiredAccessTokenIsRefreshedOnce();
    void sessionIsRefreshedBeforeItExpires();
    void signOutRecordsTheDeviceFirst();
    void signOutWithFailingDeviceRecordStaysSignedIn();
    void resetPassword_data();
    void resetPassword();
    void updateEmail_data();
    void updateEmail();
    void updatePassword_data();
    void updatePassword();
    void deleteAccount();
    void deleteAccountFailures_data();
    void deleteAccountFailures();
    void noSecretReachesTheLog();

private:
    // Signs in with the seeded account and fails the calling case unless the service then reports
    // itself authenticated.
    void signIn();
    // Rebuilds the singleton and initializes it again, ignoring whether start-up failed, because
    // some callers expect it to fail.
    AuthService &restart();

    // This lives as long as the test object, so the pointer registered in initTestCase stays valid
    // for every case.
    TranslationController _translations;
    // This is replaced in every init and reset in cleanup. Requests it has received are counted
    // from the start of each case.
    std::unique_ptr<LocalBackend> _backend;
    // A non-owning pointer to the singleton. Every resetInstance call leaves it stale, so it is
    // always reassigned right after.
    AuthService *_auth = nullptr;
};

void TestAuthService::initTestCase()
{
    // Isolation happens once, before anything reads or writes preferences. After that, each init
    // clears the preferences again through resetPreferences.
    ParvelloTest::isolate();
    _translations.initTranslations();
    // The container holds a pointer to the member, not a copy, which is why the member has to
    // outlive every case.
    DependencyContainer::put(&_translations);
}

void TestAuthService::init()
{
    ParvelloTest::resetPreferences();
    // A fixed device id makes the expected p_device_id and dailyToken values deterministic.
    // cleanup removes the reader again by passing an empty function.
    CommonUtil::setDeviceIdReaderForTesting([] { return deviceId; });
    // The backend is started with the key the service itself sends. The seeded account lets signIn
    // and the status check succeed without extra setup.
    _backend = LocalBackend::start(AuthService::clientKey(), email, password);
    QVERIFY(_backend);
    // The singleton is dropped before it is fetched again, so no client, session or limits carry
    // over from the previous case.
    AuthService::resetInstance();
    _auth = &AuthService::instance();
    // The first field is a wait in milliseconds, as the 300 used later yields "within 0.3
    // seconds". Under the 2 MiB second field, a 10 MB answer is refused as too large.
    _auth->setLimits({2000, 2 * 1024 * 1024});
    QVERIFY(!run(_auth->initialize()).failed());
}

void TestAuthService::cleanup()
{
    // The service is dropped before the backend it is connected to, and the device reader is
    // restored last.
    AuthService::resetInstance();
    _backend.reset();
    CommonUtil::setDeviceIdReaderForTesting({});
}

void TestAuthService::signIn()
{
    // The failure message is passed to QVERIFY2 so that a failed sign-in shows the server's reason
    // in the test log.
    const auto result = run(_auth->signInWithPassword(email, password));
    QVERIFY2(!result.failed(), qPrintable(result.failure.message));
    QVERIFY(_auth->isAuthenticated());
}

// A new service on the same preferences and backend, as after a restart.
AuthService &TestAuthService::restart()
{
    AuthService::resetInstance();
    _auth = &AuthService::instance();
    // The limits are set again because they belong to the instance that resetInstance discarded.
    _auth->setLimits({2000, 2 * 1024 * 1024});
    // The result is not checked. A refused refresh during start-up, which
    // refreshRefusedSignsOutLocally depends on, must still return the new instance.
    run(_auth->initialize());
    return *_auth;
}

void TestAuthService::clientKeyIsRebuiltFromItsText_data()
{
    // Each row holds the encoded text, the phrase, and the expected key, where an empty key means
    // decoding must fail.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("phrase");
    QTest::addColumn<QString>("key");
    const QByteArray phrase = "abcdefghijklmnopqrstuvwxyz0";
    // This is deliberately longer than the 27-byte phrase and contains a multi-byte UTF-8
    // sequence. That way the phrase has to wrap around, and the decoded bytes have to be read as
    // UTF-8 rather than Latin-1.
    const QByteArray plain = "anon-key \xc3\xa9 longer than the phrase itself";
    QByteArray mixed = plain;
    // Each byte is XORed with the phrase byte at the same index modulo the phrase length, so byte
    // 27 uses phrase byte 0 again. decodeClientKey must undo this after base64 decoding.
    for (qsizetype i = 0; i < mixed.size(); ++i)
        mixed[i] = char(mixed[i] ^ phrase[i % phrase.size()]);
    QTest::newRow("round trip") << mixed.toBase64() << phrase << QString::fromUtf8(plain);
    // Asterisks are not base64, so decoding has to stop before the XOR step and report an error.
    QTest::newRow("not base64") << QByteArray("***") << phrase << QString();
    QByteArray notUtf8 = "\xff\xfe";
    // Here the two bytes are XORed with the first two phrase bytes. Undoing the XOR gives back
    // bytes that are not valid UTF-8, so decoding has to fail at the text step.
    for (qsizetype i = 0; i < notUtf8.size(); ++i)
        notUtf8[i] = char(notUtf8[i] ^ phrase[i]);
    QTest::newRow("not utf-8") << notUtf8.toBase64() << phrase << QString();
}

void TestAuthService::clientKeyIsRebuiltFromItsText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, phrase);
    QFETCH(QString, key);
    QString error;
    // The error string is written only through the pointer. The check on failure rows is that it
    // is no longer empty.
    const std::optional<QString> decoded = AuthService::decodeClientKey(text, phrase, &error);
    if (key.isEmpty()) {
        QVERIFY(!decoded);
        QVERIFY(!error.isEmpty());
    } else {
        // value_or turns a missing result into an empty string, so a wrong failure shows up as a
        // comparison mismatch instead of a crash.
        QCOMPARE(decoded.value_or(QString()), key);
    }
    // The build's own text gives a usable key, and the backend sees it.
    QVERIFY(AuthService::clientKey() != u"invalid_key");
    // Any request through the service's client will do here. The status check is used because it
    // needs no session, and its apikey header must carry the decoded key byte for byte.
    run(_auth->checkUserStatus(email));
    QCOMPARE(_backend->requests().last().header("apikey"), AuthService::clientKey().toUtf8());
}

void TestAuthService::initializeTwiceMakesOneClient()
{
    // The pointer is kept so that, after the second initialize, the comparison can show the same
    // object was reused rather than rebuilt.
    SupabaseClient *client = _auth->client();
    QVERIFY(client);
    QVERIFY(!run(_auth->initialize()).failed());
    QCOMPARE(_auth->client(), client);
    // The client must point at the local backend started in init, which shows initialize reads the
    // built-in address the test replaced.
    QCOMPARE(client->baseUrl(), _backend->baseUrl());
}

void TestAuthService::userStatus_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("logLine");
    // Only a JSON boolean is_active decides the result. In every other row the service reports the
    // user as active and logs an error line instead of the response line.
    QTest::newRow("active") << QByteArray(R"({"is_active":true})") << 200 << true << QStringLiteral("User status check response: ");
    QTest::newRow("inactive") << QByteArray(R"({"is_active":false})") << 200 << false << QStringLiteral("User status check response: ");
    QTest::newRow("unknown: no is_active") << QByteArray(R"({"exists":false})") << 200 << true << QStringLiteral("Error checking user status: ");
    // The string "false" is not a boolean, so this row counts as unknown and the user is treated
    // as active.
    QTest::newRow("is_active as text") << QByteArray(R"({"is_active":"false"})") << 200 << true << QStringLiteral("Error checking user status: ");
    // A 404 error body from the database gateway still yields true, and its message text appears
    // in the log line.
    QTest::newRow("function missing") << QByteArray(R"({"code":"PGRST202","details":null,"hint":null,"message":"Could not find the function public.check_user_status(p_user_email) in the schema cache"})") << 404 << true << QStringLiteral("Error checking user status: Could not find the function");
    QTest::newRow("gateway html") << QByteArray("<html><body>502 Bad Gateway</body></html>") << 502 << true << QStringLiteral("Error checking user status: ");
    QTest::newRow("truncated json") << QByteArray(R"({"is_act)") << 200 << true << QStringLiteral("Error checking user status: Unexpected answer");
}

void TestAuthService::userStatus()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(bool, active);
    QFETCH(QString, logLine);
    // Scripting the RPC path replaces the backend's own answer for this path only, so the other
    // endpoints behave normally.
    _backend->server().setResponse("/rest/v1/rpc/check_user_status", ScriptedResponse::json(answer, status));
    ParvelloTest::LogCapture log;
    const auto result = run(_auth->checkUserStatus(email));
    // The optional always holds a value in these rows: the status check yields true or false and
    // never nothing.
    QCOMPARE(result.value, std::optional<bool>(active));
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(u'\n')));
    const auto request = _backend->requestsTo("/rest/v1/rpc/check_user_status").last();
    QCOMPARE(request.method, QByteArray("POST"));
    // The RPC takes the address as its only named parameter, sent in a POST body.
    QCOMPARE(request.json(), QJsonObject({{QStringLiteral("p_user_email"), email}}));
}

void TestAuthService::signInRecordsTheDevice()
{
    ParvelloTest::LogCapture log;
    signIn();
    const QString userId = _backend->user(email)->id;
    QCOMPARE(_auth->getUserId(), userId);
    QCOMPARE(_auth->currentUser()->email, email);
    // A successful sign-in stores the address it used and sets the login flag in the user's
    // preferences.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_login_email"), QString()), email);
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("kUserLogin"), false), true);

    // Status check, then the sign-in, then one device record with the user's id.
    QStringList order;
    for (const auto &request : _backend->requests())
        order << QString::fromUtf8(request.path());
    // The status check comes before the token request, and the /ip lookup comes before the device
    // record, so the order is part of what the test fixes.
    QCOMPARE(order, QStringList({QStringLiteral("/rest/v1/rpc/check_user_status"), QStringLiteral("/auth/v1/token"),
                                 QStringLiteral("/ip"), QStringLiteral("/rest/v1/rpc/record_user_device_login")}));
    const auto signInRequest = _backend->requestsTo("/auth/v1/token").first();
    // The password grant is selected in the query string, while the address and password go in the
    // JSON body.
    QCOMPARE(signInRequest.query().queryItemValue(QStringLiteral("grant_type")), QStringLiteral("password"));
    QCOMPARE(signInRequest.json(), QJsonObject({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}));
    QCOMPARE(signInRequest.header("X-Supabase-Api-Version"), QByteArray("2024-01-01"));
    QCOMPARE(signInRequest.header("Content-Type"), QByteArray("application/json"));

    const auto record = _backend->requestsTo("/rest/v1/rpc/record_user_device_login").first();
    // The device record carries the user's id, the address returned by the /ip step, and a daily
    // token computed from the id, the device id, and the current UTC date. A case that straddles
    // UTC midnight could therefore compute a different date than the service did.
    QCOMPARE(record.json(), QJsonObject({{QStringLiteral("p_device_id"), deviceId},
                                         {QStringLiteral("p_user_id"), userId},
                                         {QStringLiteral("p_login_ip"), QStringLiteral("203.0.113.7")},
                                         {QStringLiteral("p_token"), AuthService::dailyToken(userId, deviceId, QDateTime::currentDateTimeUtc().date())}}));
    // On behalf of the user: the access token, not the client key.
    QVERIFY(record.header("Authorization").startsWith("Bearer "));
    QVERIFY(record.header("Authorization") != "Bearer " + AuthService::clientKey().toUtf8());
    // Any line containing "Error" would mean some step of the successful sign-in logged a failure.
    QVERIFY(!log.contains(QStringLiteral("Error")));
}

void TestAuthService::signInFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("secret");
    // A status of 0 in the scriptedStatus column means nothing is scripted and the backend judges
    // the credentials itself.
    QTest::addColumn<QByteArray>("scriptedBody"); // for /auth/v1/token; empty: the backend answers
    QTest::addColumn<int>("scriptedStatus");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");

    const int auth = int(Failure::Kind::Auth);
    QTest::newRow("wrong password") << email << QStringLiteral("wrong one") << QByteArray() << 0 << auth << QStringLiteral("Invalid login credentials");
    QTest::newRow("unknown address") << QStringLiteral("nobody@example.org") << password << QByteArray() << 0 << auth << QStringLiteral("Invalid login credentials");
    // Surrounding spaces are not trimmed, so the backend compares the padded text, finds no
    // account, and refuses.
    QTest::newRow("e-mail with spaces is sent as typed") << QStringLiteral(" ada@example.org ") << password << QByteArray() << 0 << auth << QStringLiteral("Invalid login credentials");
    QTest::newRow("300-character address") << QString(290, u'a') + QStringLiteral("@example.org") << password << QByteArray() << 0 << auth << QStringLiteral("Invalid login credentials");
    QTest::newRow("unicode address") << QStringLiteral("李@例子.中国") << password << QByteArray() << 0 << auth << QStringLiteral("Invalid login credentials");
    QTest::newRow("10000-character password") << email << QString(10000, u'x') << QByteArray() << 0 << auth << QStringLiteral("Invalid login credentials");
    // Older error bodies carry the text under "msg" or "error_description", and the message still
    // has to be taken from there.
    QTest::newRow("rate limit, old error form") << email << password
        << QByteArray(R"({"code":429,"error_code":"over_request_rate_limit","msg":"Request rate limit reached"})") << 429 << auth << QStringLiteral("Request rate limit reached");
    QTest::newRow("oldest error form") << email << password
        << QByteArray(R"({"error":"invalid_grant","error_description":"Invalid login credentials"})") << 400 << auth << QStringLiteral("Invalid login credentials");
    // A body that is not JSON, or is empty, or is cut off, becomes one fixed message that names
    // the HTTP status, for example 502 gives "(HTTP 502)".
    QTest::newRow("gateway html") << email << password << QByteArray("<html>502</html>") << 502 << auth << QStringLiteral("Unexpected answer from the authentication server (HTTP 502)");
    QTest::newRow("empty 200") << email << password << QByteArray("") << 200 << auth << QStringLiteral("Unexpected answer from the authentication server (HTTP 200)");
    QTest::newRow("truncated json 200") << email << password << QByteArray(R"({"access_token":"abc","refr)") << 200 << auth << QStringLiteral("Unexpected answer from the authentication server (HTTP 200)");
    // Ten MiB of spaces exceeds the 2 MiB set in init, so the size limit ends the request before
    // any parsing.
    QTest::newRow("10 MB answer") << email << password << QByteArray(10 * 1024 * 1024, ' ') << 200 << auth << QStringLiteral("The server's answer is too large");
}

void TestAuthService::signInFailures()
{
    QFETCH(QString, address);
    QFETCH(QString, secret);
    QFETCH(QByteArray, scriptedBody);
    QFETCH(int, scriptedStatus);
    QFETCH(int, kind);
    QFETCH(QString, message);
    // Only rows with a nonzero status install a scripted answer. The others rely on the backend
    // checking the seeded account.
    if (scriptedStatus)
        _backend->server().setResponse("/auth/v1/token", ScriptedResponse::json(scriptedBody, scriptedStatus));
    ParvelloTest::LogCapture log;
    const auto result = run(_auth->signInWithPassword(address, secret));
    QVERIFY(result.failed());
    QCOMPARE(int(result.failure.kind), kind);
    QCOMPARE(result.failure.message, message);
    // The log line is "Error signing in: " followed by exactly the message the result carries.
    QVERIFY(log.contains(QStringLiteral("Error signing in: ") + message));
    QVERIFY(!_auth->isAuthenticated());
    // A failed sign-in must leave no device record and no stored address behind.
    QCOMPARE(_backend->countOf("/rest/v1/rpc/record_user_device_login"), 0);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("last_login_email")));
    // Sent exactly as typed.
    QCOMPARE(_backend->requestsTo("/auth/v1/token").first().json().value(QStringLiteral("email")).toString(), address);
}

void TestAuthService::inactiveAccountNeverReachesTheAuthServer()
{
    // Marking the account inactive makes the status check answer false. The service then fails
    // with an Account-kind error before any token request.
    _backend->setActive(email, false);
    const auto result = run(_auth->signInWithPassword(email, password));
    QCOMPARE(result.failure.kind, Failure::Kind::Account);
    QCOMPARE(result.failure.message, QStringLiteral("This account has been disabled"));
    QCOMPARE(_backend->countOf("/auth/v1/token"), 0);
    QVERIFY(!_auth->isAuthenticated());

    // Unconfirmed addresses are turned away by the server itself.
    _backend->addUser(QStringLiteral("new@example.org"), password, false);
    const auto unconfirmed = run(_auth->signInWithPassword(QStringLiteral("new@example.org"), password));
    // The server's code and HTTP status pass through unchanged into the failure.
    QCOMPARE(unconfirmed.failure.message, QStringLiteral("Email not confirmed"));
    QCOMPARE(unconfirmed.failure.code, QStringLiteral("email_not_confirmed"));
    QCOMPARE(unconfirmed.failure.statusCode, 400);
}

void TestAuthService::slowServerEndsWithAClearFailure()
{
    // The limit is set on the client itself, not on the service. A 300 ms wait is rendered in the
    // message as 0.3 seconds.
    _auth->client()->setLimits({300, 1024 * 1024});
    // A silent answer never replies, so only the client's timeout can end the request.
    _backend->server().setResponse("/auth/v1/token", ScriptedResponse::silent());
    const auto result = run(_auth->signInWithPassword(email, password));
    QCOMPARE(result.failure.kind, Failure::Kind::Auth);
    QCOMPARE(result.failure.message, QStringLiteral("The server did not answer within 0.3 seconds"));
    QVERIFY(!_auth->isAuthenticated());
    QCOMPARE(_backend->countOf("/rest/v1/rpc/record_user_device_login"), 0);
}

void TestAuthService::signUpSendsTheConfirmationLink()
{
    // The redirect is built from this setting with "/confirm/" appended, and the same link is what
    // the backend stores for the new user.
    AppSetting::setUserStringConfig(QStringLiteral("emailVerifyUrl"), QStringLiteral("https://verify.example/app"));
    const auto result = run(_auth->signUp(QStringLiteral("new@example.org"), QStringLiteral("secret1")));
    QVERIFY(!result.failed());
    // With confirmation required, sign-up returns a user but no session, and the service stays
    // signed out.
    QVERIFY(!result.value->session);
    QVERIFY(result.value->user);
    QVERIFY(!_auth->isAuthenticated());
    const auto request = _backend->requestsTo("/auth/v1/signup").first();
    QCOMPARE(request.query().queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded),
             QStringLiteral("https://verify.example/app/confirm/"));
    QCOMPARE(request.json().value(QStringLiteral("password")).toString(), QStringLiteral("secret1"));
    QCOMPARE(_backend->user(QStringLiteral("new@example.org"))->confirmationRedirect,
             QStringLiteral("https://verify.example/app/confirm/"));

    // An address already registered: the server answers with a user whose
    // identities are empty and reveals nothing.
    const auto again = run(_auth->signUp(email, QStringLiteral("secret1")));
    QVERIFY(!again.failed());
    QVERIFY(again.value->user);
    // Success here only means the call went through. An empty identities array is the only sign
    // that the address was taken.
    QVERIFY(again.value->user->json.value(QStringLiteral("identities")).toArray().isEmpty());

    // With confirmation off the answer is a session: signed in at once.
    _backend->setConfirmationRequired(false);
    const auto direct = run(_auth->signUp(QStringLiteral("quick@example.org"), QStringLiteral("secret1")));
    QVERIFY(direct.value->session);
    QCOMPARE(_auth->currentUser()->email, QStringLiteral("quick@example.org"));
}

void TestAuthService::signUpFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("confirmation");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // All three refusals come back as HTTP 422 with a machine code and a readable message. The
    // service must keep both.
    QTest::newRow("weak password") << QStringLiteral("b@example.org") << QStringLiteral("12345") << true << QStringLiteral("weak_password") << QStringLiteral("Password should be at least 6 characters.");
    QTest::newRow("invalid address") << QStringLiteral("not an address") << QStringLiteral("secret1") << true << QStringLiteral("validation_failed") << QStringLiteral("Unable to validate email address: invalid format");
    // Duplicate addresses are refused outright only when confirmation is off. With it on, sign-up
    // succeeds with empty identities, as shown above.
    QTest::newRow("already registered") << email << QStringLiteral("secret1") << false << QStringLiteral("user_already_exists") << QStringLiteral("User already registered");
}

void TestAuthService::signUpFailures()
{
    QFETCH(QString, address);
    QFETCH(QString, secret);
    QFETCH(bool, confirmation);
    QFETCH(QString, code);
    QFETCH(QString, message);
    _backend->setConfirmationRequired(confirmation);
    ParvelloTest::LogCapture log;
    const auto result = run(_auth->signUp(address, secret));
    QCOMPARE(result.failure.kind, Failure::Kind::Auth);
    QCOMPARE(result.failure.code, code);
    QCOMPARE(result.failure.statusCode, 422);
    QCOMPARE(result.failure.message, message);
    // The log line is "Error signing up: " followed by the same message the result carries.
    QVERIFY(log.contains(QStringLiteral("Error signing up: ") + message));
}

void TestAuthService::sessionSurvivesARestart()
{
    signIn();
    // The refresh token from the first session is kept so the test can show that start-up consumed
    // it.
    const QString firstToken = _auth->client()->session()->refreshToken;
    // No keychain on a test machine: the fallback store holds the token.
    const QString stored = KeychainStore::fallbackKey(SupabaseClient::refreshTokenKey());
    // The refresh token is written under a key derived from the client's token key, inside
    // ordinary user preferences.
    QCOMPARE(AppSetting::getUserStringConfig(stored, QString()), firstToken);

    AuthService &again = restart();
    QVERIFY(again.isAuthenticated());
    QCOMPARE(again.currentUser()->email, email);
    // Start-up refreshed the session: the old token was used, a new one kept.
    const auto refresh = _backend->requestsTo("/auth/v1/token").last();
    QCOMPARE(refresh.query().queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    // The restarted service sent the stored token with the refresh_token grant. It then replaced
    // both the live session and the stored value with the new token.
    QCOMPARE(refresh.json().value(QStringLiteral("refresh_token")).toString(), firstToken);
    const QString secondToken = again.client()->session()->refreshToken;
    QVERIFY(secondToken != firstToken);
    QCOMPARE(AppSetting::getUserStringConfig(stored, QString()), secondToken);
    QVERIFY(!again.client()->session()->accessToken.isEmpty());
}

void TestAuthService::refreshRefusedSignsOutLocally_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Both the already-used and the session-not-found answers must end in a local sign-out,
    // whether the status is 400 or 403.
    QTest::newRow("already used") << QByteArray(R"({"code":"refresh_token_already_used","message":"Invalid Refresh Token: Already Used"})") << 400;
    QTest::newRow("session gone") << QByteArray(R"({"code":"session_not_found","message":"Session from session_id claim in JWT does not exist"})") << 403;
}

void TestAuthService::refreshRefusedSignsOutLocally()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    signIn();
    // This setting stands in for other user data, to show that a local sign-out removes only the
    // session keys.
    AppSetting::setUserStringConfig(QStringLiteral("last_notebook"), QStringLiteral("Work"));
    _backend->server().setResponse("/auth/v1/token", ScriptedResponse::json(body, status));
    AuthService &again = restart();
    QVERIFY(!again.isAuthenticated());
    // When signed out, the user id reads as the string "0".
    QCOMPARE(again.getUserId(), QStringLiteral("0"));
    QVERIFY(!AppSetting::isConfigExist(KeychainStore::fallbackKey(SupabaseClient::refreshTokenKey())));
    QVERIFY(!AppSetting::isConfigExist(SupabaseClient::storedSessionKey()));
    // Local data stays.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_notebook"), QString()), QStringLiteral("Work"));
    // The remembered address is kept, unlike the stored token and session.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("last_login_email"), QString()), email);
}

void TestAuthService::refreshWithoutNetworkKeepsTheSession()
{
    signIn();
    const QString token = _auth->client()->session()->refreshToken;
    // The token endpoint goes silent, so the start-up refresh times out instead of being refused.
    _backend->server().setResponse("/auth/v1/token", ScriptedResponse::silent());
    _auth->setLimits({300, 1024 * 1024});
    AuthService::resetInstance();
    // restart() cannot be used here, because the 300 ms limit has to be set before initialize, and
    // restart applies the 2000 ms limit.
    _auth = &AuthService::instance();
    _auth->setLimits({300, 1024 * 1024});
    run(_auth->initialize());
    // A timeout is not a refusal, so the restored session and its stored token stay in place
    // unchanged.
    QVERIFY(_auth->isAuthenticated());
    QCOMPARE(_auth->currentUser()->email, email);
    QCOMPARE(_auth->client()->session()->refreshToken, token);
    QCOMPARE(AppSetting::getUserStringConfig(KeychainStore::fallbackKey(SupabaseClient::refreshTokenKey()), QString()), token);

    // The network is back: the next call renews the session and goes through.
    _backend->server().clearResponse("/auth/v1/token");
    // With the endpoint answering again, fetchUser goes through. Whatever renewal it needs now
    // succeeds.
    const auto user = run(_auth->client()->fetchUser());
    QVERIFY2(!user.failed(), qPrintable(user.failure.message));
    QCOMPARE(user.value->email, email);
}

void TestAuthService::expiredAccessTokenIsRefreshedOnce()
{
    signIn();
    // Expiring the tokens makes the next /auth/v1/user call get refused, which forces one refresh
    // followed by one retry.
    _backend->expireAccessTokens();
    const int refreshesBefore = _backend->countOf("/auth/v1/token");
    const auto user = run(_auth->client()->fetchUser());
    QVERIFY2(!user.failed(), qPrintable(user.failure.message));
    QCOMPARE(_backend->countOf("/auth/v1/token") - refreshesBefore, 1);
    // Two user requests means the refused one plus the retry. The earlier sign-in made none, as
    // its request order shows.
    QCOMPARE(_backend->countOf("/auth/v1/user"), 2);

    // A token refused even after the refresh is not retried again.
    _backend->server().setResponse("/auth/v1/user", ScriptedResponse::json(R"({"code":"bad_jwt","message":"invalid JWT"})", 401));
    const auto refused = run(_auth->client()->fetchUser());
    QCOMPARE(refused.failure.code, QStringLiteral("bad_jwt"));
    // The count goes from 2 to 4: the first refused attempt, one refresh, and one retry that is
    // also refused. After that the service stops and returns the server's code.
    QCOMPARE(_backend->countOf("/auth/v1/user"), 4);
}

void TestAuthService::sessionIsRefreshedBeforeItExpires()
{
    // With a margin one less than the lifetime, the refresh falls due almost at once after
    // sign-in, well within the 5000 ms that QTRY waits.
    _backend->setAccessTokenLifetime(62);
    _auth->client()->setRefreshMargin(61);
    signIn();
    const QString first = _auth->client()->session()->refreshToken;
    // The session is checked for null on each poll, because a refresh in progress may briefly
    // leave none.
    QTRY_VERIFY_WITH_TIMEOUT(_auth->client()->session() && _auth->client()->session()->refreshToken != first, 5000);
    QVERIFY(_auth->isAuthenticated());
}

void TestAuthService::signOutRecordsTheDeviceFirst()
{
    signIn();
    // Requests made before sign-out are skipped, so that only the ones sign-out caused are
    // examined.
    const int before = int(_backend->requests().size());
    const auto result = run(_auth->signOut());
    QVERIFY2(!result.failed(), qPrintable(result.failure.message));
    QVERIFY(!_auth->isAuthenticated());
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("kUserLogin"), true), false);
    const auto after = _backend->requests().mid(before);
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0].path(), QByteArray("/rest/v1/rpc/record_user_device_login"));
    // A signed-out record uses a 36-character id that is not the user's, together with a local IP.
    // Its daily token is computed from that id, not from the user's.
    const QString placeholder = after[0].json().value(QStringLiteral("p_user_id")).toString();
    QCOMPARE(placeholder.size(), 36);
    QVERIFY(placeholder != _backend->user(email)->id);
    QCOMPARE(after[0].json().value(QStringLiteral("p_login_ip")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(after[0].json().value(QStringLiteral("p_token")).toString(),
             AuthService::dailyToken(placeholder, deviceId, QDateTime::currentDateTimeUtc().date()));
    QCOMPARE(after[1].path(), QByteArray("/auth/v1/logout"));
    // Sign-out ends the server-side session and removes the stored refresh token.
    QCOMPARE(_backend->sessionCount(), 0);
    QVERIFY(!AppSetting::isConfigExist(KeychainStore::fallbackKey(SupabaseClient::refreshTokenKey())));
}

void TestAuthService::signOutWithFailingDeviceRecordStaysSignedIn()
{
    signIn();
    _backend->server().setResponse("/rest/v1/rpc/record_user_device_login",
                                   ScriptedResponse::json("<html>503 Service Unavailable</html>", 503));
    ParvelloTest::LogCapture log;
    const auto result = run(_auth->signOut());
    QVERIFY(result.failed());
    QVERIFY(log.contains(QStringLiteral("Error recording device login: ")));
    QVERIFY(_auth->isAuthenticated());
    QCOMPARE(_backend->countOf("/auth/v1/logout"), 0);

    // Without a session there is nothing to record.
    _backend->server().clearResponse("/rest/v1/rpc/record_user_device_login");
    // With the record path answering again, sign-out completes. The direct call afterwards then
    // finds no session.
    QVERIFY(!run(_auth->signOut()).failed());
    const auto none = run(_auth->recordUserDeviceLogin(true));
    QCOMPARE(none.failure.message, QStringLiteral("User not authenticated"));
}

void TestAuthService::resetPassword_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // empty: success
    // An empty message means success. For failures, the message is a prefix the actual message
    // must start with.
    QTest::newRow("sent") << QByteArray("{}") << 200 << QString();
    QTest::newRow("rate limit with msg") << QByteArray(R"({"code":429,"error_code":"over_email_send_rate_limit","msg":"For security purposes, you can only request this after 60 seconds."})") << 429
                                         << QStringLiteral("For security purposes, you can only request this after 60 seconds.");
    // A body without "msg", or one that is not JSON, falls back to one fixed message.
    QTest::newRow("error without msg") << QByteArray(R"({"code":"unexpected_failure","message":"boom"})") << 500 << QStringLiteral("Failed to send reset password email");
    QTest::newRow("html") << QByteArray("<html>oops</html>") << 502 << QStringLiteral("Failed to send reset password email");
    // A status of 0 means no scripted answer. The built-in address is moved to where nothing
    // answers, and the failure starts with "Network error: ".
    QTest::newRow("no network") << QByteArray() << 0 << QStringLiteral("Network error: ");
}

void TestAuthService::resetPassword()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, message);
    // The request goes to the built-in backend, whatever the setting says.
    AppSetting::setUserStringConfig(QStringLiteral("authApiBaseUrl"), QStringLiteral("http://127.0.0.1:9"));
    if (status)
        _backend->server().setResponse("/auth/v1/recover", ScriptedResponse::json(body, status));
    else
        AuthService::setBuiltInBaseUrlForTesting(QStringLiteral("http://127.0.0.1:9"));
    // The leading space and capital letters must reach the backend exactly as typed.
    const QString typed = QStringLiteral(" Ada@Example.org");
    const auto result = run(_auth->resetPassword(typed));
    if (message.isEmpty()) {
        QVERIFY(!result.failed());
    } else {
        QCOMPARE(result.failure.kind, Failure::Kind::Auth);
        QVERIFY2(result.failure.message.startsWith(message), qPrintable(result.failure.message));
    }
    if (status) {
        const auto request = _backend->requestsTo("/auth/v1/recover").first();
        QCOMPARE(request.json(), QJsonObject({{QStringLiteral("email"), typed}}));
        QCOMPARE(request.header("apikey"), AuthService::clientKey().toUtf8());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // The status is 0 on success and the HTTP status on failure. It is checked only for rows
        // where the backend actually answered.
        QCOMPARE(result.failure.statusCode, message.isEmpty() ? 0 : status);
    }
}

void TestAuthService::updateEmail_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("newEmail");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("puts");
    // The puts column counts requests to /auth/v1/user. A wrong password ends the call before any
    // such request.
    QTest::newRow("right password") << password << QStringLiteral("ada@new.example") << true << 1;
    QTest::newRow("wrong password") << QStringLiteral("nope") << QStringLiteral("ada@new.example") << false << 0;
    QTest::newRow("address taken") << password << QStringLiteral("taken@example.org") << false << 1;
}

void TestAuthService::updateEmail()
{
    QFETCH(QString, given);
    QFETCH(QString, newEmail);
    QFETCH(bool, ok);
    QFETCH(int, puts);
    // Before signing in, updateEmail answers false without failing.
    QCOMPARE(run(_auth->updateEmail(newEmail, given)).value, std::optional<bool>(false)); // signed out
    // The second account exists so the address-taken row has an address to collide with.
    _backend->addUser(QStringLiteral("taken@example.org"), password);
    signIn();
    QCOMPARE(run(_auth->updateEmail(newEmail, given)).value, std::optional<bool>(ok));
    QCOMPARE(_backend->countOf("/auth/v1/user"), puts);
    if (ok) {
        // Pending until confirmed: the address itself is unchanged.
        QCOMPARE(_backend->user(email)->newEmail, newEmail);
        QCOMPARE(_auth->currentUser()->email, email);
        QCOMPARE(_auth->currentUser()->json.value(QStringLiteral("new_email")).toString(), newEmail);
    }
    // No outcome of an address change signs the user out.
    QVERIFY(_auth->isAuthenticated());
}

void TestAuthService::updatePassword_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("error"); // empty: success
    QTest::newRow("changed") << password << QStringLiteral("brand new one") << QString();
    // A very long new password is accepted as is.
    QTest::newRow("10000 characters") << password << QString(10000, u'p') << QString();
    // Refusals carry the prefix "Failed to update password: " followed by the reason.
    QTest::newRow("wrong current") << QStringLiteral("nope") << QStringLiteral("brand new one") << QStringLiteral("Failed to update password: Current password is incorrect");
    QTest::newRow("same password") << password << password << QStringLiteral("Failed to update password: New password should be different from the old password.");
}

void TestAuthService::updatePassword()
{
    QFETCH(QString, current);
    QFETCH(QString, next);
    QFETCH(QString, error);
    // Before signing in, updatePassword answers false without failing.
    QCOMPARE(run(_auth->updatePassword(current, next)).value, std::optional<bool>(false)); // signed out
    signIn();
    const auto result = run(_auth->updatePassword(current, next));
    if (error.isEmpty()) {
        QCOMPARE(result.value, std::optional<bool>(true));
        // The backend's stored password shows whether the change actually happened, not just what
        // the service reported.
        QCOMPARE(_backend->user(email)->password, next);
    } else {
        QCOMPARE(result.failure.message, error);
        QCOMPARE(_backend->user(email)->password, password);
    }
    QVERIFY(_auth->isAuthenticated());
}

void TestAuthService::deleteAccount()
{
    signIn();
    const QString userId = _backend->user(email)->id;
    ParvelloTest::LogCapture log;
    // Deletion reports its outcome in the returned object. A successful run carries status
    // "success".
    const auto result = run(_auth->deleteAccount(email, password));
    QVERIFY(!result.failed());
    QCOMPARE(result.value->value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    QVERIFY(!_backend->user(email));
    QVERIFY(!_auth->isAuthenticated());
    const auto remove = _backend->requestsTo("/rest/v1/rpc/remove_user_end").first();
    // The removal call carries the device id, the user's id, the daily token, and the address.
    QCOMPARE(remove.json(), QJsonObject({{QStringLiteral("p_device_id"), deviceId},
                                         {QStringLiteral("p_user_id"), userId},
                                         {QStringLiteral("p_token"), AuthService::dailyToken(userId, deviceId, QDateTime::currentDateTimeUtc().date())},
                                         {QStringLiteral("p_email"), email}}));
    QVERIFY(log.contains(QStringLiteral("Calling remove_user_end with: userID=") + userId + QStringLiteral(", email=") + email));
    QVERIFY(log.contains(QStringLiteral("Response from remove_user_end: ")));
    // The sign-out after it recorded the device as signed out.
    QCOMPARE(_backend->requestsTo("/rest/v1/rpc/record_user_device_login").last().json().value(QStringLiteral("p_login_ip")).toString(),
             QStringLiteral("127.0.0.1"));
}

void TestAuthService::deleteAccountFailures_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QByteArray>("removeAnswer"); // scripted answer of remove_user_end
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("removeCalls");
    // In these rows the call itself never fails. The error, and sometimes a code, are returned
    // inside the object, and a code of -1 means it is not checked.
    QTest::newRow("signed out") << false << password << QByteArray() << QStringLiteral("User not authenticated") << 401 << 0;
    // A wrong password stops deletion before remove_user_end is called, with code 401.
    QTest::newRow("wrong password") << true << QStringLiteral("nope") << QByteArray() << QStringLiteral("Invalid email or password") << 401 << 0;
    QTest::newRow("backend refuses") << true << password << QByteArray(R"({"error":"token mismatch","status":"error"})") << QStringLiteral("token mismatch") << -1 << 1;
    // A JSON null answer is not an object, so it is reported as code 500 with a fixed message.
    QTest::newRow("answer is not an object") << true << password << QByteArray("null") << QStringLiteral("Failed to process account deletion") << 500 << 1;
}

void TestAuthService::deleteAccountFailures()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, given);
    QFETCH(QByteArray, removeAnswer);
    QFETCH(QString, error);
    QFETCH(int, code);
    QFETCH(int, removeCalls);
    if (signedIn)
        signIn();
    if (!removeAnswer.isEmpty())
        _backend->server().setResponse("/rest/v1/rpc/remove_user_end", ScriptedResponse::json(removeAnswer, 200));
    const auto result = run(_auth->deleteAccount(email, given));
    QVERIFY(!result.failed());
    QCOMPARE(result.value->value(QStringLiteral("error")).toString(), error);
    if (code >= 0)
        QCOMPARE(result.value->value(QStringLiteral("code")).toInt(), code);
    QCOMPARE(_backend->countOf("/rest/v1/rpc/remove_user_end"), removeCalls);
    // A failed deletion leaves the sign-in state as it was and leaves the account on the backend.
    QCOMPARE(_auth->isAuthenticated(), signedIn);
    QVERIFY(_backend->user(email));
}

void TestAuthService::noSecretReachesTheLog()
{
    ParvelloTest::LogCapture log;
    // With the device RPC answering an error body, sign-in still succeeds, because signIn below
    // checks that, and the RPC's error text is logged.
    _backend->server().setResponse("/rest/v1/rpc/record_user_device_login", ScriptedResponse::json(R"({"error":"nope"})", 200));
    signIn();
    // The session is copied before restart, because start-up refreshes it and the old tokens must
    // still be searched for in the log.
    const BackendSession session = *_auth->client()->session();
    restart();
    // Failing password change, failing deletion, and sign-out each add their own log lines, so
    // those paths are searched as well.
    run(_auth->updatePassword(QStringLiteral("wrong"), QStringLiteral("whatever1")));
    run(_auth->deleteAccount(email, QStringLiteral("wrong")));
    run(_auth->signOut());
    QVERIFY(log.contains(QStringLiteral("Error from record_user_device_login: nope")));
    const QString all = log.lines().join(u'\n');
    QVERIFY(!all.contains(session.refreshToken));
    QVERIFY(!all.contains(session.accessToken));
    // Neither of the session's tokens, the client key, nor the account password may appear
    // anywhere in the captured log.
    QVERIFY(!all.contains(AuthService::clientKey()));
    QVERIFY(!all.contains(password));
}

QTEST_GUILESS_MAIN(TestAuthService)
#include "tst_authservice.moc"
