// One running copy of the program per user data folder. Two copies writing
// the same notebooks and preferences would overwrite each other's changes,
// so the first copy holds a lock file in the folder and listens on a local
// socket named after it; a second copy finds the lock, asks the first to come
// to the front, and ends.
//
// UI thread only.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance final : public QObject
{
    Q_OBJECT

public:
    // dataFolder: the folder the lock belongs to (created when missing).
    explicit SingleInstance(const QString &dataFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one copy for the folder. False when
    // another copy holds it; that copy has then been asked to come to the
    // front (when it could be reached).
    bool claim();

    QString lockFilePath() const { return _lockPath; }

Q_SIGNALS:
    // A second copy was started: show the window and bring it to the front.
    void activationRequested();

private:
    void onConnection();

    QString _lockPath;
    QString _serverName;
    QLockFile _lock;
    QLocalServer *_server = nullptr;
};
