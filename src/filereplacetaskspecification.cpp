/*
 * Makes one new file beside its installed file and passes on the records that undo it.
 * makeSubtasksAndStart reaches the installed file's folder once. It gives that folder to a copy,
 * unpack or patch sub-task and, for unpacked or patched files, to a hash check, then starts them.
 * subtasksDone either hands this task's records to the step's shared list or undoes them and
 * removes the half-made file. The static helpers pick the unpack task and tell which files get
 * mode 0755.
 */
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filetaskspecification_patch.h"
#include "folder.h"
#include "nofollowfile.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// Matched against the whole file name only, so a listed name counts in whatever folder of the
// client the file sits.
const QStringList FileReplaceTaskSpecification::kExecutableNames =
    {QStringLiteral("vx3client_mac"), QStringLiteral("update"),
     QStringLiteral("glitchpost"),    QStringLiteral("wareloader"),
     QStringLiteral("libQt5Core"),    QStringLiteral("libQt5Gui"),
     QStringLiteral("libQt5Network"), QStringLiteral("libQt5PrintSupport"),
     QStringLiteral("libQt5Sql"),     QStringLiteral("libQt5Widgets")};
// Matched against the complete suffix, everything after the first dot of the file name:
// "libz.dylib" gives "dylib" and matches.
const QStringList FileReplaceTaskSpecification::kExecutableSuffixes = {QStringLiteral("dylib")};

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           QList<DeleteEntry>* deleteList,
                                                           RollbackDataList* sharedRollbackList,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Entry(entry)
    , m_DeleteList(deleteList)
    , m_SharedRollbackList(sharedRollbackList)
    , m_Config(config)
{
}

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::installedPath() const
{
    return QFileInfo(QDir(m_Config->m_InstallDir), m_Entry.relativePath(QString())).filePath();
}

QString FileReplaceTaskSpecification::newFilePath() const
{
    // The new file sits in the installed file's own folder, so the one folder reached in
    // makeSubtasksAndStart serves both names, and the later rename that installs it stays within
    // that folder.
    return installedPath() + FileInstallTaskSpecification::kNewSuffix;
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString rel = m_Entry.relativePath(QString());
    const QString download = QFileInfo(QDir(m_Config->m_TempDir), m_Entry.name).filePath();
    const QString installed = installedPath();
    const QString newFile = newFilePath();
    // Example: rel "bin/a" with temp folder T gives the old copy "T/bin/a_old"; the download,
    // unlike these, is named by the entry's name in T, not by rel.
    const QString oldCopy = m_Config->m_TempDir + QLatin1Char('/') + rel + QStringLiteral("_old");
    const QString patchFile = m_Config->m_TempDir + QLatin1Char('/') + m_Entry.patch;
    qDebug() << "FileReplaceTaskSpecification: entry:" << m_Entry.name << " src:" << download
             << " dstFile:" << installed << " hasPatch:" << (m_Entry.hasPatch() ? "true" : "false")
             << " patchFile:" << m_Entry.patch;

    QByteArray name;
    // reachParent returns the installed file's parent folder and puts the last name into name,
    // which is not used here; the shared pointer lets the sub-tasks hold the same folder.
    m_Folder = std::make_shared<const voxfs::Folder>(NoFollowFile::reachParent(installed, &name));
    // Without it (a folder not reached) every step walks to the path itself, and fails there.
    const voxfs::Folder* folder = m_Folder->valid() ? m_Folder.get() : nullptr;
    if (!folder)
        m_Folder.reset();
    NoFollowFile::removeIfPresent(newFile, folder); // left by an interrupted run
    // The new file is written under a temporary name: the texts name the file the user knows.
    SlowFileOpSpecification* make = nullptr;
    if (m_Entry.hasTarget()) {
        if (m_Entry.hasPatch()) {
            qDebug() << "HAS PATCH" << m_Entry.patch;
            // A stale old copy goes first so copyFresh starts from nothing; the patch then reads
            // this copy, never the installed file itself.
            const bool removed = QFile::remove(oldCopy);
            qDebug() << "Remove" << oldCopy << removed;
            const QString oldFolder = QFileInfo(oldCopy).absolutePath();
            const bool existed = QFileInfo::exists(oldFolder);
            qDebug() << "tempOldAbsPath" << oldFolder << existed;
            // The old copy keeps rel's sub-folders under the temp folder, so any that are missing
            // are made.
            if (!existed) {
                const bool created = QDir().mkpath(oldFolder);
                qDebug() << "Created" << oldFolder << created;
            }
            // A missing installed file makes the patch fail below.
            const bool copied = NoFollowFile::copyFresh(installed, oldCopy);
            qDebug() << "Copy" << installed << "->" << oldCopy << copied;
            emit message(tr("Patching %1").arg(rel));
            // Making weighs 0.8 and the hash check 0.2, so each file's sub-tasks add up to 1, like
            // the plain copy's 1.0; the output may grow to at most unpackedSize bytes.
            make = new FileTaskSpecification_patch(&m_RollbackList, oldCopy, patchFile, newFile,
                                                   this, 0.8, m_Entry.unpackedSize);
        } else {
            make = makeUnpackTask(&m_RollbackList, download, newFile, this, 0.8,
                                  m_Entry.unpackedSize);
        }
        make->showDestinationAs(rel);
        // Every sub-task gets the same folder object, or null, so all of them work in the folder
        // reached above.
        make->m_DestinationFolder = m_Folder;
        addSubTask(make);
        // Only unpacked or patched output is checked against unpackedHash; an entry without a
        // target is copied as downloaded and gets no check.
        auto* check = new CheckSignatureTaskSpecification(newFile, m_Entry.unpackedHash, true, this,
                                                          0.2);
        check->m_ShownName = rel;
        check->m_Folder = m_Folder;
        addSubTask(check);
    } else {
        make = new FileCopyTaskSpecification(&m_RollbackList, download, newFile, this, 1.0);
        make->showDestinationAs(rel);
        make->m_DestinationFolder = m_Folder;
        addSubTask(make);
    }
    m_State = STATE_RUNNING;
    startSubTasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (aggregateState() == STATE_FINISHED) {
        // installAll looks up each new file's creation record in the shared list, so the records
        // must be there before the step installs; without a shared list they stay only here.
        if (m_SharedRollbackList)
            m_SharedRollbackList->append(m_RollbackList);
    } else {
        // Recorded work is undone last first; the new name is then removed in the same folder, or
        // by path when m_Folder is null.
        m_RollbackList.rollback(this);
        // What a failed copy, unpack or patch may have left half-written.
        NoFollowFile::remove(newFilePath(), m_Folder.get());
    }
    // Drops this task's hold on the folder; it stays reached only while a sub-task still shares
    // it.
    m_Folder.reset();
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    dropSubTasks();
    m_RollbackList.rollback(this);
    m_Folder.reset();
    ComposedTaskSpecification::reset(); // no sub-tasks left: clears the end flags of the last run
}

SlowFileOpSpecification*
FileReplaceTaskSpecification::makeUnpackTask(RollbackDataList* rollbackList,
                                             const QString& download, const QString& destination,
                                             QObject* parent, qreal weight, quint64 maxOutputSize)
{
    // suffix() is the text after the last dot: "data.bin._lzma2_" gives "_lzma2_" and the lzma2
    // unpacker, "data.bin" gives "bin" and the zip task.
    if (QFileInfo(download).suffix() == QLatin1String("_lzma2_"))
        return new FileUnpackTaskSpecification_lzma2(rollbackList, download, destination, parent,
                                                     weight, maxOutputSize);
    return new FileUnpackTaskSpecification_zip(rollbackList, download, destination, parent, weight,
                                               maxOutputSize);
}

bool FileReplaceTaskSpecification::isExecutable(const QString& path)
{
    const QFileInfo info(path);
    // Either rule is enough: a file named "update" matches by name alone.
    return kExecutableNames.contains(info.fileName())
        || kExecutableSuffixes.contains(info.completeSuffix());
}

bool FileReplaceTaskSpecification::makeExecutable(const QString& path)
{
    return NoFollowFile::setMode(path, 0755);
}
