// A folder handle: one descriptor of one folder, and what the updater does
// in it, each by name inside that folder.  Nothing here follows a link at the
// name acted on: files are created exclusively (O_EXCL, O_NOFOLLOW), opened
// without following, renamed and removed as entries; modes are set through a
// descriptor of the file itself.
//
// A folder is reached by a walk, one name at a time, each folder opened
// relative to the one before it and never through a symbolic link, so that a
// folder swapped for a link meanwhile is not entered.  A link found on the
// way is followed only when nobody but the user running the process (or
// root) can have made it: the link and the folder holding it must both belong
// to one of them.  The walk from "/" (Open) is for a program's few roots,
// opened at start-up (see roots.h); everything else is walked from a handle.
//
// Durable order: a folder made here (MakeFolder) is on stable storage as an
// entry of its parent before anything in it is: the first Sync of the new
// folder syncs the parent too.

#ifndef VOXFS_FOLDER_H
#define VOXFS_FOLDER_H

#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace voxfs {

// Whether a link owned by link_owner inside a folder owned by folder_owner
// may be followed.
bool MayFollowLink(unsigned link_owner, unsigned folder_owner);

class Folder {
 public:
  Folder() = default;
  // Takes over fd, a descriptor of a folder (O_PATH will do); name is the
  // folder's own name, which the durable calls report it under.
  explicit Folder(Fd fd, std::string name = std::string());
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The folder at path (absolute, or relative to the working folder) by the
  // walk from "/".  Invalid, with errno set, when it cannot be reached (ELOOP
  // for a link that may not be followed).
  static Folder Open(const std::string& path);
  // The folder holding path's last name by the same walk; the name goes to
  // *name.  EINVAL when path ends in "." or "..", or names nothing.
  static Folder OpenParent(const std::string& path, std::string* name);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // The folder at relative (names separated by '/'; "" is this folder) below
  // this one; an absolute path is walked from "/".
  Folder Walk(const std::string& relative) const;
  // The folder holding the last name of relative, which goes to *name.
  // EINVAL when relative ends in "." or "..", or names nothing.
  Folder WalkToParent(const std::string& relative, std::string* name) const;
  // A second handle of this folder.
  Folder Copy() const;
  // A descriptor that can list the folder (for readdir).
  Fd OpenListing() const;

  // The entry name itself, as lstat gives it.
  bool Status(const char* name, struct stat* st) const;
  // A new file of that name (O_EXCL, never through a link), open for writing
  // (access O_WRONLY or O_RDWR), with mode (the umask applies).
  Fd CreateFresh(const char* name, mode_t mode, int access = O_WRONLY) const;
  // The file name open with flags (O_NOFOLLOW and O_CLOEXEC added).
  Fd OpenFile(const char* name, int flags) const;
  // Sets the mode of the regular file name through a descriptor of it.
  bool SetMode(const char* name, mode_t mode) const;

  // The durable calls of durable.h, in this folder.
  bool Link(const char* name, const char* second) const;
  bool Rename(const char* from, const Folder& to_folder, const char* to) const;
  bool RenameNoReplace(const char* from, const Folder& to_folder, const char* to) const;
  bool Remove(const char* name) const;
  bool RemoveFolder(const char* name) const;

  // Makes the folder name here (one level) and returns its handle; invalid,
  // errno set, when it cannot.
  Folder MakeFolder(const char* name, mode_t mode = 0777) const;
  // This folder's entries on stable storage; for a folder that MakeFolder
  // made, its entry in the parent as well (once).
  bool Sync() const;

 private:
  // The folder a made folder was made in, and whether that entry is synced;
  // shared by the handles of the made folder.
  struct MadeIn;

  Fd fd_;
  std::string name_;
  std::shared_ptr<MadeIn> made_in_;
};

}  // namespace voxfs

#endif  // VOXFS_FOLDER_H
