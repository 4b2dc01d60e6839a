#ifndef SESSIONSTORE_H
#define SESSIONSTORE_H
// The update sessions of this user's temp folder and their record ([current] of the updater's
// own "update.ini"): the look-up of the recorded session, its continuation or clean-up, the
// clean-up of what earlier runs left (sessions whose replacement was committed, removals cut
// short, folders no record names, files written fresh under a temporary name), the choice of
// the session folder, its record, and its removal at the end of the client step.  Only session
// folders this updater makes ("voxtrel_temp_<n>" directly in the private temp folder, see
// SessionFolder) are ever continued or removed.  Reports go through `message` and, for what ends
// the start, `fatalError`.

#include "session.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class Configuration;

class SessionStore : public QObject
{
    Q_OBJECT
public:
    enum Record
    {
        NoRecord, // no usable [current] record
        OwnRecord, // a session this updater may continue, take over or remove
        ForeignRecord, // a record naming a folder this updater did not make, or another client
    };

    explicit SessionStore(Configuration *config, QObject *parent = nullptr);
    ~SessionStore() override;

    // The session of the own record; left empty for NoRecord.
    Record lookUp(Session *session) const;

    // To be called holding the lock of the installation whose Contents folder is installDir.
    // Cleans up what earlier runs left (tempFiles: files of fixed names in the temp folder that
    // are written fresh under a temporary name first), then continues the looked-up session when
    // it is one of this updater for the target version, or removes it and forgets its record.
    // *session is then the session to continue, or empty folders for a new one.  False after a
    // fatalError.
    bool continueOrCleanUp(const QString &installDir, Record record, Session *session,
                           const QStringList &tempFiles);

    // Chooses the run's folders through the configuration: the continued session's, or a new
    // session folder and the default client folder.  They and the temp folder are opened once
    // (the session's roots, published while the store holds them) and the walks of the run start
    // at them from here on.  False when the configuration has reported the failure.
    bool open(Session *session);
    // The start is refused: a session folder open made (no record names it yet) goes again.
    void abandonFresh();

    // Whether the own record says the session's replacement was committed.
    bool committed() const;
    // Records the session in [current] with the configuration's client type.
    bool record(const Session &session);
    // The report of a record that could not be written.
    static QString recordFailureText();

    // End of the client step: removes the recorded session's folder and its record; the record
    // stays while files its replacement kept aside could not be removed from the client.  False
    // (reported) when the record could not be removed.
    bool removeFinishedSession();
    // Forgets the recorded session; false (reported) when the record could not be changed.
    bool removeRecord();

    // The folder is a session folder (by its name) or lies inside one of the temp folder's.
    static bool isInSessionFolder(const QString &dir);
    // Empties a folder recursively; links are removed as entries and never followed.
    static void removeDirContents(const QString &path);

signals:
    void message(QString message);
    void fatalError(QString errorMessage);

private:
    // A session folder the updater made: "voxtrel_temp_<n>" directly inside the temp folder, a
    // private folder of the user.
    static bool isSessionFolder(const QString &dir);
    // A recorded session this updater may continue, take over or remove: its folder is a session
    // folder and it was made for this updater's installation.
    bool isOwnSession(const QString &dir, const QString &clientDir) const;
    // Removes a session folder, but only one for which isSessionFolder holds.
    bool removeSessionDir(const QString &dir);
    // Finishes the removals of session folders that an earlier run did not live to finish.
    static void removeInterruptedRemovals();
    // Removes the recorded session's [current] record; a failure is fatal for the start.
    bool forgetRecordedSession();
    void dropSession(int version, const QString &dir);
    void takeOverAbandonedSessions(Session *session);
    // Sessions whose replacement was committed are over: the originals they kept aside are
    // removed from their client (never put back), then their folders (not the one the client
    // step runs from).  False, with a fatal error, when kept originals could not be removed:
    // nothing else may change the installation before they are gone.
    bool finishCommittedSessions();
    // Removes the files that writes of the installation's record and of tempFiles left under
    // their temporary names when their process ended.
    static void removeAbandonedFreshFiles(const QString &installDir, const QStringList &tempFiles);
    // Removes the session folders made for this installation that no record names, but keep.
    void removeUnrecordedSessions(const QString &installDir, const QString &keep);

    // The folders walks start at (the file layer's roots, published while the store holds
    // them): the given folders replace the ones opened before; none lets go of them all.
    void settleFolders(const QStringList &folders);

    Configuration *m_Config = nullptr;
    bool m_FreshFolder = false; // open made the session folder
    std::shared_ptr<const voxfs::Roots> m_Roots;
};

#endif // SESSIONSTORE_H
