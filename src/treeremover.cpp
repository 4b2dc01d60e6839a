/*
 * Adapts the descriptor-based voxfs removals for Qt callers. Each call reaches the path's parent
 * folder without following links, runs the removal on the entry there, and turns the collected
 * failing names into QStrings for the caller's list. Failures collects names only when the caller
 * asked for them.
 */
#include "treeremover.h"

#include "folder.h"
#include "nofollowfile.h"
#include "treeremoval.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>

#include <string>
#include <vector>

namespace {

// The failures of a removal, as the caller wants them.
class Failures
{
public:
    explicit Failures(QStringList* failed)
        : m_failed(failed)
    {
    }
    // A null list tells the voxfs removal not to collect names at all.
    std::vector<std::string>* list() { return m_failed ? &m_names : nullptr; }
    // Without a caller list m_names stays empty, so the loop never touches the null m_failed;
    // names are decoded with Qt's file-name encoding.
    bool done(bool ok)
    {
        for (const std::string& name : m_names)
            m_failed->append(QFile::decodeName(QByteArray::fromStdString(name)));
        return ok;
    }

private:
    QStringList* m_failed;
    std::vector<std::string> m_names;
};

} // namespace

bool TreeRemover::removeTree(const QString& path, QStringList* failed)
{
    Failures failures(failed);
    QByteArray name;
    const voxfs::Folder parent = NoFollowFile::reachParent(path, &name);
    const std::string shown = QFile::encodeName(path).toStdString();
    if (!parent.valid()) {
        // ENOENT means nothing is at the path, which counts as removed, so only other errors are
        // named.
        if (errno != ENOENT && failures.list())
            failures.list()->push_back(shown);
        return failures.done(errno == ENOENT);
    }
    return failures.done(
        voxfs::RemoveTreeAt(parent.fd(), name.constData(), shown, failures.list()));
}

bool TreeRemover::removeTreeAt(int parentFd, const char* name, QStringList* failed)
{
    Failures failures(failed);
    // No full path is known here, so the entry's name alone is shown in failures.
    return failures.done(voxfs::RemoveTreeAt(parentFd, name, name, failures.list()));
}

bool TreeRemover::removeContents(const QString& path, QStringList* failed)
{
    Failures failures(failed);
    QByteArray name;
    const voxfs::Folder parent = NoFollowFile::reachParent(path, &name);
    const std::string shown = QFile::encodeName(path).toStdString();
    // Unlike removeTree, a parent that cannot be reached is a failure even when nothing is there,
    // because there is no folder to keep.
    if (!parent.valid()) {
        if (failures.list())
            failures.list()->push_back(shown);
        return failures.done(false);
    }
    return failures.done(
        voxfs::RemoveContentsAt(parent.fd(), name.constData(), shown, failures.list()));
}
