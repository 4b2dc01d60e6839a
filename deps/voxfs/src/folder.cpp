#include "folder.h"

#include "durable.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

namespace voxfs {

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void Split(const std::string& text, std::deque<std::string>* names, bool in_front) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    std::string::size_type end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start && !(end == start + 1 && text[start] == '.'))
      parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  names->insert(in_front ? names->begin() : names->end(), parts.begin(), parts.end());
}

// fd replaced by the folder that the link name inside it leads to (the rest
// of the link's names put in front of *rest); invalid when the link may not
// be followed.
Fd FollowLink(Fd fd, const std::string& name, std::deque<std::string>* rest) {
  struct stat link;
  struct stat folder;
  if (::fstatat(fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(fd.get(), &folder) != 0)
    return Fd();
  if (!S_ISLNK(link.st_mode) || !MayFollowLink(link.st_uid, folder.st_uid)) {
    errno = S_ISLNK(link.st_mode) ? ELOOP : ENOTDIR;
    return Fd();
  }
  std::vector<char> text(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
  const ssize_t length = ::readlinkat(fd.get(), name.c_str(), text.data(), text.size());
  struct stat again;
  // The link read must be the one whose owner was looked at.
  if (length <= 0 || static_cast<size_t>(length) >= text.size() ||
      ::fstatat(fd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_ino != link.st_ino || again.st_dev != link.st_dev || again.st_uid != link.st_uid) {
    errno = ELOOP;
    return Fd();
  }
  const std::string target(text.data(), static_cast<size_t>(length));
  Split(target, rest, true);
  if (target[0] == '/') fd.reset(::open("/", kFolderFlags));
  return fd;
}

// Walks names from the folder fd.
Fd WalkNames(Fd fd, std::deque<std::string> names) {
  int links = 0;
  while (fd.valid() && !names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    const int next = ::openat(fd.get(), name.c_str(), kFolderFlags);
    if (next >= 0) {
      fd.reset(next);
      continue;
    }
    if (name == ".." || (errno != ENOTDIR && errno != ELOOP)) return Fd();
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return Fd();
    }
    fd = FollowLink(std::move(fd), name, &names);
  }
  return fd;
}

// The start of a walk of path from folder: "/" for an absolute path; the
// working folder for AT_FDCWD.
Fd StartOf(const std::string& path, int folder) {
  if (!path.empty() && path[0] == '/') return Fd(::open("/", kFolderFlags));
  if (folder == AT_FDCWD) return Fd(::open(".", kFolderFlags));
  return Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
}

// The names walked in one lookup that follows no link at all (Linux: openat2
// with RESOLVE_NO_SYMLINKS), from folder or, for an absolute path, from "/".
// Where a link lies on the way (or the kernel cannot do it) the walk goes name
// by name instead and judges each link itself; a name that is missing or may
// not be searched fails either way, so that answer stands.
Fd WalkPath(const std::string& path, int folder, std::deque<std::string> names) {
  if (names.empty()) return StartOf(path, folder);
#if defined(__linux__) && defined(SYS_openat2)
  std::string joined = path[0] == '/' ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) joined += (i == 0 ? "" : "/") + names[i];
  struct open_how how = {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, folder, joined.c_str(), &how, sizeof how);
  if (opened >= 0) return Fd(static_cast<int>(opened));
  if (errno == ENOENT || errno == EACCES) return Fd();
#endif
  return WalkNames(StartOf(path, folder), std::move(names));
}

std::string LastName(const std::deque<std::string>& names) {
  return names.empty() ? std::string() : names.back();
}

// The folder holding path's last name (put in *name), walked from folder
// (named folder_name) or from "/".
Folder ParentFrom(const std::string& path, std::string* name, int folder,
                  const std::string& folder_name) {
  std::deque<std::string> names;
  Split(path, &names, false);
  if (names.empty() || names.back() == "..") {
    errno = EINVAL;
    return Folder();
  }
  *name = names.back();
  names.pop_back();
  const std::string parent = names.empty() ? folder_name : LastName(names);
  return Folder(WalkPath(path, folder, std::move(names)), parent);
}

}  // namespace

bool MayFollowLink(unsigned link_owner, unsigned folder_owner) {
  const unsigned self = ::geteuid();
  return (link_owner == self || link_owner == 0) && (folder_owner == self || folder_owner == 0);
}

struct Folder::MadeIn {
  explicit MadeIn(Folder folder) : parent(std::move(folder)) {}
  Folder parent;
  std::atomic<bool> synced{false};
};

Folder::Folder(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

Folder Folder::Open(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return Folder();
  }
  std::deque<std::string> names;
  Split(path, &names, false);
  const std::string name = LastName(names);
  return Folder(WalkPath(path, AT_FDCWD, std::move(names)), name);
}

Folder Folder::OpenParent(const std::string& path, std::string* name) {
  return ParentFrom(path, name, AT_FDCWD, std::string());
}

Folder Folder::Walk(const std::string& relative) const {
  std::deque<std::string> names;
  Split(relative, &names, false);
  if (names.empty() && relative.empty()) return Copy();
  const std::string name = names.empty() ? name_ : LastName(names);
  return Folder(WalkPath(relative, fd(), std::move(names)), name);
}

Folder Folder::WalkToParent(const std::string& relative, std::string* name) const {
  return ParentFrom(relative, name, fd(), name_);
}

Folder Folder::Copy() const {
  if (!valid()) {
    errno = EBADF;
    return Folder();
  }
  Folder copy(Fd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0)), name_);
  copy.made_in_ = made_in_;
  return copy;
}

Fd Folder::OpenListing() const {
  return Fd(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool Folder::Status(const char* name, struct stat* st) const {
  return valid() && ::fstatat(fd(), name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

Fd Folder::CreateFresh(const char* name, mode_t mode, int access) const {
  return Fd(::openat(fd(), name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

Fd Folder::OpenFile(const char* name, int flags) const {
  return Fd(::openat(fd(), name, flags | O_NOFOLLOW | O_CLOEXEC));
}

bool Folder::SetMode(const char* name, mode_t mode) const {
  const Fd file = OpenFile(name, O_RDONLY);
  struct stat st;
  return file.valid() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::fchmod(file.get(), mode) == 0;
}

bool Folder::Link(const char* name, const char* second) const {
  return voxfs::Link(fd(), name, second);
}

bool Folder::Rename(const char* from, const Folder& to_folder, const char* to) const {
  return voxfs::Rename(fd(), from, to_folder.fd(), to);
}

bool Folder::RenameNoReplace(const char* from, const Folder& to_folder, const char* to) const {
  return voxfs::RenameNoReplace(fd(), from, to_folder.fd(), to);
}

bool Folder::Remove(const char* name) const {
  return voxfs::Remove(fd(), name);
}

bool Folder::RemoveFolder(const char* name) const {
  return voxfs::RemoveFolder(fd(), name);
}

Folder Folder::MakeFolder(const char* name, mode_t mode) const {
  if (!valid() || ::mkdirat(fd(), name, mode) != 0) return Folder();
  Folder made(Fd(::openat(fd(), name, kFolderFlags)), name);
  if (made.valid()) made.made_in_ = std::make_shared<MadeIn>(Copy());
  return made;
}

bool Folder::Sync() const {
  if (!valid() || !SyncFolder(fd(), name_.c_str())) return false;
  if (!made_in_ || made_in_->synced) return true;
  if (!made_in_->parent.Sync()) return false;
  made_in_->synced = true;
  return true;
}

}  // namespace voxfs
