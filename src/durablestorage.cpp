#include "durablestorage.h"

#include "durable.h"
#include "fd.h"
#include "folder.h"
#include "nofollowfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

// The entries named in each folder of byFolder (none: the folder alone) and the folders
// themselves on stable storage, each folder opened once; with many, one sync of each file system
// instead of the single syncs (macOS: each folder and entry to the drive, then one F_FULLFSYNC
// per file system).
bool syncGrouped(const QMap<QString, QList<QByteArray>> &byFolder, bool many)
{
    // One folder of each file system, kept open for its sync when the entries are many.
    std::map<dev_t, voxfs::Fd> fileSystems;
    for (auto it = byFolder.constBegin(); it != byFolder.constEnd(); ++it) {
        const voxfs::Folder folder = NoFollowFile::reach(it.key());
        if (!folder.valid())
            return false;
#ifndef __APPLE__
        if (many) {
            struct stat st
            {
            };
            if (::fstat(folder.fd(), &st) != 0)
                return false;
            if (fileSystems.count(st.st_dev) == 0)
                fileSystems[st.st_dev] = folder.OpenListing();
            continue;
        }
#endif
        for (const QByteArray &name : it.value()) {
            const voxfs::Fd entry = folder.OpenFile(name.constData(), O_RDONLY | O_NONBLOCK);
            if (!entry.valid()) {
                // A link is an entry of its folder, synced with it; a name gone needs nothing.
                if (errno == ELOOP || errno == EMLINK || errno == ENOENT)
                    continue;
                return false;
            }
            if (!voxfs::SyncOpen(entry.get(), voxfs::Call::kSyncEntry, name.constData(),
                                 many ? voxfs::Depth::kPlain : voxfs::Depth::kFull))
                return false;
        }
        const QByteArray folderName = QFile::encodeName(QFileInfo(it.key()).fileName());
#ifdef __APPLE__
        if (many) {
            struct stat st
            {
            };
            voxfs::Fd readable = folder.OpenListing();
            if (!readable.valid() || ::fstat(readable.get(), &st) != 0
                || !voxfs::SyncOpen(readable.get(), voxfs::Call::kSyncFolder,
                                    folderName.constData(), voxfs::Depth::kPlain))
                return false;
            if (fileSystems.count(st.st_dev) == 0)
                fileSystems[st.st_dev] = std::move(readable);
            continue;
        }
#endif
        if (!voxfs::SyncFolder(folder.fd(), folderName.constData()))
            return false;
    }
    for (const auto &fileSystem : fileSystems) {
        if (!fileSystem.second.valid()
            || !voxfs::SyncFileSystem(fileSystem.second.get(),
                                      QByteArray::number(quint64(fileSystem.first)).constData()))
            return false;
    }
    return true;
}

} // namespace

void DurableStorage::startWriteBackAt(const QString &path, const voxfs::Folder *folder)
{
    const voxfs::Fd fd = NoFollowFile::openForReading(path, folder);
    if (fd.valid())
        voxfs::StartWriteBack(fd.get());
}

bool DurableStorage::syncDataAt(const QString &path)
{
    const voxfs::Fd fd = NoFollowFile::openForReading(path);
    struct stat st
    {
    };
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return false;
    // Only a regular file keeps data of its own.
    return !S_ISREG(st.st_mode)
        || voxfs::SyncData(fd.get(), QFile::encodeName(QFileInfo(path).fileName()).constData());
}

bool DurableStorage::syncEntries(const QStringList &paths)
{
    QMap<QString, QList<QByteArray>> byFolder;
    for (const QString &path : paths) {
        const QString clean = QDir::cleanPath(path);
        const int slash = clean.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return false;
        const QString folder = slash == 0 ? QStringLiteral("/") : clean.left(slash);
        QList<QByteArray> &names = byFolder[folder];
        const QByteArray name = QFile::encodeName(clean.mid(slash + 1));
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    return syncGrouped(byFolder, paths.size() >= kEntriesForFileSystemSync);
}

bool DurableStorage::syncFolders(const QStringList &paths)
{
    QMap<QString, QList<QByteArray>> folders;
    for (const QString &path : paths)
        folders.insert(QDir::cleanPath(path), {});
    return syncGrouped(folders, folders.size() >= kEntriesForFileSystemSync);
}
