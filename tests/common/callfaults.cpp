/*
 * Thin wrappers over the in-process injector's C interface that arm one call kind with a converted
 * pattern, disarm it, and read its failure and sleep counters.
 */
#include "callfaults.h"

namespace CallFaults {

void fail(Kind kind, const QByteArray &pattern, int error, bool forGood)
{
    char patterns[FC_PATH_BUF];
    if (!fc_piecesPattern(pattern.constData(), patterns, sizeof patterns))
        qFatal("CallFaults: a pattern without ':', shorter than %d bytes, please", FC_PATH_BUF - 3);
    fc_arm(kind, patterns, 1, error, forGood);
}

void disarm()
{
    fc_disarm();
}

int failures()
{
    return int(fc_counter(FC_FAILED));
}

int sleeps()
{
    return int(fc_counter(FC_SLEEPS));
}

} // namespace CallFaults
