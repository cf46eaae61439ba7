// Settings store: the tolerant getters, the setters, the file format on disk
// and recovery from a damaged preferences file.
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/preferencesstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

enum class Stored { None, Bool, Int, Double, String };

void store(Stored kind, const QVariant &v)
{
    auto &prefs = PreferencesStore::instance();
    switch (kind) {
    case Stored::None: break;
    case Stored::Bool: QVERIFY(prefs.setBool(QStringLiteral("k"), v.toBool())); break;
    case Stored::Int: QVERIFY(prefs.setInt(QStringLiteral("k"), v.toLongLong())); break;
    case Stored::Double: QVERIFY(prefs.setDouble(QStringLiteral("k"), v.toDouble())); break;
    case Stored::String: QVERIFY(prefs.setString(QStringLiteral("k"), v.toString())); break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Stored)

class TestAppSetting final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void init() { ParvelloTest::resetPreferences(); }

    void boolGetter_data();
    void boolGetter();
    void intGetter_data();
    void intGetter();
    void stringGetter_data();
    void stringGetter();

    void settersOverwriteAnyTypeAndPersist();
    void isConfigExistSeesEveryType();
    void damagedFileIsMovedAsideAndNotOverwritten_data();
    void damagedFileIsMovedAsideAndNotOverwritten();
    void malformedEntryIsSkippedOthersKept();
    void unwritableLocationReportsFailure();
};

void TestAppSetting::boolGetter_data()
{
    QTest::addColumn<Stored>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("defaultValue");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("log");

    QTest::newRow("absent gives default") << Stored::None << QVariant() << true << true << QString();
    QTest::newRow("stored true") << Stored::Bool << QVariant(true) << false << true << QString();
    QTest::newRow("stored false") << Stored::Bool << QVariant(false) << true << false << QString();
    QTest::newRow("text TRUE") << Stored::String << QVariant(QStringLiteral("TRUE")) << false << true << QString();
    QTest::newRow("text yes") << Stored::String << QVariant(QStringLiteral("yes")) << true << false << QString();
    QTest::newRow("text empty") << Stored::String << QVariant(QString()) << true << false << QString();
    QTest::newRow("integer 2") << Stored::Int << QVariant(2) << false << true << QString();
    QTest::newRow("integer 0") << Stored::Int << QVariant(0) << true << false << QString();
    QTest::newRow("double is invalid") << Stored::Double << QVariant(1.5) << true << true
                                       << QStringLiteral("Invalid type for bool config: double");
}

void TestAppSetting::boolGetter()
{
    QFETCH(Stored, kind);
    QFETCH(QVariant, value);
    QFETCH(bool, defaultValue);
    QFETCH(bool, expected);
    QFETCH(QString, log);
    store(kind, value);
    ParvelloTest::LogCapture capture;
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("k"), defaultValue), expected);
    if (!log.isEmpty())
        QVERIFY2(capture.lines().contains(log), qPrintable(capture.lines().join(u'|')));
    else
        QVERIFY(capture.lines().isEmpty());
}

void TestAppSetting::intGetter_data()
{
    QTest::addColumn<Stored>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("log");

    QTest::newRow("absent gives default") << Stored::None << QVariant() << 7 << QString();
    QTest::newRow("integer") << Stored::Int << QVariant(42) << 42 << QString();
    QTest::newRow("negative integer") << Stored::Int << QVariant(-3) << -3 << QString();
    QTest::newRow("text 42") << Stored::String << QVariant(QStringLiteral("42")) << 42 << QString();
    QTest::newRow("text -1") << Stored::String << QVariant(QStringLiteral("-1")) << -1 << QString();
    QTest::newRow("text 4.2 is invalid") << Stored::String << QVariant(QStringLiteral("4.2")) << 7
                                         << QStringLiteral("Invalid type for int config: string");
    QTest::newRow("text abc is invalid") << Stored::String << QVariant(QStringLiteral("abc")) << 7
                                         << QStringLiteral("Invalid type for int config: string");
    QTest::newRow("double 4.9 truncates") << Stored::Double << QVariant(4.9) << 4 << QString();
    QTest::newRow("double -4.9 truncates toward zero") << Stored::Double << QVariant(-4.9) << -4 << QString();
    QTest::newRow("bool is invalid") << Stored::Bool << QVariant(true) << 7
                                     << QStringLiteral("Invalid type for int config: bool");
}

void TestAppSetting::intGetter()
{
    QFETCH(Stored, kind);
    QFETCH(QVariant, value);
    QFETCH(int, expected);
    QFETCH(QString, log);
    store(kind, value);
    ParvelloTest::LogCapture capture;
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("k"), 7), expected);
    if (!log.isEmpty())
        QVERIFY2(capture.lines().contains(log), qPrintable(capture.lines().join(u'|')));
    else
        QVERIFY(capture.lines().isEmpty());
}

void TestAppSetting::stringGetter_data()
{
    QTest::addColumn<Stored>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("absent gives default") << Stored::None << QVariant() << QStringLiteral("dflt");
    QTest::newRow("text") << Stored::String << QVariant(QStringLiteral("héllo 世界")) << QStringLiteral("héllo 世界");
    QTest::newRow("bool false") << Stored::Bool << QVariant(false) << QStringLiteral("false");
    QTest::newRow("integer 5") << Stored::Int << QVariant(5) << QStringLiteral("5");
    QTest::newRow("double") << Stored::Double << QVariant(0.25) << QStringLiteral("0.25");
}

void TestAppSetting::stringGetter()
{
    QFETCH(Stored, kind);
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    store(kind, value);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("k"), QStringLiteral("dflt")), expected);
}

void TestAppSetting::settersOverwriteAnyTypeAndPersist()
{
    const QString path = PreferencesStore::instance().filePath();
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("a"), QStringLiteral("x")));
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("a"), 12));
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("b"), true));
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("big"), 2147483647));

    // A second store on the same file sees exactly what was written, types included.
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("a"), 0), 12);
    QCOMPARE(PreferencesStore::instance().value(QStringLiteral("a"))->type, PreferencesStore::Type::Int);
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("b"), false), true);
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("big"), 0), 2147483647);
    QVERIFY(AppSetting::removeConfig(QStringLiteral("a")));
    PreferencesStore::useFile(path);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("a")));
}

void TestAppSetting::isConfigExistSeesEveryType()
{
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("k")));
    QVERIFY(PreferencesStore::instance().setDouble(QStringLiteral("k"), 1.0));
    QVERIFY(AppSetting::isConfigExist(QStringLiteral("k")));
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("flag"), false));
    QVERIFY(AppSetting::isConfigExist(QStringLiteral("flag")));
}

void TestAppSetting::damagedFileIsMovedAsideAndNotOverwritten_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("truncated JSON") << QByteArray(R"({"format": "parvello-preferences", "values": {"a": )");
    QTest::newRow("random bytes") << QByteArray("\x00\xff\x13garbage\x80\x81", 14);
    QTest::newRow("JSON array") << QByteArray("[1, 2, 3]");
    QTest::newRow("foreign JSON object") << QByteArray(R"({"theme": "dark"})");
}

void TestAppSetting::damagedFileIsMovedAsideAndNotOverwritten()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    PreferencesStore::useFile(path);
    ParvelloTest::LogCapture capture;
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("a"), QStringLiteral("default")),
             QStringLiteral("default"));

    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("preferences.json.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY2(capture.contains(dir.filePath(aside.first())), qPrintable(capture.lines().join(u'|')));

    // The next write creates a fresh file and leaves the moved copy as it was.
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("a"), QStringLiteral("new")));
    QFile moved(dir.filePath(aside.first()));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), content);
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("a"), QString()), QStringLiteral("new"));

    // A second damaged file in the same second gets its own name.
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{broken");
    }
    PreferencesStore::useFile(path);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("a")));
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("preferences.json.damaged-*")}).size(), 2);
}

void TestAppSetting::malformedEntryIsSkippedOthersKept()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"format": "parvello-preferences", "version": 1,
                    "values": {"good": {"string": "kept"}, "bad": {"int": "seven"}, "odd": 3}})");
    }
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("good"), QString()), QStringLiteral("kept"));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("bad")));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("odd")));
    QVERIFY(QDir(dir.path()).entryList({QStringLiteral("*.damaged-*")}).isEmpty());
}

void TestAppSetting::unwritableLocationReportsFailure()
{
    QTemporaryDir dir;
    // A regular file where the folder should be: no write can succeed.
    const QString blocker = dir.filePath(QStringLiteral("notadir"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    PreferencesStore::useFile(blocker + QStringLiteral("/preferences.json"));
    ParvelloTest::LogCapture capture;
    QVERIFY(!AppSetting::setUserStringConfig(QStringLiteral("a"), QStringLiteral("x")));
    QVERIFY(!AppSetting::setUserBoolConfig(QStringLiteral("b"), true));
    QVERIFY(!AppSetting::setUserIntConfig(QStringLiteral("c"), 1));
    QVERIFY(capture.contains(QStringLiteral("Error setting string config: ")));
    QVERIFY(capture.contains(QStringLiteral("Error setting bool config: ")));
    QVERIFY(capture.contains(QStringLiteral("Error setting int config: ")));
    // A failed write leaves nothing behind in memory either.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("a")));
}

QTEST_GUILESS_MAIN(TestAppSetting)
#include "tst_appsetting.moc"
