#include "updateengine.h"

#include "banner.h"
#include "bannerfetch.h"
#include "boundednetworkaccessmanager.h"
#include "bundleownership.h"
#include "configuration.h"
#include "crypt_exception.h"
#include "cryptwrapper.h"
#include "fileinstalltaskspecification.h"
#include "maintaskspecification.h"
#include "nofollowfile.h"
#include "treeremover.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

namespace {

const char *const kOldFileNames[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so",
};

const char *const kQt4Frameworks[] = {
    "QtCore.framework",
    "QtGui.framework",
    "QtNetwork.framework",
    "QtSql.framework",
};

const char *const kCompanionApps[] = {
    "glitchpost",
    "wareloader",
    "update",
};

} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent)
    , m_Config(config)
    , m_Store(config)
{
    connect(m_Config, &Configuration::message, this, &UpdateEngine::message);
    connect(&m_Store, &SessionStore::message, this, &UpdateEngine::message);
    connect(&m_Store, &SessionStore::fatalError, this, &UpdateEngine::fatalError);
    m_Timer = new QTimer(this);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_Nam = new BoundedNetworkAccessManager(this);
    m_BannerFetch = new BannerFetch(m_Nam, this);
    connect(m_BannerFetch, &BannerFetch::bannerFound, this, &UpdateEngine::bannerFound);
    m_Config->readUpdateSettings(UpdateIniData::iniPath());

    QNetworkProxy proxy;
    if (parseProxy(m_Config->m_Proxy, &proxy))
        m_Nam->setProxy(proxy);
    else
        // The window connects after the constructor: the report waits for initialize.
        m_ProxyError = QStringLiteral("'%1' is an invalid proxy speci"
                                      "fication")
                           .arg(m_Config->m_Proxy);
}

UpdateEngine::~UpdateEngine()
{
    // The task tree uses the network access manager's replies: it goes first.
    if (m_MainTask) {
        disconnect(m_MainTask, nullptr, this, nullptr);
        delete m_MainTask;
        m_MainTask = nullptr;
    }
    // The banner's reply belongs to the network access manager as well.
    delete m_BannerFetch;
    m_BannerFetch = nullptr;
}

bool UpdateEngine::parseProxy(const QString &text, QNetworkProxy *proxy)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    // "host" and "host:port" carry no scheme; QUrl would take the host for one.
    const QString withScheme = trimmed.contains(QLatin1String("://"))
                                 ? trimmed
                                 : QStringLiteral("http://") + trimmed;
    const QUrl url(withScheme, QUrl::TolerantMode);
    const QString host = url.host(QUrl::FullyDecoded);
    if (!url.isValid() || host.isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(url.port(3128)),
                           QString(), QString());
    return true;
}

bool UpdateEngine::initialize()
{
    Q_ASSERT_X(m_State == PRE_INIT, Q_FUNC_INFO, "m_State == PRE_INIT");
    if (m_State != PRE_INIT)
        return false;
    if (!m_ProxyError.isEmpty()) {
        emit fatalError(m_ProxyError);
        return false;
    }
    try {
        initCrypt();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromUtf8(e.what()));
        return false;
    }

    Session session;
    const SessionStore::Record record = m_Store.lookUp(&session);
    // Nothing of a session, recorded, abandoned or cut short, is touched before the installation
    // is ours.
    const QString lockedDir = installationToLock(
        record == SessionStore::OwnRecord ? session.clientFolder : QString());
    if (!lockInstallation(lockedDir))
        return false;
    if (!m_Store.continueOrCleanUp(lockedDir, record, &session,
                                   {Configuration::argsFilePath(), Banner::cacheImagePath(),
                                    Banner::cacheLinkPath()}))
        return false;
    if (!m_Store.open(&session))
        return false;
    const auto refuse = [this](const QString &text) {
        m_Store.abandonFresh();
        emit fatalError(text);
        return false;
    };
    if (m_Config->m_ClientUpdate && SessionStore::isInSessionFolder(session.clientFolder)) {
        // Without its record the client step's updater would take the session folder it runs
        // from for the client, and download a whole client into a new session.
        return refuse(QStringLiteral("Refusing to update %1: it is an update session folder, "
                                     "not a Voxtrel client")
                          .arg(QDir::cleanPath(session.clientFolder)));
    }
    if (geteuid() == 0) {
        // Root changes only a bundle that nobody else can write.
        const QString entry = BundleOwnership::treeChangeableByOthers(session.clientFolder);
        if (!entry.isEmpty()) {
            return refuse(BundleOwnership::refusalText(QDir::cleanPath(session.clientFolder
                                                                       + QStringLiteral("/..")),
                                                       entry));
        }
    }
    if (m_Config->m_ClientUpdate && !m_Store.committed()) {
        // A client step that was killed while it replaced files left them kept aside.
        const int restored = FileInstallTaskSpecification::restoreInterrupted(session.clientFolder);
        if (restored > 0)
            emit message(
                QStringLiteral("Restored %1 files of an interrupted update").arg(restored));
    }
    if (!m_Store.record(session))
        return refuse(SessionStore::recordFailureText());
    m_State = POST_INIT;
    return true;
}

QString UpdateEngine::installationToLock(const QString &recordedClientDir) const
{
    // The client step updates the installation its session names; the updater step the one
    // it belongs to.
    return m_Config->m_ClientUpdate && !recordedClientDir.isEmpty()
             ? recordedClientDir
             : Configuration::appDirBase() + QStringLiteral("../");
}

bool UpdateEngine::lockInstallation(const QString &installDir)
{
    switch (m_Lock.acquire(installDir)) {
    case InstallLock::Acquired:
        return true;
    case InstallLock::Busy:
        emit message(QStringLiteral("Another updater is at work on %1").arg(installDir));
        emit updateAlreadyRunning();
        return false;
    case InstallLock::Failed:
        break;
    }
    emit fatalError(QStringLiteral("Unable to lock the installation for the update."));
    return false;
}

bool UpdateEngine::otherUpdateEnded()
{
    return m_Lock.retry() == InstallLock::Acquired;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT_X(m_State == POST_INIT, Q_FUNC_INFO, "m_State == POST_INIT");
    if (m_State != POST_INIT)
        return false;
    m_MainTask = new MainTaskSpecification(m_Nam, m_Config, this, 1.0);
    connect(m_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    m_Timer->start(1000);
    m_MainTask->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && m_MainTask)
        m_MainTask->requestCancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    m_MainTask->getDownloadStats(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    m_Timer->stop();
    if (!cleanup()) {
        // The run did its work, but what the next step or run relies on could not be recorded:
        // it ends as failed, and the session stays for the next run to continue.
        endCanceled(false);
        return;
    }
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_Timer->stop();
    endCanceled(m_MainTask && m_MainTask->m_State == TaskSpecification::STATE_CANCELLED);
}

void UpdateEngine::endCanceled(bool userAborted)
{
    m_State = CANCELED;
    if (userAborted)
        emit message(QStringLiteral("User aborted update"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    // The end is reported from the event loop: a cancel request may still be walking the task
    // tree, and the receiver may open a dialog whose loop would delete the tree under it.
    QMetaObject::invokeMethod(this, &UpdateEngine::updateCanceled, Qt::QueuedConnection);
}

void UpdateEngine::reset()
{
    Q_ASSERT_X(m_State == CANCELED, Q_FUNC_INFO, "m_State==CANCELED");
    m_State = PRE_INIT;
    releaseMainTask();
}

void UpdateEngine::releaseMainTask()
{
    if (!m_MainTask)
        return;
    disconnect(m_MainTask, nullptr, this, nullptr);
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
}

bool UpdateEngine::cleanup()
{
    if (m_Config->m_ClientUpdate) {
        emit message(QStringLiteral("Remove temporary files..."));
        if (!m_Store.removeFinishedSession())
            return false;
        QFile::remove(Configuration::argsFilePath());
        emit message(QStringLiteral("Temporary files removed."));
    } else {
        if (!m_Store.removeRecord())
            return false;
        emit message(QStringLiteral("Removed temporary update.ini"));
    }
    return true;
}

void UpdateEngine::getBanner()
{
    m_BannerFetch->start();
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    // Joined through QDir so that the name lands inside `dir` with or without a trailing "/".
    const QDir base(dir);
    for (const char *name : kOldFileNames) {
        const QString path = base.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFile::exists(path)) {
            qDebug() << "Remove old file:" << path;
            NoFollowFile::remove(path);
        }
    }
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    const QDir base(dir);
    const QDir sharedFrameworks(base.absoluteFilePath(QStringLiteral("../Frameworks")));
    for (const char *name : kQt4Frameworks) {
        const QString path = sharedFrameworks.absoluteFilePath(QLatin1String(name));
        const QFileInfo info(path);
        if (info.isSymLink()) {
            // Only the link goes: what it points to is not ours to delete.
            qDebug() << "Remove Qt4 dir:" << path;
            NoFollowFile::remove(path);
        } else if (info.isDir()) {
            qDebug() << "Remove Qt4 dir:" << path;
            // Only a folder is removed here; an entry of that name that is no folder stays.
            TreeRemover::removeTree(path);
        }
    }

    for (const char *app : kCompanionApps) {
        const QDir frameworks(
            base.absoluteFilePath(QLatin1String(app) + QStringLiteral(".app/Contents/Frameworks")));
        for (const char *name : kQt4Frameworks) {
            // Removes a link or a plain file of that name; a real folder stays.
            NoFollowFile::remove(frameworks.absoluteFilePath(QLatin1String(name)));
        }
    }
}
