// Power losses in the real two-step update.  One clean update is recorded by the I/O fault
// injector (record mode with its captures: every call on the bundle, the temp folder and the
// configuration folder, with modes, link targets and the content of every file at each sync);
// CrashStateModel (tests/tools/crashstate) builds from it the states a power loss can leave at
// every sync and every name operation under two models of a journaling file system with delayed
// allocation ("ordered" and "weak", see crashstatemodel.h).  Each state is materialised in a
// scenario folder of its own (bundle, temp folder, configuration folder), then the installed
// updater's next start runs as the client starts it (the real programs, to their end), then a
// clean run.  Every state must end:
//   - after the next start: the bundle exactly N or exactly N+1 (the updater's own session record
//     aside), within the deadline; where the update had relied on its commit mark (the crash came
//     after the sync of the folder holding the record that says "committed=true"), exactly N+1,
//     with no file put back that the state held at N+1;
//   - after the clean run: the bundle exactly N+1 and nothing stranded: no session folder, record
//     copy or arguments file in the temp folder, no staged, kept-aside or new file in the bundle.
//
// Test functions:
//   releaseAndRecord  builds the release (with VX_E2E_RELEASE_BUILD=1) and records the clean run
//                     into <release>/crashstate-record (the set-up entry of the group); the other
//                     functions take that record up, so that every process builds the same states
//   sample            the CI sample: the first state of each kind of crash point and of lost
//                     operation per step (CrashStateModel::sample); VX_CRASHSTATE_SHARD="<i>/<n>"
//                     takes every n-th row from the i-th
//   all               every state (only when VX_CRASHSTATE_ALL=1; tests/e2e/crashstatesweep.sh
//                     runs it in shards)
// The clean run runs both steps in this process (the same engine, without the program's waits);
// when another build's updater is tested, or with VX_CRASHSTATE_REAL_CLEAN=1, the real programs.
// VX_CRASHSTATE_LIST=1 lists the rows (each skipped).  VX_CRASHSTATE_TABLE names a file to which
// every row appends one tab-separated line of its outcome.  VX_CRASHSTATE_BUILD names a build
// folder whose src/update is tested instead of this build's.  VX_CRASHSTATE_KEEP=1 keeps the
// scenario folders.

#include "common/iofaultinjector.h"
#include "common/realupdaterun.h"
#include "common/treesnapshot.h"
#include "common/updatescenario.h"
#include "tools/crashstate/crashstatemodel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {
const int kOldVersion = 21;
const QStringList kAreas{QStringLiteral("install"), QStringLiteral("tmp"), QStringLiteral("config")};

QString joined(const QStringList& lines)
{
    return lines.join(QStringLiteral("\n  "));
}

QtMessageHandler g_testHandler = nullptr;
void dropDebugLines(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtDebugMsg && g_testHandler)
        g_testHandler(type, context, text);
}

bool copyFolder(const QString& from, const QString& to)
{
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
    return cp.waitForFinished(120000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0;
}

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}
} // namespace

class CrashStateTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_Dir;
    UpdateRelease m_Release;
    QString m_Injector;
    QString m_ProbeDir;
    QString m_RecordDir;
    int m_Scenarios = 0;
    qint64 m_CleanMs = 0;
    std::unique_ptr<CrashStateModel> m_Model;

    QString newScenarioRoot() { return m_Dir->filePath(QStringLiteral("s%1").arg(++m_Scenarios)); }
    int deadlineMs() const { return int(qMax<qint64>(m_CleanMs + 20000, 2 * m_CleanMs)); }

    QString updaterBinary() const
    {
        const QString build = QString::fromLocal8Bit(qgetenv("VX_CRASHSTATE_BUILD"));
        return build.isEmpty() ? QStringLiteral(VX_UPDATE_BINARY) : QDir(build).filePath(QStringLiteral("src/update"));
    }

    bool record(QString* error);
    bool loadRecord(QString* error);
    void addRows(const QList<int>& indices);
    void runState(int index);

    void appendTable(const QStringList& fields) const
    {
        const QString table = QString::fromLocal8Bit(qgetenv("VX_CRASHSTATE_TABLE"));
        QFile file(table);
        if (!table.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(fields.join(QLatin1Char('\t')).toUtf8() + '\n');
    }

private slots:
    void initTestCase();
    void releaseAndRecord();
    void sample_data();
    void sample();
    void all_data();
    void all();
};

// The clean run in record mode, kept in m_RecordDir: the calls, the captures, the three areas as
// they were before the run, the scenario's folder and the run's length.
bool CrashStateTest::record(QString* error)
{
    QDir(m_RecordDir).removeRecursively();
    UpdateImageServer server(m_Release.servedRoot());
    UpdateScenario scenario(m_Release, m_RecordDir + QStringLiteral("/run"));
    if (!scenario.setUp(server.baseUrl(), error))
        return false;
    const QString initial = m_RecordDir + QStringLiteral("/initial");
    QDir().mkpath(initial);
    for (const QString& area : kAreas) {
        if (!copyFolder(scenario.root() + QLatin1Char('/') + area, initial + QLatin1Char('/') + area)) {
            *error = QStringLiteral("cannot copy the folder ") + area;
            return false;
        }
    }
    IoFaultInjector injector(m_Injector, m_RecordDir + QStringLiteral("/iofault"));
    injector.setCapture(true);
    if (!injector.reset()) {
        *error = QStringLiteral("cannot set up the injector's folder");
        return false;
    }
    RealUpdateRun runner(scenario, m_ProbeDir);
    const RealUpdateRun::Result run = runner.run(injector.environment(QStringLiteral("update"), {}, true), 180000);
    if (!run.error.isEmpty() || !run.reportedSuccess()
        || !scenario.differencesFrom(m_Release.newTree(), false).isEmpty()) {
        *error = QStringLiteral("the recorded clean run failed: %1 boxes:\n  %2").arg(run.error, joined(run.boxes));
        return false;
    }
    return writeText(m_RecordDir + QStringLiteral("/root"), QFile::encodeName(scenario.root()))
        && writeText(m_RecordDir + QStringLiteral("/clean-ms"), QByteArray::number(run.elapsedMs))
        && writeText(m_RecordDir + QStringLiteral("/complete"), "1");
}

bool CrashStateTest::loadRecord(QString* error)
{
    const QString root = readText(m_RecordDir + QStringLiteral("/root"));
    m_CleanMs = readText(m_RecordDir + QStringLiteral("/clean-ms")).toLongLong();
    m_Model = std::make_unique<CrashStateModel>(root, kAreas);
    m_Model->setInstallation(QDir(root).relativeFilePath(UpdateScenario(m_Release, root).contents()));
    for (const QString& area : kAreas) {
        const QString folder = m_RecordDir + QStringLiteral("/initial/") + area;
        struct stat st
        {
        };
        const int mode = ::stat(QFile::encodeName(folder).constData(), &st) == 0 ? int(st.st_mode & 07777) : 0700;
        m_Model->setInitial(area, TreeSnapshot::take(folder), mode);
    }
    IoFaultInjector injector(m_Injector, m_RecordDir + QStringLiteral("/iofault"));
    if (!m_Model->load(injector.calls(), injector.captureDir(), error))
        return false;
    m_Model->build();
    return true;
}

void CrashStateTest::initTestCase()
{
    g_testHandler = qInstallMessageHandler(dropDebugLines);
    m_Injector = QStringLiteral(VX_IOFAULT_LIBRARY);
    m_ProbeDir = QStringLiteral(VX_PROBE_PLUGIN_DIR);
    QString error;
    m_Dir = RealUpdateRun::prepareFaultRuns("VX_CRASHSTATE_KEEP", m_Injector, updaterBinary(), &error);
    QVERIFY2(m_Dir, qPrintable(error));
    bool build = false;
    QVERIFY2(m_Release.takeUp(m_Dir->filePath(QStringLiteral("release")), updaterBinary(), kOldVersion, &build, &error),
             qPrintable(error));
    // The record lies beside the release, for the group's other entries.
    m_RecordDir = QFileInfo(m_Release.servedRoot()).path() + QStringLiteral("/crashstate-record");
    if (build || !QFile::exists(m_RecordDir + QStringLiteral("/complete")))
        QVERIFY2(record(&error), qPrintable(error));
    QVERIFY2(loadRecord(&error), qPrintable(error));
    qInfo().noquote() << QStringLiteral("clean update %1 ms; %2 operations, %3 crash points; states: %4 ordered, "
                                        "%5 weak, %6 distinct; the sample: %7")
                             .arg(m_CleanMs)
                             .arg(m_Model->operations())
                             .arg(m_Model->crashPoints())
                             .arg(m_Model->stateCount(CrashStateModel::Model::Ordered))
                             .arg(m_Model->stateCount(CrashStateModel::Model::Weak))
                             .arg(m_Model->states().size())
                             .arg(m_Model->sample().size());
}

void CrashStateTest::releaseAndRecord()
{
    QVERIFY(m_CleanMs > 0);
    QVERIFY2(m_Model->uncaptured().isEmpty(), qPrintable(QStringLiteral("synced without a copy of the content: ")
                                                         + m_Model->uncaptured().join(QStringLiteral(", "))));
    QVERIFY(m_Model->stateCount(CrashStateModel::Model::Ordered) > 0);
    QVERIFY(m_Model->stateCount(CrashStateModel::Model::Weak) > 0);
}

void CrashStateTest::addRows(const QList<int>& indices)
{
    QTest::addColumn<int>("index");
    const QStringList shard = QString::fromLocal8Bit(qgetenv("VX_CRASHSTATE_SHARD")).split(QLatin1Char('/'));
    const int part = shard.size() == 2 ? shard.at(0).toInt() : 0;
    const int parts = shard.size() == 2 ? qMax(1, shard.at(1).toInt()) : 1;
    for (int i = 0; i < indices.size(); ++i) {
        if (i % parts != part)
            continue;
        const CrashStateModel::State& state = m_Model->states().at(indices.at(i));
        QTest::newRow(qPrintable(m_Model->name(state))) << indices.at(i);
    }
}

void CrashStateTest::sample_data()
{
    addRows(m_Model->sample());
}

void CrashStateTest::sample()
{
    QFETCH(int, index);
    runState(index);
}

void CrashStateTest::all_data()
{
    if (qgetenv("VX_CRASHSTATE_ALL") != "1") {
        QTest::addColumn<int>("index");
        QTest::newRow("not asked for") << -1;
        return;
    }
    QList<int> every;
    for (int i = 0; i < m_Model->states().size(); ++i)
        every << i;
    addRows(every);
}

void CrashStateTest::all()
{
    QFETCH(int, index);
    if (index < 0)
        QSKIP("every state runs with VX_CRASHSTATE_ALL=1 (tests/e2e/crashstatesweep.sh)");
    runState(index);
}

void CrashStateTest::runState(int index)
{
    const CrashStateModel::State& state = m_Model->states().at(index);
    const QString description = m_Model->describe(state);
    if (qEnvironmentVariableIsSet("VX_CRASHSTATE_LIST"))
        QSKIP(qPrintable(description));
    UpdateImageServer server(m_Release.servedRoot());
    UpdateScenario scenario(m_Release, newScenarioRoot());
    QString error;
    QVERIFY2(scenario.setUp(server.baseUrl(), &error), qPrintable(error));
    // The configuration's channel names this run's server.
    const QString channel = scenario.root() + QStringLiteral("/config/update.ini");
    QFile channelFile(channel);
    QVERIFY(channelFile.open(QIODevice::ReadOnly));
    const QByteArray channelText = channelFile.readAll();
    channelFile.close();
    QVERIFY2(m_Model->materialise(state, scenario.root(), &error), qPrintable(error));
    QVERIFY(writeText(channel, channelText));
    const TreeSnapshot before = TreeSnapshot::take(scenario.bundle());

    // The next start, as the client starts the installed updater.
    RealUpdateRun runner(scenario, m_ProbeDir);
    const RealUpdateRun::Result run = runner.run(QStringList(), deadlineMs());
    QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
    const QStringList toNew = scenario.differencesFrom(m_Release.newTree(), true);
    const QStringList toOld = scenario.differencesFrom(m_Release.oldTree(), true);
    const QString bundle = toNew.isEmpty() ? QStringLiteral("new")
                         : toOld.isEmpty() ? QStringLiteral("old")
                                           : QStringLiteral("neither");
    const QString reported = run.timedOut          ? QStringLiteral("stall")
                           : run.reportedSuccess() ? QStringLiteral("success")
                           : run.reportedFailure() ? QStringLiteral("failure")
                                                   : QStringLiteral("nothing");
    QString verdict;
    if (run.timedOut) {
        verdict = QStringLiteral("the next start stalled past %1 s").arg(deadlineMs() / 1000);
    } else if (bundle == QLatin1String("neither")) {
        verdict = QStringLiteral("the bundle is neither N nor N+1 after the next start: ")
                + (toNew.size() <= toOld.size() ? toNew : toOld).mid(0, 6).join(QStringLiteral(", "));
    } else if (state.afterCommit) {
        // Files the state held at N+1 that the next start put back to N.
        const TreeSnapshot after = TreeSnapshot::take(scenario.bundle());
        QStringList putBack;
        for (auto it = m_Release.newTree().nodes().cbegin(); it != m_Release.newTree().nodes().cend(); ++it) {
            const TreeSnapshot::Node old = m_Release.oldTree().node(it.key());
            if (m_Release.oldTree().contains(it.key()) && old != *it && before.contains(it.key())
                && before.node(it.key()) == *it && after.contains(it.key()) && after.node(it.key()) == old)
                putBack << it.key();
        }
        if (!putBack.isEmpty())
            verdict = QStringLiteral("committed files put back: ") + putBack.mid(0, 6).join(QStringLiteral(", "));
        else if (bundle != QLatin1String("new"))
            verdict = QStringLiteral("the committed update was undone");
    }

    // A clean run: both steps in this process (the same engine, without the program's waits), or
    // the real programs when another build's updater is tested (or VX_CRASHSTATE_REAL_CLEAN=1).
    bool cleanFailed = false;
    QString cleanFailure;
    const bool otherBuild = QFileInfo(updaterBinary()).canonicalFilePath()
                         != QFileInfo(QStringLiteral(VX_UPDATE_BINARY)).canonicalFilePath();
    if (otherBuild || qgetenv("VX_CRASHSTATE_REAL_CLEAN") == "1") {
        RealUpdateRun cleanRunner(scenario, m_ProbeDir);
        const RealUpdateRun::Result clean = cleanRunner.run(QStringList(), deadlineMs());
        cleanFailed = !clean.reportedSuccess();
        if (cleanFailed)
            cleanFailure = clean.timedOut ? QStringLiteral("stalled") : clean.boxes.join(QStringLiteral("; "));
    } else {
        const UpdateScenario::Run clean = scenario.runBothSteps(UpdateScenario::Watcher(), deadlineMs());
        cleanFailed = clean.outcome != UpdateScenario::Outcome::Finished || !clean.fatal.isEmpty();
        if (cleanFailed)
            cleanFailure = (clean.fatal + clean.messages.mid(clean.messages.size() - 3)).join(QStringLiteral("; "));
    }
    static const QRegularExpression stranded(
        QStringLiteral("^(voxtrel_temp_.*|voxtrel_removing_.*|update\\.ini\\..*|vx3clientupdateargs)$"));
    QStringList left = scenario.bundleLeftovers();
    for (const QString& name :
         QDir(scenario.tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (stranded.match(name).hasMatch())
            left << QStringLiteral("tmp/") + name;
    }
    const QStringList cleanToNew = scenario.differencesFrom(m_Release.newTree(), false);
    QString cleanVerdict;
    if (cleanFailed)
        cleanVerdict = QStringLiteral("the clean run failed (%1)").arg(cleanFailure);
    else if (!cleanToNew.isEmpty())
        cleanVerdict = QStringLiteral("the bundle is not N+1 after the clean run: ")
                     + cleanToNew.mid(0, 6).join(QStringLiteral(", "));
    else if (!left.isEmpty())
        cleanVerdict = QStringLiteral("stranded after the clean run: ") + left.join(QStringLiteral(", "));

    const bool passed = verdict.isEmpty() && cleanVerdict.isEmpty();
    appendTable({m_Model->name(state),
                 state.model == CrashStateModel::Model::Ordered ? QStringLiteral("ordered") : QStringLiteral("weak"),
                 state.variant, reported, bundle, QString::number(run.elapsedMs),
                 passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                 QStringList{verdict, cleanVerdict}.join(QStringLiteral("; ")), description});
    const QString story = QStringLiteral("%1\nnext start: %2 after %3 ms, boxes:\n  %4\nbundle %5")
                              .arg(description, reported)
                              .arg(run.elapsedMs)
                              .arg(joined(run.boxes), bundle);
    if (!passed)
        qInfo().noquote() << story;
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict + QStringLiteral(": ") + story));
    QVERIFY2(cleanVerdict.isEmpty(), qPrintable(cleanVerdict + QStringLiteral("; ") + story));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CrashStateTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "crashstatetest.moc"
