#include "utils/singleinstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcInstance, "parvello.instance")

namespace {

constexpr QByteArrayView activateMessage = "activate\n";

// A socket name short enough for every platform, the same for every copy
// that uses the folder.
QString serverNameFor(const QString &folder)
{
    const QByteArray hash = QCryptographicHash::hash(QDir(folder).canonicalPath().toUtf8(), QCryptographicHash::Sha1);
    return QStringLiteral("parvello-") + QString::fromLatin1(hash.toHex().left(24));
}

} // namespace

SingleInstance::SingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent)
    , _lockPath((QDir().mkpath(dataFolder), QDir(dataFolder).filePath(QStringLiteral("parvello.lock"))))
    , _serverName(serverNameFor(dataFolder))
    , _lock(_lockPath)
{
    // Held for the whole run: only a lock whose process is gone is stale.
    _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (_server)
        _server->close();
    _lock.unlock();
}

bool SingleInstance::claim()
{
    if (_lock.isLocked())
        return true;
    if (_lock.tryLock(0)) {
        _server = new QLocalServer(this);
        _server->setSocketOptions(QLocalServer::UserAccessOption);
        // A socket file left by a copy that crashed would block the name.
        QLocalServer::removeServer(_serverName);
        if (!_server->listen(_serverName))
            qCWarning(lcInstance).noquote() << QStringLiteral("SingleInstance: cannot listen on %1: %2")
                                                   .arg(_serverName, _server->errorString());
        connect(_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
        return true;
    }
    qCInfo(lcInstance).noquote() << QStringLiteral("SingleInstance: another copy is running (%1); asking it to come "
                                                   "to the front")
                                        .arg(_lockPath);
    QLocalSocket socket;
    socket.connectToServer(_serverName);
    if (socket.waitForConnected(2000)) {
        socket.write(activateMessage.data(), activateMessage.size());
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
    }
    return false;
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the one known message; anything else is ignored.
            if (socket->readAll().startsWith(activateMessage.toByteArray()))
                emit activationRequested();
            socket->disconnectFromServer();
        });
    }
}
