// Helpers every test executable uses to stay away from the user's real
// preferences and data.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtMessageHandler>

namespace ParvelloTest {

// Switches QStandardPaths to test mode and points the preferences store at a
// fresh file in a temporary folder that lives until the process exits.
// Call from initTestCase().
void isolate();

// Starts the preferences over with an empty file (call from init() where
// tests must not see each other's settings). Returns the file path.
QString resetPreferences();

// Points every remote address the program knows (configuration, models,
// proxies, account backend, IP echo) at baseUrl, so that nothing a test
// starts can reach beyond this machine. Default: a closed port on 127.0.0.1.
void pointRemoteEndpointsAt(const QString &baseUrl = QStringLiteral("http://127.0.0.1:9"));

// Collects the log lines written while it is alive (all categories).
class LogCapture final
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &fragment) const;

private:
    QtMessageHandler _previous;
};

// The modes in which a test executable runs as a helper child of itself
// (see PARVELLO_TEST_MAIN). Returns the exit code when argv names one of
// them, -1 otherwise.
int runChildMode(int argc, char **argv);

// Another process holding an exclusive lock on an SQLite file, as another
// program (or a second running copy of ours) would. Needs PARVELLO_TEST_MAIN.
class ExternalLock final
{
public:
    explicit ExternalLock(const QString &databasePath);
    ~ExternalLock();
    ExternalLock(const ExternalLock &) = delete;
    ExternalLock &operator=(const ExternalLock &) = delete;

    // True once the other process holds the lock.
    bool isHeld() const { return _held; }
    // Ends the lock and waits for the other process to exit.
    void release();
    // Ends the lock without waiting (the other process exits on its own).
    void letGo() { _process.closeWriteChannel(); }

private:
    QProcess _process;
    bool _held = false;
};

} // namespace ParvelloTest

// main() of a test executable that can also run as its own helper child.
#define PARVELLO_TEST_MAIN(TestClass)                                                                                 \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        if (const int code = ParvelloTest::runChildMode(argc, argv); code >= 0)                                        \
            return code;                                                                                               \
        QCoreApplication app(argc, argv);                                                                              \
        TestClass test;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
