#include "sessionfolder.h"

#include "folder.h"
#include "installlock.h"
#include "nofollowfile.h"
#include "privatetempdir.h"
#include "treeremover.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const int kMaxSessionNames = 1000;
const qint64 kMaxOwnerSize = 256;
} // namespace

QString SessionFolder::ownerTag(const QString &installDir)
{
    static const QRegularExpression lockName(
        QStringLiteral("voxtrel_update_([0-9a-f]+_[0-9a-f]+)\\.lock$"));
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
    const QByteArray preparingName = QFile::encodeName(QFileInfo(preparing).fileName());
    const voxfs::Folder temp = NoFollowFile::reach(tempRoot);
    if (!temp.valid())
        return QString();
    struct stat st
    {
    };
    // Left by a start of this installation that did not live to name it; nobody else makes it.
    if (temp.Status(preparingName.constData(), &st)
        && (!PrivateTempDir::isPrivateSessionFolder(preparing)
            || !TreeRemover::removeTreeAt(temp.fd(), preparingName.constData())))
        return QString();
    const voxfs::Folder made = temp.MakeFolder(preparingName.constData(), 0700);
    if (!made.valid())
        return QString();
    // The folder is the user's alone, whatever the umask says.
    const voxfs::Fd listing = made.OpenListing();
    bool ready = listing.valid() && ::fchmod(listing.get(), 0700) == 0;
    // The owner file and the folder's entry of it on stable storage (writeFresh syncs both).
    ready = ready
         && NoFollowFile::writeFresh(preparing + QLatin1Char('/') + ownerFileName(),
                                     owner.toLatin1(), 0600, &made);
    for (int n = 0; ready && n < kMaxSessionNames; ++n) {
        const QByteArray name = "voxtrel_temp_" + QByteArray::number(n);
        // A name in use may belong to another session: never reused.
        if (!temp.RenameNoReplace(preparingName.constData(), temp, name.constData())) {
            if (errno == EEXIST || errno == ENOTEMPTY)
                continue;
            break;
        }
        if (temp.Sync())
            return tempRoot + QLatin1Char('/') + QFile::decodeName(name);
        // Not known to be on stable storage: nothing may name it.
        TreeRemover::removeTreeAt(temp.fd(), name.constData());
        return QString();
    }
    TreeRemover::removeTreeAt(temp.fd(), preparingName.constData());
    return QString();
}

QString SessionFolder::owner(const QString &dir)
{
    const voxfs::Fd fd(NoFollowFile::openForReading(dir + QLatin1Char('/') + ownerFileName()));
    struct stat st
    {
    };
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > kMaxOwnerSize)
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
