// The identity the account service gives requests to the maker's services:
// user id while signed out, the device id and its fallback, the daily token.
#include "services/authservice.h"
#include "testsupport.h"
#include "utils/commonutil.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

#include <stdexcept>

class TestAuthServiceIdentity final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void signedOutUserIsZero();
    void deviceIdComesFromTheMachine();
    void deviceIdFallsBackWhenReadingFails();
    void dailyToken_data();
    void dailyToken();
    void generateTokenUsesTodayInUtc();
};

void TestAuthServiceIdentity::initTestCase()
{
    ParvelloTest::isolate();
}

void TestAuthServiceIdentity::cleanup()
{
    // An empty function object clears the reader hook the previous test installed, and the
    // singleton is then dropped, so the next test gets a newly built AuthService instead of one
    // already set up by an earlier test.
    CommonUtil::setDeviceIdReaderForTesting({});
    AuthService::resetInstance();
}

void TestAuthServiceIdentity::signedOutUserIsZero()
{
    QCOMPARE(AuthService::instance().getUserId(), QStringLiteral("0"));
    // Both calls must return the same object; getUserId above already built the instance, so this
    // shows that instance() reuses it rather than building another.
    QCOMPARE(&AuthService::instance(), &AuthService::instance());
}

void TestAuthServiceIdentity::deviceIdComesFromTheMachine()
{
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("MACHINE-1"); });
    QCOMPARE(AuthService::instance().getDeviceId(), QStringLiteral("MACHINE-1"));
}

void TestAuthServiceIdentity::deviceIdFallsBackWhenReadingFails()
{
    // The reader throws std::runtime_error, so getDeviceId has to catch it, log "Error getting
    // device ID: " followed by what(), and still return an id.
    CommonUtil::setDeviceIdReaderForTesting([]() -> QString { throw std::runtime_error("registry closed"); });
    ParvelloTest::LogCapture log;
    // Reading the clock before and after the call brackets the moment the fallback id was made,
    // since that id depends on the time in milliseconds.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString id = AuthService::instance().getDeviceId();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(log.contains(QStringLiteral("Error getting device ID: registry closed")));
    // The first 16 hex digits of the MD5 of the time in milliseconds.
    bool matched = false;
    // Each millisecond in the window is tried as decimal text; if the call took 2 ms, three
    // candidates are hashed and one of them has to match.
    for (qint64 ms = before; ms <= after && !matched; ++ms)
        matched = id == QString::fromLatin1(
                      QCryptographicHash::hash(QByteArray::number(ms), QCryptographicHash::Md5).toHex().left(16));
    QVERIFY2(matched, qPrintable(id));
}

void TestAuthServiceIdentity::dailyToken_data()
{
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");
    // MD5 of the concatenated texts, worked out independently:
    //   printf '%s' '0dev20250305' | md5sum (and 'dev20251231')
    QTest::newRow("signed out, March 5th") << QStringLiteral("0") << QStringLiteral("dev") << QDate(2025, 3, 5)
                                           << QStringLiteral("7cc52cc246d5c79e645b66d0a0fbb502");
    // With a null user id, the test expects the hash of the device id and date alone
    // ('dev20251231'), with nothing in front of them.
    QTest::newRow("no user id (device record)") << QString() << QStringLiteral("dev") << QDate(2025, 12, 31)
                                                << QStringLiteral("6f0e8e03b719b8e7dddedb6419076e0c");
}

void TestAuthServiceIdentity::dailyToken()
{
    QFETCH(QString, userId);
    QFETCH(QString, deviceId);
    QFETCH(QDate, date);
    QFETCH(QString, expected);
    // dailyToken is static, so the date can be fixed without touching the singleton or the clock.
    const QString token = AuthService::dailyToken(userId, deviceId, date);
    QCOMPARE(token, expected);
}

void TestAuthServiceIdentity::generateTokenUsesTodayInUtc()
{
    CommonUtil::setDeviceIdReaderForTesting([] { return QStringLiteral("MACHINE-1"); });
    // The UTC date is read both before and after generateToken, so a call that crosses UTC
    // midnight still matches one of the two tokens.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const QString token = AuthService::instance().generateToken();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(token).hasMatch());
    // Same all (UTC) day, different the next day.
    const QDate after = QDateTime::currentDateTimeUtc().date();
    // Signed out, generateToken is expected to combine user "0" with the device id from the reader
    // hook, here "MACHINE-1".
    QVERIFY(token == AuthService::dailyToken(QStringLiteral("0"), QStringLiteral("MACHINE-1"), today)
            || token == AuthService::dailyToken(QStringLiteral("0"), QStringLiteral("MACHINE-1"), after));
    QCOMPARE(AuthService::instance().generateToken(), AuthService::instance().generateToken());
    // Changing only the date changes the token, so tokens from different days never match.
    QVERIFY(AuthService::dailyToken(QStringLiteral("0"), QStringLiteral("MACHINE-1"), today)
            != AuthService::dailyToken(QStringLiteral("0"), QStringLiteral("MACHINE-1"), today.addDays(1)));
}

QTEST_GUILESS_MAIN(TestAuthServiceIdentity)
#include "tst_authservice_identity.moc"
