/*
 * Keeps secrets for one service in a system keychain, reached through a replaceable Keychain
 * callable: the QtKeychain coroutine, one that always answers Unavailable, or one set for tests.
 * The first Unavailable answer switches the store for good to the preferences store, under
 * "secret_" plus the key, and from then on read, write and remove use only that. While the
 * keychain works, a read that finds nothing moves any value kept in the preferences into the
 * keychain, and a successful write removes the preferences copy. Any other keychain failure is
 * logged and reported as nothing read, false written or nothing removed.
 */
#include "services/secretstore.h"

#include "utils/appsetting.h"

#include <QLoggingCategory>
#include <QPointer>

#include <qt6keychain/keychain.h>
#include <qcoro/qcorosignal.h>

#include <memory>

#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#define PARVELLO_SESSION_BUS 1
#endif

Q_LOGGING_CATEGORY(lcSecrets, "parvello.secrets")

namespace {

// A function-local static so that setDefaultKeychainForTesting can set it before stores are made;
// while it is empty, the constructor takes systemKeychain().
KeychainStore::Keychain &defaultKeychain()
{
    static KeychainStore::Keychain keychain;
    return keychain;
}

// deleteLater defers the deletion to the event loop, so the job is not deleted while it may still
// be emitting finished, the signal the coroutine resumes from.
struct JobDeleter
{
    void operator()(QKeychain::Job *job) const
    {
        if (job)
            job->deleteLater();
    }
};

// errorString is copied for every status, Ok included; callers only read it when the status is not
// Ok.
KeychainStore::Result resultOf(const QKeychain::Job &job)
{
    KeychainStore::Result result;
    switch (job.error()) {
    case QKeychain::NoError:
        result.status = KeychainStore::Result::Status::Ok;
        break;
    case QKeychain::EntryNotFound:
        result.status = KeychainStore::Result::Status::NotFound;
        break;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        result.status = KeychainStore::Result::Status::Unavailable;
        break;
    default:
        result.status = KeychainStore::Result::Status::Failed;
        break;
    }
    result.error = job.errorString();
    return result;
}

// On Linux the keychain is a service on the session bus (the freedesktop
// secret service or KWallet). QtKeychain reports a plain "Unknown error"
// when neither runs; tell that case apart from a keychain that failed.
bool keychainServiceRuns()
{
#ifdef PARVELLO_SESSION_BUS
    // With no connected session bus, or no bus interface, no keychain service can be reached.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // Any one of these names being registered is enough to count as running.
    for (const char *name : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6", "org.kde.kwalletd"}) {
        const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(QString::fromLatin1(name));
        if (registered.isValid() && registered.value())
            return true;
    }
    // The secret service may also be started on demand.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(QStringLiteral("org.freedesktop.secrets"));
#else
    return true;
#endif
}

// The strings are taken by value so that the coroutine frame owns copies that outlive the caller's
// arguments; value is used only by Write.
QCoro::Task<KeychainStore::Result> runSystemKeychain(KeychainStore::Operation operation, QString service,
                                                     QString key, QString value)
{
    std::unique_ptr<QKeychain::Job, JobDeleter> job;
    switch (operation) {
    case KeychainStore::Operation::Read:
        job.reset(new QKeychain::ReadPasswordJob(service));
        break;
    case KeychainStore::Operation::Write: {
        auto *write = new QKeychain::WritePasswordJob(service);
        write->setTextData(value);
        job.reset(write);
        break;
    }
    case KeychainStore::Operation::Remove:
        job.reset(new QKeychain::DeletePasswordJob(service));
        break;
    }
    // The job must outlive its finished signal so that resultOf and textData can still read it;
    // the unique_ptr releases it when the coroutine ends.
    job->setAutoDelete(false);
    job->setKey(key);
    QKeychain::Job *raw = job.get();
    raw->start();
    co_await qCoro(raw, &QKeychain::Job::finished);
    KeychainStore::Result result = resultOf(*raw);
    // A failure with no keychain service on the bus becomes Unavailable, so the store switches to
    // the preferences instead of only logging a warning.
    if (result.status == KeychainStore::Result::Status::Failed && !keychainServiceRuns()) {
        result.status = KeychainStore::Result::Status::Unavailable;
        result.error = QStringLiteral("no keychain service runs on the session bus");
    }
    if (operation == KeychainStore::Operation::Read && result.status == KeychainStore::Result::Status::Ok)
        result.value = static_cast<QKeychain::ReadPasswordJob *>(raw)->textData();
    co_return result;
}

QCoro::Task<KeychainStore::Result> runUnavailable(KeychainStore::Operation, QString, QString, QString)
{
    KeychainStore::Result result;
    result.status = KeychainStore::Result::Status::Unavailable;
    result.error = QStringLiteral("No keychain service available");
    co_return result;
}

} // namespace

// Order of choice: the keychain passed in, else the test default when one is set, else the system
// keychain.
KeychainStore::KeychainStore(QString service, Keychain keychain)
    : _service(std::move(service))
    , _keychain(keychain ? std::move(keychain) : (defaultKeychain() ? defaultKeychain() : systemKeychain()))
{
}

KeychainStore::Keychain KeychainStore::systemKeychain()
{
    return runSystemKeychain;
}

bool KeychainStore::keychainServiceRuns()
{
    return ::keychainServiceRuns();
}

KeychainStore::Keychain KeychainStore::unavailableKeychain()
{
    return runUnavailable;
}

void KeychainStore::setDefaultKeychainForTesting(Keychain keychain)
{
    defaultKeychain() = std::move(keychain);
}

QString KeychainStore::fallbackKey(const QString &key)
{
    return QStringLiteral("secret_") + key;
}

// Only the first switch is logged; _fallback is never cleared, so the store does not try the
// keychain again during its lifetime.
void KeychainStore::switchToFallback(const QString &why)
{
    if (_fallback)
        return;
    _fallback = true;
    qCInfo(lcSecrets).noquote() << QStringLiteral(
                                       "No keychain service is available (%1); secrets are kept in the preferences store")
                                       .arg(why);
}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key)
{
    if (!_fallback) {
        const Result result = co_await _keychain(Operation::Read, _service, key, QString());
        if (result.status == Result::Status::Ok)
            co_return result.value;
        if (result.status == Result::Status::Unavailable) {
            switchToFallback(result.error);
        } else if (result.status == Result::Status::Failed) {
            qCWarning(lcSecrets).noquote() << QStringLiteral("Error reading from the keychain: ") + result.error;
            co_return std::nullopt;
        } else {
            // Not in the keychain: a value kept while no keychain ran moves
            // into the keychain now that one does.
            const QString fallback = fallbackKey(key);
            if (!AppSetting::isConfigExist(fallback))
                co_return std::nullopt;
            const QString value = AppSetting::getUserStringConfig(fallback, QString());
            // When this move fails, the value is still returned and the preferences copy is kept,
            // so the next read tries the move again.
            const Result moved = co_await _keychain(Operation::Write, _service, key, value);
            if (moved.status == Result::Status::Ok)
                AppSetting::removeConfig(fallback);
            co_return value;
        }
    }
    // Reached when the store had already switched to the preferences, or has just switched after
    // an Unavailable read.
    const QString fallback = fallbackKey(key);
    if (!AppSetting::isConfigExist(fallback))
        co_return std::nullopt;
    co_return AppSetting::getUserStringConfig(fallback, QString());
}

QCoro::Task<bool> KeychainStore::write(QString key, QString value)
{
    if (!_fallback) {
        const Result result = co_await _keychain(Operation::Write, _service, key, value);
        if (result.status == Result::Status::Ok) {
            // Never leave an older copy in the clear.
            AppSetting::removeConfig(fallbackKey(key));
            co_return true;
        }
        // Failed or NotFound returns false without writing to the preferences; only Unavailable
        // falls through to them.
        if (result.status != Result::Status::Unavailable) {
            qCWarning(lcSecrets).noquote() << QStringLiteral("Error writing to the keychain: ") + result.error;
            co_return false;
        }
        switchToFallback(result.error);
    }
    co_return AppSetting::setUserStringConfig(fallbackKey(key), value);
}

QCoro::Task<> KeychainStore::remove(QString key)
{
    if (!_fallback) {
        const Result result = co_await _keychain(Operation::Remove, _service, key, QString());
        if (result.status == Result::Status::Unavailable)
            switchToFallback(result.error);
        else if (result.status == Result::Status::Failed)
            qCWarning(lcSecrets).noquote() << QStringLiteral("Error removing from the keychain: ") + result.error;
    }
    // The preferences copy is removed in every case, even after a failed keychain removal.
    AppSetting::removeConfig(fallbackKey(key));
}
