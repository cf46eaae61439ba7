#include "testsupport.h"

#include "utils/preferencesstore.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

namespace ParvelloTest {

namespace {

QTemporaryDir &scratch()
{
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
    resetPreferences();
}

QString resetPreferences()
{
    const QString path = scratch().filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".json"));
    PreferencesStore::useFile(path);
    return path;
}

LogCapture::LogCapture()
{
    captured().clear();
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

} // namespace ParvelloTest
