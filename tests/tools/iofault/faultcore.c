/* The core of the storage fault injector: see faultcore.h. */
#define _GNU_SOURCE
#include "faultcore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The order must follow enum FaultKind, because a kind's value is its index here and fc_kindByName
   returns that index. */
static const char *const kKindNames[FC_KINDS] = {"write", "create", "rename", "mkdir", "sync",
                                                 "chmod", "unlink", "link",   "read"};

const char *fc_kindName(int kind)
{
    /* An out-of-range kind gives "" rather than NULL, so a record line can still be built with an
       empty kind field. */
    return kind >= 0 && kind < FC_KINDS ? kKindNames[kind] : "";
}

int fc_kindByName(const char *name)
{
    /* A NULL name stops the loop at once and gives -1, the same as an unknown name. */
    for (int k = 0; name && k < FC_KINDS; ++k) {
        if (!strcmp(name, kKindNames[k]))
            return k;
    }
    return -1;
}

int fc_errnoByName(const char *name)
{
    /* A NULL or empty name gives EIO. So does any text that atoi reads as zero or a negative
       number, such as "EFOO" or "-5". */
    if (!name || !*name)
        return EIO;
    if (!strcmp(name, "ENOSPC"))
        return ENOSPC;
    if (!strcmp(name, "EIO"))
        return EIO;
    if (!strcmp(name, "EROFS"))
        return EROFS;
    if (!strcmp(name, "EDQUOT"))
        return EDQUOT;
    const int number = atoi(name);
    return number > 0 ? number : EIO;
}

/* ---- patterns ------------------------------------------------------------------------------- */

/* The pattern [pattern, end): '*' stands for any run of characters, '/' included. */
static int globMatch(const char *pattern, const char *end, const char *text)
{
    /* Backtracking match. star keeps the last '*' seen and resume the text position it was tried
       from. On a mismatch the '*' takes one more character and matching restarts after it.
       Example: "*b" against "abb": the '*' first takes "a", the 'b' matches, text "b" is left
       over, so the '*' takes "ab" and the last 'b' matches. */
    const char *star = NULL;
    const char *resume = NULL;
    while (*text) {
        if (pattern < end && *pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (pattern < end && *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    /* Trailing '*'s can match an empty rest of the text. */
    while (pattern < end && *pattern == '*')
        ++pattern;
    return pattern == end;
}

static int matchesOne(const char *pattern, size_t length, const char *path)
{
    if (memchr(pattern, '*', length))
        return globMatch(pattern, pattern + length, path);
    /* A pattern without '*' matches the path itself and anything below it. "/a/b" matches "/a/b"
       and "/a/b/c" but not "/a/bc". A pattern ending in '/', such as "/a/", matches every path
       that begins with it. length is at least 1 here, so pattern[length - 1] is in range. */
    return !strncmp(path, pattern, length) && (path[length] == 0 || path[length] == '/' || pattern[length - 1] == '/');
}

int fc_matches(const char *patterns, const char *path)
{
    /* A relative or NULL path never matches, not even an empty list. */
    if (!path || path[0] != '/')
        return 0;
    /* any records whether a usable entry was seen. A list of only empty entries, such as "::",
       matches every absolute path, the same as "". */
    int any = 0;
    while (patterns && *patterns) {
        const char *end = strchr(patterns, ':');
        const size_t length = end ? (size_t)(end - patterns) : strlen(patterns);
        /* Empty entries and entries of PATH_MAX characters or more are skipped. */
        if (length > 0 && length < PATH_MAX) {
            any = 1;
            if (matchesOne(patterns, length, path))
                return 1;
        }
        patterns = end ? end + 1 : NULL;
    }
    return !any;
}

int fc_piecesPattern(const char *pieces, char *out, size_t size)
{
    const size_t length = strlen(pieces);
    const int anchored = length > 0 && pieces[length - 1] == '$';
    /* A ':' would split the result into several patterns. The unanchored form needs length + 3
       bytes: two '*' and the terminator. */
    if (strchr(pieces, ':') || length + 3 > size)
        return 0;
    out[0] = '*';
    memcpy(out + 1, pieces, length);
    /* "a*b" becomes "*a*b*". With "a*b$" the terminator overwrites the '$', giving "*a*b". */
    if (anchored) {
        out[length] = 0;
    } else {
        out[length + 1] = '*';
        out[length + 2] = 0;
    }
    return 1;
}

int fc_decide(volatile uint64_t *counters, const struct FaultRule *rule, int kind, const char *path, const char *path2)
{
    /* Only calls of the rule's kind are counted. A kind of -1 never equals a real kind, so nothing
       fails. */
    if (rule->kind != kind || !counters)
        return 0;
    /* For a rename or link either path may match. A NULL path2 never matches. */
    if (!fc_matches(rule->patterns, path) && !fc_matches(rule->patterns, path2))
        return 0;
    /* The counter is shared by every process that maps it, so n numbers the calls across all of
       them. With nth 3, the third call fails; with forGood, the third and every later one fail. */
    const uint64_t n = __atomic_add_fetch(&counters[FC_COUNTED], 1, __ATOMIC_SEQ_CST);
    if (n == rule->nth || (rule->forGood && n > rule->nth)) {
        __atomic_add_fetch(&counters[FC_FAILED], 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    return 0;
}

/* ---- paths ---------------------------------------------------------------------------------- */

/* Cleans an absolute path in place: "//", "/./" and "/x/../" go. */
static void cleanPath(char *path)
{
    /* out never moves ahead of in, so the path can be rewritten in place. */
    char *out = path;
    const char *in = path;
    while (*in) {
        while (*in == '/')
            ++in;
        const char *end = in;
        while (*end && *end != '/')
            ++end;
        const size_t length = (size_t)(end - in);
        if (length == 0)
            break;
        if (length == 1 && in[0] == '.') {
            /* nothing */
        } else if (length == 2 && in[0] == '.' && in[1] == '.') {
            /* ".." removes the last written component and its '/'. At the root nothing is removed,
               so "/a/b/../c" becomes "/a/c" and "/../x" becomes "/x". */
            while (out > path && *(out - 1) != '/')
                --out;
            if (out > path)
                --out;
        } else {
            *out++ = '/';
            memmove(out, in, length);
            out += length;
        }
        in = end;
    }
    /* A path that cleans to nothing becomes "/". */
    if (out == path)
        *out++ = '/';
    *out = 0;
}

int fc_fdPath(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    /* readlink writes no terminator, so one byte is kept back for it. size must be at least 1. */
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return 1;
}

void fc_atPath(int dirfd, const char *name, char *out, size_t size)
{
    out[0] = 0;
    if (!name)
        return;
    if (name[0] == '/') {
        snprintf(out, size, "%s", name);
    } else {
        char base[FC_PATH_BUF];
        if (dirfd == AT_FDCWD) {
            const ssize_t n = readlink("/proc/self/cwd", base, sizeof(base) - 1);
            /* If reading the working folder fails, base becomes "" and the check below leaves out
               empty. */
            base[n > 0 ? n : 0] = 0;
        } else {
            fc_fdPath(dirfd, base, sizeof(base));
        }
        /* A folder whose target is not absolute yields no path. */
        if (base[0] != '/')
            return;
        if (name[0])
            snprintf(out, size, "%s/%s", base, name);
        else
            snprintf(out, size, "%s", base);
    }
    cleanPath(out);
    /* A path through /proc/self/fd/<n> is replaced by that descriptor's target. This is how a link
       made from a descriptor names the real file. */
    if (!strncmp(out, "/proc/self/fd/", 14)) {
        char target[FC_PATH_BUF];
        const ssize_t n = readlink(out, target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = 0;
            snprintf(out, size, "%s", target);
        }
    }
}

/* ---- the record ----------------------------------------------------------------------------- */

static int recordable(const char *path)
{
    return path && path[0] == '/' && strncmp(path, "/proc/", 6) && strncmp(path, "/sys/", 5)
        && strncmp(path, "/dev/", 5);
}

static void appendNumber(char **at, const char *end, uint64_t value)
{
    /* digits is filled least significant first and written out reversed. A uint64_t has at most 20
       digits. Output stops at end, cutting the value short rather than overflowing. */
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n && *at < end)
        *(*at)++ = digits[--n];
}

static void appendText(char **at, const char *end, const char *text)
{
    while (text && *text && *at < end)
        *(*at)++ = *text++;
}

size_t fc_recordLine(volatile uint64_t *counters, char *line, size_t size, uint64_t *seq, int kind,
                     const char *function, int injected, int failed, int error, const char *path, const char *path2)
{
    *seq = 0;
    /* *seq stays 0 for lines that are not recorded. A sequence number is taken only for recorded
       lines, so the numbers in the log have no gaps. */
    if (!(recordable(path) || recordable(path2)) || size < 64)
        return 0;
    /* end keeps one byte in reserve for the '\n', which is written without a bounds check. */
    const char *end = line + size - 1;
    char *at = line;
    *seq = __atomic_add_fetch(&counters[FC_SEQUENCE], 1, __ATOMIC_SEQ_CST);
    appendNumber(&at, end, *seq);
    appendText(&at, end, "\t");
    appendText(&at, end, fc_kindName(kind));
    appendText(&at, end, "\t");
    appendNumber(&at, end, (uint64_t)getpid());
    appendText(&at, end, "\t");
    appendText(&at, end, function);
    appendText(&at, end, "\t");
    if (injected || failed) {
        appendText(&at, end, injected ? "inject " : "err ");
        appendNumber(&at, end, (uint64_t)error);
    } else {
        appendText(&at, end, "ok");
    }
    appendText(&at, end, "\t");
    appendText(&at, end, path);
    if (path2) {
        appendText(&at, end, "\t");
        appendText(&at, end, path2);
    }
    *at++ = '\n';
    return (size_t)(at - line);
}

size_t fc_extraLine(char *line, size_t size, uint64_t seq, const char *what, const char *text, const char *prefix,
                    uint64_t number, int octal)
{
    if (size < 64)
        return 0;
    const char *end = line + size - 1;
    char *at = line;
    appendNumber(&at, end, seq);
    appendText(&at, end, "\t");
    appendText(&at, end, what);
    appendText(&at, end, "\t");
    /* text takes precedence over number. prefix is used only for a decimal number, for example "c"
       giving "c12". */
    if (text) {
        appendText(&at, end, text);
    } else if (octal) {
        char digits[24];
        snprintf(digits, sizeof(digits), "%llo", (unsigned long long)number);
        appendText(&at, end, digits);
    } else {
        appendText(&at, end, prefix);
        appendNumber(&at, end, number);
    }
    *at++ = '\n';
    return (size_t)(at - line);
}
