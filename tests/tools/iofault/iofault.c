/* The storage fault injector's hooks, built in two ways:
 *   - preloaded (LD_PRELOAD) into every process of a whole-update run (library vxiofault),
 *     driven by the environment below and the shared state file;
 *   - linked into one test program (VX_FAULTS_IN_PROCESS, object library vxcallfaults), driven
 *     by the calls of faultcore.h's in-process part (callfaults.h wraps them), its counters in a
 *     private mapping of the program.
 * The kinds, paths, patterns, counting and record lines are the core's (faultcore.h).
 *
 * The hooks stand between the program and the C library's file calls of nine kinds:
 *   write   write, pwrite, pwrite64, writev, pwritev, pwritev64, sendfile, sendfile64, fwrite
 *   create  open, open64, openat, openat64 (and their _2 checked forms) with O_CREAT or
 *           O_TMPFILE, creat, creat64, mkstemp, mkstemp64, mkostemp, mkostemp64, fopen and
 *           fopen64 for writing
 *   rename  rename, renameat, renameat2
 *   mkdir   mkdir, mkdirat, mkdtemp
 *   sync    fsync, fdatasync, syncfs, sync_file_range
 *   chmod   chmod, fchmod, fchmodat
 *   unlink  unlink, unlinkat, rmdir, remove
 *   link    link, linkat, symlink, symlinkat
 *   read    read, pread, pread64, readv, preadv, preadv64, mmap, mmap64 of a file
 * In-process only the plain forms are replaced (write, read, fsync, fdatasync, open, open64,
 * openat, openat64, mkdir, mkdirat, rename, renameat, renameat2, chmod, fchmod, fchmodat, unlink,
 * unlinkat, rmdir), and the sleeps (nanosleep, clock_nanosleep) are counted.
 * Each call is named by the path it acts on (faultcore.h; an unnamed O_TMPFILE file:
 * "<folder>/#<inode> (deleted)"; a link made from "/proc/self/fd/<n>" names that file).
 *
 * Environment (preloaded):
 *   VX_IOFAULT_STATE    a file of at least 4 KiB mapped shared by every process of the run; its
 *                       counters are the run's (the driver makes it, zeroed).  Without it the
 *                       library does nothing.
 *   VX_IOFAULT_PROGRAM  the file name of the programs that take part (others pass through).
 *   VX_IOFAULT_LOG      record mode: every call of the nine kinds on an absolute path (not below
 *                       /proc, /sys or /dev) is appended as one line (faultcore.h).
 *   VX_IOFAULT_CAPTURE  with record mode, a folder for what the log lines leave out, so that the
 *                       run can be replayed: "extra.log" gets lines "<seq>\t<what>\t<value>" for
 *                       the call of that sequence number: "mode <octal>" (chmod), "cmode <octal>" (the mode asked
 *                       for by a create or mkdir, before the umask), "target <text>"
 *                       (symlink), "flags <octal>" (create), "content c<n>" (the file's content
 *                       as it was synced (fsync, fdatasync) or, for a rename or link of a file,
 *                       just before it; a copy in the file c<n> of the folder).
 *   VX_IOFAULT_KIND     inject mode: the kind whose calls are counted...
 *   VX_IOFAULT_PATHS    ...on these paths (the core's patterns)...
 *   VX_IOFAULT_NTH      ...fails the N-th of them (counted from 1 over all processes and threads)
 *   VX_IOFAULT_ERRNO    with this error (ENOSPC, EIO, EROFS, EDQUOT or a number; SIGKILL: the
 *                       process is killed instead, before the call is made),
 *   VX_IOFAULT_FOREVER  and, when "1", every later one as well.
 * The state file's first words are the core's counters.
 *
 * The hooks use no allocation: paths are built in stack buffers, the real functions are looked
 * up once with dlsym(RTLD_NEXT), and counters are atomic increments in the mapping.
 */
#define _GNU_SOURCE
#include "faultcore.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static struct
{
    int active; /* counters are mapped and this program takes part */
    int logFd; /* record mode */
    int extraFd; /* record mode with captured arguments and contents */
    char captureDir[PATH_MAX];
    struct FaultRule rule;
    volatile uint64_t *shared;
} g;

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
#ifdef VX_FAULTS_IN_PROCESS
/* In-process the rule changes while the program runs: it is read and changed under this lock. */
static pthread_mutex_t g_ruleLock = PTHREAD_MUTEX_INITIALIZER;
#endif

/* The real functions. */
#define REAL(name) static __typeof__(name) *real_##name
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(creat);
REAL(creat64);
REAL(mkstemp);
REAL(mkstemp64);
REAL(mkostemp);
REAL(mkostemp64);
REAL(fopen);
REAL(fopen64);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(pwritev64);
REAL(sendfile);
REAL(sendfile64);
REAL(fwrite);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(mkdir);
REAL(mkdirat);
REAL(mkdtemp);
REAL(fsync);
REAL(fdatasync);
REAL(syncfs);
REAL(sync_file_range);
REAL(chmod);
REAL(fchmod);
REAL(fchmodat);
REAL(unlink);
REAL(unlinkat);
REAL(rmdir);
REAL(remove);
REAL(link);
REAL(linkat);
REAL(symlink);
REAL(symlinkat);
REAL(read);
REAL(pread);
REAL(pread64);
REAL(readv);
REAL(preadv);
REAL(preadv64);
REAL(mmap);
REAL(mmap64);
REAL(nanosleep);
REAL(clock_nanosleep);
static int (*real___open_2)(const char *, int);
static int (*real___open64_2)(const char *, int);
static int (*real___openat_2)(int, const char *, int);
static int (*real___openat64_2)(int, const char *, int);

#define RESOLVE(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

static void resolveAll(void)
{
    RESOLVE(open);
    RESOLVE(open64);
    RESOLVE(openat);
    RESOLVE(openat64);
    RESOLVE(creat);
    RESOLVE(creat64);
    RESOLVE(mkstemp);
    RESOLVE(mkstemp64);
    RESOLVE(mkostemp);
    RESOLVE(mkostemp64);
    RESOLVE(fopen);
    RESOLVE(fopen64);
    RESOLVE(write);
    RESOLVE(pwrite);
    RESOLVE(pwrite64);
    RESOLVE(writev);
    RESOLVE(pwritev);
    RESOLVE(pwritev64);
    RESOLVE(sendfile);
    RESOLVE(sendfile64);
    RESOLVE(fwrite);
    RESOLVE(rename);
    RESOLVE(renameat);
    RESOLVE(renameat2);
    RESOLVE(mkdir);
    RESOLVE(mkdirat);
    RESOLVE(mkdtemp);
    RESOLVE(fsync);
    RESOLVE(fdatasync);
    RESOLVE(syncfs);
    RESOLVE(sync_file_range);
    RESOLVE(chmod);
    RESOLVE(fchmod);
    RESOLVE(fchmodat);
    RESOLVE(unlink);
    RESOLVE(unlinkat);
    RESOLVE(rmdir);
    RESOLVE(remove);
    RESOLVE(link);
    RESOLVE(linkat);
    RESOLVE(symlink);
    RESOLVE(symlinkat);
    RESOLVE(read);
    RESOLVE(pread);
    RESOLVE(pread64);
    RESOLVE(readv);
    RESOLVE(preadv);
    RESOLVE(preadv64);
    RESOLVE(mmap);
    RESOLVE(mmap64);
    RESOLVE(nanosleep);
    RESOLVE(clock_nanosleep);
    real___open_2 = (int (*)(const char *, int))dlsym(RTLD_NEXT, "__open_2");
    real___open64_2 = (int (*)(const char *, int))dlsym(RTLD_NEXT, "__open64_2");
    real___openat_2 = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "__openat_2");
    real___openat64_2 = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "__openat64_2");
}

#ifdef VX_FAULTS_IN_PROCESS

/* In-process: nothing fails until the program arms a fault; the counters are its own. */
static void init(void)
{
    resolveAll();
    g.logFd = -1;
    g.extraFd = -1;
    g.rule.kind = -1;
    void *map = real_mmap(NULL, FC_STATE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return;
    g.shared = (volatile uint64_t *)map;
    g.active = 1;
}

#else

static void init(void)
{
    resolveAll();
    g.logFd = -1;
    g.extraFd = -1;
    g.rule.kind = -1;
    const char *statePath = getenv("VX_IOFAULT_STATE");
    if (!statePath || !*statePath)
        return;
    const char *program = getenv("VX_IOFAULT_PROGRAM");
    if (program && *program) {
        char exe[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0)
            return;
        exe[n] = 0;
        const char *base = strrchr(exe, '/');
        if (strcmp(base ? base + 1 : exe, program) != 0)
            return;
    }
    const int fd = real_open(statePath, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void *map = real_mmap(NULL, FC_STATE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return;
    g.shared = (volatile uint64_t *)map;
    const char *logPath = getenv("VX_IOFAULT_LOG");
    if (logPath && *logPath)
        g.logFd = real_open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const char *capture = getenv("VX_IOFAULT_CAPTURE");
    if (g.logFd >= 0 && capture && *capture && strlen(capture) + 32 < sizeof(g.captureDir)) {
        snprintf(g.captureDir, sizeof(g.captureDir), "%s", capture);
        char extra[PATH_MAX + 32];
        snprintf(extra, sizeof(extra), "%s/extra.log", capture);
        g.extraFd = real_open(extra, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    g.rule.kind = fc_kindByName(getenv("VX_IOFAULT_KIND"));
    const char *nth = getenv("VX_IOFAULT_NTH");
    g.rule.nth = nth ? strtoull(nth, NULL, 10) : 0;
    if (g.rule.nth == 0)
        g.rule.kind = -1;
    g.rule.error = fc_errnoByName(getenv("VX_IOFAULT_ERRNO"));
    g.rule.kill = getenv("VX_IOFAULT_ERRNO") && !strcmp(getenv("VX_IOFAULT_ERRNO"), "SIGKILL");
    const char *forever = getenv("VX_IOFAULT_FOREVER");
    g.rule.forGood = forever && !strcmp(forever, "1");
    const char *paths = getenv("VX_IOFAULT_PATHS");
    if (paths && strlen(paths) < sizeof(g.rule.patterns))
        snprintf(g.rule.patterns, sizeof(g.rule.patterns), "%s", paths);
    g.active = 1;
}

#endif

static int ready(void)
{
    pthread_once(&g_once, init);
    return g.active;
}

/* Whether calls of the kind need their paths: recorded or counted. */
static int watched(int kind)
{
    return ready() && (g.logFd >= 0 || __atomic_load_n(&g.rule.kind, __ATOMIC_RELAXED) == kind);
}

/* Called before the real call: nonzero when it is to fail, with the error (or a kill) in *error
 * and *kill. */
static int injectNow(int kind, const char *path, const char *path2, int *error, int *kill)
{
#ifdef VX_FAULTS_IN_PROCESS
    pthread_mutex_lock(&g_ruleLock);
#endif
    const int now = fc_decide(g.shared, &g.rule, kind, path, path2);
    *error = g.rule.error;
    *kill = g.rule.kill;
#ifdef VX_FAULTS_IN_PROCESS
    pthread_mutex_unlock(&g_ruleLock);
#endif
    return now;
}

/* Appends the call's line to the log; its sequence number (0: not recorded). */
static uint64_t record(int kind, const char *function, int injected, int failed, int error, const char *path,
                       const char *path2)
{
    if (g.logFd < 0)
        return 0;
    char line[FC_PATH_BUF * 2 + 256];
    uint64_t seq = 0;
    const size_t length = fc_recordLine(g.shared, line, sizeof(line), &seq, kind, function, injected, failed, error,
                                        path, path2);
    if (length > 0) {
        ssize_t ignored = real_write(g.logFd, line, length);
        (void)ignored;
    }
    return seq;
}

/* ---- capture (record mode with VX_IOFAULT_CAPTURE) ------------------------------------------ */

static int capturing(void)
{
    return g.extraFd >= 0;
}

static uint64_t copyFd(int fd);

/* Copies the regular file open at fd into a new file c<n> of the capture folder; n, or 0 when
 * fd is no regular file or the copy fails.  A descriptor open for writing only is read through a
 * descriptor of its own. */
static uint64_t captureFd(int fd)
{
    struct stat st;
    if (!capturing() || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY)
        return copyFd(fd);
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    const int readable = real_open(self, O_RDONLY | O_CLOEXEC);
    if (readable < 0)
        return 0;
    const uint64_t n = copyFd(readable);
    close(readable);
    return n;
}

static uint64_t copyFd(int fd)
{
    const uint64_t n = __atomic_add_fetch(&g.shared[FC_COPIES], 1, __ATOMIC_SEQ_CST);
    char name[PATH_MAX + 32];
    snprintf(name, sizeof(name), "%s/c%llu", g.captureDir, (unsigned long long)n);
    const int out = real_open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return 0;
    char buffer[16384];
    off_t offset = 0;
    int ok = 1;
    for (;;) {
        const ssize_t got = real_pread(fd, buffer, sizeof(buffer), offset);
        if (got < 0) {
            ok = 0;
            break;
        }
        if (got == 0)
            break;
        if (real_write(out, buffer, (size_t)got) != got) {
            ok = 0;
            break;
        }
        offset += got;
    }
    close(out);
    return ok ? n : 0;
}

/* The same for the file a name (taken from dirfd) names; links are not followed. */
static uint64_t captureAt(int dirfd, const char *name)
{
    if (!capturing() || !name)
        return 0;
    const int fd = real_openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    const uint64_t n = captureFd(fd);
    close(fd);
    return n;
}

/* One line of extra.log for the call recorded as seq; a number in octal, or a text. */
static void extra(uint64_t seq, const char *what, const char *text, uint64_t number, int octal)
{
    if (!capturing() || seq == 0)
        return;
    char line[FC_PATH_BUF + 128];
    const size_t length = fc_extraLine(line, sizeof(line), seq, what, text, strcmp(what, "content") ? "" : "c", number,
                                       octal);
    ssize_t ignored = real_write(g.extraFd, line, length);
    (void)ignored;
}

/* HOOK with a statement run just before the real call (`before`) and one run after it is
 * recorded (`after`, with the line's sequence number seq_ and the result result_). */
#define HOOK_X(kind, function, pathExpr, path2Expr, failValue, call, failed, before, after) \
    do {                                                                                    \
        if (!watched(kind))                                                                 \
            return call;                                                                    \
        char path_[FC_PATH_BUF];                                                            \
        char path2_[FC_PATH_BUF];                                                           \
        path_[0] = path2_[0] = 0;                                                           \
        pathExpr;                                                                           \
        path2Expr;                                                                          \
        const char *p2_ = path2_[0] ? path2_ : NULL;                                        \
        int injectError_ = 0;                                                               \
        int kill_ = 0;                                                                      \
        if (injectNow(kind, path_, p2_, &injectError_, &kill_)) {                           \
            record(kind, function, 1, 0, injectError_, path_, p2_);                         \
            if (kill_)                                                                      \
                raise(SIGKILL);                                                             \
            errno = injectError_;                                                           \
            return failValue;                                                               \
        }                                                                                   \
        uint64_t captured_ = 0;                                                             \
        before;                                                                             \
        __typeof__(call) result_ = call;                                                    \
        const int error_ = errno;                                                           \
        const int failed_ = (failed);                                                       \
        const uint64_t seq_ = record(kind, function, 0, failed_, error_, path_, p2_);       \
        if (!failed_) {                                                                     \
            after;                                                                          \
        }                                                                                   \
        (void)captured_;                                                                    \
        (void)seq_;                                                                         \
        errno = error_;                                                                     \
        return result_;                                                                     \
    } while (0)

/* The common frame of every hook: decide, call, record.  `call` is an expression using the real
 * function; `failed` tells from its result whether it failed. */
#define HOOK(kind, function, pathExpr, path2Expr, failValue, call, failed) \
    HOOK_X(kind, function, pathExpr, path2Expr, failValue, call, failed, NONE, NONE)

#define CONTENT (captured_ ? extra(seq_, "content", NULL, captured_, 0) : (void)0)
#define MODE extra(seq_, "mode", NULL, (uint64_t)mode, 1)
#define CREATE_MODE extra(seq_, "cmode", NULL, (uint64_t)mode, 1)
#define AT(dirfd, name, buf) fc_atPath((dirfd), (name), buf, sizeof(buf))
#define FD(fd, buf) fc_fdPath((fd), buf, sizeof(buf))
#define NONE ((void)0)

static int creates(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

static mode_t modeArg(int flags, va_list ap)
{
    return creates(flags) ? (mode_t)va_arg(ap, int) : 0;
}

/* ---- create --------------------------------------------------------------------------------- */

#define OPEN_HOOK(function, realCall, dirfd)                                                       \
    do {                                                                                           \
        if (!creates(flags))                                                                       \
            return realCall;                                                                       \
        HOOK_X(FC_CREATE, function, AT(dirfd, path, path_), NONE, -1, realCall, result_ < 0, NONE, \
               (extra(seq_, "flags", NULL, (uint64_t)flags, 1), CREATE_MODE));                     \
    } while (0)

EXPORT int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    pthread_once(&g_once, init);
    OPEN_HOOK("open", real_open(path, flags, mode), AT_FDCWD);
}

EXPORT int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    pthread_once(&g_once, init);
    OPEN_HOOK("open64", real_open64(path, flags, mode), AT_FDCWD);
}

EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    pthread_once(&g_once, init);
    OPEN_HOOK("openat", real_openat(dirfd, path, flags, mode), dirfd);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArg(flags, ap);
    va_end(ap);
    pthread_once(&g_once, init);
    OPEN_HOOK("openat64", real_openat64(dirfd, path, flags, mode), dirfd);
}

/* ---- write, read ---------------------------------------------------------------------------- */

EXPORT ssize_t write(int fd, const void *data, size_t size)
{
    HOOK(FC_WRITE, "write", FD(fd, path_), NONE, -1, real_write(fd, data, size), result_ < 0);
}

EXPORT ssize_t read(int fd, void *data, size_t size)
{
    HOOK(FC_READ, "read", FD(fd, path_), NONE, -1, real_read(fd, data, size), result_ < 0);
}

/* ---- rename, mkdir, sync, chmod, unlink ---------------------------------------------------- */

EXPORT int rename(const char *from, const char *to)
{
    HOOK_X(FC_RENAME, "rename", AT(AT_FDCWD, from, path_), AT(AT_FDCWD, to, path2_), -1, real_rename(from, to),
           result_ != 0, captured_ = captureAt(AT_FDCWD, from), CONTENT);
}

EXPORT int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    HOOK_X(FC_RENAME, "renameat", AT(fromDir, from, path_), AT(toDir, to, path2_), -1,
           real_renameat(fromDir, from, toDir, to), result_ != 0, captured_ = captureAt(fromDir, from), CONTENT);
}

EXPORT int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    HOOK_X(FC_RENAME, "renameat2", AT(fromDir, from, path_), AT(toDir, to, path2_), -1,
           real_renameat2(fromDir, from, toDir, to, flags), result_ != 0, captured_ = captureAt(fromDir, from),
           CONTENT);
}

EXPORT int mkdir(const char *path, mode_t mode)
{
    HOOK_X(FC_MKDIR, "mkdir", AT(AT_FDCWD, path, path_), NONE, -1, real_mkdir(path, mode), result_ != 0, NONE,
           CREATE_MODE);
}

EXPORT int mkdirat(int dirfd, const char *path, mode_t mode)
{
    HOOK_X(FC_MKDIR, "mkdirat", AT(dirfd, path, path_), NONE, -1, real_mkdirat(dirfd, path, mode), result_ != 0, NONE,
           CREATE_MODE);
}

EXPORT int fsync(int fd)
{
    HOOK_X(FC_SYNC, "fsync", FD(fd, path_), NONE, -1, real_fsync(fd), result_ != 0, NONE,
           (captured_ = captureFd(fd), CONTENT));
}

EXPORT int fdatasync(int fd)
{
    HOOK_X(FC_SYNC, "fdatasync", FD(fd, path_), NONE, -1, real_fdatasync(fd), result_ != 0, NONE,
           (captured_ = captureFd(fd), CONTENT));
}

EXPORT int chmod(const char *path, mode_t mode)
{
    HOOK_X(FC_CHMOD, "chmod", AT(AT_FDCWD, path, path_), NONE, -1, real_chmod(path, mode), result_ != 0, NONE, MODE);
}

EXPORT int fchmod(int fd, mode_t mode)
{
    HOOK_X(FC_CHMOD, "fchmod", FD(fd, path_), NONE, -1, real_fchmod(fd, mode), result_ != 0, NONE, MODE);
}

EXPORT int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    HOOK_X(FC_CHMOD, "fchmodat", AT(dirfd, path, path_), NONE, -1, real_fchmodat(dirfd, path, mode, flags),
           result_ != 0, NONE, MODE);
}

EXPORT int unlink(const char *path)
{
    HOOK(FC_UNLINK, "unlink", AT(AT_FDCWD, path, path_), NONE, -1, real_unlink(path), result_ != 0);
}

EXPORT int unlinkat(int dirfd, const char *path, int flags)
{
    HOOK(FC_UNLINK, "unlinkat", AT(dirfd, path, path_), NONE, -1, real_unlinkat(dirfd, path, flags), result_ != 0);
}

EXPORT int rmdir(const char *path)
{
    HOOK(FC_UNLINK, "rmdir", AT(AT_FDCWD, path, path_), NONE, -1, real_rmdir(path), result_ != 0);
}

#ifdef VX_FAULTS_IN_PROCESS

/* ---- in-process: sleeps, and the program's control ------------------------------------------ */

EXPORT int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    if (ready())
        __atomic_add_fetch(&g.shared[FC_SLEEPS], 1, __ATOMIC_SEQ_CST);
    return real_nanosleep(request, remaining);
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remaining)
{
    if (ready())
        __atomic_add_fetch(&g.shared[FC_SLEEPS], 1, __ATOMIC_SEQ_CST);
    return real_clock_nanosleep(clock, flags, request, remaining);
}

static void zeroCounters(void)
{
    for (int i = 0; i < FC_COUNTERS; ++i)
        __atomic_store_n(&g.shared[i], 0, __ATOMIC_SEQ_CST);
}

void fc_arm(int kind, const char *patterns, uint64_t nth, int error, int forGood)
{
    if (!ready())
        return;
    pthread_mutex_lock(&g_ruleLock);
    g.rule.nth = nth;
    g.rule.error = error;
    g.rule.kill = 0;
    g.rule.forGood = forGood;
    snprintf(g.rule.patterns, sizeof(g.rule.patterns), "%s", patterns ? patterns : "");
    zeroCounters();
    __atomic_store_n(&g.rule.kind, nth > 0 ? kind : -1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&g_ruleLock);
}

void fc_disarm(void)
{
    if (!ready())
        return;
    pthread_mutex_lock(&g_ruleLock);
    __atomic_store_n(&g.rule.kind, -1, __ATOMIC_SEQ_CST);
    zeroCounters();
    pthread_mutex_unlock(&g_ruleLock);
}

uint64_t fc_counter(int which)
{
    return ready() && which >= 0 && which < FC_COUNTERS ? __atomic_load_n(&g.shared[which], __ATOMIC_SEQ_CST) : 0;
}

#else

/* ---- preloaded only: the other forms -------------------------------------------------------- */

/* The checked forms are called only without O_CREAT: they are passed on (kept for the record of
 * which functions exist). */
EXPORT int __open_2(const char *path, int flags)
{
    pthread_once(&g_once, init);
    return real___open_2(path, flags);
}

EXPORT int __open64_2(const char *path, int flags)
{
    pthread_once(&g_once, init);
    return real___open64_2(path, flags);
}

EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    pthread_once(&g_once, init);
    return real___openat_2(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    pthread_once(&g_once, init);
    return real___openat64_2(dirfd, path, flags);
}

EXPORT int creat(const char *path, mode_t mode)
{
    HOOK_X(FC_CREATE, "creat", AT(AT_FDCWD, path, path_), NONE, -1, real_creat(path, mode), result_ < 0, NONE,
           extra(seq_, "flags", NULL, (uint64_t)(O_CREAT | O_WRONLY | O_TRUNC), 1));
}

EXPORT int creat64(const char *path, mode_t mode)
{
    HOOK_X(FC_CREATE, "creat64", AT(AT_FDCWD, path, path_), NONE, -1, real_creat64(path, mode), result_ < 0, NONE,
           extra(seq_, "flags", NULL, (uint64_t)(O_CREAT | O_WRONLY | O_TRUNC), 1));
}

EXPORT int mkstemp(char *pattern)
{
    HOOK(FC_CREATE, "mkstemp", AT(AT_FDCWD, pattern, path_), NONE, -1, real_mkstemp(pattern), result_ < 0);
}

EXPORT int mkstemp64(char *pattern)
{
    HOOK(FC_CREATE, "mkstemp64", AT(AT_FDCWD, pattern, path_), NONE, -1, real_mkstemp64(pattern), result_ < 0);
}

EXPORT int mkostemp(char *pattern, int flags)
{
    HOOK(FC_CREATE, "mkostemp", AT(AT_FDCWD, pattern, path_), NONE, -1, real_mkostemp(pattern, flags), result_ < 0);
}

EXPORT int mkostemp64(char *pattern, int flags)
{
    HOOK(FC_CREATE, "mkostemp64", AT(AT_FDCWD, pattern, path_), NONE, -1, real_mkostemp64(pattern, flags), result_ < 0);
}

static int writesMode(const char *mode)
{
    return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

/* The open flags a stream mode stands for (as far as the file's content goes). */
static int fopenFlags(const char *mode)
{
    if (strchr(mode, 'w'))
        return O_CREAT | O_TRUNC | (strchr(mode, 'x') ? O_EXCL : 0);
    if (strchr(mode, 'a'))
        return O_CREAT | O_APPEND;
    return 0;
}

EXPORT FILE *fopen(const char *path, const char *mode)
{
    if (!writesMode(mode))
        return real_fopen ? real_fopen(path, mode) : (ready(), real_fopen(path, mode));
    HOOK_X(FC_CREATE, "fopen", AT(AT_FDCWD, path, path_), NONE, NULL, real_fopen(path, mode), result_ == NULL, NONE,
           extra(seq_, "flags", NULL, (uint64_t)fopenFlags(mode), 1));
}

EXPORT FILE *fopen64(const char *path, const char *mode)
{
    if (!writesMode(mode))
        return real_fopen64 ? real_fopen64(path, mode) : (ready(), real_fopen64(path, mode));
    HOOK_X(FC_CREATE, "fopen64", AT(AT_FDCWD, path, path_), NONE, NULL, real_fopen64(path, mode), result_ == NULL, NONE,
           extra(seq_, "flags", NULL, (uint64_t)fopenFlags(mode), 1));
}

EXPORT ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    HOOK(FC_WRITE, "pwrite", FD(fd, path_), NONE, -1, real_pwrite(fd, data, size, offset), result_ < 0);
}

EXPORT ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    HOOK(FC_WRITE, "pwrite64", FD(fd, path_), NONE, -1, real_pwrite64(fd, data, size, offset), result_ < 0);
}

EXPORT ssize_t writev(int fd, const struct iovec *iov, int count)
{
    HOOK(FC_WRITE, "writev", FD(fd, path_), NONE, -1, real_writev(fd, iov, count), result_ < 0);
}

EXPORT ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    HOOK(FC_WRITE, "pwritev", FD(fd, path_), NONE, -1, real_pwritev(fd, iov, count, offset), result_ < 0);
}

EXPORT ssize_t pwritev64(int fd, const struct iovec *iov, int count, off64_t offset)
{
    HOOK(FC_WRITE, "pwritev64", FD(fd, path_), NONE, -1, real_pwritev64(fd, iov, count, offset), result_ < 0);
}

EXPORT ssize_t sendfile(int out, int in, off_t *offset, size_t count)
{
    HOOK(FC_WRITE, "sendfile", FD(out, path_), NONE, -1, real_sendfile(out, in, offset, count), result_ < 0);
}

EXPORT ssize_t sendfile64(int out, int in, off64_t *offset, size_t count)
{
    HOOK(FC_WRITE, "sendfile64", FD(out, path_), NONE, -1, real_sendfile64(out, in, offset, count), result_ < 0);
}

EXPORT size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    HOOK(FC_WRITE, "fwrite", FD(fileno(stream), path_), NONE, 0, real_fwrite(data, size, count, stream),
         result_ < count);
}

EXPORT char *mkdtemp(char *pattern)
{
    HOOK(FC_MKDIR, "mkdtemp", AT(AT_FDCWD, pattern, path_), NONE, NULL, real_mkdtemp(pattern), result_ == NULL);
}

EXPORT int syncfs(int fd)
{
    HOOK(FC_SYNC, "syncfs", FD(fd, path_), NONE, -1, real_syncfs(fd), result_ != 0);
}

EXPORT int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags)
{
    HOOK(FC_SYNC, "sync_file_range", FD(fd, path_), NONE, -1, real_sync_file_range(fd, offset, count, flags),
         result_ != 0);
}

EXPORT int remove(const char *path)
{
    HOOK(FC_UNLINK, "remove", AT(AT_FDCWD, path, path_), NONE, -1, real_remove(path), result_ != 0);
}

EXPORT int link(const char *from, const char *to)
{
    HOOK_X(FC_LINK, "link", AT(AT_FDCWD, from, path_), AT(AT_FDCWD, to, path2_), -1, real_link(from, to), result_ != 0,
           captured_ = captureAt(AT_FDCWD, from), CONTENT);
}

EXPORT int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    HOOK_X(FC_LINK, "linkat", AT(fromDir, from, path_), AT(toDir, to, path2_), -1,
           real_linkat(fromDir, from, toDir, to, flags), result_ != 0, captured_ = captureAt(fromDir, from), CONTENT);
}

/* A link's target is text, not a path acted on: the link is named by where it is made. */
EXPORT int symlink(const char *target, const char *path)
{
    HOOK_X(FC_LINK, "symlink", AT(AT_FDCWD, path, path_), NONE, -1, real_symlink(target, path), result_ != 0, NONE,
           extra(seq_, "target", target, 0, 0));
}

EXPORT int symlinkat(const char *target, int dirfd, const char *path)
{
    HOOK_X(FC_LINK, "symlinkat", AT(dirfd, path, path_), NONE, -1, real_symlinkat(target, dirfd, path), result_ != 0,
           NONE, extra(seq_, "target", target, 0, 0));
}

EXPORT ssize_t pread(int fd, void *data, size_t size, off_t offset)
{
    HOOK(FC_READ, "pread", FD(fd, path_), NONE, -1, real_pread(fd, data, size, offset), result_ < 0);
}

EXPORT ssize_t pread64(int fd, void *data, size_t size, off64_t offset)
{
    HOOK(FC_READ, "pread64", FD(fd, path_), NONE, -1, real_pread64(fd, data, size, offset), result_ < 0);
}

EXPORT ssize_t readv(int fd, const struct iovec *iov, int count)
{
    HOOK(FC_READ, "readv", FD(fd, path_), NONE, -1, real_readv(fd, iov, count), result_ < 0);
}

EXPORT ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
    HOOK(FC_READ, "preadv", FD(fd, path_), NONE, -1, real_preadv(fd, iov, count, offset), result_ < 0);
}

EXPORT ssize_t preadv64(int fd, const struct iovec *iov, int count, off64_t offset)
{
    HOOK(FC_READ, "preadv64", FD(fd, path_), NONE, -1, real_preadv64(fd, iov, count, offset), result_ < 0);
}

/* A mapped file is read without calls: its mapping stands for the reads. */
EXPORT void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    if (fd < 0 || (flags & MAP_ANONYMOUS))
        return real_mmap ? real_mmap(address, length, protection, flags, fd, offset)
                         : (ready(), real_mmap(address, length, protection, flags, fd, offset));
    HOOK(FC_READ, "mmap", FD(fd, path_), NONE, MAP_FAILED, real_mmap(address, length, protection, flags, fd, offset),
         result_ == MAP_FAILED);
}

EXPORT void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    if (fd < 0 || (flags & MAP_ANONYMOUS))
        return real_mmap64 ? real_mmap64(address, length, protection, flags, fd, offset)
                           : (ready(), real_mmap64(address, length, protection, flags, fd, offset));
    HOOK(FC_READ, "mmap64", FD(fd, path_), NONE, MAP_FAILED,
         real_mmap64(address, length, protection, flags, fd, offset), result_ == MAP_FAILED);
}

#endif
