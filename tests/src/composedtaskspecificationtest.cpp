// Composite tasks: bounded parallelism, start order, weighted progress, end
// states, cancel forwarding, sibling notices, reset and download figures.
#include "composedtaskspecification.h"

#include "common/testtasks.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Delivers every queued call that is due now (one pass; calls queued while
// running wait for the next pass).
void turn()
{
    // Delivers queued method calls without running an event loop, so each test decides exactly how
    // many queued hops have happened.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Twenty passes is a fixed bound rather than a loop until empty. It is enough for the chains of
// queued starts and end reports in these tests.
void settle()
{
    for (int i = 0; i < 20; ++i)
        turn();
}

// Turns each recorded updateProgress emission into its first argument as a real number.
QList<qreal> progressValues(const QSignalSpy& spy)
{
    QList<qreal> values;
    for (const QList<QVariant>& args : spy)
        values.append(args.at(0).toReal());
    return values;
}

// Each task gets the share 1/n, so the shares sum to 1 and a fully finished set gives the
// composite its whole weight. The tasks are Qt children of the composite, so they go when it is
// deleted.
QList<ManualTask*> addTasks(ManualComposite* composite, const QStringList& names, QStringList* journal,
                            ManualTask::Counter* counter = nullptr)
{
    QList<ManualTask*> tasks;
    for (const QString& name : names) {
        tasks.append(new ManualTask(name, journal, composite, 1.0 / names.size(), counter));
        composite->addSubTask(tasks.last());
    }
    return tasks;
}
} // namespace

class ComposedTaskSpecificationTest : public QObject
{
    Q_OBJECT

private slots:
    void endsInsideStart_data();
    void endsInsideStart();
    void parallelismIsBounded_data();
    void parallelismIsBounded();
    void failureStopsStartsAndWaitsForSiblings();
    void aggregateState_data();
    void aggregateState();
    void progressAndTextsThroughNestedComposites();
    void cancelRequest_data();
    void cancelRequest();
    void cancelWhenIdleIsNotForwarded();
    void siblingNoticeTravelsDownTheTree();
    void resetAfterFailureRunsAgain();
    void downloadStatsAreSummed();
    void destructorReleasesSubTasks();
    void progressFollowsEverySubTaskAcrossReset();
};

// State codes used throughout: 0 pending, 1 running, 2 finished, 3 failed, 4 cancelled. With no
// sub-tasks the composite finishes at once. With a bound of 0 nothing can start, and it ends as
// failed.
void ComposedTaskSpecificationTest::endsInsideStart_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<int>("subTasks");
    QTest::addColumn<int>("state");
    QTest::newRow("no sub-tasks") << 2 << 0 << 2;
    QTest::newRow("no parallelism") << 0 << 1 << 3;
}

void ComposedTaskSpecificationTest::endsInsideStart()
{
    QFETCH(int, maxParallel);
    QFETCH(int, subTasks);
    QFETCH(int, state);
    QStringList journal;
    ManualComposite composite(maxParallel, nullptr, 0.3);
    for (int i = 0; i < subTasks; ++i)
        composite.addSubTask(new ManualTask("a", &journal, &composite, 1.0));
    // A failed end is reported through the canceled signal, so the spy listens to the signal that
    // matches the expected state.
    QSignalSpy ended(&composite, state == 2 ? &TaskSpecification::finished : &TaskSpecification::canceled);
    composite.execute();
    QCOMPARE(ended.count(), 1); // no event loop needed
    QCOMPARE(composite.m_State, state);
    // On finishing, the composite reports its own weight as progress (0.3 here); on failure it
    // stays at 0.
    QCOMPARE(composite.m_Progress, state == 2 ? 0.3 : 0.0);
    settle();
    QVERIFY(journal.isEmpty()); // nothing started
    QCOMPARE(ended.count(), 1);
}

void ComposedTaskSpecificationTest::parallelismIsBounded_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<int>("tasks");
    // Rows cover a bound smaller than the number of tasks, a bound larger than it ("4 of 2"), and
    // tasks that finish inside their own execute.
    QTest::addColumn<QList<int>>("finishOrder"); // indices; empty: end inside execute

    QTest::newRow("2 of 5, in order") << 2 << 5 << QList<int>{0, 1, 2, 3, 4};
    QTest::newRow("2 of 5, reversed") << 2 << 5 << QList<int>{4, 3, 2, 1, 0};
    QTest::newRow("3 of 7, mixed") << 3 << 7 << QList<int>{2, 0, 6, 1, 5, 3, 4};
    QTest::newRow("4 of 2") << 4 << 2 << QList<int>{1, 0};
    QTest::newRow("2 of 5, synchronous") << 2 << 5 << QList<int>{};
}

void ComposedTaskSpecificationTest::parallelismIsBounded()
{
    QFETCH(int, maxParallel);
    QFETCH(int, tasks);
    QFETCH(QList<int>, finishOrder);

    QStringList journal;
    QStringList names;
    for (int i = 0; i < tasks; ++i)
        names << QString::number(i);
    ManualTask::Counter counter;
    ManualComposite composite(maxParallel, nullptr, 1.0);
    const QList<ManualTask*> subs = addTasks(&composite, names, &journal, &counter);
    const bool synchronous = finishOrder.isEmpty();
    for (ManualTask* t : subs)
        t->m_OnExecute = synchronous ? ManualTask::OnExecute::Finish : ManualTask::OnExecute::Stay;
    QSignalSpy finished(&composite, &TaskSpecification::finished);
    composite.execute();
    QVERIFY(journal.isEmpty()); // starts go through the event loop
    turn();
    // After one turn, min(bound, tasks) are running: 2 for "2 of 5", 2 for "4 of 2". Synchronous
    // tasks end inside execute, so none are left running.
    QCOMPARE(counter.running, synchronous ? 0 : qMin(maxParallel, tasks));

    // Each finish frees exactly one start, one turn later.
    QList<int> remaining = finishOrder;
    // Each pass finishes the first task in the remaining order that is already running and skips
    // those not yet started. The guard stops a loop that would never empty.
    for (int guard = 0; !remaining.isEmpty() && guard < 100; ++guard) {
        for (int k = 0; k < remaining.size(); ++k) {
            ManualTask* t = subs.at(remaining.at(k));
            if (t->m_State == 1) {
                const int starts = journal.size();
                t->succeed();
                remaining.removeAt(k);
                // The slot freed by a finish is not refilled during succeed(). The next start
                // waits for the following turn.
                QCOMPARE(journal.size(), starts);
                break;
            }
        }
        turn();
        QVERIFY(counter.running <= maxParallel);
        // For "2 of 5", the first finish leaves 4 remaining and 2 running, while the last task
        // alone leaves 1 running.
        QCOMPARE(counter.running, qMin(maxParallel, remaining.size()));
    }
    settle();
    QVERIFY(remaining.isEmpty());
    // Synchronous tasks end during their own execute, so at most one of them ever counts as
    // running at a time.
    QCOMPARE(counter.peak, synchronous ? 1 : qMin(maxParallel, tasks));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(composite.m_State, 2);
    QCOMPARE(composite.m_Progress, 1.0);
    QCOMPARE(composite.m_Done.size(), tasks);
    QVERIFY(composite.m_Running.isEmpty());
    QStringList expectedStarts;
    for (const QString& name : names)
        expectedStarts << QStringLiteral("start ") + name;
    QCOMPARE(journal, expectedStarts); // each started once, in order of adding
}

void ComposedTaskSpecificationTest::failureStopsStartsAndWaitsForSiblings()
{
    QStringList journal;
    ManualComposite composite(2, nullptr, 1.0);
    // With a bound of 2, only a and b start. b's failure is then checked against the running a and
    // the still pending c and d.
    const QList<ManualTask*> t = addTasks(&composite, {"a", "b", "c", "d"}, &journal);
    QSignalSpy notices(&composite, &TaskSpecification::otherTaskCancelled);
    QSignalSpy canceled(&composite, &TaskSpecification::canceled);
    QSignalSpy finished(&composite, &TaskSpecification::finished);
    composite.execute();
    turn();
    t[1]->breakDown();
    // The notice is emitted during breakDown(), without waiting for a turn.
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notices.at(0).at(0).value<TaskSpecification*>(), static_cast<TaskSpecification*>(t[1]));
    QCOMPARE(t[0]->m_Notices, (QList<TaskSpecification*>{t[1]})); // the running sibling is told
    QVERIFY(t[1]->m_Notices.isEmpty() && t[2]->m_Notices.isEmpty()); // not itself, not pending ones
    QCOMPARE(canceled.count(), 0); // a still runs
    settle();

    t[0]->succeed();
    settle();
    QCOMPARE(journal, (QStringList{"start a", "start b"})); // nothing started after the failure
    QCOMPARE(notices.count(), 1);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(composite.m_State, 3);
    QCOMPARE(t[2]->m_State, 0);
    // c and d stay pending, in order of adding, because no start follows a failure.
    QCOMPARE(composite.m_Pending, (QList<TaskSpecification*>{t[2], t[3]}));
    QCOMPARE(composite.m_Progress, 0.25); // a's share; b keeps its own (none)
}

// Rows trace the precedence. A failed sub-task gives 3, and otherwise a cancelled one gives 4 even
// with the failed flag. With pending or running tasks, the cancel flag gives 4, then the failed
// flag gives 3, and otherwise the result is 1. All finished, or none at all, gives 2 whatever the
// flags.
void ComposedTaskSpecificationTest::aggregateState_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<bool>("cancelRequested");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<int>("expected");

    QTest::newRow("none") << QList<int>{} << false << false << 2;
    QTest::newRow("none, flag") << QList<int>{} << true << true << 2;
    QTest::newRow("all finished") << QList<int>{2, 2, 2} << false << false << 2;
    QTest::newRow("finished, flag") << QList<int>{2, 2} << true << false << 2;
    QTest::newRow("one failed") << QList<int>{2, 3, 2} << false << true << 3;
    QTest::newRow("cancelled then failed") << QList<int>{4, 3} << false << true << 3;
    QTest::newRow("failed then cancelled") << QList<int>{3, 4} << true << true << 3;
    QTest::newRow("one cancelled") << QList<int>{2, 4} << false << true << 4;
    QTest::newRow("cancelled, pending") << QList<int>{4, 0} << false << true << 4;
    QTest::newRow("pending, no flags") << QList<int>{2, 0} << false << false << 1;
    QTest::newRow("pending, cancel flag") << QList<int>{2, 0} << true << false << 4;
    QTest::newRow("pending, failed flag") << QList<int>{2, 0} << false << true << 3;
    QTest::newRow("pending, both flags") << QList<int>{0, 0} << true << true << 4;
    QTest::newRow("running, failed flag") << QList<int>{1, 2} << false << true << 3;
}

void ComposedTaskSpecificationTest::aggregateState()
{
    QFETCH(QList<int>, states);
    QFETCH(bool, cancelRequested);
    QFETCH(bool, failed);
    QFETCH(int, expected);

    ManualComposite composite(1, nullptr, 1.0);
    for (int s : states) {
        auto* t = new ManualTask("t", nullptr, &composite, 0.0);
        t->m_State = s;
        composite.addSubTask(t);
    }
    composite.m_CancelRequested = cancelRequested;
    composite.m_Failed = failed;
    // Marks the composite as running, as it would be when subtasksDone is reached.
    composite.m_State = 1;
    QCOMPARE(composite.aggregateState(), expected);

    // subtasksDone maps 4 to cancelled, 2 to finish, the rest to fail.
    QSignalSpy finished(&composite, &TaskSpecification::finished);
    QSignalSpy canceled(&composite, &TaskSpecification::canceled);
    composite.subtasksDone();
    // The "pending, no flags" row has an aggregate of 1, which falls into "the rest" and so ends
    // as 3.
    const int endState = expected == 1 ? 3 : expected;
    QCOMPARE(composite.m_State, endState);
    QCOMPARE(finished.count(), endState == 2 ? 1 : 0);
    QCOMPARE(canceled.count(), endState == 2 ? 0 : 1);
}

// A task's progress is its value times its weight, and a composite's progress is its weight times
// the sum of its sub-tasks' progress. Here outer weighs 0.5, a weighs 0.25 and inner weighs 0.75.
void ComposedTaskSpecificationTest::progressAndTextsThroughNestedComposites()
{
    ManualComposite outer(1, nullptr, 0.5);
    auto* a = new ManualTask("a", nullptr, &outer, 0.25);
    auto* inner = new ManualComposite(1, &outer, 0.75);
    auto* leaf = new ManualTask("leaf", nullptr, inner, 1.0);
    inner->addSubTask(leaf);
    QSignalSpy progress(&outer, &TaskSpecification::updateProgress);
    QSignalSpy messages(&outer, &TaskSpecification::message);
    QSignalSpy errors(&outer, &TaskSpecification::error);
    outer.addSubTask(a);
    outer.addSubTask(inner);
    QCOMPARE(progressValues(progress), (QList<qreal>{0.0, 0.0})); // one per addSubTask
    progress.clear();

    outer.execute();
    turn();
    a->setProgress(0.5); // a 0.125
    a->succeed(); // a 0.25
    settle();
    QCOMPARE(leaf->m_State, 1);
    leaf->setProgress(0.2); // inner 0.15
    leaf->setProgress(2.0); // not clamped: inner 1.5
    leaf->setProgress(1.0); // inner 0.75
    const QList<qreal> values = progressValues(progress);
    // Traced: 0.5*0.125, 0.5*0.25, 0.5*(0.25+0.15), 0.5*(0.25+1.5), then 0.5*(0.25+0.75). No extra
    // value appears when the leaf starts.
    const QList<qreal> expected{0.0625, 0.125, 0.2, 0.875, 0.5};
    QCOMPARE(values.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(qAbs(values[i] - expected[i]) < 1e-12,
                 qPrintable(QStringLiteral("%1: %2 != %3").arg(i).arg(values[i]).arg(expected[i])));

    // Messages and errors from the leaf pass through inner up to outer, each arriving once.
    emit leaf->message(QStringLiteral("copied a file"));
    emit leaf->error(QStringLiteral("disk full"));
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("copied a file"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("disk full"));

    leaf->succeed();
    settle();
    QCOMPARE(outer.m_State, 2);
    // Once everything is finished, outer's progress equals its own weight.
    QCOMPARE(outer.m_Progress, 0.5);
    QCOMPARE(progressValues(progress).last(), 0.5);
}

void ComposedTaskSpecificationTest::cancelRequest_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<int>("bState");
    QTest::addColumn<int>("state");
    // One download running: it aborts, the pending one never starts.
    QTest::newRow("one running") << 1 << 0 << 4;
    // Two running: the first aborts, its notice fails the second before the
    // second's own request arrives.
    QTest::newRow("two running") << 2 << 3 << 3;
}

void ComposedTaskSpecificationTest::cancelRequest()
{
    QFETCH(int, maxParallel);
    QFETCH(int, bState);
    QFETCH(int, state);
    QStringList journal;
    ManualComposite composite(maxParallel, nullptr, 1.0);
    const QList<ManualTask*> t = addTasks(&composite, {"a", "b"}, &journal);
    // Both tasks are marked download-like, which in these rows changes how a cancel request and a
    // sibling notice end them.
    t[0]->m_DownloadLike = t[1]->m_DownloadLike = true;
    QSignalSpy canceled(&composite, &TaskSpecification::canceled);
    QSignalSpy notices(&composite, &TaskSpecification::otherTaskCancelled);
    composite.execute();
    turn();
    composite.requestCancel();
    settle();
    QCOMPARE(t[0]->m_State, 4);
    QCOMPARE(t[1]->m_State, bState);
    QVERIFY(t[1]->m_CancelRequested); // forwarded to every sub-task, pending ones included
    QCOMPARE(journal.filter("cancel"), (QStringList{"cancel a", "cancel b"}));
    QCOMPARE(notices.count(), 1); // only the first cancellation is passed on
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(composite.m_State, state);
}

// A cancel request on a composite that has not started only sets its own flag. The flag then stops
// the first execute from starting anything.
void ComposedTaskSpecificationTest::cancelWhenIdleIsNotForwarded()
{
    QStringList journal;
    ManualComposite composite(1, nullptr, 1.0);
    const QList<ManualTask*> t = addTasks(&composite, {"a"}, &journal);
    composite.requestCancel();
    QVERIFY(composite.m_CancelRequested);
    QVERIFY(!t[0]->m_CancelRequested);

    // With the flag set before the first start nothing runs and the composite is cancelled.
    QSignalSpy canceled(&composite, &TaskSpecification::canceled);
    composite.execute();
    settle();
    QVERIFY(journal.isEmpty());
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(composite.m_State, 4);
}

void ComposedTaskSpecificationTest::siblingNoticeTravelsDownTheTree()
{
    // The outer bound of 2 lets inner and breaker run side by side, so breaker's failure reaches
    // the download running one level down.
    ManualComposite outer(2, nullptr, 1.0);
    auto* inner = new ManualComposite(1, &outer, 0.5);
    auto* download = new ManualTask("download", nullptr, inner, 1.0);
    download->m_DownloadLike = true;
    inner->addSubTask(download);
    auto* breaker = new ManualTask("breaker", nullptr, &outer, 0.5);
    outer.addSubTask(inner);
    outer.addSubTask(breaker);
    QSignalSpy canceled(&outer, &TaskSpecification::canceled);
    outer.execute();
    settle();
    QCOMPARE(download->m_State, 1);
    breaker->breakDown();
    settle();
    QCOMPARE(download->m_Notices, (QList<TaskSpecification*>{breaker}));
    // The notice ends the download as failed, not cancelled, and the failure rises through inner
    // to outer.
    QCOMPARE(download->m_State, 3);
    QCOMPARE(inner->m_State, 3);
    QCOMPARE(outer.m_State, 3);
    QCOMPARE(canceled.count(), 1);
}

void ComposedTaskSpecificationTest::resetAfterFailureRunsAgain()
{
    QStringList journal;
    ManualComposite composite(1, nullptr, 1.0);
    const QList<ManualTask*> t = addTasks(&composite, {"a", "b"}, &journal);
    t[0]->m_OnExecute = ManualTask::OnExecute::Fail;
    composite.execute();
    settle();
    QCOMPARE(composite.m_State, 3);

    QSignalSpy progress(&composite, &TaskSpecification::updateProgress);
    // A reset returns the composite and its sub-tasks to pending, clears all flags and reports
    // progress 0, so a second execute starts over.
    composite.reset();
    QCOMPARE(composite.m_State, 0);
    QCOMPARE(t[0]->m_State, 0);
    QCOMPARE(composite.m_Pending, (QList<TaskSpecification*>{t[0], t[1]}));
    QVERIFY(composite.m_Running.isEmpty() && composite.m_Done.isEmpty());
    QVERIFY(!composite.m_Failed && !composite.m_DoneReported && !composite.m_CancelRequested);
    QCOMPARE(composite.m_Progress, 0.0);
    QCOMPARE(progressValues(progress).last(), 0.0);

    t[0]->m_OnExecute = t[1]->m_OnExecute = ManualTask::OnExecute::Finish;
    journal.clear();
    composite.execute();
    settle();
    QCOMPARE(journal, (QStringList{"start a", "start b"}));
    QCOMPARE(composite.m_State, 2);
}

// Fixture: a has 10 of 100 at 5, b has 7 of 0 at 3 and is downloading, and c (inside inner) has 1
// of 2 at 1.
void ComposedTaskSpecificationTest::downloadStatsAreSummed()
{
    ManualComposite outer(1, nullptr, 1.0);
    auto* a = new ManualTask("a", nullptr, &outer, 0.2);
    a->m_Done = 10;
    a->m_Total = 100;
    a->m_Speed = 5;
    auto* b = new ManualTask("b", nullptr, &outer, 0.2); // total 0: only speed and flag
    b->m_Done = 7;
    b->m_Speed = 3;
    b->m_Downloading = true;
    auto* inner = new ManualComposite(1, &outer, 0.6);
    auto* c = new ManualTask("c", nullptr, inner, 1.0);
    c->m_Done = 1;
    c->m_Total = 2;
    c->m_Speed = 1;
    inner->addSubTask(c);
    outer.addSubTask(a);
    outer.addSubTask(b);
    outer.addSubTask(inner);

    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    outer.getDownloadStats(done, total, speed, downloading);
    // Done is 10+1, so b's 7 is skipped because its total is 0. Total is 100+2, and speed 5+3+1
    // counts b.
    QCOMPARE(done, 11ULL);
    QCOMPARE(total, 102ULL);
    QCOMPARE(speed, 9ULL);
    QVERIFY(downloading);

    b->m_Downloading = false;
    outer.getDownloadStats(done, total, speed, downloading);
    // downloading is true only while some sub-task reports it.
    QVERIFY(!downloading);
}

void ComposedTaskSpecificationTest::destructorReleasesSubTasks()
{
    auto* composite = new ManualComposite(1, nullptr, 1.0);
    // Not parented to the composite: only the destructor's deleteLater releases it.
    QPointer<ManualTask> loose = new ManualTask("loose", nullptr, nullptr, 1.0);
    composite->addSubTask(loose);
    composite->execute();
    turn();
    QCOMPARE(loose->m_State, 1);
    // A Qt child goes at once, with nothing left queued for it.
    QPointer<ManualTask> child = new ManualTask("child", nullptr, composite, 0.0);
    composite->addSubTask(child);
    // Deleting the composite destroys its Qt child at once. The loose task survives until its
    // deferred deletion is delivered.
    delete composite;
    QVERIFY(child.isNull());
    QVERIFY(!loose.isNull());
    loose->succeed(); // disconnected: must not reach the deleted composite
    // deleteLater takes effect only when DeferredDelete events are delivered.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(loose.isNull());
}

// The composite's progress is the sum of its sub-tasks' whatever order they report in, also
// after a sub-task or the whole composite was reset.
void ComposedTaskSpecificationTest::progressFollowsEverySubTaskAcrossReset()
{
    // There are 200 tasks with a 1/200 share each, under a composite of weight 0.5, so the
    // expected value is half the sum of their weighted progress.
    ManualComposite composite(3, nullptr, 0.5);
    QList<ManualTask*> tasks;
    for (int i = 0; i < 200; ++i) {
        tasks << new ManualTask(QString::number(i), nullptr, &composite, 1.0 / 200);
        composite.addSubTask(tasks.last());
    }
    QCOMPARE(composite.m_Progress, 0.0);
    const auto expected = [&tasks] {
        qreal sum = 0.0;
        for (const ManualTask* task : tasks)
            sum += task->m_Progress;
        return sum * 0.5;
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) {
            // Since 37 and 200 share no factor, (i*37)%200 visits every task once per round in a
            // scattered order. The values cycle through 0/6 to 6/6.
            tasks[(i * 37) % 200]->setProgress(qreal((i + round) % 7) / 6);
            QVERIFY(qAbs(composite.m_Progress - expected()) < 1e-9);
        }
        // Resetting a single sub-task must remove its share from the composite's sum.
        tasks[round]->reset();
        QVERIFY(qAbs(composite.m_Progress - expected()) < 1e-9);
    }
    composite.reset();
    QCOMPARE(composite.m_Progress, 0.0);
    tasks[5]->setProgress(1.0);
    // After the full reset, only task 5 counts: 0.5 * (1.0/200) = 0.0025.
    QVERIFY(qAbs(composite.m_Progress - 0.5 / 200) < 1e-12);
}

QTEST_GUILESS_MAIN(ComposedTaskSpecificationTest)
#include "composedtaskspecificationtest.moc"
