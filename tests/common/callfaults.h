#ifndef TESTCOMMON_CALLFAULTS_H
#define TESTCOMMON_CALLFAULTS_H
// Storage faults inside a test program: the program's own calls of the C library (and Qt's) that
// read, write, sync, create, rename, remove or re-mode files are failed with a chosen errno when
// they touch a path that matches a given pattern.  The calls are replaced in the test program itself
// by the storage fault injector built in-process (tests/tools/iofault/iofault.c), so that a
// program linking this helper sees every call of the kinds below, from its own code and from
// Qt's, in every thread.
//
// Link the object library `vxcallfaults` (not part of vxtestcommon: only programs that want
// their calls replaced get it).  Not armed, every call goes straight to the C library.

#include "tools/iofault/faultcore.h"

#include <QByteArray>

namespace CallFaults {

enum Kind
{
    Write = FC_WRITE, // write
    Read = FC_READ, // read
    Sync = FC_SYNC, // fsync, fdatasync
    Create = FC_CREATE, // open and openat with O_CREAT (or O_TMPFILE)
    MakeFolder = FC_MKDIR, // mkdir, mkdirat
    Rename = FC_RENAME, // rename, renameat, renameat2 (the path of either name)
    Unlink = FC_UNLINK, // unlink, unlinkat, rmdir (files and folders)
    Chmod = FC_CHMOD, // fchmod, chmod, fchmodat
};

// From now on the first call of `kind` whose absolute path matches `pattern` fails with `error`;
// with forGood every later one as well.  Replaces an earlier arming.  The pattern's pieces
// between '*' must occur in the path in that order; a final '$' ties the last piece to the end
// of the path (the injector's "pieces", faultcore.h: no ':').  A rename matches when either of
// its names does.
void fail(Kind kind, const QByteArray &pattern, int error, bool forGood = false);
// No more failures; the counts start again.
void disarm();
// Calls failed since the last arming.
int failures();
// Sleeps (nanosleep, clock_nanosleep) of any thread since the last arming or disarm.
int sleeps();

} // namespace CallFaults

#endif // TESTCOMMON_CALLFAULTS_H
