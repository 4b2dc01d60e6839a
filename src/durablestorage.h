#ifndef DURABLESTORAGE_H
#define DURABLESTORAGE_H
// The durable calls of the file layer (voxfs/durable.h) on paths, for the updater's Qt code: the
// syncs of many entries or folders given by path,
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

    // The data of the regular file at path on stable storage (nothing to do for another kind).
    static bool syncDataAt(const QString &path);
    // Starts writing the data of the regular file at path to storage (voxfs::StartWriteBack): only
    // a head start for the later sync, so a failure here changes nothing.
    static void startWriteBackAt(const QString &path, const voxfs::Folder *folder = nullptr);
    // The entries at paths (files, links and folders) with their metadata, and the folders holding
    // them, on stable storage; each folder is opened once.  Names that no longer exist count as
    // synced (their folder still is).  Many entries: one sync of each file system they are on
    // (macOS: fsync of each, then one F_FULLFSYNC per file system).
    static bool syncEntries(const QStringList &paths);
    // The entries of the folders at paths on stable storage, each folder synced once (not the
    // folders holding them).  Many folders: one sync of each file system they are on.
    static bool syncFolders(const QStringList &paths);
};

#endif // DURABLESTORAGE_H
