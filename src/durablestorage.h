#ifndef DURABLESTORAGE_H
#define DURABLESTORAGE_H
// The durable calls of the file layer (voxfs/durable.h) for the updater's Qt code: the same calls
// on a folder descriptor and a name, and the syncs of many entries or folders given by path,
// grouped by folder (each folder reached once from the session's roots) and, when many, one sync
// of each file system instead.  Every call is checked by its caller.

#include "durable.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace voxfs {
class Folder;
}

class DurableStorage
{
public:
    // The kinds of call, as the file layer's test probe names them (voxfs::SetProbeForTesting).
    using Call = voxfs::Call;
    static constexpr Call SyncData = Call::kSyncData;
    static constexpr Call SyncEntry = Call::kSyncEntry;
    static constexpr Call SyncFolder = Call::kSyncFolder;
    static constexpr Call SyncFileSystem = Call::kSyncFileSystem;
    static constexpr Call Link = Call::kLink;
    static constexpr Call Rename = Call::kRename;
    static constexpr Call Remove = Call::kRemove;

    // From this many entries on, syncEntries syncs each file system once (Linux: syncfs) rather
    // than every entry and folder.
    static const int kEntriesForFileSystemSync = 64;

    // The data of the open file fd (named name, for the test probe) on stable storage.
    static bool syncData(int fd, const char *name);
    // The same for the file at path (nothing to do when it is no regular file).
    static bool syncDataAt(const QString &path);
    // Starts writing the data of fd to storage without waiting for it (Linux), so that the sync
    // that follows later finds little left to wait for. Only a head start: the later sync is what
    // counts and is checked, so a failure here changes nothing.
    static void startWriteBack(int fd);
    // The same for the regular file at path.
    static void startWriteBackAt(const QString &path, const voxfs::Folder *folder = nullptr);
    // The entries at paths (files, links and folders) with their metadata, and the folders holding
    // them, on stable storage; each folder is opened once.  Names that no longer exist count as
    // synced (their folder still is).  Many entries: one sync of each file system they are on
    // (macOS: fsync of each, then one F_FULLFSYNC per file system).
    static bool syncEntries(const QStringList &paths);
    // The entries of the folders at paths on stable storage, each folder synced once (not the
    // folders holding them).  Many folders: one sync of each file system they are on.
    static bool syncFolders(const QStringList &paths);
    // The entries of the folder at dirFd (an O_PATH descriptor will do) on stable storage.
    static bool syncFolder(int dirFd, const char *name);

    // A second name `second` for the entry `name`, both in the folder dirFd.  A link is linked
    // itself, never its target.
    static bool link(int dirFd, const char *name, const char *second);
    // `from` (in fromFd) takes the name `to` (in toFd); what stood under `to` is replaced in the
    // same step, so the name is never missing.
    static bool rename(int fromFd, const char *from, int toFd, const char *to);
    // Removes the file or link `name` in dirFd.
    static bool remove(int dirFd, const char *name);
    // Removes the empty folder `name` in dirFd.
    static bool removeFolder(int dirFd, const char *name);
};

#endif // DURABLESTORAGE_H
