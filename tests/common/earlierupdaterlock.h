#ifndef TESTCOMMON_EARLIERUPDATERLOCK_H
#define TESTCOMMON_EARLIERUPDATERLOCK_H
// The installation lock as an earlier version of the updater took it: an flock on
// "voxtrel_update_<hash>.lock" in the temp folder, the hash being the first 32 hexadecimal digits
// of the SHA-256 of the installation folder's canonical path.  Tests play that version's updater
// step with it (a lock lent to today's client step) and its second updater (one that tries the
// lock while another holds it).

#include <QString>

class EarlierUpdaterLock
{
public:
    // The lock file that version used for the installation folder installDir, in the temp
    // folder of the moment.
    static QString pathFor(const QString &installDir);

    // Opens (creating it) and locks the file at path without waiting; the descriptor, or -1.
    static int take(const QString &path);

    // Whether an updater of that version started now would get the lock: a descriptor of its own
    // on the file locks it at once (a missing file is free).  Nothing is kept or made.
    static bool isFree(const QString &path);

    // Lets the next program started inherit the locked descriptor fd under VX3_UPDATE_LOCK_FD,
    // as that version's updater step did.
    static void lend(int fd);
};

#endif // TESTCOMMON_EARLIERUPDATERLOCK_H
