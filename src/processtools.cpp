/*
 * Starts the next program after an update step through AppLauncher and reports what could not be
 * done in an optional Failure record. The public entry points forward to the mac helpers. The
 * updater start writes the arguments file before it launches anything, and launch turns a refused
 * start into a NotStarted failure that names the executable's path.
 */
#include "processtools.h"

#include "applauncher.h"
#include "nofollowfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace {

// Fills failure only when the caller gave one, and always returns false, so that a caller can
// return its result directly.
bool fail(ProcessTools::Failure *failure, ProcessTools::Failure::Kind kind, const QString &path)
{
    if (failure) {
        failure->kind = kind;
        failure->path = path;
    }
    return false;
}

bool launch(const QString &bundle, const QString &executableName, ProcessTools::Failure *failure)
{
    if (AppLauncher::launch(bundle, executableName))
        return true;
    return fail(failure, ProcessTools::Failure::NotStarted,
                AppLauncher::executablePath(bundle, executableName));
}

bool startVx3Client_mac(const QString &installDir, const QString &executableName,
                        ProcessTools::Failure *failure)
{
    qDebug() << "startVx3Client_mac" << installDir;
    // installDir is the bundle's Contents folder, so two levels up is the folder that holds the
    // bundle: "/Apps/Voxtrel 3 Client.app/Contents" leads to "/Apps/Voxtrel 3
    // Client.app/Contents/../../Voxtrel 3 Client.app".
    const QString bundle =
        QDir(installDir).filePath(QStringLiteral("../../") + ProcessTools::clientBundleName());
    return launch(bundle, executableName, failure);
}

bool startNewUpdater_mac(const QString &tempDir, const QString &argsFile,
                         const QByteArray &argsContent, ProcessTools::Failure *failure)
{
    qDebug() << "startNewUpdater_mac" << tempDir << argsContent;
    // A file left by an earlier run must never reach the next updater: remove it first, and
    // start nothing when the new one cannot be written completely.  A fresh file renamed into
    // place: a link planted under the fixed name is replaced, never written through.
    QFile::remove(argsFile);
    if (!NoFollowFile::writeFresh(argsFile, argsContent)) {
        qDebug() << "Failed to write the arguments file for the second update step";
        QFile::remove(argsFile);
        return fail(failure, ProcessTools::Failure::ArgsFileNotWritten, argsFile);
    }
    // The updater bundle lies inside the session folder, below its SharedSupport folder.
    const QString bundle = tempDir + QStringLiteral("/SharedSupport/update.app");
    // launch has already filled failure with NotStarted and the executable's path, so it is not
    // set again here.
    if (!launch(bundle, ProcessTools::updaterExecutableName(), failure)) {
        qDebug() << "Failed to start the updater for the second update step";
        return false;
    }
    return true;
}

} // namespace

bool ProcessTools::startVx3Client(const QString &installDir, const QString &executableName,
                                  Failure *failure)
{
    qDebug() << "startVx3Client";
    return startVx3Client_mac(installDir, executableName, failure);
}

bool ProcessTools::startClientUpdater(const QString &tempDir, const QString &argsFile,
                                      const QByteArray &argsContent, Failure *failure)
{
    qDebug() << "startClientUpdater" << tempDir << argsContent;
    return startNewUpdater_mac(tempDir, argsFile, argsContent, failure);
}

QString ProcessTools::clientBundleName()
{
    return QStringLiteral("Voxtrel 3 Client.app");
}

QString ProcessTools::updaterExecutableName()
{
    return QStringLiteral("update");
}
