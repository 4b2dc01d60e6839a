// Removing folders with everything in them, the way the updater needs it:
// the tree is walked by descriptor, a symbolic link is removed as an entry of
// its own and never followed, a folder of another file system or another
// mount (a bind mount of the same file system too) is never entered, nothing
// has its permissions changed to get it removed, and a folder that cannot be
// emptied is left as it is.  What could not be removed is named in *failed
// when given, below the name `shown`.

#ifndef VOXFS_TREEREMOVAL_H
#define VOXFS_TREEREMOVAL_H

#include <string>
#include <vector>

namespace voxfs {

// Removes the entry name of the folder parent_fd: a file or link, or a folder
// with all it holds.  True when nothing is left (also when nothing was there).
bool RemoveTreeAt(int parent_fd, const char* name, const std::string& shown,
                  std::vector<std::string>* failed);
// Removes everything inside the folder name of parent_fd and keeps the
// folder; false also when it is no folder.
bool RemoveContentsAt(int parent_fd, const char* name, const std::string& shown,
                      std::vector<std::string>* failed);

}  // namespace voxfs

#endif  // VOXFS_TREEREMOVAL_H
