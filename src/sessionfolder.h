#ifndef SESSIONFOLDER_H
#define SESSIONFOLDER_H
// The making of an update session's folder "voxtrel_temp_<n>" in the user's private temp folder,
// and the tag that tells which installation it was made for.  Sessions of every installation of
// the user share the temp folder; a folder whose session has no record yet (its updater step
// was killed or lost power before the installation's "update.ini" named it) can then still be
// told apart: it holds the owner file from the moment it has its name.  The folder is prepared
// under a name of its installation's own ("voxtrel_making_<device>_<inode>"), gets its owner
// file (synced with the folder), and only then takes its session name, in one rename that
// replaces nothing; the temp folder is synced after, so the session folder is on stable storage
// before any record names it.  Only an updater holding the installation's lock makes a session
// folder for it, so the preparation folder of an installation whose lock is held is abandoned.

#include <QString>

class SessionFolder
{
public:
    // The tag of the installation whose Contents folder is installDir ("<device>_<inode>" in
    // hexadecimal, as its lock is named); empty when the folder cannot be reached.
    static QString ownerTag(const QString &installDir);

    // Makes a session folder in tempRoot for the installation tagged owner (mode 0700).  The
    // path, or empty when none could be made (nothing of it is left then).
    static QString make(const QString &tempRoot, const QString &owner);

    // The tag the session folder at dir was made for; empty when it holds none (a folder of an
    // earlier version, or not readable).
    static QString owner(const QString &dir);

    // The folder a session folder for owner is prepared in, inside tempRoot.
    static QString preparationPath(const QString &tempRoot, const QString &owner);
    // The name of the owner file inside a session folder.
    static QString ownerFileName();
};

#endif // SESSIONFOLDER_H
