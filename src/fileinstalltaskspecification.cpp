#include "fileinstalltaskspecification.h"

#include "durable.h"
#include "nofollowfile.h"
#include "rollbackdatalist.h"
#include "folder.h"
#include "treeremover.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString FileInstallTaskSpecification::kNewSuffix = QStringLiteral("._vxnew_");
const QString FileInstallTaskSpecification::kAsideSuffix = QStringLiteral("._vxold_");

FileInstallTaskSpecification::FileInstallTaskSpecification(const QString& newFile,
                                                           const QString& installed,
                                                           RollbackDataList* rollbackList,
                                                           QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(installed, rollbackList, parent, weight)
    , m_NewFile(newFile)
{
}

namespace {
// Gives the new file (open as fd) the owner, the group and every mode bit of the installed
// file, set-id bits included.  Owner and group go over where the system lets them (as root, or
// a group of the user's); a set-id bit stays only with the owner or group it was set for.
bool carryOwnerAndMode(int fd, const struct stat& original)
{
    struct stat now;
    if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode))
        return false;
    mode_t mode = original.st_mode & 07777;
    if (now.st_uid != original.st_uid || now.st_gid != original.st_gid) {
        if (fchown(fd, original.st_uid, original.st_gid) != 0)
            (void)fchown(fd, uid_t(-1), original.st_gid);
        if (fstat(fd, &now) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);
    }
    if (now.st_uid != original.st_uid)
        mode &= ~mode_t(S_ISUID);
    if (now.st_gid != original.st_gid)
        mode &= ~mode_t(S_ISGID);
    return fchmod(fd, mode) == 0;
}

// Owner and mode of the new file (name in folder), set on its descriptor while it still has its
// temporary name.
bool prepareNewFile(int folder, const char* name, const struct stat* installed, bool executable)
{
    const voxfs::Fd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    struct stat st;
    bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (ok && installed)
        ok = carryOwnerAndMode(fd.get(), *installed);
    if (ok && executable)
        ok = fchmod(fd.get(), 0755) == 0;
    return ok;
}

QString folderOf(const QString& path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Below: the start-up restore, one folder at a time, each open while it is worked on.
const int kMaxRestoreDepth = 128;

QList<QByteArray> entryNames(int fd)
{
    QList<QByteArray> names;
    voxfs::Fd listed(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listed.valid() ? fdopendir(listed.get()) : nullptr;
    if (!dir)
        return names;
    listed.release(); // closed with dir
    while (const dirent* entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    closedir(dir);
    return names;
}

// What a walk did: entries restored or removed, and whether everything it found was dealt with.
struct WalkResult
{
    int done = 0;
    bool complete = true;
};

enum class Leftovers
{
    Restore,
    Remove
};

// One folder (fd, named name) of the walk and those below it.
void walkIn(int fd, const char* folderName, int depth, Leftovers what, WalkResult* result)
{
    const QByteArray newMarker = QFile::encodeName(FileInstallTaskSpecification::kNewSuffix);
    const QByteArray asideMarker = QFile::encodeName(FileInstallTaskSpecification::kAsideSuffix);
    bool changed = false;
    QList<QByteArray> asides;
    for (const QByteArray& name : entryNames(fd)) {
        struct stat st;
        if (fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (name.endsWith(asideMarker)) {
            // An original kept aside, a folder too (one a file took the place of): it is put
            // back or removed as a whole, never walked.
            asides << name;
        } else if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxRestoreDepth)
                continue;
            const voxfs::Fd sub(
                openat(fd, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid())
                walkIn(sub.get(), name.constData(), depth + 1, what, result);
        } else if (name.contains(newMarker)) {
            // New files carry the marker in their name, and so do the decoders' partial outputs
            // beside them (".<name>._vxnew_.<n>.part", "<name>._vxnew_.<random>").
            if (voxfs::Remove(fd, name.constData()))
                changed = true;
            else
                result->complete = false;
        }
    }
    for (const QByteArray& aside : qAsConst(asides)) {
        bool ok;
        bool counted = true; // a file put back, or an original removed
        if (what == Leftovers::Remove) {
            // The replacement was committed: the original is never put back.
            struct stat st;
            ok = fstatat(fd, aside.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                      && S_ISDIR(st.st_mode)
                   ? TreeRemover::removeTreeAt(fd, aside.constData())
                   : voxfs::Remove(fd, aside.constData());
        } else {
            const QByteArray installed = aside.left(aside.size() - asideMarker.size());
            struct stat kept;
            struct stat st;
            if (fstatat(fd, installed.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                && fstatat(fd, aside.constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0
                && kept.st_dev == st.st_dev && kept.st_ino == st.st_ino)
                counted = false; // cut short before the new file took the name
            // Renamed over the new file, so that the name is never missing.  Where the shape
            // changed, the folder made in place of the original file goes with what the step put
            // into it, or the new file that took a folder's name goes, before the original takes
            // its name back.
            ok = NoFollowFile::putBackAt(fd, aside.constData(), fd, installed.constData(),
                                         /*wholeTree=*/true);
        }
        if (ok) {
            changed = true;
            if (counted)
                ++result->done;
        } else {
            result->complete = false;
        }
    }
    // What was put back or removed stays so after a power loss.
    if (changed && !voxfs::SyncFolder(fd, folderName))
        result->complete = false;
}

WalkResult walk(const QString& dir, Leftovers what)
{
    WalkResult result;
    const voxfs::Folder folder = NoFollowFile::reach(dir);
    if (!folder.valid()) {
        result.complete = errno == ENOENT;
        return result;
    }
    walkIn(folder.fd(), QFile::encodeName(QFileInfo(dir).fileName()).constData(), 1, what, &result);
    return result;
}
} // namespace

// The folders of the installed file and of the new file, reached by descriptor.
struct FileInstallTaskSpecification::Place
{
    QByteArray name;
    voxfs::Folder folder; // when reached here
    int folderFd = -1;
    QByteArray newName;
    voxfs::Folder otherFolder;
    int newFolder = -1;
};

bool FileInstallTaskSpecification::reach(Place* place) const
{
    if (m_Folder && m_Folder->valid()) {
        place->folderFd = m_Folder->fd();
        place->name = QFile::encodeName(m_Path.mid(m_Path.lastIndexOf(QLatin1Char('/')) + 1));
    } else {
        place->folder = NoFollowFile::reachParent(m_Path, &place->name);
        place->folderFd = place->folder.fd();
    }
    place->newFolder = place->folderFd;
    if (folderOf(m_NewFile) == folderOf(m_Path)) {
        place->newName = QFile::encodeName(
            m_NewFile.mid(m_NewFile.lastIndexOf(QLatin1Char('/')) + 1));
    } else {
        place->otherFolder = NoFollowFile::reachParent(m_NewFile, &place->newName);
        place->newFolder = place->otherFolder.fd();
    }
    return place->folderFd >= 0 && place->newFolder >= 0;
}

bool FileInstallTaskSpecification::prepare()
{
    Place place;
    const QString failed = tr("Could not rename '%1' to '%2'").arg(m_NewFile, m_Path);
    if (!reach(&place)) {
        emit message(failed);
        return false;
    }
    struct stat installed;
    m_Exists = fstatat(place.folderFd, place.name.constData(), &installed, AT_SYMLINK_NOFOLLOW)
            == 0;
    if (!m_Exists && errno != ENOENT) {
        emit message(failed);
        return false;
    }
    m_FolderInstalled = m_Exists && S_ISDIR(installed.st_mode);
    if (m_Exists) {
        struct stat st;
        const QByteArray asideName = place.name + QFile::encodeName(kAsideSuffix);
        if (fstatat(place.folderFd, asideName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Made by an earlier install of this run (one file listed twice) or kept because an
            // interrupted run could not be undone: either way it may be the only copy of the
            // original, which a rollback has to put back.
            emit message(tr("Could not move '%1' aside: '%2' already exists")
                             .arg(m_Path, m_Path + kAsideSuffix));
            return false;
        }
    }
    const bool carry = m_Exists && S_ISREG(installed.st_mode);
    if (!prepareNewFile(place.newFolder, place.newName.constData(), carry ? &installed : nullptr,
                        m_MakeExecutable)) {
        emit message(failed);
        return false;
    }
    return true;
}

bool FileInstallTaskSpecification::setAside()
{
    if (!m_Exists)
        return true;
    Place place;
    const QString aside = m_Path + kAsideSuffix;
    if (!reach(&place)) {
        emit message(tr("Could not rename '%1' to '%2'").arg(m_Path, aside));
        return false;
    }
    const QByteArray asideName = place.name + QFile::encodeName(kAsideSuffix);
    if (m_FolderInstalled) {
        // A folder has no second name: it is moved aside, and its name is free until the new
        // file takes it.
        if (!voxfs::Rename(place.folderFd, place.name.constData(), place.folderFd,
                           asideName.constData())) {
            emit message(tr("Could not rename '%1' to '%2'").arg(m_Path, aside));
            return false;
        }
    } else if (!voxfs::Link(place.folderFd, place.name.constData(), asideName.constData())) {
        // The original keeps its name while it gets the second one; the new file then takes the
        // name over in one step.  Undone, the second name is renamed back over the name.
        emit message(tr("Could not link '%1' to '%2'").arg(m_Path, aside));
        return false;
    }
    addRollback(RollbackData(RollbackData::FILE_RENAME, m_Path, aside));
    return true;
}

bool FileInstallTaskSpecification::takeName()
{
    Place place;
    const QString failed = tr("Could not rename '%1' to '%2'").arg(m_NewFile, m_Path);
    if (!reach(&place)
        || !voxfs::Rename(place.newFolder, place.newName.constData(), place.folderFd,
                          place.name.constData())) {
        emit message(failed);
        return false;
    }
    qDebug() << Q_FUNC_INFO << "Installed" << m_NewFile << "as" << m_Path;
    if (m_RollbackList) {
        for (int i = m_RollbackList->size() - 1; i >= 0; --i) {
            const RollbackData& r = m_RollbackList->at(i);
            if (r.m_Op == RollbackData::FILE_CREATE && r.m_Path == m_NewFile) {
                m_RollbackList->removeAt(i);
                break;
            }
        }
    }
    // A replaced file is undone by its kept original alone, which takes the name back.
    if (!m_Exists || m_FolderInstalled)
        addRollback(RollbackData(RollbackData::FILE_CREATE, m_Path));
    return true;
}

bool FileInstallTaskSpecification::doOp()
{
    if (!prepare() || !setAside())
        return false;
    if (takeName())
        return true;
    // The original still has its name: its second one goes at once (or with the rollback).
    if (m_Exists && !m_FolderInstalled) {
        const QString aside = m_Path + kAsideSuffix;
        if (NoFollowFile::remove(aside) && m_RollbackList && !m_RollbackList->isEmpty()
            && m_RollbackList->last().m_Path == aside)
            m_RollbackList->removeLast();
    }
    return false;
}

int FileInstallTaskSpecification::restoreInterrupted(const QString& dir)
{
    return walk(dir, Leftovers::Restore).done;
}

bool FileInstallTaskSpecification::removeLeftovers(const QString& dir, int* removed)
{
    const WalkResult result = walk(dir, Leftovers::Remove);
    if (removed)
        *removed = result.done;
    return result.complete;
}
