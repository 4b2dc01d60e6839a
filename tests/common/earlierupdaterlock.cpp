/*
 * Reproduces the lock file naming and locking of that earlier updater with plain POSIX calls, so
 * that tests can hold the lock, probe it or pass it on to a started program.
 */
#include "common/earlierupdaterlock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QString EarlierUpdaterLock::pathFor(const QString &installDir)
{
    // The canonical path is empty for a folder that does not exist, so the cleaned absolute path
    // is hashed instead.
    QString dir = QFileInfo(installDir).canonicalFilePath();
    if (dir.isEmpty())
        dir = QDir::cleanPath(QDir(installDir).absolutePath());
    const QByteArray hash =
        QCryptographicHash::hash(QFile::encodeName(dir), QCryptographicHash::Sha256).toHex().left(32);
    return QDir::tempPath() + QStringLiteral("/voxtrel_update_") + QString::fromLatin1(hash) + QStringLiteral(".lock");
}

int EarlierUpdaterLock::take(const QString &path)
{
    // O_NOFOLLOW makes the open fail on a symbolic link at the lock path, and the mode 0600
    // applies only when the file is created.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0600);
    if (fd < 0)
        return -1;
    // The lock fails at once if another open of the file holds it; the descriptor is then closed
    // so that nothing leaks.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool EarlierUpdaterLock::isFree(const QString &path)
{
    // A missing file is free as well; it is not made here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Any other open failure, such as a permission error, counts as not free.
    if (fd < 0)
        return errno == ENOENT;
    // Closing the descriptor drops the lock taken here, so the probe leaves the file as it found
    // it.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

void EarlierUpdaterLock::lend(int fd)
{
    // Clearing FD_CLOEXEC keeps the descriptor, and with it the lock, open across the child's
    // exec; the variable is set even when F_GETFD fails.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    qputenv("VX3_UPDATE_LOCK_FD", QByteArray::number(fd));
}
