#ifndef NOFOLLOWFILE_H
#define NOFOLLOWFILE_H
// Writing files of fixed names without following links.  The temp folder and the session folder
// hold files whose names anyone can know; whoever could put a link under such a name must not get
// the updater to write through it.  A file is therefore written as a fresh file of its own
// (created exclusively, never through a link) and then renamed over the name, which replaces a
// link there instead of following it.
//
// These are the file layer's calls on paths (deps/voxfs): each path is reached by descriptor
// from the session's roots (voxfs/roots.h), one folder at a time, so that a folder swapped for a
// link while the updater works is never entered, and a link on the way is followed only when the
// user running the updater (or root) made it in a folder of theirs.  Files are created
// exclusively and never opened through a link at their own name; renames and removals act on the
// names inside the folder reached.  A caller that holds the folder of the path's last name
// passes it (folder) and nothing is walked.
//
// A fresh file's content is on stable storage before it takes its name, and its name before the
// write counts as done, except for writeFreshWith and copyNew, whose new files the caller syncs.

#include "fd.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <functional>

namespace voxfs {
class Folder;
}

class NoFollowFile
{
public:
    // Writes data to path as a fresh file with the given mode (the umask applies).
    static bool writeFresh(const QString &path, const QByteArray &data, mode_t mode = 0644,
                           const voxfs::Folder *folder = nullptr);

    // The same with the content written by fill to the descriptor of the fresh file; nothing is
    // put in place when fill returns false.  Nothing is synced: the file is one that the
    // caller renames on, and syncs with others before it does (the unpacked files of an update).
    static bool writeFreshWith(const QString &path, mode_t mode,
                               const std::function<bool(int)> &fill,
                               const voxfs::Folder *folder = nullptr);
    // Writes all length bytes to fd.
    static bool writeAll(int fd, const char *data, size_t length);

    // Copies the regular file source to destination as a fresh file with the source's
    // permissions; what stood under the destination's name is replaced, never written through.
    static bool copyFresh(const QString &source, const QString &destination);

    // True when path itself is a symbolic link (dangling or not).
    static bool isLink(const QString &path, const voxfs::Folder *folder = nullptr);

    // The folder at path, or the folder holding path's last name (put in name); an invalid
    // handle when it cannot be reached.
    static voxfs::Folder reach(const QString &path);
    static voxfs::Folder reachParent(const QString &path, QByteArray *name);

    // The entry at path itself (a link is not followed), as lstat gives it.
    static bool status(const QString &path, struct stat *st, const voxfs::Folder *folder = nullptr);
    // Removes the file or link at path (never a folder); false when it could not.
    static bool remove(const QString &path, const voxfs::Folder *folder = nullptr);
    // The same, but a name that is not there is only looked at: no removal is tried, which
    // would wait for every other change of the folder under way.  True when nothing is left.
    static bool removeIfPresent(const QString &path, const voxfs::Folder *folder = nullptr);
    // Removes the empty folder at path.
    static bool removeFolder(const QString &path);
    // Creates the folder at path (one level).
    static bool makeFolder(const QString &path, mode_t mode = 0777);
    // Renames from to to, each name inside the folder reached for it.
    static bool rename(const QString &from, const QString &to);
    // Puts the file at from back under the name to, replacing what stands there in one step (the
    // name is never missing); when both names already lead to one file (a second link), from is
    // removed instead.  Where a folder stands for a file or a file for a folder (a changed shape),
    // see putBackAt.
    static bool renameBack(const QString &from, const QString &to);
    // The same for entries reached by descriptor.  A file and a folder cannot replace each other
    // in one rename: when the entry put back and the one standing under its name are of different
    // kinds, what stands there goes first (a file or link; an empty folder, or with wholeTree a
    // folder with all it holds), then the entry is renamed, so that the name is missing only
    // between those two calls.  Two folders are never put in place of each other.
    static bool putBackAt(int fromFd, const char *from, int toFd, const char *to,
                          bool wholeTree = false);
    // Copies the regular file source to the new file destination, which must not exist yet; it
    // gets the source's permissions.  Nothing is left at destination on failure.
    static bool copyNew(const QString &source, const QString &destination,
                        const voxfs::Folder *folder = nullptr);
    // Opens the file at path for reading (invalid when it cannot); a link at its own name is
    // followed only as a link on the way would be.
    static voxfs::Fd openForReading(const QString &path, const voxfs::Folder *folder = nullptr);
    // Sets the mode of the regular file at path through a descriptor (never through a link).
    static bool setMode(const QString &path, mode_t mode, const voxfs::Folder *folder = nullptr);

    // Removes what writes of path cut short by the end of their process left beside it: the
    // user's own fresh files (".<name>.<pid>.<n>.part") of processes that are gone.  A link of
    // that name is removed itself.  The number removed.
    static int removeAbandonedFresh(const QString &path);
};

#endif // NOFOLLOWFILE_H
