/* The core of the storage fault injector, shared by its two front ends (iofault.c: preloaded
 * into every process of a whole-update run, or linked into one test program as the in-process
 * library callfaults.h drives) and by the test side (iofaultinjector.h).
 *
 * Kinds: the calls of the C library that act on storage, in nine groups (iofault.c lists the
 * functions of each).
 *
 * Paths: a call is named by the path it acts on, absolute and cleaned lexically (".." taken
 * back); a call on a descriptor by the path /proc/self/fd gives.  Renames and links are named by
 * both paths; either may match.
 *
 * Patterns: a ':'-separated list; a pattern with '*' (any run of characters, '/' included) must
 * match the whole path, any other one is the file or folder it names and all below it (ending in
 * '/': every path it begins).  An empty list matches every path.  Only absolute paths match.
 * The short form callfaults.h takes, "pieces": the pieces between '*' must occur in the path in
 * that order, a final '$' ties the last one to the end; it is the pattern "*<pieces>*" (the '$'
 * dropping the last '*'), one pattern (no ':').
 *
 * Faults: the N-th matching call of one kind (counted from 1 over every process and thread that
 * shares the counters) fails, and with `forGood` every later one as well.
 *
 * The functions here use no allocation and no call the injector replaces, so that the hooks can
 * use them.
 */
#ifndef VX_FAULTCORE_H
#define VX_FAULTCORE_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum FaultKind
{
    FC_WRITE,
    FC_CREATE,
    FC_RENAME,
    FC_MKDIR,
    FC_SYNC,
    FC_CHMOD,
    FC_UNLINK,
    FC_LINK,
    FC_READ,
    FC_KINDS
};

/* The kind's name ("write", "create", ...), and the kind of a name (-1: none). */
const char *fc_kindName(int kind);
int fc_kindByName(const char *name);
/* ENOSPC, EIO, EROFS, EDQUOT or a number; EIO for anything else. */
int fc_errnoByName(const char *name);

/* The counters, words of a mapping every taking part process shares. */
enum FaultCounter
{
    FC_COUNTED, /* calls of the fault's kind on its paths */
    FC_FAILED, /* calls failed */
    FC_SEQUENCE, /* the record's sequence */
    FC_COPIES, /* content copies of the record */
    FC_SLEEPS, /* sleeps (in-process only) */
    FC_COUNTERS
};
#define FC_STATE_SIZE 4096

#define FC_PATH_BUF (PATH_MAX * 2)

struct FaultRule
{
    int kind; /* -1: nothing fails */
    uint64_t nth;
    int error;
    int kill; /* the process is killed at the call instead */
    int forGood;
    char patterns[FC_PATH_BUF];
};

/* Whether path matches the ':'-separated patterns. */
int fc_matches(const char *patterns, const char *path);
/* The pattern of pieces into out (size bytes); 0 when pieces holds ':' or out is too small. */
int fc_piecesPattern(const char *pieces, char *out, size_t size);

/* Called before a call of kind on path (and path2): counts it when it is the rule's, and tells
 * whether it is to fail. */
int fc_decide(volatile uint64_t *counters, const struct FaultRule *rule, int kind, const char *path, const char *path2);

/* Paths into out (size bytes): of the open descriptor fd (0 when it has none), of name taken
 * from the folder descriptor dirfd (AT_FDCWD: the working folder; "" when it has none). */
int fc_fdPath(int fd, char *out, size_t size);
void fc_atPath(int dirfd, const char *name, char *out, size_t size);

/* The record: one line "<seq>\t<kind>\t<pid>\t<function>\t<result>\t<path>[\t<path2>]\n",
 * <result> "ok", "err <errno>" or "inject <errno>", seq counted in the counters.  The line is
 * built in line (size bytes); failed: the call failed with error, injected: it was failed by the
 * injector with error.  Its length, or 0 when neither path is worth recording (not
 * absolute, or below /proc, /sys or /dev).  *seq gets the line's sequence number. */
size_t fc_recordLine(volatile uint64_t *counters, char *line, size_t size, uint64_t *seq, int kind,
                     const char *function, int injected, int failed, int error, const char *path, const char *path2);
/* One line "<seq>\t<what>\t<value>\n" of what the record leaves out: text, or number (in octal
 * when octal, else decimal after prefix). */
size_t fc_extraLine(char *line, size_t size, uint64_t seq, const char *what, const char *text, const char *prefix,
                    uint64_t number, int octal);

/* In-process (iofault.c built into a test program with VX_FAULTS_IN_PROCESS): from now on the
 * nth call of kind on patterns fails with error, with forGood every later one as well (nth 0:
 * none); the counters start again.  fc_disarm: nothing fails any more, the counters start again.
 * fc_counter: one of the counters. */
void fc_arm(int kind, const char *patterns, uint64_t nth, int error, int forGood);
void fc_disarm(void);
uint64_t fc_counter(int which);

#ifdef __cplusplus
}
#endif

#endif /* VX_FAULTCORE_H */
