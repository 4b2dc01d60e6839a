/*
 * Carries out the header's path operations on names inside a folder reached by descriptor. Parent
 * turns a path into that folder and the last name, either from a folder the caller passes or by
 * walking from the published roots, and each call then acts on that name only. Writes go through
 * FreshFile: it creates a uniquely named ".part" file beside the target, the caller fills it, and
 * commit syncs it (or only starts write-back), closes it and renames it over the target. If commit
 * never renames the file, the destructor unlinks it. removeAbandonedFresh parses the same ".part"
 * names to find files whose writing process has ended.
 */
#include "nofollowfile.h"

#include "durable.h"
#include "fd.h"
#include "roots.h"
#include "treeremover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Size of copyAll's read buffer: each read and write moves at most this many bytes.
constexpr size_t kCopyChunk = 64 * 1024;

// The name a fresh file for `name` has while it is written: ".<name>.<pid>.<attempt>.part".
QByteArray freshName(const QByteArray &name, qint64 pid, int attempt)
{
    // For name "state", pid 1234 and attempt 0 this gives ".state.1234.0.part". The pid lets
    // freshWriter find the writer again, and the attempt lets one process try several names.
    return '.' + name + '.' + QByteArray::number(pid) + '.' + QByteArray::number(attempt) + ".part";
}

// The process a fresh file's name says wrote it; 0 when the name is no fresh file of `name`.
qint64 freshWriter(const QByteArray &entry, const QByteArray &name)
{
    const QByteArray head = '.' + name + '.';
    if (!entry.startsWith(head) || !entry.endsWith(".part"))
        return 0;
    // The 5 is the length of ".part". For ".state.1234.0.part" with head ".state." the middle is
    // "1234.0", which splits into "1234" and "0".
    const QList<QByteArray> numbers = entry.mid(head.size(), entry.size() - head.size() - 5)
                                          .split('.');
    bool pidOk = false;
    bool attemptOk = false;
    // A middle with more or fewer dots, such as "1.2.3", is not a fresh name of this form.
    if (numbers.size() != 2)
        return 0;
    const qint64 pid = numbers.at(0).toLongLong(&pidOk);
    numbers.at(1).toInt(&attemptOk);
    // The pid must be positive and fit pid_t, so that it can be given to kill. The attempt only
    // has to parse as a number.
    return pidOk && attemptOk && pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid : 0;
}

} // namespace

bool NoFollowFile::writeAll(int fd, const char *data, size_t length)
{
    // write may take fewer bytes than asked, so the rest is written again. EINTR retries the same
    // bytes. Any other error returns false, and some bytes may already be written. A length of 0
    // returns true at once.
    while (length != 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

namespace {

// Copies everything readable from in to out.
bool copyAll(int in, int out)
{
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), kCopyChunk);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is end of file, so the copy succeeds. A negative result other than
        // EINTR fails it.
        if (got <= 0)
            return got == 0;
        if (!NoFollowFile::writeAll(out, buffer.data(), size_t(got)))
            return false;
    }
}

// The folder holding path's last name: the one given, or reached from the roots.
class Parent
{
public:
    // With a folder given, the name is the text after the last '/', or the whole path when it has
    // no slash. Otherwise m_folder points at this object's own m_reached, so a copy of a Parent
    // would point into the object it was copied from.
    explicit Parent(const QString &path, const voxfs::Folder *folder = nullptr)
    {
        if (folder) {
            m_folder = folder;
            m_name = QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
        } else {
            m_reached = NoFollowFile::reachParent(path, &m_name);
            m_folder = &m_reached;
        }
    }
    // A path ending in '/' yields an empty name and is invalid.
    bool valid() const { return m_folder->valid() && !m_name.isEmpty(); }
    int fd() const { return m_folder->fd(); }
    const voxfs::Folder &folder() const { return *m_folder; }
    const char *name() const { return m_name.constData(); }

private:
    QByteArray m_name;
    voxfs::Folder m_reached;
    const voxfs::Folder *m_folder;
};

// An exclusively created file beside the final name; removed again unless committed.
class FreshFile
{
public:
    explicit FreshFile(const QString &path, const voxfs::Folder *folder = nullptr)
        : m_parent(path, folder)
        , m_folderName(QFile::encodeName(QFileInfo(path).dir().dirName()))
    {
    }
    // The descriptor is closed before the name is unlinked. m_temp is non-empty only when open
    // succeeded and no rename took place, so only an uncommitted partial file is removed.
    ~FreshFile()
    {
        m_fd.reset();
        if (!m_temp.isEmpty())
            ::unlinkat(m_parent.fd(), m_temp.constData(), 0);
    }

    bool open(mode_t mode)
    {
        if (!m_parent.valid())
            return false;
        // Up to 100 names are tried. EEXIST moves on to the next attempt number, for example
        // ".x.1234.1.part" after ".x.1234.0.part". Any other error stops the loop.
        for (int attempt = 0; attempt < 100 && !m_fd.valid(); ++attempt) {
            m_temp = freshName(QByteArray(m_parent.name()), qint64(::getpid()), attempt);
            m_fd = m_parent.folder().CreateFresh(m_temp.constData(), mode);
            if (!m_fd.valid() && errno != EEXIST)
                break;
        }
        // The name is cleared so that the destructor never unlinks a name this object did not
        // create.
        if (!m_fd.valid())
            m_temp.clear();
        return m_fd.valid();
    }

    int fd() const { return m_fd.get(); }

    // The content reaches stable storage before the file takes its name, and the name before
    // anybody is told that the file is there (unless durable is false: the caller's to sync).
    bool commit(bool durable = true)
    {
        if (!durable)
            voxfs::StartWriteBack(m_fd.get()); // synced by the caller, later
        // The order is: sync the data, close, rename, then sync the folder. Close runs even when
        // the sync failed. Any failure before the rename leaves m_temp set, so the destructor
        // removes the temp file.
        const bool synced = !durable || voxfs::SyncData(m_fd.get(), m_temp.constData());
        const bool closed = m_fd.close();
        if (!synced || !closed
            || !m_parent.folder().Rename(m_temp.constData(), m_parent.folder(), m_parent.name()))
            return false;
        // After the rename the temp name belongs to the target, so it must not be unlinked. When
        // durable is false, a successful rename is enough.
        m_temp.clear();
        return !durable || voxfs::SyncFolder(m_parent.fd(), m_folderName.constData());
    }

private:
    Parent m_parent;
    QByteArray m_folderName;
    QByteArray m_temp;
    voxfs::Fd m_fd;
};

} // namespace

voxfs::Folder NoFollowFile::reach(const QString &path)
{
    return voxfs::Roots::Published()->Reach(QFile::encodeName(path).toStdString());
}

voxfs::Folder NoFollowFile::reachParent(const QString &path, QByteArray *name)
{
    std::string last;
    voxfs::Folder folder = voxfs::Roots::Published()
                               ->ReachParent(QFile::encodeName(path).toStdString(), &last);
    *name = QByteArray(last.data(), int(last.size()));
    return folder;
}

bool NoFollowFile::writeFresh(const QString &path, const QByteArray &data, mode_t mode,
                              const voxfs::Folder *folder)
{
    FreshFile file(path, folder);
    // Each step runs only if the previous one succeeded. A failed write skips commit, and the
    // destructor removes the temp file.
    return file.open(mode) && writeAll(file.fd(), data.constData(), size_t(data.size()))
        && file.commit();
}

bool NoFollowFile::writeFreshWith(const QString &path, mode_t mode,
                                  const std::function<bool(int)> &fill, const voxfs::Folder *folder)
{
    FreshFile file(path, folder);
    return file.open(mode) && fill(file.fd()) && file.commit(false);
}

bool NoFollowFile::copyFresh(const QString &source, const QString &destination)
{
    const voxfs::Fd in(openForReading(source));
    struct stat st
    {
    };
    // The source is opened by openForReading, so a link at its name is followed only under that
    // function's rules. Only regular files are copied. If a step fails, st stays zeroed and ok
    // stops every later step.
    bool ok = in.valid() && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
    FreshFile out(destination);
    // The 0777 mask drops the setuid, setgid and sticky bits.
    ok = ok && out.open(st.st_mode & 0777);
    // The umask may have narrowed the mode: the copy gets the source's exactly.
    ok = ok && ::fchmod(out.fd(), st.st_mode & 0777) == 0;
    return ok && copyAll(in.get(), out.fd()) && out.commit();
}

bool NoFollowFile::copyNew(const QString &source, const QString &destination,
                           const voxfs::Folder *folder)
{
    const voxfs::Fd in(openForReading(source));
    struct stat st
    {
    };
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const Parent parent(destination, folder);
    if (!parent.valid())
        return false;
    // The file is created directly under its final name, so an entry already standing there makes
    // this fail.
    const voxfs::Fd out = parent.folder().CreateFresh(parent.name(), st.st_mode & 0777);
    if (!out.valid())
        return false;
    if (::fchmod(out.get(), st.st_mode & 0777) == 0 && copyAll(in.get(), out.get())) {
        voxfs::StartWriteBack(out.get()); // synced by the caller, later
        return true;
    }
    ::unlinkat(parent.fd(), parent.name(), 0);
    return false;
}

bool NoFollowFile::isLink(const QString &path, const voxfs::Folder *folder)
{
    struct stat st
    {
    };
    return status(path, &st, folder) && S_ISLNK(st.st_mode);
}

bool NoFollowFile::status(const QString &path, struct stat *st, const voxfs::Folder *folder)
{
    const Parent parent(path, folder);
    return parent.valid() && parent.folder().Status(parent.name(), st);
}

bool NoFollowFile::remove(const QString &path, const voxfs::Folder *folder)
{
    const Parent parent(path, folder);
    return parent.valid() && parent.folder().Remove(parent.name());
}

bool NoFollowFile::removeIfPresent(const QString &path, const voxfs::Folder *folder)
{
    const Parent parent(path, folder);
    if (!parent.valid())
        return false;
    struct stat st
    {
    };
    // Status runs first, so a missing name returns true without any removal. ENOENT from Remove
    // covers a name that vanished between the two calls.
    if (!parent.folder().Status(parent.name(), &st))
        return errno == ENOENT;
    return parent.folder().Remove(parent.name()) || errno == ENOENT;
}

bool NoFollowFile::removeFolder(const QString &path)
{
    const Parent parent(path);
    // AT_REMOVEDIR removes only an empty folder.
    return parent.valid() && ::unlinkat(parent.fd(), parent.name(), AT_REMOVEDIR) == 0;
}

bool NoFollowFile::makeFolder(const QString &path, mode_t mode)
{
    const Parent parent(path);
    return parent.valid() && ::mkdirat(parent.fd(), parent.name(), mode) == 0;
}

bool NoFollowFile::rename(const QString &from, const QString &to)
{
    const Parent source(from);
    const Parent target(to);
    return source.valid() && target.valid()
        && ::renameat(source.fd(), source.name(), target.fd(), target.name()) == 0;
}

bool NoFollowFile::renameBack(const QString &from, const QString &to)
{
    const Parent source(from);
    const Parent target(to);
    return source.valid() && target.valid()
        && putBackAt(source.fd(), source.name(), target.fd(), target.name());
}

bool NoFollowFile::putBackAt(int fromFd, const char *from, int toFd, const char *to, bool wholeTree)
{
    struct stat moved
    {
    };
    struct stat standing
    {
    };
    if (::fstatat(fromFd, from, &moved, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // When nothing stands under to, a plain rename puts the entry back.
    if (::fstatat(toFd, to, &standing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && voxfs::Rename(fromFd, from, toFd, to);
    // The same device and inode means both names are links to one file, so only the from name is
    // dropped.
    if (moved.st_dev == standing.st_dev && moved.st_ino == standing.st_ino)
        return voxfs::Remove(fromFd, from);
    const bool movedFolder = S_ISDIR(moved.st_mode);
    const bool standingFolder = S_ISDIR(standing.st_mode);
    if (movedFolder && standingFolder)
        return false;
    // Both entries are non-folders here, so one rename replaces the standing entry in a single
    // step.
    if (movedFolder == standingFolder)
        return voxfs::Rename(fromFd, from, toFd, to);
    bool cleared;
    // The kinds differ. The standing entry is removed first, and the name stays missing until the
    // rename that follows.
    if (!standingFolder)
        cleared = voxfs::Remove(toFd, to);
    else if (wholeTree)
        cleared = TreeRemover::removeTreeAt(toFd, to);
    else
        cleared = voxfs::RemoveFolder(toFd, to);
    return cleared && voxfs::Rename(fromFd, from, toFd, to);
}

voxfs::Fd NoFollowFile::openForReading(const QString &path, const voxfs::Folder *folder)
{
    const Parent parent(path, folder);
    if (!parent.valid())
        return voxfs::Fd();
    voxfs::Fd fd = parent.folder().OpenFile(parent.name(), O_RDONLY);
    // Other failures are returned as they are. ELOOP or EMLINK is taken to mean a link stands at
    // the name.
    if (fd.valid() || (errno != ELOOP && errno != EMLINK))
        return fd;
    // A link at the file's own name: followed as a link on the way would be.
    struct stat link
    {
    };
    struct stat held
    {
    };
    // The link is followed only when MayFollowLink accepts the link's owner together with the
    // owner of the folder holding it.
    if (!parent.folder().Status(parent.name(), &link) || ::fstat(parent.fd(), &held) != 0
        || !voxfs::MayFollowLink(link.st_uid, held.st_uid))
        return voxfs::Fd();
    QByteArray target(int(PATH_MAX), Qt::Uninitialized);
    const ssize_t length = ::readlinkat(parent.fd(), parent.name(), target.data(),
                                        size_t(target.size()));
    // A length equal to the buffer size may be truncated, so it is refused like an empty target.
    if (length <= 0 || length >= target.size())
        return voxfs::Fd();
    target.truncate(int(length));
    QString resolved = QFile::decodeName(target);
    // A relative target is resolved against the path's folder: "/a/b/link" pointing to "c" gives
    // "/a/b/c". A path with no slash gives slash == -1, so only the target is used.
    if (!resolved.startsWith(QLatin1Char('/'))) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        resolved = path.left(slash + 1) + resolved;
    }
    // Bounded: every level costs a link, and the walk refuses loops.
    static thread_local int depth = 0;
    if (depth >= 40)
        return voxfs::Fd();
    ++depth;
    voxfs::Fd followed = openForReading(resolved);
    --depth;
    return followed;
}

bool NoFollowFile::setMode(const QString &path, mode_t mode, const voxfs::Folder *folder)
{
    const Parent parent(path, folder);
    return parent.valid() && parent.folder().SetMode(parent.name(), mode);
}

int NoFollowFile::removeAbandonedFresh(const QString &path)
{
    const Parent parent(path);
    if (!parent.valid())
        return 0;
    voxfs::Fd listed = parent.folder().OpenListing();
    DIR *dir = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (!dir)
        return 0;
    // fdopendir owns the descriptor once it succeeds, so listed must not close it. On failure,
    // listed still closes it.
    listed.release();
    // Names are collected first and removed only after closedir, so the folder does not change
    // while readdir runs.
    QList<QByteArray> abandoned;
    const QByteArray name(parent.name());
    while (const dirent *entry = ::readdir(dir)) {
        const qint64 pid = freshWriter(QByteArray(entry->d_name), name);
        // A writer that still runs (of this or of another installation) is left alone.
        if (pid > 0 && pid != qint64(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            abandoned << QByteArray(entry->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const QByteArray &entry : qAsConst(abandoned)) {
        struct stat st
        {
        };
        // Only the user's own files and links: a folder of that name is nobody's fresh file.
        if (parent.folder().Status(entry.constData(), &st) && !S_ISDIR(st.st_mode)
            && st.st_uid == ::geteuid() && parent.folder().Remove(entry.constData()))
            ++removed;
    }
    return removed;
}
