#include "sessionfolder.h"

#include "durablestorage.h"
#include "installlock.h"
#include "nofollowfile.h"
#include "privatetempdir.h"
#include "fd.h"
#include "treeremover.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int kMaxSessionNames = 1000;
const qint64 kMaxOwnerSize = 256;

// Renames from to to unless something is at to; false with errno EEXIST (or ENOTEMPTY) then.
bool renameNoReplace(const QByteArray &from, const QByteArray &to)
{
#if defined(__APPLE__)
    return ::renamex_np(from.constData(), to.constData(), RENAME_EXCL) == 0;
#else
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system that cannot refuse to replace: a plain rename replaces at most an empty
    // folder (every session folder made here holds its owner file).
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
#endif
}
} // namespace

QString SessionFolder::ownerTag(const QString &installDir)
{
    static const QRegularExpression lockName(QStringLiteral("voxtrel_update_([0-9a-f]+_[0-9a-f]+)\\.lock$"));
    const QRegularExpressionMatch match = lockName.match(InstallLock::lockPath(installDir));
    return match.hasMatch() ? match.captured(1) : QString();
}

QString SessionFolder::ownerFileName()
{
    return QStringLiteral("voxtrel_session_owner");
}

QString SessionFolder::preparationPath(const QString &tempRoot, const QString &owner)
{
    return tempRoot + QStringLiteral("/voxtrel_making_") + owner;
}

QString SessionFolder::make(const QString &tempRoot, const QString &owner)
{
    if (owner.isEmpty() || owner.contains(QLatin1Char('/')))
        return QString();
    const QString preparing = preparationPath(tempRoot, owner);
    const QByteArray preparingName = QFile::encodeName(preparing);
    struct stat st {};
    // Left by a start of this installation that did not live to name it; nobody else makes it.
    if (::lstat(preparingName.constData(), &st) == 0 &&
        (!PrivateTempDir::isPrivateSessionFolder(preparing) || !TreeRemover::removeTree(preparing)))
        return QString();
    if (::mkdir(preparingName.constData(), 0700) != 0)
        return QString();
    // The folder is the user's alone, whatever the umask says.
    bool ready = false;
    {
        const voxfs::Fd fd(::open(preparingName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ready = fd.valid() && ::fchmod(fd.get(), 0700) == 0;
    }
    // The owner file and the folder's entry of it on stable storage (writeFresh syncs both).
    ready = ready &&
        NoFollowFile::writeFresh(preparing + QLatin1Char('/') + ownerFileName(), owner.toLatin1(), 0600);
    for (int n = 0; ready && n < kMaxSessionNames; ++n) {
        const QString candidate = tempRoot + QStringLiteral("/voxtrel_temp_") + QString::number(n);
        // A name in use may belong to another session: never reused.
        if (!renameNoReplace(preparingName, QFile::encodeName(candidate))) {
            if (errno == EEXIST || errno == ENOTEMPTY)
                continue;
            break;
        }
        if (DurableStorage::syncFolders({tempRoot}))
            return candidate;
        // Not known to be on stable storage: nothing may name it.
        TreeRemover::removeTree(candidate);
        return QString();
    }
    TreeRemover::removeTree(preparing);
    return QString();
}

QString SessionFolder::owner(const QString &dir)
{
    const voxfs::Fd fd(NoFollowFile::openForReading(dir + QLatin1Char('/') + ownerFileName()));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxOwnerSize)
        return QString();
    char buffer[kMaxOwnerSize + 1];
    ssize_t got = 0;
    do
        got = ::read(fd.get(), buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0 || got > kMaxOwnerSize)
        return QString();
    return QString::fromLatin1(buffer, int(got));
}
