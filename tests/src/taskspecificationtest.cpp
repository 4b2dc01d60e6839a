// Leaf task kinds: the base task's progress and end signals, asynchronous
// tasks on the global pool (including a work object that throws), synchronous
// file tasks and slow file tasks with their rollback records, on real files.
#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "fastfileoptaskspecification.h"
#include "rollbackdatalist.h"
#include "slowfileopfunc.h"
#include "slowfileopspecification.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <functional>
#include <stdexcept>
#include <thread>

namespace {
// execute only marks the task running and never ends it, so each test ends the task itself through
// finish, fail or cancelled.
class PlainTask : public TaskSpecification
{
public:
    PlainTask(qreal weight)
        : TaskSpecification(nullptr, weight)
    {
    }
    void execute() override { m_State = STATE_RUNNING; }
    // Collects every task the base class passes on. otherTaskNotice checks which notices get this
    // far.
    void onOtherTaskCancelledHook(TaskSpecification* other) override { m_Hooks.append(other); }
    QList<TaskSpecification*> m_Hooks;
};

// Records every signal of a task, in order, as text.
struct SignalLog
{
    // Connects directly with lambdas that capture this, so the log must be in scope whenever the
    // task emits. Progress is written with default number formatting, so 0.6 appears as "progress
    // 0.6".
    explicit SignalLog(TaskSpecification* t)
    {
        QObject::connect(t, &TaskSpecification::updateProgress,
                         [this](qreal v) { m_Entries << QStringLiteral("progress %1").arg(v); });
        QObject::connect(t, &TaskSpecification::finished,
                         [this](TaskSpecification*) { m_Entries << QStringLiteral("finished"); });
        QObject::connect(t, &TaskSpecification::canceled,
                         [this](TaskSpecification*) { m_Entries << QStringLiteral("canceled"); });
        QObject::connect(t, &TaskSpecification::message,
                         [this](const QString& s) { m_Entries << QStringLiteral("message ") + s; });
        QObject::connect(t, &TaskSpecification::error,
                         [this](const QString& s) { m_Entries << QStringLiteral("error ") + s; });
    }
    QStringList m_Entries;
};

// Where and whether a work object ran and was released.
struct FuncProbe
{
    // Atomics, because the pool thread writes these fields and the test thread reads them. The
    // stores use release and the loads use acquire.
    QAtomicInt destroyed{0};
    QAtomicPointer<QThread> destroyedIn{nullptr};
    QAtomicPointer<QThread> ranIn{nullptr};
};

// Work object that runs a scripted body. It records the thread it ran on and the thread that
// destroyed it.
class ScriptedFunc : public ASyncFunc
{
public:
    ScriptedFunc(std::function<bool(ASyncFunc*)> body, FuncProbe* probe)
        : m_Body(std::move(body))
        , m_Probe(probe)
    {
    }
    ~ScriptedFunc() override
    {
        // The thread is stored before the flag, so a reader that sees destroyed == 1 through an
        // acquire load also sees destroyedIn.
        m_Probe->destroyedIn.storeRelease(QThread::currentThread());
        m_Probe->destroyed.storeRelease(1);
    }
    bool run() override
    {
        m_Probe->ranIn.storeRelease(QThread::currentThread());
        return m_Body(this);
    }

private:
    std::function<bool(ASyncFunc*)> m_Body;
    FuncProbe* m_Probe;
};

class ScriptedAsyncTask : public ASyncTaskSpecification
{
public:
    ScriptedAsyncTask(std::function<bool(ASyncFunc*)> body, FuncProbe* probe, qreal weight)
        : ASyncTaskSpecification(nullptr, weight)
        , m_Body(std::move(body))
        , m_Probe(probe)
    {
    }
    // Each call builds a new work object that shares the same body and probe.
    ASyncFunc* createFunc() override { return new ScriptedFunc(m_Body, m_Probe); }

private:
    std::function<bool(ASyncFunc*)> m_Body;
    FuncProbe* m_Probe;
};

// Moves m_Path to m_Path + ".moved" and records the rename.
class MoveAsideTask : public FastFileOpTaskSpecification
{
public:
    MoveAsideTask(const QString& path, RollbackDataList* list)
        : FastFileOpTaskSpecification(path, list, nullptr, 0.5)
    {
    }
    bool doOp() override
    {
        // If the rename fails, the method returns false and records nothing. A record is added
        // only after the rename succeeds.
        if (!QFile::rename(m_Path, m_Path + QStringLiteral(".moved")))
            return false;
        addRollback(RollbackData(RollbackData::FILE_RENAME, m_Path, m_Path + QStringLiteral(".moved")));
        return true;
    }
};

class CopyFunc : public SlowFileOpFunc
{
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    // A plain copy that reports no progress. QFile::copy fails if the source is missing or the
    // destination already exists.
    bool run() override { return QFile::copy(m_Source, m_Destination); }
};

class CopyTask : public SlowFileOpSpecification
{
public:
    // The text template gets %1 and %2 filled with the source and destination, as the failed row
    // of slowTask checks.
    CopyTask(RollbackDataList* list, const QString& source, const QString& destination)
        : SlowFileOpSpecification(QStringLiteral("copy %1 to %2 failed"), list, source, destination, nullptr, 0.25)
    {
    }
    ASyncFunc* createFunc() override { return new CopyFunc(m_Source, m_Destination); }
};

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // True only when the open succeeds and the whole buffer is written. readFile returns an empty
    // array when the open fails.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TaskSpecificationTest : public QObject
{
    Q_OBJECT

private slots:
    void endStatesAndReset_data();
    void endStatesAndReset();
    void otherTaskNotice();
    void asyncRunsOnThePoolAndReportsInOrder();
    void asyncFailureAndThrowingWork_data();
    void asyncFailureAndThrowingWork();
    void asyncResetWaitsForThePool();
    void runAndReportRunsInCallingThread();
    void fastTaskEndsInsideExecute();
    void slowTask_data();
    void slowTask();
    void slowTaskResultWhenNotRunning();

    // Blocks until all pool work has returned, so no work object outlives the test run.
    void cleanupTestCase() { QThreadPool::globalInstance()->waitForDone(-1); }
};

void TaskSpecificationTest::endStatesAndReset_data()
{
    // The row names tie 2 to finish, 3 to fail and 4 to cancelled.
    QTest::addColumn<int>("end"); // the state reached
    QTest::addColumn<QStringList>("emitted");
    // Progress is weighted and not clamped.
    QTest::newRow("finish") << 2 << QStringList{"progress 0.6", "progress 0.2", "progress 0.4", "finished"};
    QTest::newRow("fail") << 3 << QStringList{"progress 0.6", "progress 0.2", "canceled"};
    QTest::newRow("cancelled") << 4 << QStringList{"progress 0.6", "progress 0.2", "canceled"};
}

void TaskSpecificationTest::endStatesAndReset()
{
    QFETCH(int, end);
    QFETCH(QStringList, emitted);
    PlainTask task(0.4);
    SignalLog log(&task);
    task.execute();
    task.setProgress(1.5);
    task.setProgress(0.5);
    task.requestCancel();
    QCOMPARE(task.m_State, 1); // a plain request only notes the flag
    if (end == 2)
        task.finish();
    else if (end == 3)
        task.fail();
    else
        task.cancelled();
    QCOMPARE(log.m_Entries, emitted);
    QCOMPARE(task.m_State, end);
    QCOMPARE(task.m_Progress, end == 2 ? 0.4 : 0.2); // only finish moves to the weight

    log.m_Entries.clear();
    // reset sends one "progress 0" and clears the state, the progress and the cancel flag.
    task.reset();
    QCOMPARE(log.m_Entries, QStringList{"progress 0"});
    QCOMPARE(task.m_State, 0);
    QCOMPARE(task.m_Progress, 0.0);
    QVERIFY(!task.m_CancelRequested);

    // Nonzero starting values show that getDownloadStats overwrites every output, setting each to
    // zero or false.
    qulonglong done = 5, total = 6, speed = 7;
    bool downloading = true;
    task.getDownloadStats(done, total, speed, downloading);
    QVERIFY(done == 0 && total == 0 && speed == 0 && !downloading);
}

// A notice reaches the hook only while the task is running and only when it names another task. Of
// the four calls, only the third is passed on.
void TaskSpecificationTest::otherTaskNotice()
{
    PlainTask task(1.0);
    PlainTask other(1.0);
    task.onOtherTaskCancelled(&other); // idle: ignored
    task.execute();
    task.onOtherTaskCancelled(&task); // itself: ignored
    task.onOtherTaskCancelled(&other);
    task.finish();
    task.onOtherTaskCancelled(&other); // no longer running
    QCOMPARE(task.m_Hooks, (QList<TaskSpecification*>{&other}));
}

// The body emits from a pool thread, and the task scales each progress value by its weight 0.4. So
// 0.25 becomes 0.1, 0.5 becomes 0.2, and finish adds 0.4.
void TaskSpecificationTest::asyncRunsOnThePoolAndReportsInOrder()
{
    FuncProbe probe;
    ScriptedAsyncTask task(
        [](ASyncFunc* f) {
            emit f->progress(0.25);
            emit f->message(QStringLiteral("working"));
            emit f->error(QStringLiteral("odd"));
            emit f->progress(0.5);
            // The work object may own objects it creates while running.
            auto* child = new QObject(f);
            return child->parent() == f && child->thread() == QThread::currentThread();
        },
        &probe, 0.4);
    SignalLog log(&task);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QCOMPARE(task.m_State, 1);
    QVERIFY(log.m_Entries.isEmpty()); // everything arrives queued
    // wait() runs the event loop, which delivers the queued signals in the order they were
    // emitted.
    QVERIFY(finished.wait(5000));
    QCOMPARE(log.m_Entries,
             (QStringList{"progress 0.1", "message working", "error odd", "progress 0.2", "progress 0.4", "finished"}));
    QCOMPARE(task.m_State, 2);
    // QTRY polls because the work object may be released only after "finished" has been delivered.
    QTRY_COMPARE(probe.destroyed.loadAcquire(), 1);
    QVERIFY(probe.ranIn.loadAcquire() != QThread::currentThread());
    // The work object is released on the thread that ran it, not on the test thread.
    QCOMPARE(probe.destroyedIn.loadAcquire(), probe.ranIn.loadAcquire());
}

void TaskSpecificationTest::asyncFailureAndThrowingWork_data()
{
    // 0 returns false, 1 throws std::runtime_error, 2 throws std::bad_alloc and 3 throws a plain
    // int.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("mustContain"); // in the report of the exception
    QTest::newRow("returns false") << 0 << QString();
    QTest::newRow("std::runtime_error") << 1 << QStringLiteral("disk on fire");
    QTest::newRow("std::bad_alloc") << 2 << QString();
    QTest::newRow("not an exception class") << 3 << QString();
}

void TaskSpecificationTest::asyncFailureAndThrowingWork()
{
    QFETCH(int, kind);
    QFETCH(QString, mustContain);
    FuncProbe probe;
    ScriptedAsyncTask task(
        [kind](ASyncFunc* f) -> bool {
            emit f->progress(0.5);
            emit f->message(QStringLiteral("before"));
            if (kind == 1)
                throw std::runtime_error("disk on fire");
            if (kind == 2)
                throw std::bad_alloc();
            if (kind == 3)
                throw 42;
            return false;
        },
        &probe, 0.4);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QVERIFY(canceled.wait(5000));
    QCOMPARE(task.m_State, 3);
    // The body's 0.5 times the weight 0.4 gives 0.2.
    QCOMPARE(task.m_Progress, 0.2); // a failed task keeps its progress
    // Each thrown case adds one report message after "before". A plain false return adds none.
    QCOMPARE(messages.count(), kind == 0 ? 1 : 2);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("before"));
    if (kind != 0) {
        const QString report = messages.at(1).at(0).toString();
        QVERIFY(!report.isEmpty());
        // Only the runtime_error row needs specific text. An empty mustContain is contained in any
        // string.
        QVERIFY2(report.contains(mustContain), qPrintable(report));
    }
    QTRY_COMPARE(probe.destroyed.loadAcquire(), 1); // the work object is still released
}

// Checks that reset blocks until the running work returns, and that the result arriving afterwards
// is ignored.
void TaskSpecificationTest::asyncResetWaitsForThePool()
{
    QSemaphore started;
    QSemaphore release;
    QAtomicInt workDone{0};
    FuncProbe probe;
    ScriptedAsyncTask task(
        [&](ASyncFunc*) {
            started.release();
            release.acquire();
            workDone.storeRelease(1);
            return true;
        },
        &probe, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    // The releaser waits for the body to start, sleeps 50 ms, then unblocks it. A reset that
    // returned without waiting would read workDone as 0.
    std::thread releaser([&] {
        started.acquire();
        QThread::msleep(50); // gives a reset that does not wait the chance to return early
        release.release();
    });
    task.reset();
    // Read straight after reset returns. A value of 1 shows that reset waited for the work to end.
    const int doneAtReset = workDone.loadAcquire();
    releaser.join();
    QCOMPARE(doneAtReset, 1);
    // The queued result arrives after the reset and is dropped.
    QTest::qWait(20);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task.m_State, 0);
}

// runAndReport runs the body on the calling thread and emits runResult with its return value
// before returning.
void TaskSpecificationTest::runAndReportRunsInCallingThread()
{
    FuncProbe probe;
    ScriptedFunc func([](ASyncFunc*) { return true; }, &probe);
    QSignalSpy result(&func, &ASyncFunc::runResult);
    func.runAndReport();
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.at(0).at(0).toBool(), true);
    QCOMPARE(probe.ranIn.loadAcquire(), QThread::currentThread());
}

void TaskSpecificationTest::fastTaskEndsInsideExecute()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("libclient.dylib"));
    QVERIFY(writeFile(path, "old"));
    RollbackDataList list;
    MoveAsideTask task(path, &list);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QCOMPARE(finished.count(), 1); // before execute returned, no event loop
    QCOMPARE(task.m_State, 2);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).m_Op, int(RollbackData::FILE_RENAME));
    // Rolling back the rename record renames the file back to its original path.
    QVERIFY(list.rollback(&task)); // brings the file back under its old name
    QCOMPARE(readFile(path), QByteArray("old"));

    // A failure ends the task inside execute too and records nothing; without
    // a list nothing is recorded either.
    MoveAsideTask failing(dir.filePath(QStringLiteral("missing")), &list);
    QSignalSpy canceled(&failing, &TaskSpecification::canceled);
    failing.execute();
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(failing.m_State, 3);
    // This also depends on the rollback above having emptied the list.
    QVERIFY(list.isEmpty());
    // The rollback restored the file at path, so the rename succeeds again, this time with no list
    // to record into.
    MoveAsideTask unrecorded(path, nullptr);
    unrecorded.execute();
    QCOMPARE(unrecorded.m_State, 2);
}

void TaskSpecificationTest::slowTask_data()
{
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<bool>("withList");
    QTest::newRow("copied, recorded") << true << true;
    QTest::newRow("copied, no list") << true << false;
    QTest::newRow("failed") << false << true;
}

void TaskSpecificationTest::slowTask()
{
    QFETCH(bool, sourceExists);
    QFETCH(bool, withList);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("a"));
    const QString destination = dir.filePath(QStringLiteral("b"));
    if (sourceExists)
        QVERIFY(writeFile(source, "payload"));
    RollbackDataList list;
    CopyTask task(withList ? &list : nullptr, source, destination);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy errors(&task, &TaskSpecification::error);
    // Spies on the end signal this row expects: finished for a copy, canceled for a failure.
    QSignalSpy ended(&task, sourceExists ? &TaskSpecification::finished : &TaskSpecification::canceled);
    task.execute();
    QVERIFY(ended.wait(5000));
    QCOMPARE(task.m_State, sourceExists ? 2 : 3);
    QCOMPARE(errors.count(), 0); // the error text goes out as message
    if (!sourceExists) {
        QCOMPARE(messages.count(), 1);
        // The failure message is the template from CopyTask with the source and destination filled
        // in.
        QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("copy %1 to %2 failed").arg(source, destination));
        QVERIFY(list.isEmpty());
        return;
    }
    QCOMPARE(messages.count(), 0);
    QCOMPARE(readFile(destination), QByteArray("payload"));
    // Without a list the task records nothing, so the local list stays empty.
    QCOMPARE(list.size(), withList ? 1 : 0);
    if (withList) {
        QCOMPARE(list.at(0).m_Op, int(RollbackData::FILE_CREATE));
        QCOMPARE(list.at(0).m_Path, destination);
        // Rolling back the FILE_CREATE record deletes the copied file.
        QVERIFY(list.rollback(&task));
        QVERIFY(!QFile::exists(destination));
    }
}

// Calls onRunResult directly, without execute, to see how results are handled outside the running
// state.
void TaskSpecificationTest::slowTaskResultWhenNotRunning()
{
    RollbackDataList list;
    CopyTask task(&list, QStringLiteral("/nonexistent/a"), QStringLiteral("/nonexistent/b"));
    SignalLog log(&task);
    task.onRunResult(true); // idle: dropped, but the created file is recorded
    QCOMPARE(task.m_State, 0);
    QCOMPARE(list.size(), 1);
    QVERIFY(log.m_Entries.isEmpty());

    // The state is set by hand to stand for a task that has already ended.
    task.m_State = 2; // a late failure after the end: only the error text
    task.onRunResult(false);
    QCOMPARE(task.m_State, 2);
    QCOMPARE(log.m_Entries, QStringList{"message copy /nonexistent/a to /nonexistent/b failed"});
    QCOMPARE(list.size(), 1);
}

// Runs the tests without a GUI. The application's event loop still delivers the queued signals
// from pool threads.
QTEST_GUILESS_MAIN(TaskSpecificationTest)
#include "taskspecificationtest.moc"
