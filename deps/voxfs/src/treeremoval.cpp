#include "treeremoval.h"

#include "fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace voxfs {

namespace {

// Every level holds one open folder; deeper trees are not made by an update.
constexpr int kMaxDepth = 128;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool IsGone(int result) {
  return result == 0 || errno == ENOENT;
}

// Where a folder lies: its device and the mount it belongs to.  Two mounts of
// one file system (a bind mount) share the device but not the mount id.
struct Place {
  dev_t device = 0;
  uint64_t mount = 0;
  bool operator==(const Place& other) const {
    return device == other.device && mount == other.mount;
  }
};

bool PlaceOf(int fd, const char* name, Place* place) {
  struct statx sx;
  if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
    return false;
  place->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // Without mount ids (older kernels) only the device is compared.
  place->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  return true;
}

class Removal {
 public:
  explicit Removal(std::vector<std::string>* failed) : failed_(failed) {}

  bool Note(bool ok, const std::string& path) {
    if (!ok && failed_ != nullptr) failed_->push_back(path);
    return ok;
  }

  // The folder name of parent opened for listing, when it lies in the same
  // place as its parent's tree (place set from it when null).
  Fd OpenSame(int parent, const char* name, const Place* place, Place* found) {
    Fd fd(::openat(parent, name, kOpenFlags));
    if (!fd.valid() || !PlaceOf(fd.get(), "", found) || (place != nullptr && !(*found == *place)))
      return Fd();
    return fd;
  }

  // Removes every entry of the folder open as dir_fd (taken over).  Folders
  // are entered only through descriptors opened without following links and
  // only in the same mount, so a link or a mount point swapped in meanwhile is
  // never entered.
  bool RemoveEntries(Fd dir_fd, const Place& place, int depth, const std::string& path) {
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) return Note(false, path);
    dir_fd.release();
    // The names are read first: removing entries while reading a folder may
    // skip some.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    bool ok = Note(errno == 0, path);
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
      const std::string entry_path = path + '/' + name;
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = Note(errno == ENOENT, entry_path) && ok;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        ok = Note(IsGone(::unlinkat(fd, name.c_str(), 0)), entry_path) && ok;
        continue;
      }
      Place sub;
      if (depth >= kMaxDepth || !PlaceOf(fd, name.c_str(), &sub) || !(sub == place)) {
        ok = Note(false, entry_path);
        continue;
      }
      // Looked at again once open: a mount point swapped in meanwhile.
      Fd sub_fd = OpenSame(fd, name.c_str(), &place, &sub);
      if (!sub_fd.valid()) {
        ok = Note(false, entry_path);
        continue;
      }
      if (RemoveEntries(std::move(sub_fd), place, depth + 1, entry_path))
        ok = Note(IsGone(::unlinkat(fd, name.c_str(), AT_REMOVEDIR)), entry_path) && ok;
      else
        ok = false;
    }
    ::closedir(dir);
    return ok;
  }

 private:
  std::vector<std::string>* failed_;
};

}  // namespace

bool RemoveTreeAt(int parent_fd, const char* name, const std::string& shown,
                  std::vector<std::string>* failed) {
  Removal removal(failed);
  struct stat st;
  bool ok;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ok = errno == ENOENT;
  } else if (!S_ISDIR(st.st_mode)) {
    ok = IsGone(::unlinkat(parent_fd, name, 0));
  } else {
    Place place;
    Fd fd = removal.OpenSame(parent_fd, name, nullptr, &place);
    ok = fd.valid() && removal.RemoveEntries(std::move(fd), place, 1, shown) &&
         IsGone(::unlinkat(parent_fd, name, AT_REMOVEDIR));
  }
  return removal.Note(ok, shown);
}

bool RemoveContentsAt(int parent_fd, const char* name, const std::string& shown,
                      std::vector<std::string>* failed) {
  Removal removal(failed);
  Place place;
  Fd fd = removal.OpenSame(parent_fd, name, nullptr, &place);
  if (!fd.valid()) return removal.Note(false, shown);
  return removal.RemoveEntries(std::move(fd), place, 1, shown);
}

}  // namespace voxfs
