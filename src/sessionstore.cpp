#include "sessionstore.h"

#include "configuration.h"
#include "durablestorage.h"
#include "fileinstalltaskspecification.h"
#include "nofollowfile.h"
#include "privatetempdir.h"
#include "roots.h"
#include "sessionfolder.h"
#include "treeremover.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {

// The name of a session folder the updater makes in the temp folder.
bool isSessionFolderName(const QString &name)
{
    static const QRegularExpression sessionName(QStringLiteral("^voxtrel_temp_[0-9]+$"));
    return sessionName.match(name).hasMatch();
}

// A session folder is renamed to one of these names before it is removed; start-up removes
// whatever a removal cut short left under them.
const char kRemovalPrefix[] = "voxtrel_removing_";
const int kMaxRemovalNames = 1000;

bool isRemovalFolderName(const QString &name)
{
    static const QRegularExpression removalName(QStringLiteral("^") + QLatin1String(kRemovalPrefix)
                                                + QStringLiteral("[0-9]+$"));
    return removalName.match(name).hasMatch();
}

// The folder this updater was installed into: the client bundle's Contents folder, or, for the
// updater of the client step, the session folder it runs from.
QString ownInstallDir()
{
    return QFileInfo(Configuration::appDirBase() + QStringLiteral("../")).canonicalFilePath();
}

} // namespace

SessionStore::SessionStore(Configuration *config, QObject *parent)
    : QObject(parent)
    , m_Config(config)
{
}

SessionStore::~SessionStore()
{
    settleFolders({});
}

SessionStore::Record SessionStore::lookUp(Session *session) const
{
    *session = Session();
    if (!UpdateIniData::get(&session->version, nullptr, &session->folder, &session->clientFolder))
        return NoRecord;
    return isOwnSession(session->folder, session->clientFolder) ? OwnRecord : ForeignRecord;
}

bool SessionStore::continueOrCleanUp(const QString &installDir, Record record, Session *session,
                                     const QStringList &tempFiles)
{
    m_Config->m_SessionOwner = SessionFolder::ownerTag(installDir);
    removeInterruptedRemovals();
    UpdateIniData::removeAbandonedCopies();
    removeAbandonedFreshFiles(installDir, tempFiles);
    if (!finishCommittedSessions())
        return false;
    bool recorded = record != NoRecord;
    if (record == OwnRecord && !QFileInfo(session->folder).isDir()) {
        // The recorded session was committed, and is gone.
        recorded = false;
        UpdateIniData::removeCurrent();
    }
    if (recorded) {
        if (record != OwnRecord) {
            // "update.ini" can be edited, and somebody else could have put anything in a folder
            // elsewhere: neither used nor emptied.
            emit message(QStringLiteral("Ignoring session folder %1 for %2: it is not a session "
                                        "folder of this updater")
                             .arg(session->folder, session->clientFolder));
            *session = Session();
            if (!forgetRecordedSession())
                return false;
        } else if (session->version == m_Config->m_Version) {
            emit message(
                QStringLiteral("Previous update session for v. %1 found").arg(session->version));
        } else {
            dropSession(session->version, session->folder);
            *session = Session();
            if (!forgetRecordedSession())
                return false;
        }
    } else {
        *session = Session();
        if (!m_Config->m_ClientUpdate)
            takeOverAbandonedSessions(session);
    }

    removeUnrecordedSessions(installDir, session->folder);
    return true;
}

bool SessionStore::open(Session *session)
{
    // A session folder made for this run is known to no record until it is recorded: when the
    // start fails before, it goes again.
    m_FreshFolder = session->folder.isEmpty();
    if (!m_Config->initalizeStart(session->folder, session->clientFolder))
        return false;
    // The run's folders are walked from here on, not from "/" for every file: the installation,
    // the session folder and the temp folder that holds it (the arguments file, the banner
    // cache, other sessions).
    m_Config->m_TempDir = Configuration::settledFolder(m_Config->m_TempDir);
    settleFolders({m_Config->m_InstallDir, m_Config->m_TempDir, QDir::tempPath()});
    *session = Session{m_Config->m_Version, m_Config->m_TempDir, m_Config->m_InstallDir, m_Roots};
    return true;
}

void SessionStore::abandonFresh()
{
    if (m_FreshFolder)
        removeSessionDir(m_Config->m_TempDir);
}

bool SessionStore::committed() const
{
    return UpdateIniData::isCommitted(UpdateIniData::iniPath());
}

bool SessionStore::record(const Session &session)
{
    return UpdateIniData::modify(session.version, session.folder, session.clientFolder,
                                 m_Config->m_ClientType);
}

QString SessionStore::recordFailureText()
{
    return UpdateIniData::writeFailureText(UpdateIniData::iniPath());
}

bool SessionStore::removeFinishedSession()
{
    QString sessionDir;
    QString clientDir;
    if (!UpdateIniData::get(nullptr, nullptr, &sessionDir, &clientDir)
        || !isOwnSession(sessionDir, clientDir))
        return true;
    const QString client = clientDir.isEmpty() ? m_Config->m_InstallDir : clientDir;
    if (committed() && !FileInstallTaskSpecification::removeLeftovers(client)) {
        // The record that says so stays with the session: the next start removes them.
        emit message(QStringLiteral("Files kept aside could not be removed from %1; "
                                    "the next start removes them")
                         .arg(client));
        return true;
    }
    // The folder is set aside first: a kill from here on leaves it to the next start.  The
    // record normally lies inside it and goes with it.
    removeSessionDir(sessionDir);
    return removeRecord();
}

bool SessionStore::removeRecord()
{
    if (UpdateIniData::removeCurrent())
        return true;
    emit message(recordFailureText());
    return false;
}

void SessionStore::takeOverAbandonedSessions(Session *session)
{
    // Once the updater step has finished it forgets its session; when the client step then
    // never finishes, the session folder is known only to the record inside it.  Such a folder
    // of this installation is continued for the same version and removed for another one.
    const QDir temp(QDir::tempPath());
    const QFileInfoList entries = temp.entryInfoList(QDir::Dirs | QDir::Hidden
                                                         | QDir::NoDotAndDotDot,
                                                     QDir::Name);
    for (const QFileInfo &entry : entries) {
        int version = 0;
        QString client;
        QString recordedDir;
        if (!isSessionFolder(entry.absoluteFilePath())
            || !UpdateIniData::getFrom(entry.absoluteFilePath()
                                           + QStringLiteral("/SharedSupport/update.ini"),
                                       &version, nullptr, &recordedDir, &client)
            || client.isEmpty() || !isOwnSession(entry.absoluteFilePath(), client)
            || QFileInfo(recordedDir).canonicalFilePath() != entry.canonicalFilePath())
            continue;
        if (version == m_Config->m_Version && session->folder.isEmpty()) {
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(version));
            *session = Session{version, entry.absoluteFilePath(), client, {}};
        } else {
            dropSession(version, entry.absoluteFilePath());
        }
    }
}

bool SessionStore::finishCommittedSessions()
{
    const QDir temp(QDir::tempPath());
    const QFileInfoList entries = temp.entryInfoList(QDir::Dirs | QDir::Hidden
                                                         | QDir::NoDotAndDotDot,
                                                     QDir::Name);
    const QString running = ownInstallDir();
    for (const QFileInfo &entry : entries) {
        const QString dir = entry.absoluteFilePath();
        const QString record = dir + QStringLiteral("/SharedSupport/update.ini");
        int version = 0;
        QString client;
        QString recordedDir;
        if (!isSessionFolder(dir) || !UpdateIniData::isCommitted(record)
            || !UpdateIniData::getFrom(record, &version, nullptr, &recordedDir, &client)
            || client.isEmpty()
            || QFileInfo(recordedDir).canonicalFilePath() != entry.canonicalFilePath()
            || !isOwnSession(dir, client))
            continue;
        int removed = 0;
        if (!FileInstallTaskSpecification::removeLeftovers(client, &removed)) {
            emit fatalError(QStringLiteral("Files kept aside by the update to v. %1 could not be "
                                           "removed from %2.")
                                .arg(version)
                                .arg(client));
            return false;
        }
        if (removed > 0)
            emit message(QStringLiteral("Removed %1 files kept aside by the update to v. %2")
                             .arg(removed)
                             .arg(version));
        if (entry.canonicalFilePath() != running)
            dropSession(version, dir);
    }
    return true;
}

void SessionStore::dropSession(int version, const QString &dir)
{
    emit message(
        QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
    emit message(removeSessionDir(dir) ? QStringLiteral("Ok")
                                       : QStringLiteral("Failed to remove directory"));
}

bool SessionStore::isSessionFolder(const QString &dir)
{
    const QFileInfo info(dir);
    if (!isSessionFolderName(info.fileName()) || !PrivateTempDir::isPrivateSessionFolder(dir))
        return false;
    const QString tempRoot = QFileInfo(QDir::tempPath()).canonicalFilePath();
    return !tempRoot.isEmpty() && QFileInfo(info.absolutePath()).canonicalFilePath() == tempRoot;
}

bool SessionStore::isInSessionFolder(const QString &dir)
{
    const QString tempRoot = QFileInfo(QDir::tempPath()).canonicalFilePath();
    QString path = QFileInfo(dir).canonicalFilePath();
    if (path.isEmpty())
        path = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    if (isSessionFolderName(QFileInfo(path).fileName()))
        return true;
    for (QFileInfo folder(path); !folder.isRoot() && !folder.fileName().isEmpty();
         folder = QFileInfo(folder.absolutePath())) {
        const QString name = folder.fileName();
        if ((isSessionFolderName(name) || isRemovalFolderName(name))
            && folder.absolutePath() == tempRoot)
            return true;
    }
    return false;
}

bool SessionStore::isOwnSession(const QString &dir, const QString &clientDir) const
{
    const QString ownInstall = ownInstallDir();
    if (ownInstall.isEmpty() || !isSessionFolder(dir))
        return false;
    // No client folder recorded: the session is for the folder this updater derives itself.
    if (clientDir.isEmpty() || QFileInfo(clientDir).canonicalFilePath() == ownInstall)
        return true;
    // The client step's updater runs from the session folder, whose record names the client.
    return m_Config->m_ClientUpdate && QFileInfo(dir).canonicalFilePath() == ownInstall;
}

bool SessionStore::removeSessionDir(const QString &dir)
{
    // "update.ini" can be edited by hand: only a folder this updater makes is ever removed.
    if (!isSessionFolder(dir))
        return false;
    const QFileInfo info(dir);
    const QString parent = info.absolutePath();
    // Renamed before anything in it goes, so that a removal cut short (a kill, a power cut) never
    // leaves a session folder whose record is gone and which no later run would recognise.
    for (int n = 0; n < kMaxRemovalNames; ++n) {
        const QString doomed = parent + QLatin1Char('/') + QLatin1String(kRemovalPrefix)
                             + QString::number(n);
        struct stat st
        {
        };
        if (lstat(QFile::encodeName(doomed).constData(), &st) == 0 || errno != ENOENT)
            continue;
        if (::rename(QFile::encodeName(info.absoluteFilePath()).constData(),
                     QFile::encodeName(doomed).constData())
            != 0)
            continue;
        // The new name is made durable before the folder is emptied: after a power cut the
        // folder is then either whole under its session name or found under the removal name,
        // never an empty session folder that nothing recognises.  When that sync fails the
        // folder stays as it is, for the next start to remove.
        if (!DurableStorage::syncFolders({parent}))
            return false;
        return TreeRemover::removeTree(doomed);
    }
    return TreeRemover::removeTree(info.absoluteFilePath());
}

void SessionStore::removeInterruptedRemovals()
{
    const QDir temp(QDir::tempPath());
    const QFileInfoList entries = temp.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoSymLinks
                                                     | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (isRemovalFolderName(entry.fileName())
            && PrivateTempDir::isPrivateSessionFolder(entry.absoluteFilePath()))
            TreeRemover::removeTree(entry.absoluteFilePath());
    }
}

void SessionStore::removeDirContents(const QString &path)
{
    TreeRemover::removeContents(path);
}

void SessionStore::removeAbandonedFreshFiles(const QString &installDir,
                                             const QStringList &tempFiles)
{
    // Files of fixed names are written under a name of their own first; a process killed
    // meanwhile leaves that file.  The installation's record is written only by its lock's
    // holder; the files in the temp folder by any updater of the user (their writers, when
    // still running, are left alone).
    const QString bundleRecord = QDir::cleanPath(installDir
                                                 + QStringLiteral("/SharedSupport/update.ini"));
    QStringList names = QStringList{UpdateIniData::iniPath()} + tempFiles;
    if (QDir::cleanPath(UpdateIniData::iniPath()) != bundleRecord)
        names << bundleRecord;
    for (const QString &name : qAsConst(names))
        NoFollowFile::removeAbandonedFresh(name);
}

void SessionStore::removeUnrecordedSessions(const QString &installDir, const QString &keep)
{
    // Only an updater holding this installation's lock makes or records its session folders,
    // and this one holds it: a folder made for it that no record names belongs to no session
    // (its updater step ended before it was recorded).  Folders of other installations, and
    // those of earlier versions (without an owner), are left alone.
    const QString owner = m_Config->m_SessionOwner;
    if (owner.isEmpty())
        return;
    const QString tempRoot = QDir::cleanPath(QDir::tempPath());
    const QString preparing = SessionFolder::preparationPath(tempRoot, owner);
    if (QFileInfo(preparing).exists() && PrivateTempDir::isPrivateSessionFolder(preparing))
        TreeRemover::removeTree(preparing);
    QStringList recorded{QFileInfo(keep).canonicalFilePath(), ownInstallDir()};
    QString bundleRecorded;
    if (UpdateIniData::getFrom(QDir::cleanPath(installDir
                                               + QStringLiteral("/SharedSupport/update.ini")),
                               nullptr, nullptr, &bundleRecorded, nullptr))
        recorded << QFileInfo(bundleRecorded).canonicalFilePath();
    QString ownRecorded;
    if (UpdateIniData::get(nullptr, nullptr, &ownRecorded, nullptr))
        recorded << QFileInfo(ownRecorded).canonicalFilePath();
    const QFileInfoList entries = QDir(tempRoot).entryInfoList(QDir::Dirs | QDir::Hidden
                                                                   | QDir::NoSymLinks
                                                                   | QDir::NoDotAndDotDot,
                                                               QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString dir = entry.absoluteFilePath();
        if (!isSessionFolder(dir) || recorded.contains(entry.canonicalFilePath())
            || SessionFolder::owner(dir) != owner)
            continue;
        // A session handed to the client step records itself; such folders are continued or
        // removed by the start of their own kind (takeOverAbandonedSessions,
        // finishCommittedSessions).
        QString ownDir;
        if (UpdateIniData::getFrom(dir + QStringLiteral("/SharedSupport/update.ini"), nullptr,
                                   nullptr, &ownDir, nullptr)
            && QFileInfo(ownDir).canonicalFilePath() == entry.canonicalFilePath())
            continue;
        emit message(QStringLiteral("Removing session folder %1, which no record names").arg(dir));
        emit message(removeSessionDir(dir) ? QStringLiteral("Ok")
                                           : QStringLiteral("Failed to remove directory"));
    }
}

bool SessionStore::forgetRecordedSession()
{
    if (UpdateIniData::removeCurrent())
        return true;
    emit fatalError(recordFailureText());
    return false;
}

void SessionStore::settleFolders(const QStringList &folders)
{
    if (m_Roots && voxfs::Roots::Published() == m_Roots)
        voxfs::Roots::Publish(nullptr);
    m_Roots.reset();
    if (folders.isEmpty())
        return;
    auto roots = std::make_shared<voxfs::Roots>();
    for (const QString &folder : folders)
        roots->Add(QFile::encodeName(QDir::cleanPath(folder)).toStdString());
    m_Roots = roots;
    voxfs::Roots::Publish(m_Roots);
}
