// Helpers every test executable uses to stay away from the user's real
// preferences and data.
#pragma once

#include <QString>
#include <QStringList>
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

} // namespace ParvelloTest
