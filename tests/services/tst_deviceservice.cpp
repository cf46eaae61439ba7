// The device access record: its facts, the IP lookup with its backup, and
// the record itself against the local backend; and the store that keeps the
// session's secret (system keychain, or the preferences where none runs).
#include "localbackend.h"
#include "services/authservice.h"
#include "services/deviceinfo.h"
#include "services/deviceservice.h"
#include "services/secretstore.h"
#include "services/supabaseclient.h"
#include "taskrunner.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QDateTime>
#include <QTest>

using ParvelloTest::LocalBackend;
using ParvelloTest::run;
using ParvelloTest::ScriptedHttpServer;
using ParvelloTest::ScriptedResponse;

namespace {

// A DeviceInfoSource whose product name is one fixed string, so the facts, the platform string and
// the recorded body these tests expect do not depend on the machine that runs them.
class FixedInfo final : public DeviceInfoSource
{
public:
    QString productName() const override { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); }
};

// An in-memory keychain that works, counting what reaches it.
struct FakeKeychain
{
    // Keyed by service and key joined with a slash: service "S" and key "k" are stored under
    // "S/k", the form the tests read back.
    QHash<QString, QString> entries;
    // Raised once for every Read, Write or Remove that reaches the keychain, whatever its outcome.
    int calls = 0;

    // The returned callable captures this, so the FakeKeychain must outlive any KeychainStore it
    // is handed to; each test declares it before the store, so the store is destroyed first.
    KeychainStore::Keychain function()
    {
        return [this](KeychainStore::Operation operation, QString service, QString key,
                      QString value) -> QCoro::Task<KeychainStore::Result> {
            ++calls;
            const QString slot = service + u'/' + key;
            KeychainStore::Result result;
            switch (operation) {
            case KeychainStore::Operation::Read:
                // A missing slot reports NotFound, and QHash::value then gives an empty QString; a
                // slot holding an empty string still reads as found.
                if (!entries.contains(slot))
                    result.status = KeychainStore::Result::Status::NotFound;
                result.value = entries.value(slot);
                break;
            // A second write to the same slot replaces the first value; the result keeps its
            // default status.
            case KeychainStore::Operation::Write:
                entries.insert(slot, value);
                break;
            // Removing a slot that is not there changes nothing and still returns the default
            // result.
            case KeychainStore::Operation::Remove:
                entries.remove(slot);
                break;
            }
            co_return result;
        };
    }
};

} // namespace

class TestDeviceService final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ParvelloTest::isolate(); }
    void init();
    void cleanup();

    void factsNameThisSystem();
    void windowsProductName_data();
    void windowsProductName();
    void clientIp_data();
    void clientIp();
    void recordSendsTheFacts();
    void recordFailures_data();
    void recordFailures();
    void tokenIsTheSameAllDay();

    void keychainKeepsTheSecretOutOfThePreferences();
    void withoutKeychainThePreferencesHoldItAndTheLogSaysSoOnce();
    void aSecretKeptWithoutKeychainMovesIntoIt();
    void systemKeychainWithoutServiceFallsBack();

private:
    // A fresh local backend for every test, created in init and destroyed in cleanup, so requests
    // recorded by one test never show up in the next.
    std::unique_ptr<LocalBackend> _backend;
    // Passed by address to each DeviceService, so it must outlive them; as a member it outlives
    // every DeviceService, which are all locals of the test functions.
    FixedInfo _info;
};

// Runs before every test: the preferences are reset so IP URLs or fallback secrets written by one
// test cannot leak into the next.
void TestDeviceService::init()
{
    ParvelloTest::resetPreferences();
    // Every device id in this file comes from this reader, so "device-7" is what the facts, the
    // recorded body and the token are compared against.
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("device-7"); });
    // The backend is started with the same client key that the record request must send; a null
    // result fails the test at once.
    _backend = LocalBackend::start(AuthService::clientKey());
    QVERIFY(_backend);
}

void TestDeviceService::cleanup()
{
    // The backend goes first, then the device id reader installed in init is cleared with an empty
    // function.
    _backend.reset();
    CommonUtil::setDeviceIdReaderForTesting({});
}

void TestDeviceService::factsNameThisSystem()
{
    // No client is given: reading the facts makes no request, which this test shows by running
    // without one.
    DeviceService device(nullptr, &_info);
    const QVariantMap facts = *run(device.getDeviceAndPlatformInfo()).value;
    QCOMPARE(facts.value(QStringLiteral("deviceId")).toString(), QStringLiteral("device-7"));
    // platformLite is the platform alone, while platformName below is the platform, one space and
    // the product name; osVersion carries the product name without the platform.
    QCOMPARE(facts.value(QStringLiteral("platformLite")).toString(), CommonUtil::getPlatform());
    QCOMPARE(facts.value(QStringLiteral("platformName")).toString(),
             CommonUtil::getPlatform() + QStringLiteral(" Debian GNU/Linux 12 (bookworm)"));
    QCOMPARE(facts.value(QStringLiteral("osVersion")).toString(), QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    QCOMPARE(facts.value(QStringLiteral("appVersion")).toString(), CommonUtil::getAppVersion());
    QCOMPARE(facts.value(QStringLiteral("isVirtual")), QVariant(false));
    QCOMPARE(facts.value(QStringLiteral("isEmulator")), QVariant(false));
    // The system's own name is not empty on a real machine.
    QVERIFY(!SystemDeviceInfo().productName().isEmpty());
}

// Each row gives the registry's product name, the build number and the expected name: build 22000
// turns "Windows 10 Pro" into "Windows 11 Pro", build 19045 keeps it, and a missing registry value
// gives a null name whatever the build.
void TestDeviceService::windowsProductName_data()
{
    QTest::addColumn<QString>("registry");
    QTest::addColumn<int>("build");
    QTest::addColumn<QString>("name");
    QTest::newRow("windows 10") << QStringLiteral("Windows 10 Pro") << 19045 << QStringLiteral("Windows 10 Pro");
    QTest::newRow("windows 11 calls itself 10") << QStringLiteral("Windows 10 Pro") << 22000 << QStringLiteral("Windows 11 Pro");
    QTest::newRow("missing value") << QString() << 22631 << QString();
}

void TestDeviceService::windowsProductName()
{
    QFETCH(QString, registry);
    QFETCH(int, build);
    QFETCH(QString, name);
    // The static helper is called directly, so these rows run on every platform, not only on
    // Windows.
    QCOMPARE(SystemDeviceInfo::windowsProductName(registry, build), name);
}

// primaryLogs and backupLogs say whether that source's failure line must appear. An error status
// (500, 429, 503) falls through to the next source without a log line; a 200 answer whose body is
// not a JSON object with a text "ip" is logged and falls through; when both fail the result is
// 127.0.0.1.
void TestDeviceService::clientIp_data()
{
    QTest::addColumn<QByteArray>("primaryBody");
    QTest::addColumn<int>("primaryStatus");
    QTest::addColumn<QByteArray>("backupBody");
    QTest::addColumn<int>("backupStatus");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("primaryLogs");
    QTest::addColumn<bool>("backupLogs");
    // Fields other than "ip" in the backup answer are ignored.
    const QByteArray good = R"({"ip":"198.51.100.4","city":"x"})";
    QTest::newRow("primary answers") << QByteArray(R"({"ip":"203.0.113.9"})") << 200 << good << 200 << QStringLiteral("203.0.113.9") << false << false;
    QTest::newRow("primary 500, backup answers") << QByteArray("oops") << 500 << good << 200 << QStringLiteral("198.51.100.4") << false << false;
    QTest::newRow("primary 429") << QByteArray("slow down") << 429 << good << 200 << QStringLiteral("198.51.100.4") << false << false;
    QTest::newRow("primary html") << QByteArray("<html>hi</html>") << 200 << good << 200 << QStringLiteral("198.51.100.4") << true << false;
    QTest::newRow("primary plain text") << QByteArray("203.0.113.9") << 200 << good << 200 << QStringLiteral("198.51.100.4") << true << false;
    QTest::newRow("primary without ip") << QByteArray(R"({"address":"203.0.113.9"})") << 200 << good << 200 << QStringLiteral("198.51.100.4") << true << false;
    QTest::newRow("ip not text") << QByteArray(R"({"ip":7})") << 200 << good << 200 << QStringLiteral("198.51.100.4") << true << false;
    // The backup's "[1]" is valid JSON but not an object, so it is logged as a failure like the
    // HTML from the primary.
    QTest::newRow("both fail") << QByteArray("<html/>") << 200 << QByteArray("[1]") << 200 << QStringLiteral("127.0.0.1") << true << true;
    QTest::newRow("both 503") << QByteArray() << 503 << QByteArray() << 503 << QStringLiteral("127.0.0.1") << false << false;
}

void TestDeviceService::clientIp()
{
    QFETCH(QByteArray, primaryBody);
    QFETCH(int, primaryStatus);
    QFETCH(QByteArray, backupBody);
    QFETCH(int, backupStatus);
    QFETCH(QString, ip);
    QFETCH(bool, primaryLogs);
    QFETCH(bool, backupLogs);
    _backend->server().setResponse("/primary", ScriptedResponse::json(primaryBody, primaryStatus));
    _backend->server().setResponse("/backup", ScriptedResponse::json(backupBody, backupStatus));
    // The two user settings point the lookup at the scripted server's paths; init's reset of the
    // preferences removes them again for the next test.
    AppSetting::setUserStringConfig(QStringLiteral("getipurldefault"), _backend->baseUrl() + QStringLiteral("/primary"));
    AppSetting::setUserStringConfig(QStringLiteral("getipurlbackup"), _backend->baseUrl() + QStringLiteral("/backup"));
    // The capture is created before the service, so every line the lookup writes is caught.
    ParvelloTest::LogCapture log;
    DeviceService device(nullptr, &_info);
    QCOMPARE(*run(device.getClientIp()).value, ip);
    QCOMPARE(log.contains(QStringLiteral("Failed to get IP from primary source: ")), primaryLogs);
    QCOMPARE(log.contains(QStringLiteral("Failed to get IP from backup source: ")), backupLogs);
    // Requests are recorded in order, so the first one is the lookup sent to the primary source.
    QCOMPARE(_backend->requests().first().method, QByteArray("GET"));
}

void TestDeviceService::recordSendsTheFacts()
{
    // Both IP endpoints unreachable: sent anyway, with the loop-back address.
    AppSetting::setUserStringConfig(QStringLiteral("getipurldefault"), QStringLiteral("http://127.0.0.1:9/ip"));
    AppSetting::setUserStringConfig(QStringLiteral("getipurlbackup"), QStringLiteral("http://127.0.0.1:9/ip"));
    // The client talks to the local backend with the client key, which the assertions below expect
    // as both apikey and Bearer token.
    SupabaseClient client(_backend->baseUrl(), AuthService::clientKey(), nullptr);
    DeviceService device(&client, &_info);
    ParvelloTest::LogCapture log;
    // answer.value holds the call's result; checking both it and its truth tells a finished,
    // successful record from a task that produced nothing.
    const auto answer = run(device.recordDeviceAccess());
    QVERIFY(answer.value && *answer.value);
    QCOMPARE(answer.value->value().value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    QVERIFY(log.contains(QStringLiteral("Failed to get IP from primary source: ")));
    QVERIFY(log.contains(QStringLiteral("Failed to get IP from backup source: ")));
    // first() needs at least one request to that path; none would abort the test rather than fail
    // a comparison.
    const auto request = _backend->requestsTo("/rest/v1/rpc/record_device_access").first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.header("apikey"), AuthService::clientKey().toUtf8());
    QCOMPARE(request.header("Authorization"), "Bearer " + AuthService::clientKey().toUtf8());
    // Both IP fields carry the loop-back fallback, p_platform equals the platformName fact, and
    // p_token is built from the same device id the reader returns.
    QCOMPARE(request.json(),
             QJsonObject({{QStringLiteral("p_device_id"), QStringLiteral("device-7")},
                          {QStringLiteral("p_token"), DeviceService::_generateToken(QStringLiteral("device-7"))},
                          {QStringLiteral("p_first_access_ip"), QStringLiteral("127.0.0.1")},
                          {QStringLiteral("p_last_access_ip"), QStringLiteral("127.0.0.1")},
                          {QStringLiteral("p_app_version"), CommonUtil::getAppVersion()},
                          {QStringLiteral("p_platform"), CommonUtil::getPlatform() + QStringLiteral(" Debian GNU/Linux 12 (bookworm)")},
                          {QStringLiteral("p_is_virtual"), false},
                          {QStringLiteral("p_is_emulator"), false}}));
}

// In every row the record ends with a false value instead of a failed task; lines lists the log
// texts that must appear, and other lines are not checked.
void TestDeviceService::recordFailures_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("refused") << QByteArray(R"({"error":"bad token"})") << 200
                             << QStringList{QStringLiteral("Error from record_device_access: bad token")};
    // A JSON error with status 404 produces the detailed lines and then the generic one; an HTML
    // 504 only gets "Error details:" and the generic line checked.
    QTest::newRow("function missing") << QByteArray(R"({"code":"PGRST202","details":null,"hint":null,"message":"Could not find the function public.record_device_access"})") << 404
                                      << QStringList{QStringLiteral("Error details:"), QStringLiteral("Error: Could not find the function"),
                                                     QStringLiteral("Stack trace: "), QStringLiteral("Error recording device access: Failed to record device access")};
    QTest::newRow("gateway html") << QByteArray("<html>504</html>") << 504
                                  << QStringList{QStringLiteral("Error details:"), QStringLiteral("Error recording device access: Failed to record device access")};
    QTest::newRow("answer not an object") << QByteArray("[]") << 200
                                          << QStringList{QStringLiteral("Error recording device access: Failed to record device access")};
}

void TestDeviceService::recordFailures()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    _backend->server().setResponse("/rest/v1/rpc/record_device_access", ScriptedResponse::json(body, status));
    SupabaseClient client(_backend->baseUrl(), AuthService::clientKey(), nullptr);
    DeviceService device(&client, &_info);
    ParvelloTest::LogCapture log;
    const auto answer = run(device.recordDeviceAccess());
    // The task itself completes, and the failure is carried as a false value.
    QVERIFY(!answer.failed());
    QVERIFY(answer.value && !*answer.value);
    // On a miss, the message is the missing line followed by the whole captured log.
    for (const QString &line : lines)
        QVERIFY2(log.contains(line), qPrintable(line + u'\n' + log.lines().join(u'\n')));
}

// The token is the daily token for an empty first argument, the device id and today's UTC date: 32
// characters, and different from the next day's.
void TestDeviceService::tokenIsTheSameAllDay()
{
    const QString token = DeviceService::_generateToken(QStringLiteral("device-7"));
    QCOMPARE(token, AuthService::dailyToken(QString(), QStringLiteral("device-7"), QDateTime::currentDateTimeUtc().date()));
    QCOMPARE(token.size(), 32);
    QVERIFY(token != AuthService::dailyToken(QString(), QStringLiteral("device-7"), QDateTime::currentDateTimeUtc().date().addDays(1)));
}

void TestDeviceService::keychainKeepsTheSecretOutOfThePreferences()
{
    FakeKeychain keychain;
    // The store is given a service name and the keychain to use; every key is kept in the keychain
    // under that service.
    KeychainStore store(QStringLiteral("Parvello"), keychain.function());
    QVERIFY(*run(store.write(QStringLiteral("token"), QStringLiteral("s3cret"))).value);
    QCOMPARE(keychain.entries.value(QStringLiteral("Parvello/token")), QStringLiteral("s3cret"));
    // A successful keychain write leaves no preference under the fallback key.
    QVERIFY(!AppSetting::isConfigExist(KeychainStore::fallbackKey(QStringLiteral("token"))));
    QCOMPARE(*run(store.read(QStringLiteral("token"))).value, std::optional<QString>(QStringLiteral("s3cret")));
    QVERIFY(!run(store.remove(QStringLiteral("token"))).failed());
    // After remove, read gives an empty optional, not an empty string.
    QCOMPARE(*run(store.read(QStringLiteral("token"))).value, std::optional<QString>());
    QVERIFY(!store.usesFallback());
}

void TestDeviceService::withoutKeychainThePreferencesHoldItAndTheLogSaysSoOnce()
{
    ParvelloTest::LogCapture log;
    // unavailableKeychain makes the store write the preferences under fallbackKey(key).
    KeychainStore store(QStringLiteral("Parvello"), KeychainStore::unavailableKeychain());
    // Reading a key that was never written gives an empty optional, even with no keychain.
    QCOMPARE(*run(store.read(QStringLiteral("token"))).value, std::optional<QString>());
    QVERIFY(*run(store.write(QStringLiteral("token"), QStringLiteral("s3cret"))).value);
    QCOMPARE(*run(store.read(QStringLiteral("token"))).value, std::optional<QString>(QStringLiteral("s3cret")));
    QCOMPARE(AppSetting::getUserStringConfig(KeychainStore::fallbackKey(QStringLiteral("token")), QString()),
             QStringLiteral("s3cret"));
    QVERIFY(store.usesFallback());
    run(store.remove(QStringLiteral("token")));
    QVERIFY(!AppSetting::isConfigExist(KeychainStore::fallbackKey(QStringLiteral("token"))));
    // Across the read, write, read and remove above, the secret never appears in the log and the
    // no-keychain notice appears exactly once.
    int notices = 0;
    for (const QString &line : log.lines()) {
        QVERIFY(!line.contains(QStringLiteral("s3cret")));
        notices += line.contains(QStringLiteral("No keychain service is available")) ? 1 : 0;
    }
    QCOMPARE(notices, 1);
}

void TestDeviceService::aSecretKeptWithoutKeychainMovesIntoIt()
{
    // A value written under the fallback key beforehand stands for a secret kept earlier without a
    // keychain.
    AppSetting::setUserStringConfig(KeychainStore::fallbackKey(QStringLiteral("token")), QStringLiteral("older"));
    FakeKeychain keychain;
    KeychainStore store(QStringLiteral("Parvello"), keychain.function());
    QCOMPARE(*run(store.read(QStringLiteral("token"))).value, std::optional<QString>(QStringLiteral("older")));
    // One read returns the old value, copies it into the keychain and deletes the preference, so
    // nothing is left to move later.
    QCOMPARE(keychain.entries.value(QStringLiteral("Parvello/token")), QStringLiteral("older"));
    QVERIFY(!AppSetting::isConfigExist(KeychainStore::fallbackKey(QStringLiteral("token"))));
}

void TestDeviceService::systemKeychainWithoutServiceFallsBack()
{
    // Only where no keychain service runs (CI, containers): a developer's
    // own keychain is left alone.
    if (KeychainStore::keychainServiceRuns())
        QSKIP("a keychain service runs here");
    ParvelloTest::LogCapture log;
    // Its own service name keeps this probe apart from the entries of the other tests.
    KeychainStore store(QStringLiteral("Parvello test"), KeychainStore::systemKeychain());
    QVERIFY(*run(store.write(QStringLiteral("probe"), QStringLiteral("value-1"))).value);
    // usesFallback becomes true once the first write finds no keychain service.
    QVERIFY(store.usesFallback());
    QCOMPARE(*run(store.read(QStringLiteral("probe"))).value, std::optional<QString>(QStringLiteral("value-1")));
    // The remove deletes the probe value that write left in the preferences.
    run(store.remove(QStringLiteral("probe")));
    QVERIFY(log.contains(QStringLiteral("No keychain service is available")));
}

// The test runs with a QCoreApplication and no GUI; the network calls and coroutines run on its
// event loop.
QTEST_GUILESS_MAIN(TestDeviceService)
#include "tst_deviceservice.moc"
