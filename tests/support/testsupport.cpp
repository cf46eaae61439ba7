#include "testsupport.h"

#include "services/authservice.h"
#include "services/secretstore.h"
#include "utils/appsetting.h"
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
    // No keychain service runs on a test machine, and a developer's own
    // keychain must not be touched: secrets go to the (temporary) preferences.
    KeychainStore::setDefaultKeychainForTesting(KeychainStore::unavailableKeychain());
    resetPreferences();
}

QString resetPreferences()
{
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
