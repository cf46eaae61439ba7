// Compact ids, device id source and the proxy base URL choice.
#include "buildconfig.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/commonutil.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

class TestCommonUtil final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, while init runs before every test function and every data
    // row of proxyUrl, so each row starts from reset preferences.
    void initTestCase() { ParvelloTest::isolate(); }
    void init() { ParvelloTest::resetPreferences(); }
    // Clears the reader a test installed; the lambda in deviceIdComesFromTheMachineSource captures
    // the local calls by reference and would dangle if it stayed installed after that test
    // returns.
    void cleanup() { CommonUtil::setDeviceIdReaderForTesting({}); }

    void compactUuidShape();
    void deviceIdComesFromTheMachineSource();
    void platformName();
    void proxyUrl_data();
    void proxyUrl();
    void proxyUrlDefaultsToBuildTimeList();
};

void TestCommonUtil::compactUuidShape()
{
    // 32 lowercase hex digits with no dashes: 12 digits, a literal 4, three digits, one of 8, 9, a
    // or b, then 15 digits (12 + 1 + 3 + 1 + 15 = 32), the version 4 UUID layout.
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = CommonUtil::generateCompactUuid();
        QVERIFY2(shape.match(id).hasMatch(), qPrintable(id));
        seen.insert(id);
    }
    // Any repeated id would leave the set smaller than 200.
    QCOMPARE(seen.size(), 200);
}

void TestCommonUtil::deviceIdComesFromTheMachineSource()
{
    // An empty reader result comes back as an empty id, with no value made up in its place.
    CommonUtil::setDeviceIdReaderForTesting([] { return QString(); });
    QCOMPARE(CommonUtil::getDeviceId(), QString());
    int calls = 0;
    // The reader returns a different value on each call, so a cached id would show up as a second
    // MID-1.
    CommonUtil::setDeviceIdReaderForTesting([&calls] { ++calls; return QStringLiteral("MID-%1").arg(calls); });
    // Read afresh on every call, never remembered.
    QCOMPARE(CommonUtil::getDeviceId(), QStringLiteral("MID-1"));
    QCOMPARE(CommonUtil::getDeviceId(), QStringLiteral("MID-2"));
    // The id is not written to the settings under device_id either.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("device_id")));
}

void TestCommonUtil::platformName()
{
#if defined(Q_OS_WIN)
    QCOMPARE(CommonUtil::getPlatform(), QStringLiteral("Windows"));
#elif defined(Q_OS_MACOS)
    QCOMPARE(CommonUtil::getPlatform(), QStringLiteral("macOS"));
#else
    QCOMPARE(CommonUtil::getPlatform(), QStringLiteral("Linux"));
#endif
}

void TestCommonUtil::proxyUrl_data()
{
    QTest::addColumn<bool>("useCdn");
    QTest::addColumn<QString>("list");
    // Rows with -2 never write proxyurl_index, so the getter must handle the missing key.
    QTest::addColumn<int>("storedIndex"); // -2: key absent
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<QList<int>>("allowedIndex");

    QTest::newRow("kept index 1") << false << QStringLiteral("a; b") << 1 << QStringList{QStringLiteral("b")}
                                  << QList<int>{1};
    // An out-of-range index may be replaced by either valid entry, so both URLs and both indexes
    // are accepted.
    QTest::newRow("index past the end is replaced")
        << false << QStringLiteral("a; b") << 5 << QStringList{QStringLiteral("a"), QStringLiteral("b")}
        << QList<int>{0, 1};
    // The list " x ;y" is split on ';' and each entry trimmed, giving "x" and "y".
    QTest::newRow("negative index is replaced") << false << QStringLiteral(" x ;y") << -1
                                                << QStringList{QStringLiteral("x"), QStringLiteral("y")}
                                                << QList<int>{0, 1};
    QTest::newRow("absent index") << false << QStringLiteral("only") << -2 << QStringList{QStringLiteral("only")}
                                  << QList<int>{0};
    // An empty list still yields one entry, the empty URL, at index 0.
    QTest::newRow("empty list gives empty url") << false << QString() << -2 << QStringList{QString()}
                                                << QList<int>{0};
    // With use_cdn the CDN list is read and the stored index 0 picks c1.
    QTest::newRow("cdn list when use_cdn") << true << QStringLiteral("c1;c2") << 0 << QStringList{QStringLiteral("c1")}
                                           << QList<int>{0};
}

void TestCommonUtil::proxyUrl()
{
    QFETCH(bool, useCdn);
    QFETCH(QString, list);
    QFETCH(int, storedIndex);
    QFETCH(QStringList, allowed);
    QFETCH(QList<int>, allowedIndex);

    // The remote configuration writes booleans as text; the getter must cope.
    AppSetting::setUserStringConfig(QStringLiteral("use_cdn"), useCdn ? QStringLiteral("true") : QStringLiteral("false"));
    // The list under test goes under the key matching the flag, and the other key gets
    // "wrong-list", so reading the wrong key yields a URL outside allowed.
    AppSetting::setUserStringConfig(useCdn ? QStringLiteral("proxycdn_urls") : QStringLiteral("proxy_urls"), list);
    AppSetting::setUserStringConfig(useCdn ? QStringLiteral("proxy_urls") : QStringLiteral("proxycdn_urls"),
                                    QStringLiteral("wrong-list"));
    if (storedIndex != -2)
        AppSetting::setUserIntConfig(QStringLiteral("proxyurl_index"), storedIndex);

    const QString url = CommonUtil::getProxyUrl();
    QVERIFY2(allowed.contains(url), qPrintable(url));
    // The default -99 is in no allowedIndex, so the test fails if getProxyUrl left no index
    // behind.
    const int index = AppSetting::getUserIntConfig(QStringLiteral("proxyurl_index"), -99);
    QVERIFY(allowedIndex.contains(index));
    // The installation sticks to its choice.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(CommonUtil::getProxyUrl(), url);
}

void TestCommonUtil::proxyUrlDefaultsToBuildTimeList()
{
    // With reset preferences and no stored list, the URL comes from the build-time values; here
    // use_cdn is stored as a real bool rather than text.
    QCOMPARE(CommonUtil::getProxyUrl(), QString::fromUtf8(BuildConfig::proxyBaseUrl));
    AppSetting::setUserBoolConfig(QStringLiteral("use_cdn"), true);
    QCOMPARE(CommonUtil::getProxyUrl(), QString::fromUtf8(BuildConfig::proxyCdnUrl));
    const int index = AppSetting::getUserIntConfig(QStringLiteral("proxyurl_index"), -1);
    // After the fallback an index from 0 to 3 must have been stored.
    QVERIFY(index >= 0 && index < 4);
}

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCommonUtil)
#include "tst_commonutil.moc"
