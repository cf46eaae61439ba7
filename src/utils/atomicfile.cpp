#include "utils/atomicfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace {

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

// Pushes the file's bytes from the system's cache to the disk, so that a
// power cut after the rename cannot leave an empty file behind.
bool syncHandle(int handle, QString *why)
{
#ifdef Q_OS_WIN
    if (_commit(handle) == 0)
        return true;
#else
    if (::fsync(handle) == 0)
        return true;
#endif
    *why = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// The rename is recorded in the folder; syncing the folder makes it stick.
// The new content is already in place when this runs, so a folder that
// cannot be synced (some file systems refuse) is not a failed write.
void syncFolder(const QString &folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

} // namespace

bool AtomicFile::write(const QString &path, const QByteArray &bytes, QString *error)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("cannot create folder %1").arg(folder));

    QSaveFile file(path);
    // Never fall back to writing the target in place: that is what destroys
    // the old content when the disk fills up.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("cannot create a temporary file beside %1: %2").arg(path, file.errorString()));
    const qint64 written = file.write(bytes);
    if (written != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(error, QStringLiteral("cannot write %1: %2").arg(path, why));
    }
    if (!file.flush()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(error, QStringLiteral("cannot write %1: %2").arg(path, why));
    }
    QString why;
    if (!syncHandle(file.handle(), &why)) {
        file.cancelWriting();
        return fail(error, QStringLiteral("cannot write %1 to the disk: %2").arg(path, why));
    }
    if (!file.commit())
        return fail(error, QStringLiteral("cannot replace %1: %2").arg(path, file.errorString()));
    syncFolder(folder);
    return true;
}
