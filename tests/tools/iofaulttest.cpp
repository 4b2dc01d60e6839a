// The I/O fault injector itself: one counter over every process and thread, the N-th call failed
// once or for good, paths filtered, calls on descriptors named by their paths, and the record log.
// The calls are made by iofaultprobe (tests/tools/iofault/iofaultprobe.c) with the injector
// preloaded.

#include "common/iofaultinjector.h"
#include "tools/iofault/faultcore.h"

#include <QDir>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace {
// Result of one probe run. exitCode stays -1 and lines stays empty when the probe does not finish
// in time, so a later ASSERT_EQ on the exit code fails.
struct ProbeRun
{
    QStringList lines;
    int exitCode = -1;
};

// Each test gets a fresh temporary folder holding the "work" folder the probe writes into and the
// injector's own "injector" folder, with the injector reset before the test body runs.
class IoFaultInjectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_Work = m_Dir.filePath(QStringLiteral("work"));
        ASSERT_TRUE(QDir().mkpath(m_Work));
        // Clears the injector's counters and records, so counted() and injected() start at zero
        // for every test.
        ASSERT_TRUE(m_Injector.reset());
    }

    // Runs the probe binary at VX_IOFAULT_PROBE with the system environment plus the injector's
    // entries for the given program name, fault and record flag. The program name decides whether
    // the probe takes part: the "update" run further down gets no counting at all.
    ProbeRun probe(const QStringList& arguments, const IoFaultInjector::Fault& fault, bool record = false,
                   const QString& program = QStringLiteral("iofaultprobe"))
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : m_Injector.environment(program, fault, record)) {
            // Entries have the form NAME=value and are split at the first '=', so a value that
            // holds '=' keeps it.
            const int split = entry.indexOf(QLatin1Char('='));
            env.insert(entry.left(split), entry.mid(split + 1));
        }
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VX_IOFAULT_PROBE), arguments);
        ProbeRun run;
        // Waits at most 60 seconds. On timeout it returns the default ProbeRun, whose exitCode of
        // -1 fails the callers' exit-code checks.
        if (!process.waitForFinished(60000))
            return run;
        run.exitCode = process.exitCode();
        // SkipEmptyParts drops the empty piece after the final newline, so lines holds only the
        // probe's printed lines.
        run.lines = QString::fromLocal8Bit(process.readAllStandardOutput())
                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return run;
    }

    // Builds a Fault from the five fields the tests vary, with every other field left at its
    // default.
    static IoFaultInjector::Fault fault(const QString& kind, int nth, const QString& error, bool forGood,
                                        const QStringList& paths)
    {
        IoFaultInjector::Fault f;
        f.kind = kind;
        f.nth = nth;
        f.error = error;
        f.forGood = forGood;
        f.paths = paths;
        return f;
    }

    QTemporaryDir m_Dir;
    QString m_Work;
    // m_Dir is declared before m_Injector, so it is already built when its filePath() is used
    // here. Members are initialised in declaration order.
    IoFaultInjector m_Injector{QStringLiteral(VX_IOFAULT_LIBRARY), m_Dir.filePath(QStringLiteral("injector"))};
};
} // namespace

// 4 processes of 4 threads making 25 folders each: 400 calls on one counter.
TEST_F(IoFaultInjectorTest, OneCounterOverProcessesAndThreads)
{
    // nth is the 1-based position of the failing call on the shared counter. failed is how many
    // mkdir calls should fail.
    struct Case
    {
        int nth;
        bool forGood;
        QString error;
        int errorNumber;
        int failed;
    };
    // 4 × 4 × 25 = 400 calls. Call 137 or call 400 failed once gives one failure. Failing from 391
    // for good hits calls 391 to 400, which is 10. Call 401 never comes, so nothing fails. All of
    // these stay below the probe's caps of 64 errno lines per thread and exit status 255.
    const Case cases[] = {
        {137, false, QStringLiteral("EDQUOT"), EDQUOT, 1},
        {400, false, QStringLiteral("ENOSPC"), ENOSPC, 1},
        {391, true, QStringLiteral("EIO"), EIO, 10},
        {401, false, QStringLiteral("EROFS"), EROFS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nth);
        ASSERT_TRUE(m_Injector.reset());
        // The folders must not already exist, or mkdir would fail with EEXIST and add failures the
        // injector did not cause.
        ASSERT_TRUE(QDir(m_Work).removeRecursively() && QDir().mkpath(m_Work));
        const ProbeRun run = probe({QStringLiteral("mkdirs"), m_Work, QStringLiteral("4"), QStringLiteral("4"),
                                    QStringLiteral("25")},
                                   fault(QStringLiteral("mkdir"), c.nth, c.error, c.forGood, {m_Work}));
        ASSERT_EQ(run.exitCode, 0);
        ASSERT_FALSE(run.lines.isEmpty());
        EXPECT_EQ(run.lines.first(), QStringLiteral("failed %1").arg(c.failed));
        // After the "failed" line, exactly c.failed lines must follow, all with the injected
        // errno. They come from every process through the probe's pipe.
        EXPECT_EQ(run.lines.mid(1),
                  QStringList(QVector<QString>(c.failed, QStringLiteral("errno %1").arg(c.errorNumber)).toList()));
        // Failed calls are still counted, so the count is 400 even when calls 391 to 400 all fail.
        EXPECT_EQ(m_Injector.counted(), 400u);
        EXPECT_EQ(m_Injector.injected(), quint64(c.failed));
        // A failed call made no folder, so the folders left are 400 minus the failures.
        EXPECT_EQ(QDir(m_Work).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 400 - c.failed);
    }
}

// Only calls on the paths are counted: a folder and what is below it, or a pattern with '*'.
TEST_F(IoFaultInjectorTest, PathsChooseTheCallsCounted)
{
    struct Case
    {
        QStringList paths;
        int nth;
        quint64 counted;
        int failed;
    };
    const QString work = m_Work;
    const Case cases[] = {
        {{work + QStringLiteral("-other")}, 1, 0, 0}, // a sibling with the same start
        {{QStringLiteral("*/p2_t*")}, 10, 10, 1}, // the third process's folders
        {{work + QStringLiteral("/p0_t0_*"), QStringLiteral("*_t1_3")}, 6, 10, 1},
        {{}, 10, 50, 1}, // no paths: every call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.join(QLatin1Char(':')).toStdString());
        ASSERT_TRUE(m_Injector.reset());
        ASSERT_TRUE(QDir(m_Work).removeRecursively() && QDir().mkpath(m_Work));
        const ProbeRun run = probe({QStringLiteral("mkdirs"), m_Work, QStringLiteral("5"), QStringLiteral("2"),
                                    QStringLiteral("5")},
                                   fault(QStringLiteral("mkdir"), c.nth, QStringLiteral("EIO"), false, c.paths));
        ASSERT_EQ(run.exitCode, 0);
        ASSERT_FALSE(run.lines.isEmpty());
        EXPECT_EQ(run.lines.first(), QStringLiteral("failed %1").arg(c.failed));
        EXPECT_EQ(m_Injector.counted(), c.counted);
    }
}

// Each kind fails the call it names, also through a folder's descriptor or a file's.
TEST_F(IoFaultInjectorTest, EachKindFailsItsCall)
{
    struct Case
    {
        QString kind;
        QString call;
    };
    // Kind given to the injector, paired with the name the probe prints for the call that kind
    // should fail.
    const Case cases[] = {
        {QStringLiteral("create"), QStringLiteral("openat")},   {QStringLiteral("write"), QStringLiteral("write")},
        {QStringLiteral("sync"), QStringLiteral("fsync")},      {QStringLiteral("rename"), QStringLiteral("renameat")},
        {QStringLiteral("link"), QStringLiteral("linkat")},     {QStringLiteral("chmod"), QStringLiteral("fchmodat")},
        {QStringLiteral("unlink"), QStringLiteral("unlinkat")}, {QStringLiteral("read"), QStringLiteral("read")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        ASSERT_TRUE(m_Injector.reset());
        ASSERT_TRUE(QDir(m_Work).removeRecursively() && QDir().mkpath(m_Work));
        const ProbeRun run = probe({QStringLiteral("files"), m_Work},
                                   fault(c.kind, 1, QStringLiteral("EROFS"), false, {m_Work}));
        ASSERT_EQ(run.exitCode, 0);
        // A failed call can make later ones fail with other errors, such as renameat with ENOENT
        // after openat fails. So only lines carrying EROFS are checked, and exactly one must
        // exist.
        EXPECT_TRUE(run.lines.contains(QStringLiteral("%1 %2").arg(c.call).arg(EROFS)))
            << run.lines.join(';').toStdString();
        EXPECT_EQ(run.lines.filter(QStringLiteral(" %1").arg(EROFS)).size(), 1) << run.lines.join(';').toStdString();
        EXPECT_EQ(m_Injector.injected(), 1u);
    }
    // Another program than the one named takes no part.
    ASSERT_TRUE(m_Injector.reset());
    ASSERT_TRUE(QDir(m_Work).removeRecursively() && QDir().mkpath(m_Work));
    // The environment is built for the program "update" and not for the probe, so even a for-good
    // EIO on create leaves openat working and nothing counted.
    const ProbeRun other = probe({QStringLiteral("files"), m_Work},
                                 fault(QStringLiteral("create"), 1, QStringLiteral("EIO"), true, {m_Work}), false,
                                 QStringLiteral("update"));
    EXPECT_TRUE(other.lines.contains(QStringLiteral("openat ok")));
    EXPECT_EQ(m_Injector.counted(), 0u);
}

// The record log names every call by absolute paths, in order.
TEST_F(IoFaultInjectorTest, RecordModeLogsCallsWithTheirPaths)
{
    // A default Fault with record on. Nothing is failed, and every call is logged.
    const ProbeRun run = probe({QStringLiteral("files"), m_Work}, IoFaultInjector::Fault(), true);
    ASSERT_EQ(run.exitCode, 0);
    QStringList seen;
    for (const IoFaultInjector::Call& call : m_Injector.calls()) {
        // Keeps only calls that touch the work folder by either path.
        if (!call.path.startsWith(m_Work) && !call.path2.startsWith(m_Work))
            continue;
        EXPECT_TRUE(call.ok()) << call.function.toStdString();
        // Paths are shown relative to the work folder. The folder itself becomes ".", as in "sync
        // syncfs .".
        QString line = call.kind + QLatin1Char(' ') + call.function + QLatin1Char(' ')
                     + QDir(m_Work).relativeFilePath(call.path);
        if (!call.path2.isEmpty())
            line += QLatin1Char(' ') + QDir(m_Work).relativeFilePath(call.path2);
        seen << line;
    }
    // Same order as the probe makes the calls. write and fsync on a descriptor appear under the
    // file's path "a".
    const QStringList expected{
        QStringLiteral("create openat a"),     QStringLiteral("write write a"),   QStringLiteral("sync fsync a"),
        QStringLiteral("rename renameat a b"), QStringLiteral("link linkat b c"), QStringLiteral("chmod fchmodat c"),
        QStringLiteral("unlink unlinkat b"),   QStringLiteral("read read c"),     QStringLiteral("sync syncfs ."),
    };
    EXPECT_EQ(seen, expected);
}

// With captures, the record keeps what a replay needs: the create's flags and mode, the content as
// synced (the file open for writing only) and as renamed or linked, the mode a chmod sets.
TEST_F(IoFaultInjectorTest, RecordModeCapturesWhatAReplayNeeds)
{
    m_Injector.setCapture(true);
    ASSERT_TRUE(m_Injector.reset());
    const ProbeRun run = probe({QStringLiteral("files"), m_Work}, IoFaultInjector::Fault(), true);
    ASSERT_EQ(run.exitCode, 0);
    // Maps each recorded call's seq under the work folder to "function relative-path". Lines of
    // extra.log for other seqs are skipped.
    QHash<qint64, QString> names;
    for (const IoFaultInjector::Call& call : m_Injector.calls()) {
        if (call.path.startsWith(m_Work))
            names.insert(call.seq, call.function + QLatin1Char(' ') + QDir(m_Work).relativeFilePath(call.path));
    }
    QFile extras(m_Injector.captureDir() + QStringLiteral("/extra.log"));
    ASSERT_TRUE(extras.open(QIODevice::ReadOnly));
    QStringList seen;
    // Each extra.log line is seq, field and value, separated by tabs. Lines with another field
    // count are skipped, including the empty one after the last newline.
    for (const QByteArray& line : extras.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3 || !names.contains(fields.at(0).toLongLong()))
            continue;
        QString value = QString::fromUtf8(fields.at(2));
        if (fields.at(1) == "content") {
            // The content value names a copy inside the capture folder. A missing copy shows as
            // "<no copy>", so the comparison fails with a readable line.
            QFile copy(m_Injector.captureDir() + QLatin1Char('/') + value);
            value = copy.open(QIODevice::ReadOnly) ? QString::fromUtf8(copy.readAll()) : QStringLiteral("<no copy>");
        } else if (fields.at(1) == "flags") {
            // Flags are stored in octal. Only the O_EXCL bit is compared.
            value = (fields.at(2).toInt(nullptr, 8) & O_EXCL) ? QStringLiteral("excl") : QStringLiteral("no excl");
        }
        seen << names.value(fields.at(0).toLongLong()) + QLatin1Char(' ') + QString::fromUtf8(fields.at(1))
                    + QLatin1Char(' ') + value;
    }
    // The probe wrote the 4 bytes "data" and used modes 0644 on create and 0600 on chmod. unlinkat
    // and read capture nothing here.
    const QStringList expected{
        QStringLiteral("openat a flags excl"),   QStringLiteral("openat a cmode 644"),
        QStringLiteral("fsync a content data"),  QStringLiteral("renameat a content data"),
        QStringLiteral("linkat b content data"), QStringLiteral("fchmodat c mode 600"),
    };
    EXPECT_EQ(seen, expected);
}

TEST(IoFaultInjectorPatterns, MatchAsTheInjectorDoes)
{
    const QStringList folder{QStringLiteral("/a/b")};
    EXPECT_TRUE(IoFaultInjector::matches(QStringLiteral("/a/b"), folder));
    EXPECT_TRUE(IoFaultInjector::matches(QStringLiteral("/a/b/c"), folder));
    EXPECT_FALSE(IoFaultInjector::matches(QStringLiteral("/a/bc"), folder));
    const QStringList glob{QStringLiteral("*/update.ini*"), QStringLiteral("/t/voxtrel_temp_*/S/#*")};
    EXPECT_TRUE(IoFaultInjector::matches(QStringLiteral("/x/update.ini.lock"), glob));
    EXPECT_TRUE(IoFaultInjector::matches(QStringLiteral("/t/voxtrel_temp_3/S/#12 (deleted)"), glob));
    EXPECT_FALSE(IoFaultInjector::matches(QStringLiteral("/t/voxtrel_temp_3/T/#12 (deleted)"), glob));
    EXPECT_FALSE(IoFaultInjector::matches(QStringLiteral("/x/.update.ini.1.part"), glob));
    EXPECT_FALSE(IoFaultInjector::matches(QStringLiteral("relative/update.ini"), glob));
}

// The short form of the in-process faults (callfaults.h): pieces in order, '$' tying the last one
// to the end of the path.
TEST(IoFaultInjectorPatterns, PiecesMatchInOrder)
{
    // Pieces may start anywhere in an absolute path and must appear in order. A '*' inside a piece
    // may cross '/'. A trailing '$' ties the last piece to the end of the path, even when that
    // piece also appears earlier, as in "a$" against "/a/b/a".
    const struct
    {
        const char* pieces;
        const char* path;
        bool matches;
    } rows[] = {
        {"/voxtrel_temp_", "/tmp/t/voxtrel_temp_0", true},
        {"/voxtrel_temp_", "/tmp/t/voxtrel_temp", false},
        {"/r/*update.ini", "/r/.update.ini.1.part", true},
        {"/r/*update.ini", "/s/update.ini", false},
        {"/r$", "/r", true},
        {"/r$", "/r/update.ini", false},
        {"/r/update.ini$", "/r/update.ini.lock", false},
        {"/t/update.ini.*.lock", "/t/update.ini.7.x/update.ini.lock", true},
        {"/t/update.ini.*.lock", "/t/update.ini.lock/update.ini", false},
        {"/t/update.ini.*/#", "/t/update.ini.7.x/#12 (deleted)", true},
        {"a$", "/a/b/a", true}, // the last piece again, at the end
        {"", "/any", true},
        {"", "relative", false},
    };
    for (const auto& row : rows) {
        char pattern[FC_PATH_BUF];
        ASSERT_TRUE(fc_piecesPattern(row.pieces, pattern, sizeof pattern)) << row.pieces;
        // fc_matches returns nonzero on a match.
        EXPECT_EQ(fc_matches(pattern, row.path) != 0, row.matches) << row.pieces << " " << row.path;
    }
    char pattern[8];
    EXPECT_FALSE(fc_piecesPattern("/a:/b", pattern, sizeof pattern)); // one pattern, not a list
    // Nine characters of pieces with an eight-byte buffer: the conversion must report failure.
    EXPECT_FALSE(fc_piecesPattern("/abcdefgh", pattern, sizeof pattern));
}
