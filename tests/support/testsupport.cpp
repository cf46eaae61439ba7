/*
 * Keeps test processes away from real user data and remote hosts. A temporary folder that lasts
 * for the whole process holds throwaway preference files, and every remote address setting is
 * pointed at one local base URL. A message handler gathers log lines into a static list that
 * LogCapture reads. A test executable can also relaunch itself with --hold-sqlite-lock, and that
 * child keeps an exclusive SQLite transaction open until its stdin closes.
 */
#include "testsupport.h"

#include "services/authservice.h"
#include "services/secretstore.h"
#include "utils/appsetting.h"
#include "utils/preferencesstore.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>

namespace ParvelloTest {

namespace {

QTemporaryDir &scratch()
{
    // A function-local static is created on first use and removed with its contents only at
    // process exit, so every preferences file of the run lives in it.
    static QTemporaryDir dir;
    return dir;
}

QStringList &captured()
{
    static QStringList lines;
    return lines;
}

void captureHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    captured().append(message);
}

} // namespace

void isolate()
{
    QStandardPaths::setTestModeEnabled(true);
    // No keychain service runs on a test machine, and a developer's own
    // keychain must not be touched: secrets go to the (temporary) preferences.
    KeychainStore::setDefaultKeychainForTesting(KeychainStore::unavailableKeychain());
    resetPreferences();
}

QString resetPreferences()
{
    // A fresh UUID name on each call gives a file that no earlier test has written.
    const QString path = scratch().filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".json"));
    PreferencesStore::useFile(path);
    return path;
}

void pointRemoteEndpointsAt(const QString &baseUrl)
{
    const QString base = baseUrl.endsWith(u'/') ? baseUrl.chopped(1) : baseUrl;
    AppSetting::setUserStringConfig(QStringLiteral("downCfgUrl"), base + QStringLiteral("/parvello/cfgmac.json"));
    AppSetting::setUserStringConfig(QStringLiteral("downCfgUrlbackup"), base + QStringLiteral("/parvello/cfgmac.json"));
    AppSetting::setUserStringConfig(QStringLiteral("downModelsUrl"), base + QStringLiteral("/parvello/models.json"));
    AppSetting::setUserStringConfig(QStringLiteral("backupModelsUrl"), base + QStringLiteral("/parvello/models.json"));
    AppSetting::setUserStringConfig(QStringLiteral("proxy_urls"), base);
    AppSetting::setUserStringConfig(QStringLiteral("proxycdn_urls"), base);
    AppSetting::setUserStringConfig(QStringLiteral("authApiBaseUrl"), base);
    AuthService::setBuiltInBaseUrlForTesting(base);
    AppSetting::setUserStringConfig(QStringLiteral("getipurldefault"), base + QStringLiteral("/ip"));
    AppSetting::setUserStringConfig(QStringLiteral("getipurlbackup"), base + QStringLiteral("/ip"));
}

LogCapture::LogCapture()
{
    captured().clear();
    // The list is cleared first, so lines() holds only what was logged since construction. The
    // previous handler is kept so the destructor can put it back.
    _previous = qInstallMessageHandler(captureHandler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(_previous);
}

QStringList LogCapture::lines() const
{
    return captured();
}

bool LogCapture::contains(const QString &fragment) const
{
    for (const QString &line : captured())
        if (line.contains(fragment))
            return true;
    return false;
}

namespace {

// Child: takes an exclusive lock on the file, says so on stdout, and keeps
// it until its stdin closes or it is killed.
int holdSqliteLock(const QString &path)
{
    int argc = 1;
    char name[] = "lock";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
        db.setDatabaseName(path);
        if (!db.open())
            return 3;
        QSqlQuery query(db);
        // BEGIN EXCLUSIVE takes the lock at once rather than at the first write. Exit code 3 means
        // the open failed and 4 means the lock failed.
        if (!query.exec(QStringLiteral("BEGIN EXCLUSIVE")))
            return 4;
        std::fputs("locked\n", stdout);
        std::fflush(stdout);
        // Blocks until stdin reaches EOF, which happens when the parent closes its write channel
        // or dies.
        while (std::fgetc(stdin) != EOF) {
        }
        query.exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    // Called only after db has left its scope, so no handle still uses the connection.
    QSqlDatabase::removeDatabase(QStringLiteral("lock"));
    return 0;
}

} // namespace

int runChildMode(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--hold-sqlite-lock") == 0)
        return holdSqliteLock(QString::fromLocal8Bit(argv[2]));
    return -1;
}

ExternalLock::ExternalLock(const QString &databasePath)
{
    // Relaunches this same test executable, whose PARVELLO_TEST_MAIN hands these arguments to
    // runChildMode.
    _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-sqlite-lock"), databasePath});
    if (!_process.waitForStarted(10000))
        return;
    // Waits for the child's first line. If the child exits first, the loop ends and _held is true
    // only when the line read is "locked".
    while (!_process.canReadLine() && _process.state() == QProcess::Running)
        _process.waitForReadyRead(10000);
    _held = _process.readLine().trimmed() == "locked";
}

ExternalLock::~ExternalLock()
{
    release();
}

void ExternalLock::release()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    // Closing stdin gives the child EOF, so it rolls back and exits. A kill follows only if it
    // hasn't finished within 10 s.
    _process.closeWriteChannel();
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(10000);
    }
    _held = false;
}

} // namespace ParvelloTest
