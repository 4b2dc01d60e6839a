#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "durablestorage.h"
#include "folder.h"
#include "fileinstalltaskspecification.h"
#include "filereplacetaskspecification.h"
#include "nofollowfile.h"
#include "fd.h"
#include "treeremover.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <vector>
#include <cerrno>
#include <sys/stat.h>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaceList,
                                                                   QList<DeleteEntry>* deleteList,
                                                                   Configuration* config,
                                                                   QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_ReplaceList(replaceList)
    , m_DeleteList(deleteList)
    , m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(tr("Starting file updates"));
    makeSubtasksAndStart();
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart()
{
    const int dirs = makeDirCreateTasks();
    makeReplaceTasks(dirs > 0);
    m_State = STATE_RUNNING;
    startSubTasks();
}

int FileReplaceListTaskSpecification::makeDirCreateTasks()
{
    const QDir base(m_Config->m_InstallDir);
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry& entry : *m_ReplaceList) {
        const QFileInfo installed(base, entry.relativePath(QString()));
        const QString folder = installed.path();
        if (seen.contains(folder))
            continue;
        seen.insert(folder);
        if (!installed.dir().exists())
            missing << folder;
    }
    std::sort(missing.begin(), missing.end());
    for (const QString& folder : missing) {
        auto* task = new DirCreateTaskSpecification(folder, &m_RollbackList, this,
                                                    0.1 / missing.size());
        // A file of the old version where the new one has a folder goes aside like a replaced
        // file: undone by the rollback, removed with the originals at the commit.
        task->m_KeepFilesAside = true;
        addSubTask(task);
    }
    return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceTasks(bool dirTasksMade)
{
    const qreal weight = (dirTasksMade ? 0.9 : 1.0) / m_ReplaceList->size();
    for (const ReplaceEntry& entry : *m_ReplaceList)
        addSubTask(new FileReplaceTaskSpecification(entry, m_DeleteList, &m_RollbackList, m_Config,
                                                    this, weight));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (aggregateState() != STATE_FINISHED || !installAll() || !commit()) {
        emit message(tr("rolling back file updates"));
        m_RollbackList.rollback(this);
        if (aggregateState() == STATE_FINISHED) {
            fail();
            return;
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

// Every new file is ready and checked.  Each gets the owner and mode of the file it replaces;
// their content and modes go to stable storage together; each installed file gets its second
// name (FileInstallTaskSpecification); the folders are synced once; then each new file takes its
// installed name, in list order.  So no rename depends on the order in which a journal keeps
// name operations: whatever a power loss keeps of them, the new file that has the name has its
// content and mode, and the original its second name.  The new files not yet in place stay in
// the rollback list, so that a failure removes them.
bool FileReplaceListTaskSpecification::installAll()
{
    QList<FileReplaceTaskSpecification*> files;
    QStringList newFiles;
    for (TaskSpecification* task : qAsConst(m_SubTasks)) {
        if (auto* file = qobject_cast<FileReplaceTaskSpecification*>(task)) {
            files << file;
            newFiles << file->newFilePath();
        }
    }
    if (files.isEmpty())
        return true;
    const QSet<QString> waiting(newFiles.cbegin(), newFiles.cend());
    QHash<QString, RollbackData> pending;
    for (int i = m_RollbackList.size() - 1; i >= 0; --i) {
        const RollbackData& record = m_RollbackList.at(i);
        if (record.m_Op == RollbackData::FILE_CREATE && waiting.contains(record.m_Path)) {
            pending.insert(record.m_Path, record);
            m_RollbackList.removeAt(i);
        }
    }
    // New files that have not taken their names go with the rollback, last.
    const auto keepPending = [this, &pending] {
        for (const RollbackData& record : qAsConst(pending))
            m_RollbackList.append(record);
        pending.clear();
        return false;
    };
    // One install per new file (a file listed twice is put in place once).
    std::vector<std::unique_ptr<FileInstallTaskSpecification>> installs;
    QSet<QString> taken;
    QStringList installedFolders;
    for (FileReplaceTaskSpecification* file : qAsConst(files)) {
        const QString newFile = file->newFilePath();
        if (!pending.contains(newFile) || taken.contains(newFile))
            continue;
        taken.insert(newFile);
        auto install = std::make_unique<FileInstallTaskSpecification>(newFile,
                                                                      file->installedPath(),
                                                                      &m_RollbackList, nullptr,
                                                                      0.0);
        install->m_MakeExecutable = FileReplaceTaskSpecification::isExecutable(
            file->installedPath());
        connect(install.get(), &TaskSpecification::message, this, &TaskSpecification::message);
        installedFolders << QFileInfo(file->installedPath()).path();
        installs.push_back(std::move(install));
    }
    // The files of one folder follow each other in the list: in each pass a folder is reached
    // once, and its files are worked on through that descriptor.
    QString reachedPath;
    voxfs::Folder reached;
    const auto reach = [&](FileInstallTaskSpecification* install) {
        const QString folder = QFileInfo(install->m_Path).path();
        if (folder != reachedPath || !reached.valid()) {
            QByteArray name;
            reached = NoFollowFile::reachParent(install->m_Path, &name);
            reachedPath = folder;
        }
        install->m_Folder = &reached;
    };
    const auto pass = [&](bool (FileInstallTaskSpecification::*step)()) {
        reachedPath.clear();
        reached = voxfs::Folder();
        for (const auto& install : installs) {
            reach(install.get());
            if (!(install.get()->*step)())
                return false;
        }
        return true;
    };
    if (!pass(&FileInstallTaskSpecification::prepare))
        return keepPending();
    if (!DurableStorage::syncEntries(newFiles)) {
        emit message(tr("Could not write the new files to disk"));
        return keepPending();
    }
    if (!pass(&FileInstallTaskSpecification::setAside))
        return keepPending();
    installedFolders.removeDuplicates();
    if (!DurableStorage::syncFolders(installedFolders)) {
        emit message(tr("Could not write the new files to disk"));
        return keepPending();
    }
    reachedPath.clear();
    reached = voxfs::Folder();
    for (const auto& install : installs) {
        reach(install.get());
        // Its own records: the new file's, which the install turns into the installed file's.
        RollbackDataList records;
        const auto found = pending.find(install->m_NewFile);
        records.append(found.value());
        pending.erase(found);
        install->m_RollbackList = &records;
        const bool ok = install->takeName();
        m_RollbackList.append(records);
        if (!ok)
            return keepPending();
    }
    return true;
}

// Every file is in place.  The new files, their modes and the folders' entries are put on
// stable storage, then the session record says committed: from then on the step is final, also
// after a kill or a power loss, and the originals that were kept aside go.  One that cannot be
// removed now is tried again, and left to the end of the update and the next start, which
// remove it (never put it back).
bool FileReplaceListTaskSpecification::commit()
{
    if (m_RollbackList.isEmpty())
        return true;
    QStringList entries;
    QStringList asides;
    for (const RollbackData& record : qAsConst(m_RollbackList)) {
        if (record.m_Op == RollbackData::FILE_RENAME) {
            entries << record.m_FormerPath;
            asides << record.m_Path;
        } else {
            entries << record.m_Path;
        }
    }
    if (!DurableStorage::syncEntries(entries)) {
        emit message(tr("Could not write the new files to disk"));
        return false;
    }
    if (!UpdateIniData::markCommitted()) {
        emit message(
            tr("Could not record that the files were updated in %1").arg(UpdateIniData::iniPath()));
        return false;
    }
    m_RollbackList.clear();
    QStringList left;
    QString reachedPath;
    voxfs::Folder folder;
    for (const QString& aside : qAsConst(asides)) {
        // The asides of one folder follow each other: it is reached once for them.
        const QString path = QFileInfo(aside).path();
        if (path != reachedPath || !folder.valid()) {
            QByteArray name;
            folder = NoFollowFile::reachParent(aside, &name);
            reachedPath = path;
        }
        const voxfs::Folder* in = folder.valid() ? &folder : nullptr;
        if (!removeAside(aside, in) && !removeAside(aside, in))
            left << aside;
    }
    for (const QString& aside : qAsConst(left))
        emit message(tr("Could not remove %1; it is removed at the end of the update or by the "
                        "next start")
                         .arg(aside));
    // The removals stay done: nothing of them is left to the next start but what failed.
    if (!DurableStorage::syncEntries(asides))
        emit message(tr("Could not write the removal of the replaced files to disk"));
    return true;
}

bool FileReplaceListTaskSpecification::removeAside(const QString& path, const voxfs::Folder* folder)
{
    struct stat st;
    if (!NoFollowFile::status(path, &st, folder))
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return NoFollowFile::remove(path, folder);
    if (!folder)
        return TreeRemover::removeTree(path);
    return TreeRemover::removeTreeAt(folder->fd(),
                                     QFile::encodeName(QFileInfo(path).fileName()).constData());
}

void FileReplaceListTaskSpecification::reset()
{
    dropSubTasks();
    // Work still running on the pool must not create files after the rollback.
    QThreadPool::globalInstance()->waitForDone(-1);
    m_RollbackList.rollback(this);
    ComposedTaskSpecification::reset(); // no sub-tasks left: clears the end flags of the last run
}
