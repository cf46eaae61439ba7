// Keeps the remotely managed settings and the built-in model list up to date.
//
// A check downloads the configuration document (primary address, then the
// backup), writes every name/value pair of it into the preferences as text,
// and, when the configuration announces a newer model list or none is cached
// yet, downloads the models document and caches it encrypted as the built-in
// model list. start() runs a check at once and then on a timer (every
// 1800 s by default). Nothing is raised to callers: every outcome ends in the
// status text, which the main window shows while it waits for ready.
//
// UI thread only. Checks are coroutines that may overlap (a timer tick can
// start a check while an earlier one still waits on the network); both then
// write the same keys and the later write wins.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

class BackgroundService final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultCheckInterval = std::chrono::seconds(1800);
    // How long a download may go without receiving data before it counts
    // as failed, so that a hanging primary address still leads to the
    // backup.
    static constexpr std::chrono::milliseconds defaultRequestTimeout = std::chrono::seconds(30);

    // The process-wide service, created on first use (owned by the
    // application object when there is one).
    static BackgroundService &instance();
    // Deletes the process-wide service so that the next instance() makes a
    // fresh one (tests).
    static void resetInstance();

    // Tests may also create services of their own.
    explicit BackgroundService(QObject *parent = nullptr);
    ~BackgroundService() override;

    // Runs a check now and then every checkInterval(); does nothing while
    // started.
    void start();
    // Stops the timer. A check already under way runs to its end.
    void stop();

    bool isStarted() const { return _started; }
    // A built-in model list is cached (or has just been downloaded).
    bool isReady() const { return _ready; }
    // The last progress or error line; "" at first.
    QString statusText() const { return _statusText; }

    std::chrono::milliseconds checkInterval() const { return _checkInterval; }
    // Takes effect at once, also while started.
    void setCheckInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds requestTimeout() const { return _requestTimeout; }
    void setRequestTimeout(std::chrono::milliseconds timeout);

    // Whether the preferences hold a cached built-in model list.
    static bool isModelsExist();

    // Downloads the configuration (then the models if needed), trying the
    // backup address when the primary one fails. Never throws.
    QCoro::Task<> doDownloadConfig(bool modelsExist);
    // Stores every entry of a configuration document and then runs the
    // models step. False when the document is invalid ("status" not the
    // integer 1, or "configs" not an array). Throws std::runtime_error for
    // an entry whose "name" is not text, or that is no object.
    QCoro::Task<bool> processConfig(const QJsonObject &document, bool modelsExist);
    // Caches the "models" array of a models document under version and
    // switches off the first-seen ids of defaultInitDisableModels. False,
    // with nothing stored, when the document is invalid ("status" not the
    // integer 1, or "models" not an array of models the catalogue can read).
    bool processModels(const QJsonObject &document, int version);

signals:
    void readyChanged(bool ready);
    // Emitted for every status line written, even when it repeats the last.
    void statusTextChanged(const QString &text);
    // A check (started by start() or the timer) has run to its end,
    // whatever its outcome.
    void checkFinished();

private:
    struct Answer
    {
        int status = 0;
        QByteArray body;
    };

    QCoro::Task<> _checkConfiguration();
    QCoro::Task<> _doDownloadModels(bool modelsExist);
    void _finishInitialize();

    // GETs url. Answers below 500 are returned; a connection failure, a
    // time-out or a status of 500 or more throws std::runtime_error.
    // nullopt means the service was destroyed while waiting.
    QCoro::Task<std::optional<Answer>> _get(const QString &url);
    // One attempt at a configuration address (a preferences key); true when
    // it succeeded or there is nothing left to do.
    QCoro::Task<bool> _downloadConfigFrom(QString urlKey, QString statusLine, bool modelsExist);
    // One attempt at a models address (a preferences key): "" when the list
    // was stored, otherwise why the answer was refused; nullopt means the
    // service was destroyed while waiting. Throws like _get, and for a body
    // that is no JSON object.
    QCoro::Task<std::optional<QString>> _downloadModelsFrom(QString urlKey, int version);

    void setStatusText(const QString &text);
    void setReady(bool ready);

    QNetworkAccessManager *_network;
    QTimer _timer;
    std::chrono::milliseconds _checkInterval = defaultCheckInterval;
    std::chrono::milliseconds _requestTimeout = defaultRequestTimeout;
    bool _started = false;
    bool _ready = false;
    QString _statusText;
    // Cleared on destruction; coroutines hold a copy and stop touching the
    // service once it is false.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
