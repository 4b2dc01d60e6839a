/*
 * Connects the file layer's test probe to this object for as long as it lives. Every reported call
 * is appended to one list guarded by a mutex, and the single rule set by failOn decides whether
 * the call gets an errno back. The queries read the same list under the same mutex, so they can
 * run while other threads are still making calls.
 */
#include "storageprobe.h"

#include <QMutexLocker>

StorageProbe::StorageProbe()
{
    voxfs::SetProbeForTesting(
        [this](voxfs::Call call, const std::string& name) { return probe(call, QByteArray::fromStdString(name)); });
}

StorageProbe::~StorageProbe()
{
    voxfs::SetProbeForTesting(voxfs::Probe());
}

void StorageProbe::failOn(DurableStorage::Call call, const Match& match, int nth, int error, bool forGood)
{
    QMutexLocker lock(&m_Mutex);
    m_FailCall = call;
    m_FailMatch = match;
    m_FailNth = nth;
    m_FailError = error;
    m_FailForGood = forGood;
    m_Seen = 0;
}

void StorageProbe::stopFailing()
{
    QMutexLocker lock(&m_Mutex);
    m_FailMatch = nullptr;
}

// Returns 0 to let the call go ahead, or the errno to fail it. The call is recorded before the
// rule is checked, so failed calls appear in events() too.
int StorageProbe::probe(DurableStorage::Call call, const QByteArray& name)
{
    QMutexLocker lock(&m_Mutex);
    m_Events << Event{call, name};
    if (!m_FailMatch || call != m_FailCall || !m_FailMatch(name))
        return 0;
    ++m_Seen;
    // m_Seen counts only matching calls of the chosen kind. With nth 2, calls 1 and 3 pass and
    // call 2 fails; with forGood set, calls 2, 3, 4 and so on all fail.
    if (m_Seen < m_FailNth || (m_Seen > m_FailNth && !m_FailForGood))
        return 0;
    ++m_Failures;
    return m_FailError;
}

QList<StorageProbe::Event> StorageProbe::events() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Events;
}

int StorageProbe::firstOf(DurableStorage::Call call, const Match& match, int from) const
{
    QMutexLocker lock(&m_Mutex);
    for (int i = qMax(0, from); i < m_Events.size(); ++i) {
        if (m_Events.at(i).call == call && match(m_Events.at(i).name))
            return i;
    }
    return -1;
}

int StorageProbe::lastOf(DurableStorage::Call call, const Match& match) const
{
    QMutexLocker lock(&m_Mutex);
    for (int i = m_Events.size() - 1; i >= 0; --i) {
        if (m_Events.at(i).call == call && match(m_Events.at(i).name))
            return i;
    }
    return -1;
}

int StorageProbe::failures() const
{
    QMutexLocker lock(&m_Mutex);
    return m_Failures;
}
