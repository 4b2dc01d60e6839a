/*
 * Runs a list of sub-tasks with at most m_MaxParallel of them executing at once, and ends as one
 * task whose outcome sums up theirs. Sub-tasks are added with addSubTask before startSubTasks.
 * Each start goes through the queued startNextTask signal, and each finished sub-task emits it
 * again to fill its slot. A cancelled sub-task stops further starts and is passed on to the others
 * as otherTaskCancelled. Once nothing is running and nothing more may start, subtasksDone maps
 * aggregateState to finish, cancelled or fail, guarded by m_DoneReported so it happens once.
 * Progress is kept as a running sum in m_ProgressSum, backed by the last value seen from each
 * sub-task.
 */
#include "composedtaskspecification.h"

#include <algorithm>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_MaxParallel(maxParallel)
    , m_Failed(false)
    , m_DoneReported(false)
{
    // Queued, so each start runs on a later turn of the event loop instead of inside the signal of
    // the sub-task that just ended; the call stack stays flat across thousands of sub-tasks.
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // destroying is true here: sub-tasks parented to this object are left for QObject's
    // destructor.
    dropSubTasks(true);
}

void ComposedTaskSpecification::dropSubTasks(bool destroying)
{
    const QList<TaskSpecification*> subTasks = m_SubTasks;
    for (TaskSpecification* subTask : subTasks) {
        // Both directions are cut so that a sub-task awaiting deletion can no longer reach this
        // object, nor this object reach it.
        QObject::disconnect(subTask, nullptr, this, nullptr);
        QObject::disconnect(this, nullptr, subTask, nullptr);
        // A sub-task that is a Qt child goes with this object right away (QObject's
        // destructor): a deferred deletion would only have to be taken back from the event
        // queue, at a search of the whole queue for each of thousands of file tasks.
        if (!destroying || subTask->parent() != this)
            subTask->deleteLater();
    }
    // All bookkeeping goes with the sub-tasks, including the progress sum, which drops back to 0.
    m_SubTasks.clear();
    m_Pending.clear();
    m_Running.clear();
    m_Done.clear();
    m_SeenProgress.clear();
    m_ProgressSum = 0.0;
}

void ComposedTaskSpecification::addSubTask(TaskSpecification* subTask)
{
    m_SubTasks.append(subTask);
    m_Pending.append(subTask);
    connectSubTask(subTask);
    // The value recorded here is the baseline that onSubTaskProgress subtracts on the sub-task's
    // next report.
    m_SeenProgress.insert(subTask, subTask->m_Progress);
    m_ProgressSum += subTask->m_Progress;
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification* subTask)
{
    connect(subTask, &TaskSpecification::finished, this,
            &ComposedTaskSpecification::onSubTaskFinished);
    connect(subTask, &TaskSpecification::canceled, this,
            &ComposedTaskSpecification::onSubTaskCanceled);
    connect(subTask, &TaskSpecification::error, this, &TaskSpecification::error);
    // The sub-task rides along: QObject::sender() would search every sender of this composite.
    connect(subTask, &TaskSpecification::updateProgress, this,
            [this, subTask](qreal) { onSubTaskProgress(subTask); });
    connect(subTask, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(this, &TaskSpecification::otherTaskCancelled, subTask,
            &TaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubTasks()
{
    m_State = STATE_RUNNING;
    // Example: with m_MaxParallel 6 and 2 pending sub-tasks, 2 starts are queued; with none
    // pending (or m_MaxParallel 0) the outcome is reported at once.
    const int n = std::min(m_MaxParallel, static_cast<int>(m_Pending.size()));
    if (n == 0) {
        subtasksDone();
        return;
    }
    // Each queued signal starts one sub-task, and each finish queues one more, so up to n keep
    // running.
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask()
{
    // After a failure or a cancel request nothing new starts; sub-tasks still pending stay
    // unstarted.
    if (!m_Pending.isEmpty() && !m_Failed && !m_CancelRequested) {
        TaskSpecification* next = m_Pending.takeFirst();
        m_Running.append(next);
        next->execute();
        return;
    }
    // Reached when the queue is empty or starts are stopped. Spare signals from other slots also
    // arrive here, and m_DoneReported keeps the outcome from being reported twice.
    if (m_Running.isEmpty() && !m_DoneReported) {
        m_DoneReported = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::onUpdateProgress(qreal /*doneFrac*/)
{
    // Full recount, which also resets every sub-task's recorded baseline.
    m_ProgressSum = 0.0;
    for (const TaskSpecification* subTask : qAsConst(m_SubTasks)) {
        m_SeenProgress.insert(subTask, subTask->m_Progress);
        m_ProgressSum += subTask->m_Progress;
    }
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::onSubTaskProgress(const TaskSpecification* subTask)
{
    // The sum over all sub-tasks, kept up to date by the change of the one that reported: a
    // step of thousands of files would otherwise add them all up for every report.
    const auto seen = m_SeenProgress.find(subTask);
    // A sub-task without a baseline (for example after dropSubTasks cleared the map) forces the
    // full recount.
    if (seen == m_SeenProgress.end()) {
        onUpdateProgress(0.0);
        return;
    }
    // Example: sum 1.5, sub-task last seen at 0.2 and now at 0.7, so the sum becomes 2.0.
    m_ProgressSum += subTask->m_Progress - seen.value();
    seen.value() = subTask->m_Progress;
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* subTask)
{
    m_Running.removeOne(subTask);
    m_Done.append(subTask);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* subTask)
{
    m_Running.removeOne(subTask);
    m_Done.append(subTask);
    // Only the first cancellation sets m_Failed and is forwarded to the siblings; no replacement
    // is started.
    if (!m_Failed) {
        m_Failed = true;
        emit otherTaskCancelled(subTask);
    }
    if (m_Running.isEmpty() && !m_DoneReported) {
        m_DoneReported = true;
        subtasksDone();
    }
}

int ComposedTaskSpecification::aggregateState() const
{
    // Order of precedence: any failed sub-task, then any cancelled, then all finished (true for an
    // empty list), then the composite's own cancel request or failure flag.
    bool anyCancelled = false;
    bool allFinished = true;
    for (const TaskSpecification* subTask : m_SubTasks) {
        if (subTask->m_State == STATE_FAILED)
            return STATE_FAILED;
        if (subTask->m_State == STATE_CANCELLED)
            anyCancelled = true;
        if (subTask->m_State != STATE_FINISHED)
            allFinished = false;
    }
    if (anyCancelled)
        return STATE_CANCELLED;
    if (allFinished)
        return STATE_FINISHED;
    if (m_CancelRequested)
        return STATE_CANCELLED;
    if (m_Failed)
        return STATE_FAILED;
    return STATE_RUNNING;
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (aggregateState()) {
    case STATE_CANCELLED:
        cancelled();
        break;
    case STATE_FINISHED:
        finish();
        break;
    // Covers STATE_FAILED and also STATE_RUNNING, for example when sub-tasks remain unfinished
    // with no failure and no cancel request.
    default:
        fail();
        break;
    }
}

void ComposedTaskSpecification::reset()
{
    const QList<TaskSpecification*> subTasks = m_SubTasks;
    // Sub-tasks are reset first, then all of them are queued again in their original order.
    for (TaskSpecification* subTask : subTasks)
        subTask->reset();
    m_Pending = m_SubTasks;
    m_Running.clear();
    m_Done.clear();
    m_Failed = false;
    m_DoneReported = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::getDownloadStats(qulonglong& done, qulonglong& total,
                                                 qulonglong& speed, bool& downloading)
{
    // done, total and speed are added to, not overwritten, so the caller must pass them in at
    // zero.
    downloading = false;
    const QList<TaskSpecification*> subTasks = m_SubTasks;
    for (TaskSpecification* subTask : subTasks) {
        qulonglong subDone = 0;
        qulonglong subTotal = 0;
        qulonglong subSpeed = 0;
        bool subDownloading = false;
        subTask->getDownloadStats(subDone, subTotal, subSpeed, subDownloading);
        if (subDownloading)
            downloading = true;
        speed += subSpeed;
        // A sub-task reporting a total of 0 adds its speed but not its counts, so an unknown size
        // does not distort the done fraction.
        if (subTotal != 0) {
            done += subDone;
            total += subTotal;
        }
    }
}

void ComposedTaskSpecification::requestCancel()
{
    TaskSpecification::requestCancel();
    // Forwarded only while running; every sub-task receives it, pending ones included.
    if (m_State != STATE_RUNNING)
        return;
    const QList<TaskSpecification*> subTasks = m_SubTasks;
    for (TaskSpecification* subTask : subTasks)
        subTask->requestCancel();
}

void ComposedTaskSpecification::onOtherTaskCancelledHook(TaskSpecification* other)
{
    // Passes a cancellation from elsewhere on to this composite's own sub-tasks through their
    // otherTaskCancelled connections.
    emit otherTaskCancelled(other);
}
