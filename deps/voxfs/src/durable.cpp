#include "durable.h"

#include "fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace voxfs {

namespace {

Probe g_probe;

// True when the test probe makes this call fail (errno is then set).
bool Refused(Call call, const char* name) {
  if (!g_probe) return false;
  const int error = g_probe(call, std::string(name));
  if (error == 0) return false;
  errno = error;
  return true;
}

int SyncDescriptor(int fd, Depth depth, bool data_only) {
  int result;
#ifdef __APPLE__
  (void)data_only;
  // fsync leaves the data in the drive's cache.  File systems that know
  // neither command (some network ones) get fsync.
  if (depth != Depth::kPlain) {
    do result = ::fcntl(fd, depth == Depth::kFull ? F_FULLFSYNC : F_BARRIERFSYNC);
    while (result != 0 && errno == EINTR);
    if (result == 0 || (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY)) return result;
  }
  do result = ::fsync(fd);
  while (result != 0 && errno == EINTR);
#else
  (void)depth;
  do result = data_only ? ::fdatasync(fd) : ::fsync(fd);
  while (result != 0 && errno == EINTR);
#endif
  return result;
}

}  // namespace

bool SyncData(int fd, const char* name) {
  return !Refused(Call::kSyncData, name) && SyncDescriptor(fd, Depth::kOrdered, true) == 0;
}

bool SyncOpen(int fd, Call call, const char* name, Depth depth) {
  return !Refused(call, name) && SyncDescriptor(fd, depth, false) == 0;
}

bool SyncFolder(int dir_fd, const char* name) {
  // An O_PATH descriptor cannot be synced: the folder is opened for reading
  // through it.
  const Fd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && SyncOpen(folder.get(), Call::kSyncFolder, name, Depth::kFull);
}

bool SyncFileSystem(int fd, const char* name) {
  if (Refused(Call::kSyncFileSystem, name)) return false;
#ifdef __APPLE__
  // The entries were synced one by one; this empties the drive's cache once.
  return SyncDescriptor(fd, Depth::kFull, false) == 0;
#else
  int result;
  do result = ::syncfs(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
#endif
}

void StartWriteBack(int fd) {
#ifdef __linux__
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

bool Link(int dir_fd, const char* name, const char* second) {
  return !Refused(Call::kLink, second) && ::linkat(dir_fd, name, dir_fd, second, 0) == 0;
}

bool Rename(int from_fd, const char* from, int to_fd, const char* to) {
  return !Refused(Call::kRename, to) && ::renameat(from_fd, from, to_fd, to) == 0;
}

bool RenameNoReplace(int from_fd, const char* from, int to_fd, const char* to) {
  if (Refused(Call::kRename, to)) return false;
#ifdef __APPLE__
  return ::renameatx_np(from_fd, from, to_fd, to, RENAME_EXCL) == 0;
#else
  if (::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse to replace: a plain rename then, which
  // replaces at most an empty folder, when nothing stands there now.
  struct stat st;
  if (::fstatat(to_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from_fd, from, to_fd, to) == 0;
#endif
}

bool Remove(int dir_fd, const char* name) {
  return !Refused(Call::kRemove, name) && ::unlinkat(dir_fd, name, 0) == 0;
}

bool RemoveFolder(int dir_fd, const char* name) {
  return !Refused(Call::kRemove, name) && ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

void SetProbeForTesting(const Probe& probe) {
  g_probe = probe;
}

}  // namespace voxfs
