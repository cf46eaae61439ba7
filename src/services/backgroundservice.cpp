// The configuration check as a chain of coroutines:
//   _checkConfiguration -> doDownloadConfig -> processConfig -> _doDownloadModels -> processModels
// Every step after a co_await first checks that the service still exists
// (the shared _alive flag), because a check may outlive the service.
#include "services/backgroundservice.h"

#include "buildconfig.h"
#include "models/aimodel.h"
#include "utils/appsetting.h"
#include "utils/encryptionutil.h"
#include "utils/jsontext.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QCoroNetworkReply>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcBackground, "parvello.background")

namespace {

const QString keyDownCfgUrl = QStringLiteral("downCfgUrl");
const QString keyDownCfgUrlBackup = QStringLiteral("downCfgUrlbackup");
const QString keyDownModelsUrl = QStringLiteral("downModelsUrl");
const QString keyBackupModelsUrl = QStringLiteral("backupModelsUrl");
const QString keyDefaultModels = QStringLiteral("keyDefaultModels");
const QString keyCurrentModelsVersion = QStringLiteral("keyCurrentModelsVersion");
const QString keyModelsVersion = QStringLiteral("modelsVersion");
const QString keyDefaultInitDisableModels = QStringLiteral("defaultInitDisableModels");

const QString defaultInitDisableModels = QStringLiteral(
    "UNA Cybertron 7B;phi-2;MISTRAL 7B AWQ;SQLCoder 7B;OpenChat 3.5;GEMMA 7B IT;QWen 1.5 7B;QWen Plus;"
    "Claude 3.5 Sonnet;LLAMA 3.3 70B;Gemini-2.0-flash-thinking");

QString configServerPath(const char *path)
{
    QString base = QString::fromUtf8(BuildConfig::configServerUrl);
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QLatin1String(path);
}

std::runtime_error failure(const QString &message)
{
    return std::runtime_error(message.toStdString());
}

QString messageOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

QString transportFailureText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return QStringLiteral("No network connection");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("The server refused the connection");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("The server closed the connection");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        // Our own aborts do not get here: a cancelled request timed out.
        return QStringLiteral("The server did not answer in time");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection could not be made");
    default:
        return QStringLiteral("Network error");
    }
}

QJsonObject parseObject(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw failure(QStringLiteral("Invalid JSON: ") + error.errorString());
    if (!doc.isObject())
        throw failure(QStringLiteral("The answer is not a JSON object"));
    return doc.object();
}

// "status" must be the integer 1; the text "1" does not count.
bool hasStatusOne(const QJsonObject &document)
{
    const QJsonValue status = document.value(QLatin1String("status"));
    return status.isDouble() && status.toVariant().typeId() == QMetaType::LongLong && status.toInteger() == 1;
}

struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

QPointer<BackgroundService> &sharedInstance()
{
    static QPointer<BackgroundService> service;
    return service;
}

} // namespace

BackgroundService &BackgroundService::instance()
{
    QPointer<BackgroundService> &service = sharedInstance();
    if (!service)
        service = new BackgroundService(QCoreApplication::instance());
    return *service;
}

void BackgroundService::resetInstance()
{
    delete sharedInstance().data();
}

BackgroundService::BackgroundService(QObject *parent)
    : QObject(parent)
    , _network(new QNetworkAccessManager(this))
{
    _timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&_timer, &QTimer::timeout, this, [this] { _checkConfiguration(); });
}

BackgroundService::~BackgroundService()
{
    // Let waiting checks finish now, seeing that the service is gone,
    // instead of leaving them suspended on replies that never finish.
    *_alive = false;
    _timer.stop();
    const auto replies = _network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        reply->abort();
}

void BackgroundService::start()
{
    if (_started)
        return;
    _started = true;
    _checkConfiguration();
    _timer.start(_checkInterval);
}

void BackgroundService::stop()
{
    if (!_started)
        return;
    _timer.stop();
    _started = false;
}

void BackgroundService::setCheckInterval(std::chrono::milliseconds interval)
{
    _checkInterval = interval;
    if (_timer.isActive())
        _timer.start(_checkInterval);
}

void BackgroundService::setRequestTimeout(std::chrono::milliseconds timeout)
{
    _requestTimeout = timeout;
}

bool BackgroundService::isModelsExist()
{
    return AppSetting::isConfigExist(keyDefaultModels);
}

QCoro::Task<> BackgroundService::_checkConfiguration()
{
    const auto alive = _alive;
    try {
        setStatusText(QStringLiteral("BackgroundService: 正在检查配置..."));
        const bool modelsExist = isModelsExist();
        // With a list cached from an earlier run the main window may go on
        // at once while the download proceeds.
        setReady(modelsExist);
        co_await doDownloadConfig(modelsExist);
    } catch (const std::exception &e) {
        if (*alive)
            setStatusText(QStringLiteral("BackgroundService: 检查配置时出错: ") + messageOf(e));
    }
    if (*alive)
        emit checkFinished();
}

QCoro::Task<> BackgroundService::doDownloadConfig(bool modelsExist)
{
    const auto alive = _alive;
    // Primary address, then the backup; after the backup fails there is no
    // further attempt until the next timer tick.
    // Named texts only: GCC 12 destroys temporaries of a co_await expression twice.
    const QString primaryLine = QStringLiteral("Downloading config...");
    const QString backupLine = QStringLiteral("Downloading config from backup...");
    const bool done = co_await _downloadConfigFrom(keyDownCfgUrl, primaryLine, modelsExist);
    if (done || !*alive)
        co_return;
    co_await _downloadConfigFrom(keyDownCfgUrlBackup, backupLine, modelsExist);
}

QCoro::Task<bool> BackgroundService::_downloadConfigFrom(QString urlKey, QString statusLine, bool modelsExist)
{
    const auto alive = _alive;
    // co_await is not allowed in a handler, so a failure is noted and the
    // caller decides what comes next.
    try {
        const QString url = AppSetting::getUserStringConfig(urlKey, configServerPath("/parvello/cfgmac.json"));
        setStatusText(statusLine);
        const std::optional<Answer> answer = co_await _get(url);
        if (!answer)
            co_return true; // the service went away: nothing more to do
        if (answer->status != 200)
            throw failure(QStringLiteral("Failed to load config: ") + QString::number(answer->status));
        // A named document: GCC 12 mishandles temporaries in co_await expressions.
        const QJsonObject document = parseObject(answer->body);
        const bool valid = co_await processConfig(document, modelsExist);
        if (!*alive || valid)
            co_return true;
        throw failure(QStringLiteral("Invalid config data format"));
    } catch (const std::exception &e) {
        if (!*alive)
            co_return true;
        setStatusText(QStringLiteral("Error downloading config: ") + messageOf(e));
    }
    co_return false;
}

QCoro::Task<bool> BackgroundService::processConfig(const QJsonObject &document, bool modelsExist)
{
    const QJsonValue configs = document.value(QLatin1String("configs"));
    if (!hasStatusOne(document) || !configs.isArray())
        co_return false;

    for (const QJsonValue &entry : configs.toArray()) {
        if (!entry.isObject())
            throw failure(QStringLiteral("A config entry is not a JSON object"));
        const QJsonObject config = entry.toObject();
        const QJsonValue name = config.value(QLatin1String("name"));
        const QJsonValue value = config.value(QLatin1String("value"));
        if (name.isUndefined() || name.isNull() || value.isUndefined() || value.isNull())
            continue;
        if (!name.isString())
            throw failure(QStringLiteral("A config entry's name is not text"));
        // Numbers and booleans end up as text; the typed getters read them back.
        AppSetting::setUserStringConfig(name.toString(), jsonValueText(value));
    }

    // The configuration counts as downloaded whatever the models step did.
    co_await _doDownloadModels(modelsExist);
    co_return true;
}

QCoro::Task<> BackgroundService::_doDownloadModels(bool modelsExist)
{
    const auto alive = _alive;
    const int current = AppSetting::getUserIntConfig(keyCurrentModelsVersion, 0);
    const int published = AppSetting::getUserIntConfig(keyModelsVersion, 0);
    if (current == published && modelsExist) {
        _finishInitialize();
        co_return;
    }

    try {
        const std::optional<QString> refusal = co_await _downloadModelsFrom(keyDownModelsUrl, published);
        if (!refusal)
            co_return;
        if (refusal->isEmpty()) {
            _finishInitialize();
            co_return;
        }
        // A status other than 200 or an invalid document goes straight to
        // the backup.
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        setStatusText(QStringLiteral("Error downloading models: ") + messageOf(e));
    }

    try {
        setStatusText(QStringLiteral("Downloading models from backup..."));
        const std::optional<QString> refusal = co_await _downloadModelsFrom(keyBackupModelsUrl, published);
        if (!refusal)
            co_return;
        // The backup's refusal must not leave "Downloading models from
        // backup..." standing as if the download were still under way.
        if (!refusal->isEmpty())
            throw failure(*refusal);
        _finishInitialize();
    } catch (const std::exception &e) {
        if (*alive)
            setStatusText(QStringLiteral("Error downloading models: ") + messageOf(e));
    }
}

QCoro::Task<std::optional<QString>> BackgroundService::_downloadModelsFrom(QString urlKey, int version)
{
    const QString url = AppSetting::getUserStringConfig(urlKey, configServerPath("/parvello/models.json"));
    const std::optional<Answer> answer = co_await _get(url);
    if (!answer)
        co_return std::nullopt;
    QString refusal;
    if (answer->status != 200)
        refusal = QStringLiteral("Failed to load models: ") + QString::number(answer->status);
    else if (!processModels(parseObject(answer->body), version))
        refusal = QStringLiteral("Invalid models data format");
    co_return refusal;
}

bool BackgroundService::processModels(const QJsonObject &document, int version)
{
    const QJsonValue models = document.value(QLatin1String("models"));
    if (!hasStatusOne(document) || !models.isArray())
        return false;

    const QByteArray text = QJsonDocument(models.toArray()).toJson(QJsonDocument::Compact);
    // A list the catalogue cannot read would replace a good cached one and
    // still count as current, so it is refused here and the cache stays.
    try {
        AIModel::listFromJsonText(text);
    } catch (const std::exception &e) {
        qCWarning(lcBackground).noquote() << QStringLiteral("Error checking downloaded models: ") + messageOf(e);
        return false;
    }

    AppSetting::setUserStringConfig(keyDefaultModels, EncryptionUtil::encryptAES(QString::fromUtf8(text)));
    AppSetting::setUserIntConfig(keyCurrentModelsVersion, version);

    // Models listed here start switched off; a choice the user already made
    // (any stored flag) stays.
    const QString disabled = AppSetting::getUserStringConfig(keyDefaultInitDisableModels, defaultInitDisableModels);
    for (const QString &id : disabled.split(u';')) {
        if (!AppSetting::isConfigExist(id))
            AppSetting::setUserBoolConfig(id, false);
    }
    return true;
}

void BackgroundService::_finishInitialize()
{
    setReady(true);
    setStatusText(QStringLiteral("Config and models downloaded."));
}

QCoro::Task<std::optional<BackgroundService::Answer>> BackgroundService::_get(const QString &url)
{
    const auto alive = _alive;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(int(_requestTimeout.count()));
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(_network->get(request));
    co_await reply.get();
    if (!*alive)
        co_return std::nullopt;

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Say what went wrong in plain words: Qt's error texts may carry the
    // host or the whole address, and the status text is shown and logged.
    if (!status.isValid())
        throw failure(transportFailureText(reply->error()));
    const int code = status.toInt();
    if (code >= 500)
        throw failure(QStringLiteral("Server error: ") + QString::number(code));
    co_return Answer{code, reply->readAll()};
}

void BackgroundService::setStatusText(const QString &text)
{
    _statusText = text;
    qCDebug(lcBackground).noquote() << text;
    emit statusTextChanged(text);
}

void BackgroundService::setReady(bool ready)
{
    if (_ready == ready)
        return;
    _ready = ready;
    emit readyChanged(ready);
}
