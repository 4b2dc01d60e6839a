/*
 * Makes the links that are missing from each tool application's Frameworks folder to the client's
 * Qt libraries, plus a quazip link for glitchpost alone. Entries that already exist are left as
 * they are.
 */
#include "toolframeworklinks.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace {

// Three tools times five modules gives fifteen Qt links.
const char *const kToolApps[] = {"update", "wareloader", "glitchpost"};
const char *const kToolQtModules[] = {"Core", "Gui", "Widgets", "Network", "PrintSupport"};

} // namespace

void ToolFrameworkLinks::repair(const QString &installDir)
{
    // Relative links to the client bundle's Contents/Frameworks, four levels up.
    const QString base = installDir + QStringLiteral("SharedSupport/");
    // From "SharedSupport/update.app/Contents/Frameworks", the four ".." steps lead through
    // Contents, update.app and SharedSupport up to the client's Contents folder, and from there
    // into its Frameworks folder.
    const QString rel = QStringLiteral("../../../../Frameworks/");
    for (const char *app : kToolApps) {
        const QString dir = base + QLatin1String(app) + QStringLiteral(".app/Contents/Frameworks");
        for (const char *module : kToolQtModules) {
            const QString lib = QStringLiteral("libQt5") + QLatin1String(module)
                              + QStringLiteral(".dylib");
            const QString link = dir + QLatin1Char('/') + lib;
            if (QFile::exists(link))
                continue;
            // Only the last level is made; when the folder already exists the call fails and the
            // loop goes on.
            QDir().mkdir(dir);
            QFile::link(rel + lib, link);
            qDebug() << "Creating tools framework symlink:" << rel + lib << link;
        }
    }
    const QString quazip = QStringLiteral("libquazip.dylib");
    const QString quazipLink = base + QStringLiteral("glitchpost.app/Contents/Frameworks/")
                             + quazip;
    // The folder exists by this point, because the loop made it for glitchpost.
    if (!QFile::exists(quazipLink))
        QFile::link(rel + quazip, quazipLink);
}
