#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H
// Starts the program that follows a successful update step: the chat client after the client
// step, the fresh updater of the session folder after the updater step.  Both are started
// through AppLauncher and not waited for.  The caller names the client's executable and gives
// the arguments file's path and content (their format is the configuration's).

#include <QByteArray>
#include <QString>

class ProcessTools
{
public:
    // What a start that failed could not do, so that the user can be told.
    struct Failure
    {
        enum Kind
        {
            None,
            ArgsFileNotWritten,
            NotStarted
        };
        Kind kind = None;
        QString path; // the arguments file, or the program that did not start
    };

    // Starts "Voxtrel 3 Client.app" (its executable `executableName`) in the folder that holds
    // the client bundle; `installDir` is the bundle's Contents folder.  False when the client
    // could not be started (`failure`, when given, then says so).
    static bool startVx3Client(const QString &installDir, const QString &executableName,
                               Failure *failure = nullptr);

    // Leaves `argsContent` in the arguments file `argsFile` for the next updater, then starts the
    // updater bundle "SharedSupport/update.app" of the session folder `tempDir`.  Nothing is
    // started when the arguments file cannot be written, so the next updater never reads a stale
    // one.  False when either fails (`failure`, when given, says which).
    static bool startClientUpdater(const QString &tempDir, const QString &argsFile,
                                   const QByteArray &argsContent, Failure *failure = nullptr);

    static QString clientBundleName(); // "Voxtrel 3 Client.app"
    static QString updaterExecutableName(); // "update"
};

#endif // PROCESSTOOLS_H
