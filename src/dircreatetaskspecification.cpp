#include "dircreatetaskspecification.h"

#include "durable.h"
#include "fileinstalltaskspecification.h"
#include "folder.h"
#include "nofollowfile.h"
#include "rollback.h"
#include "fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path,
                                                       RollbackDataList* rollbackList,
                                                       QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDir(m_Path);
}

bool DirCreateTaskSpecification::createDir(const QString& p)
{
    // Every name is looked at and made inside the folder reached by descriptor: a folder swapped
    // for a link is never entered, and a link is followed only when the user's own.
    struct stat st;
    if (NoFollowFile::status(p, &st)) {
        const bool linkedFolder = S_ISLNK(st.st_mode) && NoFollowFile::reach(p).valid();
        if (S_ISDIR(st.st_mode) || linkedFolder)
            return true;
        if (m_KeepFilesAside)
            return keepAsideAndCreate(p);
        emit message(
            tr("Could not create dir '%1' because it already exists and is not a dir").arg(p));
        return false;
    }
    const QFileInfo info(p);
    QDir parent = info.dir();
    if (parent.path() == QLatin1String(".") || QDir(p).isRoot()) {
        emit message(tr("Could not create dir %1").arg(m_Path));
        return false;
    }
    struct stat parentStatus;
    const bool parentIsFolder = NoFollowFile::status(parent.path(), &parentStatus)
                             && S_ISDIR(parentStatus.st_mode);
    if (!parentIsFolder && !createDir(parent.path()))
        return false;
    if (!NoFollowFile::makeFolder(p)) {
        emit message(tr("unable to create dir %1").arg(p));
        return false;
    }
    addRollback(RollbackData(RollbackData::DIR_CREATE, p));
    return true;
}

bool DirCreateTaskSpecification::keepAsideAndCreate(const QString& p)
{
    // The file gets the name its original would have as a replaced file, in the folder reached
    // once; the folder takes the name right after, so that the name is missing only between
    // the two calls.  A kept original already there is never replaced (it may be the only copy
    // of an earlier original).
    QByteArray name;
    const voxfs::Folder folder = NoFollowFile::reachParent(p, &name);
    const QString aside = p + FileInstallTaskSpecification::kAsideSuffix;
    const QByteArray asideName = name
                               + QFile::encodeName(FileInstallTaskSpecification::kAsideSuffix);
    struct stat st;
    if (folder.fd() < 0) {
        emit message(tr("unable to create dir %1").arg(p));
        return false;
    }
    if (fstatat(folder.fd(), asideName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        emit message(tr("Could not move '%1' aside: '%2' already exists").arg(p, aside));
        return false;
    }
    if (!voxfs::Rename(folder.fd(), name.constData(), folder.fd(), asideName.constData())) {
        emit message(tr("Could not rename '%1' to '%2'").arg(p, aside));
        return false;
    }
    addRollback(RollbackData(RollbackData::FILE_RENAME, p, aside));
    if (mkdirat(folder.fd(), name.constData(), 0777) != 0) {
        emit message(tr("unable to create dir %1").arg(p));
        return false;
    }
    return true;
}
