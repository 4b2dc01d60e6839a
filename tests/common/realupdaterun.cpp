/*
 * Drives one real update from start to end and collects what it showed. run() seeds the banner
 * cache, builds the updater's environment with the probe style and its log, spawns step one with
 * posix_spawn, and polls until the scenario has no updater left. This process is the child
 * subreaper, so detached updaters and the client become its children. The loop reaps each child
 * and records the exit status of step one and of every child named update. Afterwards the probe
 * log supplies the message boxes, and the client start count is compared with the count taken
 * before the run.
 */
#include "common/realupdaterun.h"

#include "common/clientbundle.h"
#include "common/updatescenario.h"

#include "banner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>
#include <QThread>

#include <csignal>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// The name a process of this test's children runs under (also for one that has ended and waits
// to be reaped).
QString commandName(pid_t pid)
{
    // Read while the ended child is not yet reaped, so its /proc entry still exists; an empty name
    // results when the file cannot be opened.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

int statusCode(int status)
{
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

bool RealUpdateRun::Result::reportedSuccess() const
{
    // Without at least one recorded updater exit and one client start, success is not claimed,
    // even when no failure was seen.
    if (!started || timedOut || !boxes.isEmpty() || updaterExits.isEmpty() || clientStarts == 0)
        return false;
    for (int code : updaterExits) {
        if (code != 0)
            return false;
    }
    return true;
}

bool RealUpdateRun::Result::reportedFailure() const
{
    // Unlike reportedSuccess(), a timeout or a run that never started is not a failure here by
    // itself.
    if (!boxes.isEmpty())
        return true;
    for (int code : updaterExits) {
        if (code != 0)
            return true;
    }
    return false;
}

RealUpdateRun::RealUpdateRun(UpdateScenario& scenario, const QString& probePluginDir)
    : m_Scenario(scenario)
    , m_ProbePluginDir(probePluginDir)
{
}

bool RealUpdateRun::becomeSubreaper()
{
    // The static local makes the prctl call happen only once per process; later calls return its
    // first outcome, true or false.
    static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    return done;
}

std::unique_ptr<QTemporaryDir> RealUpdateRun::prepareFaultRuns(const char* keepVariable, const QString& injector,
                                                               const QString& updater, QString* error)
{
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid())
        *error = QStringLiteral("cannot make a scratch folder");
    else if (!QFileInfo(injector).isFile())
        *error = QStringLiteral("no injector library at ") + injector;
    else if (!QFileInfo(updater).isExecutable())
        *error = QStringLiteral("no updater program at ") + updater;
    else if (!becomeSubreaper())
        *error = QStringLiteral("cannot become the subreaper of the updaters");
    else {
        // A kept folder survives the QTemporaryDir's destruction, so its scenarios can be examined
        // after the test.
        if (qEnvironmentVariableIsSet(keepVariable)) {
            dir->setAutoRemove(false);
            qInfo().noquote() << "scenarios kept in" << dir->path();
        }
        return dir;
    }
    return nullptr;
}

RealUpdateRun::Result RealUpdateRun::run(const QStringList& extraEnvironment, int deadlineMs)
{
    Result result;
    if (!becomeSubreaper()) {
        result.error = QStringLiteral("cannot become the subreaper of the updaters");
        return result;
    }
    m_Scenario.applyEnvironment();
    // As the client leaves it: the banner is cached, so the banner service is never asked.
    QByteArray image;
    QString clickUrl;
    // A cache that already reads back is left as it is; a placeholder image and link are written
    // only when reading fails.
    if (!Banner::readCache(&image, &clickUrl)
        && !Banner::writeCache(QByteArray("cached banner"), QStringLiteral("https://example.invalid/"))) {
        result.error = QStringLiteral("cannot seed the banner cache");
        return result;
    }
    const QString probeLog = m_Scenario.root() + QStringLiteral("/probe.log");
    // Removing the old log keeps boxes from an earlier run out of this result.
    QFile::remove(probeLog);
    QProcessEnvironment environment = m_Scenario.processEnvironment();
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), m_ProbePluginDir);
    environment.insert(QStringLiteral("QT_STYLE_OVERRIDE"), QStringLiteral("vxprobe"));
    environment.insert(QStringLiteral("VXPROBE_LOG"), probeLog);
    environment.insert(QStringLiteral("VXPROBE_CLOSE_AFTER_BOX"), QStringLiteral("1"));
    // Extra entries are inserted last, so they replace any variable of the same name set above.
    for (const QString& entry : extraEnvironment) {
        const int split = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(split), entry.mid(split + 1));
    }
    // Counted before the spawn so that only starts during this run are counted.
    const int startsBefore = m_Scenario.clientStarts();

    // The byte arrays own the strings, and envp and argv only point into them, so the stores must
    // stay alive until posix_spawn returns.
    QList<QByteArray> envStore;
    for (const QString& entry : environment.toStringList())
        envStore << entry.toLocal8Bit();
    QVector<char*> envp;
    for (QByteArray& entry : envStore)
        envp << entry.data();
    envp << nullptr;
    QByteArray program = QFile::encodeName(m_Scenario.updaterProgram(false));
    QList<QByteArray> argStore{program};
    for (const QString& argument : m_Scenario.stepArguments(false))
        argStore << argument.toLocal8Bit();
    QVector<char*> argv;
    for (QByteArray& argument : argStore)
        argv << argument.data();
    argv << nullptr;

    QElapsedTimer clock;
    clock.start();
    pid_t first = -1;
    // No file actions or attributes are given: the child inherits this process's descriptors, and
    // envp becomes its whole environment.
    if (::posix_spawn(&first, program.constData(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        result.error = QStringLiteral("cannot start ") + QString::fromLocal8Bit(program);
        return result;
    }
    result.started = true;

    // Ends when no updater of the scenario runs any more and every child has been reaped.  The
    // process table is looked at every 100 ms; children are reaped and events handled every 10.
    bool firstEnded = false;
    QElapsedTimer quiet;
    QElapsedTimer lastLook;
    bool running = true;
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped so its name can still be read from /proc;
        // waitpid then reaps it.
        while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            const pid_t pid = info.si_pid;
            const QString name = commandName(pid);
            int status = 0;
            // If reaping fails, the inner loop stops and the remaining children are handled on the
            // next pass.
            if (::waitpid(pid, &status, 0) != pid)
                break;
            // Step one is matched by pid whatever its name; other children count only when named
            // update, so the exits of other children are not recorded.
            if (pid == first) {
                firstEnded = true;
                result.updaterExits << statusCode(status);
            } else if (name == QLatin1String("update")) {
                result.updaterExits << statusCode(status);
            }
            // Cleared before the next waitid, so a call with nothing to report leaves si_pid at
            // zero and ends the inner loop.
            info = siginfo_t{};
        }
        // The process table is scanned at most every 100 ms; between scans, running keeps its last
        // value.
        if (!lastLook.isValid() || lastLook.elapsed() >= 100) {
            running = !m_Scenario.updaterProcesses().isEmpty();
            lastLook.start();
        }
        if (firstEnded && !running) {
            // A detached start may be between its forks: the scenario must stay quiet a moment.
            if (!quiet.isValid())
                quiet.start();
            else if (quiet.elapsed() > 300)
                break;
        } else {
            quiet.invalidate();
        }
        if (m_Tick)
            m_Tick();
        // At the deadline, leftover updaters are ended and step one is killed and reaped if it has
        // not ended yet; with deadlineMs 60000, a hung step two ends the loop after about a
        // minute.
        if (clock.elapsed() > deadlineMs) {
            result.timedOut = true;
            m_Scenario.endLeftoverUpdaters();
            if (!firstEnded) {
                ::kill(first, SIGKILL);
                int status = 0;
                ::waitpid(first, &status, 0);
            }
            break;
        }
        QThread::msleep(10);
    }
    result.elapsedMs = clock.elapsed();
    // A probe line "box <title>|<text>" adds the part after its four-character prefix.
    for (const QByteArray& line : ClientBundle::readFile(probeLog).split('\n')) {
        if (line.startsWith("box "))
            result.boxes << QString::fromUtf8(line.mid(4));
    }
    // The client is started last, detached: after a run without a failure it gets a moment to
    // note its start.
    QElapsedTimer clientWait;
    clientWait.start();
    // No wait happens after a timeout or a reported failure; otherwise the wait ends once the
    // start count moves or after 5 seconds.
    while (!result.timedOut && !result.reportedFailure() && m_Scenario.clientStarts() == startsBefore
           && clientWait.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(20);
    }
    int status = 0;
    // Reaps without blocking any child that ended during the wait.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    result.clientStarts = m_Scenario.clientStarts() - startsBefore;
    return result;
}
