#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H
// The update engine: runs one update session for the window.  It owns the network access manager
// (with the proxy from "update.ini") and the statistics timer, prepares the session (crypto
// set-up, the installation's lock, then the session store's continuation or clean-up of an
// interrupted session and its session folder), runs the main task, relays its texts and
// progress, cleans up after success and hands on the banner image of its banner fetch.
// It also carries the start-up clean-up of what earlier installations left beside the updater.

#include "installlock.h"
#include "sessionstore.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

class BannerFetch;
class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QTimer;

class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum State
    {
        PRE_INIT = 0,
        POST_INIT = 1,
        RUNNING = 2,
        FINISHED = 3,
        CANCELED = 4
    };

    UpdateEngine(Configuration *config, QObject *parent);
    ~UpdateEngine() override;

    bool initialize();
    bool startUpdate();
    bool isActive() const;
    void reset();
    void getBanner();
    int state() const { return m_State; }

    // The installation's lock, held from initialize until the engine goes; the window lends it
    // to the updater of the client step when it starts it.
    InstallLock *installLock() { return &m_Lock; }
    // After updateAlreadyRunning: true once the other updater has let go of the installation.
    bool otherUpdateEnded();

    // Deletes the "_old_"-prefixed leftovers of earlier updates inside `dir`.  Silent; failures
    // are passed over.
    static void removeOldFiles(const QString &dir);

    // Removes the frameworks of the previous Qt generation: whole folders in the shared
    // frameworks folder beside `dir`, and links or files of those names inside the companion
    // applications in `dir`.  Silent; failures are passed over.
    static void removeQt4Files(const QString &dir);

    // The proxy that a proxy text of "update.ini" names: "" gives no proxy; "host", "host:port"
    // and "scheme://host[:port]" give an HTTP proxy (port 3128 when none is given).  False for a
    // text that names no host.
    static bool parseProxy(const QString &text, QNetworkProxy *proxy);

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                          bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);
    // initialize found another updater at work on the installation and touched nothing.
    void updateAlreadyRunning();

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    // False when the record could not be changed; the run then ends as failed.
    bool cleanup();
    // Ends the run as failed, or as cancelled when the user asked for it.
    void endCanceled(bool userAborted);
    void releaseMainTask();
    // The Contents folder of the installation this run is for.
    QString installationToLock(const QString &recordedClientDir) const;
    bool lockInstallation(const QString &installDir);

    int m_State = PRE_INIT;
    Configuration *m_Config = nullptr;
    MainTaskSpecification *m_MainTask = nullptr;
    QTimer *m_Timer = nullptr;
    QNetworkAccessManager *m_Nam = nullptr;
    BannerFetch *m_BannerFetch = nullptr;
    QString m_ProxyError;
    InstallLock m_Lock;
    // The session's record and folders; it lets go of the folders before the lock goes.
    SessionStore m_Store;
};

#endif // UPDATEENGINE_H
