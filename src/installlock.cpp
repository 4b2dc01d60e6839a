#include "installlock.h"

#include "folder.h"
#include "nofollowfile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor the previous step handed over, until acquire takes or drops it.
voxfs::Fd s_HandedOverFd;

// Lock files replaced between open and flock (by a holder ending its session) are opened anew;
// more rounds than this mean something keeps replacing it.
constexpr int kOpenRounds = 8;

bool isOwnPlainFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void setCloseOnExec(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

bool lockNow(int fd)
{
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// True when the descriptor and the path name the same plain file of the user's own.
bool descriptorNames(int fd, const QString &path)
{
    struct stat byFd
    {
    };
    struct stat byName
    {
    };
    return fstat(fd, &byFd) == 0 && isOwnPlainFile(byFd)
        && lstat(QFile::encodeName(path).constData(), &byName) == 0 && sameFile(byFd, byName);
}

// The updater's lock file in the temp folder that the descriptor is open on, whatever the
// version that named it; empty when it is none.
QString lockFileOf(int fd)
{
    const QDir temp(QDir::tempPath());
    const QStringList names = temp.entryList({QStringLiteral("voxtrel_update_*.lock")},
                                             QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = temp.filePath(name);
        if (descriptorNames(fd, path))
            return path;
    }
    return QString();
}

} // namespace

InstallLock::~InstallLock()
{
    release();
}

const char *InstallLock::environmentVariable()
{
    return "VX3_UPDATE_LOCK_FD";
}

QString InstallLock::lockPath(const QString &installDir)
{
    // The installation is the folder itself, however it is reached: through links, "..", or a
    // bind mount of a folder above it.  It is reached as every folder the updater works in,
    // following only links of the user's own or root's.
    const voxfs::Folder folder = NoFollowFile::reach(installDir);
    struct stat st
    {
    };
    if (!folder.valid() || fstat(folder.fd(), &st) != 0)
        return QString();
    return QDir::tempPath() + QStringLiteral("/voxtrel_update_")
         + QString::number(quint64(st.st_dev), 16) + QLatin1Char('_')
         + QString::number(quint64(st.st_ino), 16) + QStringLiteral(".lock");
}

void InstallLock::takeHandedOver()
{
    const QByteArray name = qgetenv(environmentVariable());
    if (name.isNull())
        return;
    // Not passed on to anything this program starts, whatever it names.
    qunsetenv(environmentVariable());
    bool ok = false;
    const int fd = name.toInt(&ok, 10);
    struct stat st
    {
    };
    // The standard streams are never taken, whatever the variable says.
    if (!ok || fd <= STDERR_FILENO || fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0
        || !isOwnPlainFile(st))
        return;
    setCloseOnExec(fd, true);
    if (s_HandedOverFd.get() != fd)
        s_HandedOverFd.reset(fd);
}

InstallLock::Result InstallLock::acquire(const QString &installDir)
{
    const QString path = lockPath(installDir);
    if (isHeld() && path == m_Path)
        return Acquired;
    releaseOwn();
    m_Path = path;

    if (s_HandedOverFd.valid()) {
        voxfs::Fd handed = std::move(s_HandedOverFd);
        const int fd = handed.get();
        // The previous step still holds this very lock (the same open file), so taking it
        // succeeds at once.
        if (!path.isEmpty() && descriptorNames(fd, path) && lockNow(fd)) {
            m_Fd = std::move(handed);
            m_Held = true;
            return Acquired;
        }
        // A lock of another name: an earlier version's updater step named its lock after the
        // installation's path, and that version's updaters look only at that name.  It stays
        // locked until this program lets go of the installation, or the installation would be
        // free to them while this step works on it.  A descriptor that does not lock at once is
        // no lock of this session's and is dropped.
        if (lockNow(fd)) {
            releaseLent();
            m_LentFd = std::move(handed);
        }
    }
    if (path.isEmpty())
        return Failed; // the installation's folder cannot be reached
    return open(path);
}

InstallLock::Result InstallLock::open(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    for (int round = 0; round < kOpenRounds; ++round) {
        voxfs::Fd opened(::open(native.constData(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!opened.valid())
            return Failed;
        struct stat st
        {
        };
        if (fstat(opened.get(), &st) != 0 || !isOwnPlainFile(st) || st.st_nlink != 1)
            return Failed;
        m_Fd = std::move(opened);
        if (!lockNow(m_Fd.get())) {
            if (errno != EWOULDBLOCK) {
                releaseOwn();
                return Failed;
            }
            // Kept open, so that retry() can see when the holder lets go.
            return Busy;
        }
        if (holdIfStillNamed())
            return Acquired;
    }
    return Failed;
}

bool InstallLock::holdIfStillNamed()
{
    if (stillNamesLockFile()) {
        m_Held = true;
        return true;
    }
    // The holder ended its session and removed the file after we had opened it.
    m_Fd.reset();
    return false;
}

bool InstallLock::stillNamesLockFile() const
{
    return m_Fd.valid() && descriptorNames(m_Fd.get(), m_Path);
}

InstallLock::Result InstallLock::retry()
{
    if (isHeld())
        return Acquired;
    if (!m_Fd.valid())
        return open(m_Path);
    if (!lockNow(m_Fd.get()))
        return errno == EWOULDBLOCK ? Busy : Failed;
    return holdIfStillNamed() ? Acquired : open(m_Path);
}

void InstallLock::lendToNextProgram()
{
    if (!isHeld())
        return;
    setCloseOnExec(m_Fd.get(), false);
    qputenv(environmentVariable(), QByteArray::number(m_Fd.get()));
}

void InstallLock::endLending(bool started)
{
    qunsetenv(environmentVariable());
    if (!m_Fd.valid())
        return;
    setCloseOnExec(m_Fd.get(), true);
    if (started && m_Held)
        m_HandedOver = true;
}

void InstallLock::release()
{
    releaseOwn();
    releaseLent();
}

void InstallLock::releaseLent()
{
    if (!m_LentFd.valid())
        return;
    // The session ends here: an earlier version's lock file goes as that version's holder would
    // remove it (its waiters open the name anew once it is gone).
    const QString path = lockFileOf(m_LentFd.get());
    if (!path.isEmpty())
        ::unlink(QFile::encodeName(path).constData());
    m_LentFd.reset();
}

void InstallLock::releaseOwn()
{
    if (!m_Fd.valid())
        return;
    // The file goes with the session's end; the next program holds it after a hand-over.
    if (m_Held && !m_HandedOver && stillNamesLockFile())
        ::unlink(QFile::encodeName(m_Path).constData());
    m_Fd.reset();
    m_Held = false;
    m_HandedOver = false;
}
