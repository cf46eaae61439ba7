// Settings store: the tolerant getters, the setters, the file format on disk,
// recovery from a damaged preferences file, and writes that cannot complete
// (a full disk is simulated with a file-size limit in a child process, which
// works without privileges and also for root).
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/preferencesstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

// Chooses which typed setter store() uses for key "k"; None leaves the key absent.
enum class Stored { None, Bool, Int, Double, String };

// Writes v under "k" with the setter for kind. A failed QVERIFY returns from store only: the test
// is marked failed, but the caller goes on.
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

// Gives an empty array for a missing or unreadable file, so a comparison fails rather than the
// test aborting.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Fails the current test when the file can't be opened or fewer bytes than given are written.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Also checked in fullDiskLeavesPreviousFileIntact, so that the file written before the child runs
// still fits under the child's limit.
constexpr qint64 childFileSizeLimit = 4096;

// Runs in a child process: every file it writes is limited to 4 KiB, as on
// a disk with that much room left. Exit code 0 when the write of a value of
// the given size reported failure and left nothing behind in memory.
int fullDiskChild(const QString &path, int valueSize)
{
#ifdef Q_OS_UNIX
    // RLIMIT_FSIZE caps every file this process writes. Soft and hard limits are both 4096 bytes,
    // so neither row's value can fit.
    struct rlimit limit{childFileSizeLimit, childFileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 10;
    // Without this the kernel ends the process at the limit instead of
    // failing the write.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Exit codes: 10 means the limit couldn't be set, 1 that the write claimed success, 2 a
    // failure with no message, 3 that the value stayed in memory anyway, and 0 that every check
    // passed.
    PreferencesStore::useFile(path);
    QString error;
    if (PreferencesStore::instance().setString(QStringLiteral("big"), QString(valueSize, u'x'), &error))
        return 1;
    if (error.isEmpty())
        return 2;
    if (PreferencesStore::instance().contains(QStringLiteral("big")))
        return 3;
    return 0;
}

} // namespace

// Registration lets QTest data columns hold a Stored.
Q_DECLARE_METATYPE(Stored)

namespace {

// Points the store at a file below a regular file where its folder should
// be, so that no write can succeed.
bool useUnwritableStore(const QTemporaryDir &dir)
{
    // A regular file named notadir. The store is then pointed at notadir/preferences.json, a path
    // whose parent is not a folder.
    const QString blocker = dir.filePath(QStringLiteral("notadir"));
    QFile f(blocker);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.close();
    PreferencesStore::useFile(blocker + QStringLiteral("/preferences.json"));
    return true;
}

// The problems the store reports while it lives, with their details.
struct ReportedProblems
{
    // Each reported problem with its detail text, in the order of the reports.
    QList<std::pair<PreferencesStore::Problem, QString>> list;

    ReportedProblems()
    {
        // The handler captures this, so the destructor resets it to an empty handler before the
        // list goes away.
        PreferencesStore::setProblemHandler(
            [this](PreferencesStore::Problem problem, const QString &detail) { list.append({problem, detail}); });
    }
    ~ReportedProblems() { PreferencesStore::setProblemHandler({}); }
    QList<PreferencesStore::Problem> kinds() const
    {
        QList<PreferencesStore::Problem> out;
        for (const auto &[problem, detail] : list)
            out.append(problem);
        return out;
    }
};

} // namespace

class TestAppSetting final : public QObject
{
    Q_OBJECT

private slots:
    // isolate runs once per executable. init gives each test function its own empty preferences
    // file, so key "k" always starts absent.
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
    void unchangedValueIsNotWrittenAgain_data();
    void unchangedValueIsNotWrittenAgain();
    void damagedFileIsMovedAsideAndNotOverwritten_data();
    void damagedFileIsMovedAsideAndNotOverwritten();
    void malformedEntryIsSkippedOthersKept();
    void unwritableLocationReportsFailure();
    void fullDiskLeavesPreviousFileIntact_data();
    void fullDiskLeavesPreviousFileIntact();
    void newerFormatIsReadAndNeverRewritten();
    void unknownFieldsAndEntriesSurviveAWrite();
    void backgroundWritesKeepTheirOrder();
    void failedBackgroundWriteIsReported();
};

// Columns: how "k" is stored, the stored value, the getter's default, the expected result, and a
// log line that must appear (empty means nothing may be logged). For example, "text yes" expects
// false even with default true, so the text is converted rather than replaced by the default.
// "double is invalid" expects the default true plus a log line.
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
    // Started after store, so only lines logged by the getter itself are checked.
    ParvelloTest::LogCapture capture;
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("k"), defaultValue), expected);
    if (!log.isEmpty())
        QVERIFY2(capture.lines().contains(log), qPrintable(capture.lines().join(u'|')));
    else
        QVERIFY(capture.lines().isEmpty());
}

// The getter's default is always 7, so rows expecting 7 with a log line show the fallback. Doubles
// are truncated toward zero (4.9 gives 4, -4.9 gives -4), but the text "4.2" is rejected.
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

// Every stored type comes back as text (false gives "false", 0.25 gives "0.25"), and nothing is
// expected in the log.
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
    // Key "a" is stored as text and then as an int, so a setter replaces a value of another type.
    // 2147483647, the top of a 32-bit int, must come back unchanged.
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("a"), QStringLiteral("x")));
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("a"), 12));
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("b"), true));
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("big"), 2147483647));

    // A second store on the same file sees exactly what was written, types included.
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("a"), 0), 12);
    // The stored type read back from the file is Int, not just a value that converts to 12.
    QCOMPARE(PreferencesStore::instance().value(QStringLiteral("a"))->type, PreferencesStore::Type::Int);
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("b"), false), true);
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("big"), 0), 2147483647);
    // The reload that follows shows that the removal reached the file.
    QVERIFY(AppSetting::removeConfig(QStringLiteral("a")));
    PreferencesStore::useFile(path);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("a")));
}

void TestAppSetting::isConfigExistSeesEveryType()
{
    // Existence is checked for a double set straight through the store and for a false bool, so it
    // doesn't depend on the value being truthy.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("k")));
    QVERIFY(PreferencesStore::instance().setDouble(QStringLiteral("k"), 1.0));
    QVERIFY(AppSetting::isConfigExist(QStringLiteral("k")));
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("flag"), false));
    QVERIFY(AppSetting::isConfigExist(QStringLiteral("flag")));
}

// other is the value for the changing write. An invalid other marks the row that changes the type
// while keeping the same digits.
void TestAppSetting::unchangedValueIsNotWrittenAgain_data()
{
    QTest::addColumn<Stored>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("other");
    QTest::newRow("bool") << Stored::Bool << QVariant(true) << QVariant(false);
    QTest::newRow("int") << Stored::Int << QVariant(7) << QVariant(8);
    QTest::newRow("double") << Stored::Double << QVariant(0.5) << QVariant(0.25);
    QTest::newRow("string") << Stored::String << QVariant(QStringLiteral("chat-1")) << QVariant(QStringLiteral("chat-2"));
    // The same text under another type is a change.
    QTest::newRow("int after the same digits as text") << Stored::Int << QVariant(7) << QVariant();
}

// A value set again as it is leaves the file alone (a mark added to the
// file survives), a changed one is written.
void TestAppSetting::unchangedValueIsNotWrittenAgain()
{
    QFETCH(Stored, kind);
    QFETCH(QVariant, value);
    QFETCH(QVariant, other);
    auto &prefs = PreferencesStore::instance();
    const QString path = prefs.filePath();
    if (!other.isValid()) {
        // The stored value is the text "7"; setting the number 7 must write.
        QVERIFY(prefs.setString(QStringLiteral("k"), QStringLiteral("7")));
        store(kind, value);
        // The type is checked in memory here and again after reloading from the file.
        QCOMPARE(prefs.value(QStringLiteral("k"))->type, PreferencesStore::Type::Int);
        PreferencesStore::useFile(path);
        QCOMPARE(PreferencesStore::instance().value(QStringLiteral("k"))->type, PreferencesStore::Type::Int);
        return;
    }
    // Appending a newline leaves the file valid JSON, but any rewrite from memory would drop it.
    // So equal bytes afterwards mean nothing was written.
    store(kind, value);
    // Marks the file: a rewrite would replace this line.
    QByteArray marked = readAll(path);
    marked.append("\n");
    writeFile(path, marked);
    store(kind, value);
    QCOMPARE(readAll(path), marked);
    // Removing a key that was never set reports success and writes nothing either.
    QVERIFY(AppSetting::removeConfig(QStringLiteral("absent")));
    QCOMPARE(readAll(path), marked);
    store(kind, other);
    // A changed value must rewrite the file, and the reload shows the new value reached it.
    QVERIFY(readAll(path) != marked);
    PreferencesStore::useFile(path);
    QCOMPARE(PreferencesStore::instance().value(QStringLiteral("k"))->data, other);
}

// Four files that are not a readable preferences document: JSON cut off mid-entry, binary bytes, a
// JSON array, and a JSON object without the format field.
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

    // The damaged file is renamed with a .damaged- suffix. There must be exactly one such copy,
    // and the log must name its full path.
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("preferences.json.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY2(capture.contains(dir.filePath(aside.first())), qPrintable(capture.lines().join(u'|')));

    // The next write creates a fresh file and leaves the moved copy as it was.
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("a"), QStringLiteral("new")));
    // After the fresh write, the moved copy still holds exactly the bytes first written.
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
    // Reloading the broken file drops "a" from memory too. The copy count going from 1 to 2 shows
    // the first copy wasn't overwritten.
    PreferencesStore::useFile(path);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("a")));
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("preferences.json.damaged-*")}).size(), 2);
}

void TestAppSetting::fullDiskLeavesPreviousFileIntact_data()
{
    QTest::addColumn<int>("valueSize");
    // A value smaller than the file buffer is written only by the final
    // flush; a large one fails in the write itself.
    QTest::newRow("failure in the final flush") << 8 * 1024;
    // Both sizes exceed childFileSizeLimit (8192 and 262144 against 4096), so each write must
    // fail.
    QTest::newRow("failure in the write") << 256 * 1024;
}

void TestAppSetting::fullDiskLeavesPreviousFileIntact()
{
#ifndef Q_OS_UNIX
    // QSKIP ends the test here, so nothing below runs where the child can't set a file-size limit.
    QSKIP("the full disk is simulated with a POSIX file-size limit");
#endif
    QFETCH(int, valueSize);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    PreferencesStore::useFile(path);
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"), QStringLiteral("secret models")));
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("dark_mode"), true));
    const QByteArray before = readAll(path);
    // The existing file must fit under the child's limit, so that only the big value can reach it.
    QVERIFY(before.size() > 0 && before.size() < childFileSizeLimit);

    QProcess child;
    // main sends --full-disk-child to fullDiskChild, which opens the same path under the file-size
    // limit.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--full-disk-child"), path, QString::number(valueSize)});
    QVERIFY(child.waitForFinished(30000));
    // A normal exit shows the child wasn't killed at the limit, and exit code 0 means every check
    // in fullDiskChild passed.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    // Byte-for-byte equality shows the failed write left the earlier file untouched.
    QCOMPARE(readAll(path), before);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("preferences.json")});
    // A fresh reload still reads both values written before the child ran.
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("keyCustomModels"), QString()),
             QStringLiteral("secret models"));
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("dark_mode"), false), true);
}

void TestAppSetting::newerFormatIsReadAndNeverRewritten()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    // A version 2 file with an extra "sync" field and a "map" entry; the test expects it to be
    // read but never written.
    const QByteArray original = R"({"format": "parvello-preferences", "version": 2, "sync": {"enabled": true},
        "values": {"theme_scheme": {"string": "sakura"}, "shortcuts": {"map": {"send": "Ctrl+Enter"}}}})";
    writeFile(path, original);

    // Installed before the store is pointed at the file, so a report raised while loading or on a
    // later write is caught.
    ReportedProblems problems;
    PreferencesStore::useFile(path);
    ParvelloTest::LogCapture capture;
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("theme_scheme"), QString()), QStringLiteral("sakura"));
    QVERIFY(capture.contains(QStringLiteral("was written by a newer version")));

    // Changes work for the run, and the file stays exactly as the newer
    // version wrote it.
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("dark_mode"), true));
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("theme_scheme"), QStringLiteral("greenM3")));
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("dark_mode"), false), true);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("theme_scheme"), QString()), QStringLiteral("greenM3"));
    // Both setters succeed and their values read back, yet the file keeps its exact bytes, so the
    // changes live in memory only.
    QCOMPARE(readAll(path), original);

    // Exactly one report for the run, carrying the file path, even though two writes were refused.
    QCOMPARE(problems.kinds(), QList<PreferencesStore::Problem>{PreferencesStore::Problem::NewerFormat});
    QVERIFY(problems.list.first().second.contains(path));
}

void TestAppSetting::unknownFieldsAndEntriesSurviveAWrite()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    // A version 1 file with an unknown top-level field, a "strings" entry and a bare number entry
    // under "odd". A write of n must keep all of them and add n as {"int": 5}.
    writeFile(path, R"({"format": "parvello-preferences", "version": 1, "note": "hand edited",
                        "values": {"good": {"string": "kept"}, "list": {"strings": ["a", "b"]}, "odd": 3}})");
    PreferencesStore::useFile(path);
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("n"), 5));

    const QJsonObject root = QJsonDocument::fromJson(readAll(path)).object();
    QCOMPARE(root.value(u"version").toInt(), 1);
    QCOMPARE(root.value(u"note").toString(), QStringLiteral("hand edited"));
    const QJsonObject values = root.value(u"values").toObject();
    QCOMPARE(values.value(u"list").toObject().value(u"strings").toArray().size(), 2);
    QCOMPARE(values.value(u"odd").toInt(), 3);
    QCOMPARE(values.value(u"good").toObject().value(u"string").toString(), QStringLiteral("kept"));
    QCOMPARE(values.value(u"n").toObject().value(u"int").toInt(), 5);

    // Writing the key itself replaces the unreadable entry.
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("odd"), QStringLiteral("now text")));
    // After the reload, "odd" reads as the new text, so the bare number was replaced in the file.
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("odd"), QString()), QStringLiteral("now text"));
}

void TestAppSetting::malformedEntryIsSkippedOthersKept()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // "bad" has an int holding text, and "odd" is a bare number rather than an object; "good"
        // is well formed.
        f.write(R"({"format": "parvello-preferences", "version": 1,
                    "values": {"good": {"string": "kept"}, "bad": {"int": "seven"}, "odd": 3}})");
    }
    PreferencesStore::useFile(path);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("good"), QString()), QStringLiteral("kept"));
    // Both malformed entries are absent in memory while "good" is read.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("bad")));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("odd")));
    // There is no .damaged- copy, so a bad entry doesn't make the whole file count as damaged.
    QVERIFY(QDir(dir.path()).entryList({QStringLiteral("*.damaged-*")}).isEmpty());
}

void TestAppSetting::unwritableLocationReportsFailure()
{
    QTemporaryDir dir;
    QVERIFY(useUnwritableStore(dir));
    ReportedProblems problems;
    ParvelloTest::LogCapture capture;
    // Each setter returns false on the unwritable path and logs its own error line, checked below.
    QVERIFY(!AppSetting::setUserStringConfig(QStringLiteral("a"), QStringLiteral("x")));
    QVERIFY(!AppSetting::setUserBoolConfig(QStringLiteral("b"), true));
    QVERIFY(!AppSetting::setUserIntConfig(QStringLiteral("c"), 1));
    QVERIFY(capture.contains(QStringLiteral("Error setting string config: ")));
    QVERIFY(capture.contains(QStringLiteral("Error setting bool config: ")));
    QVERIFY(capture.contains(QStringLiteral("Error setting int config: ")));
    // A failed write leaves nothing behind in memory either.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("a")));
    // The user hears of it once, not once per setting.
    QCOMPARE(problems.kinds(), QList<PreferencesStore::Problem>{PreferencesStore::Problem::WriteFailed});
}

// The background setter makes its value readable at once, before anything reaches the disk.
void TestAppSetting::backgroundWritesKeepTheirOrder()
{
    const QString path = PreferencesStore::instance().filePath();
    const auto text = [](const char *key) { return AppSetting::getUserStringConfig(QLatin1String(key), QString()); };
    AppSetting::setUserStringConfigInBackground(QStringLiteral("last"), QStringLiteral("one"));
    QCOMPARE(text("last"), QStringLiteral("one"));
    // Written in between by either kind of write, in any order: the file
    // ends with the newest of everything, never an older content put back
    // by a background write that came late.
    AppSetting::setUserStringConfigInBackground(QStringLiteral("last"), QStringLiteral("two"));
    QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("n"), 7));
    AppSetting::setUserStringConfigInBackground(QStringLiteral("last"), QStringLiteral("three"));
    AppSetting::setUserStringConfigInBackground(QStringLiteral("other"), QStringLiteral("x"));
    // flush waits for the queued background writes, so the reload that follows reads what they
    // left on disk.
    PreferencesStore::instance().flush();
    PreferencesStore::useFile(path);
    // "three" must win over "two", and n from the synchronous write in between must not be lost to
    // a later background write.
    QCOMPARE(text("last"), QStringLiteral("three"));
    QCOMPARE(text("other"), QStringLiteral("x"));
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("n"), 0), 7);

    // Switching stores waits for what the old one still had to write.
    AppSetting::setUserStringConfigInBackground(QStringLiteral("last"), QStringLiteral("four"));
    // No flush here: useFile itself must wait for the pending "four" write before it reloads.
    PreferencesStore::useFile(path);
    QCOMPARE(text("last"), QStringLiteral("four"));
}

void TestAppSetting::failedBackgroundWriteIsReported()
{
    QTemporaryDir dir;
    QVERIFY(useUnwritableStore(dir));
    ReportedProblems problems;
    ParvelloTest::LogCapture capture;
    AppSetting::setUserStringConfigInBackground(QStringLiteral("a"), QStringLiteral("x"));
    AppSetting::setUserStringConfigInBackground(QStringLiteral("a"), QStringLiteral("y"));
    // Kept for the run; the user hears of the failure once, on this thread.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("a"), QString()), QStringLiteral("y"));
    // QTRY_COMPARE keeps the event loop running until the report arrives or its time-out passes,
    // since the failure is only known after the background write ends.
    QTRY_COMPARE(problems.kinds(), QList<PreferencesStore::Problem>{PreferencesStore::Problem::WriteFailed});
    QVERIFY(capture.contains(QStringLiteral("preferences file not written")));
    // Nothing was created at the blocked path.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("notadir/preferences.json"))));
}

int main(int argc, char **argv)
{
    // With four arguments led by --full-disk-child, this executable runs only fullDiskChild and
    // exits with its code. Otherwise it runs the test class as usual.
    if (argc == 4 && qstrcmp(argv[1], "--full-disk-child") == 0) {
        // The child gets its own application object before it touches the store.
        QCoreApplication app(argc, argv);
        return fullDiskChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    TestAppSetting test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_appsetting.moc"
