// The few calls an update's safety rests on: content and folder entries put
// on stable storage, a second name for a file, one entry put in place of
// another in a single step, removals.  Every call here is checked by its
// caller, and each takes a folder descriptor and a name in it, so a link at
// the name is never followed.
//
// Linux: fdatasync for the data of a new file, fsync for a file's metadata
// and a folder's entries, syncfs for a whole file system.  macOS: fcntl
// F_BARRIERFSYNC for the data of a new file (its data must reach the disk
// before its new name does) and F_FULLFSYNC, which also empties the drive's
// cache, for what the update relies on from then on; fsync where a file
// system knows neither.

#ifndef VOXFS_DURABLE_H
#define VOXFS_DURABLE_H

#include <functional>
#include <string>

namespace voxfs {

enum class Call { kSyncData, kSyncEntry, kSyncFolder, kSyncFileSystem, kLink, kRename, kRemove };

// How far a sync reaches: to the drive (macOS: perhaps only its cache),
// ordered before whatever is written after it, or onto the medium.
enum class Depth { kPlain, kOrdered, kFull };

// The data of the open file fd (named name, for the probe) on stable storage,
// ordered before the writes that follow.
bool SyncData(int fd, const char* name);
// The open file or folder fd with its metadata (name for the probe; call
// kSyncEntry or kSyncFolder).
bool SyncOpen(int fd, Call call, const char* name, Depth depth);
// The entries of the folder dir_fd (an O_PATH descriptor will do).
bool SyncFolder(int dir_fd, const char* name);
// Everything written to the file system of fd so far.
bool SyncFileSystem(int fd, const char* name);
// Starts writing the data of fd to storage without waiting (Linux): only a
// head start for a later sync, which is what counts.
void StartWriteBack(int fd);

// A second name `second` for `name`, both in dir_fd; a link is linked itself.
bool Link(int dir_fd, const char* name, const char* second);
// `from` (in from_fd) takes the name `to` (in to_fd), replacing what stood
// there in the same step.
bool Rename(int from_fd, const char* from, int to_fd, const char* to);
// The same, but fails (EEXIST) rather than replace anything.
bool RenameNoReplace(int from_fd, const char* from, int to_fd, const char* to);
// Removes the file or link `name` in dir_fd.
bool Remove(int dir_fd, const char* name);
// Removes the empty folder `name` in dir_fd.
bool RemoveFolder(int dir_fd, const char* name);

// Tests: the probe sees every call above before it is made, with its kind and
// the entry's name (a rename's new name, a link's second one, a folder's own
// name).  A result other than 0 fails the call with that errno unmade.  Set
// while no update runs; an empty function removes it.
using Probe = std::function<int(Call call, const std::string& name)>;
void SetProbeForTesting(const Probe& probe);

}  // namespace voxfs

#endif  // VOXFS_DURABLE_H
