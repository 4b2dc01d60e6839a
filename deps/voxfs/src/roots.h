// The few folders a program works in (the installation, its session folder,
// its private temp folder), each opened once by the walk from "/", and the
// files below them reached from there: in as many steps as they lie below
// their root, and always inside the very folder opened then, whatever happens
// to the folders above it meanwhile.
//
// A set of roots does not change once it is published.  Whoever opens the
// roots (an update session) publishes them for as long as it holds them; the
// calls on paths (the updater's NoFollowFile, the patch engine's output
// files) reach their files from the published set.  A path below no root is
// walked from "/".

#ifndef VOXFS_ROOTS_H
#define VOXFS_ROOTS_H

#include "folder.h"

#include <memory>
#include <string>
#include <vector>

namespace voxfs {

class Roots {
 public:
  // Opens the folder at the clean absolute path (no "." or "..") and keeps it
  // as a root; false with errno set when it cannot be opened.
  bool Add(const std::string& path);
  size_t size() const { return roots_.size(); }

  // The folder at path, reached from the deepest root it lies in.
  Folder Reach(const std::string& path) const;
  // The folder holding path's last name, which goes to *name.
  Folder ReachParent(const std::string& path, std::string* name) const;

  // The published set (an empty one when none is).
  static std::shared_ptr<const Roots> Published();
  // Publishes roots in place of the set published before (null: none).
  static void Publish(std::shared_ptr<const Roots> roots);

 private:
  struct Root {
    std::string path;  // without a final '/', "" for "/"
    Folder folder;
  };
  // The root path lies in and path's rest below it; null when none.
  const Root* Under(const std::string& path, std::string* rest) const;

  std::vector<Root> roots_;
};

}  // namespace voxfs

#endif  // VOXFS_ROOTS_H
