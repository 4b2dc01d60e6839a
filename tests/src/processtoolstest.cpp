// Starting the next program: the arguments file for the next updater, the start of the updater
// bundle of the session folder and of the client bundle.  Stand-in executables record their
// arguments and working folder.
#include "applauncher.h"
#include "common/tempenvironment.h"
#include "configuration.h"
#include "processtools.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Puts an executable at <bundle>/Contents/MacOS/<name> that writes its working folder and then
// its arguments, one a line, to `record`.
bool makeStandIn(const QString &bundle, const QString &name, const QString &record)
{
    const QString dir = bundle + "/Contents/MacOS";
    QFile file(dir + "/" + name);
    if (!QDir().mkpath(dir) || !file.open(QIODevice::WriteOnly))
        return false;
    // The script writes everything to record + ".part" and renames it to the record name only
    // after the last line, so waitForRecord, which polls for the final name, never reads a
    // half-written record. The first line is pwd, then one line per argument; quoting "$a" keeps
    // an argument with blanks on a single line. The record path sits inside single quotes in the
    // script.
    const QByteArray script = "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + record.toUtf8()
                            + ".part' && mv '" + record.toUtf8() + ".part' '" + record.toUtf8() + "'\n";
    return file.write(script) == script.size()
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Polls for up to 10000 ms while the event loop runs, until the renamed record exists. A time-out
// or an unopenable file yields an empty array, which then fails any comparison with an expected
// record.
QByteArray waitForRecord(const QString &record)
{
    if (!QTest::qWaitFor([&] { return QFile::exists(record); }, 10000))
        return QByteArray();
    QFile file(record);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// init gives each test function and data row a new TempEnvironment. path() builds names inside it,
// and m_tmp holds its temporary folder, where the arguments file is read back.
class ProcessToolsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempEnvironment> m_root;
    QString m_tmp;

    // Valid only after init has set m_root; every file a test makes is placed through this helper.
    QString path(const QString &relative) const { return m_root->path(relative); }

private slots:
    // Because init runs before every data row, each row replaces the previous TempEnvironment with
    // a new one instead of reusing its folders.
    void init()
    {
        m_root = std::make_unique<TempEnvironment>();
        QVERIFY(m_root->isValid());
        m_tmp = m_root->tmp();
    }

    // Per row, session is a folder name below the environment and args the list for the updater.
    // stale is an arguments file present before the start, where a null array means none is
    // written. expected is the exact bytes the file must hold afterwards.
    void startClientUpdater_data()
    {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("stale");
        QTest::addColumn<QByteArray>("expected");

        // Four arguments give four lines, each ended by a newline, in the given order.
        QTest::newRow("four arguments") << "voxtrel_temp_0" << QStringList{"--clientupdate", "client_macosx", "3", "#"}
                                        << QByteArray() << QByteArray("--clientupdate\nclient_macosx\n3\n#\n");
        // The stale file is longer and holds other lines. Comparing the exact expected bytes
        // proves it was replaced whole, with no leftover tail.
        QTest::newRow("stale file replaced")
            << "voxtrel_temp_1" << QStringList{"--clientupdate", "client_macosx", "4", "4.0"}
            << QByteArray("--nouser\nupdate_macosx\n999\nold old old old old\n")
            << QByteArray("--clientupdate\nclient_macosx\n4\n4.0\n");
        QTest::newRow("shell characters in path") << "a b/$HOME `x` 'q\" ;c" << QStringList{"--clientupdate"}
                                                  << QByteArray() << QByteArray("--clientupdate\n");
        // An empty argument list yields an empty file, so even the stale "old\n" line must be
        // gone.
        QTest::newRow("no arguments") << "s" << QStringList() << QByteArray("old\n") << QByteArray("");
    }

    // The next updater starts with no arguments, in its own folder, and finds exactly the
    // arguments it was given in the file.
    void startClientUpdater()
    {
        QFETCH(QString, session);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, stale);
        QFETCH(QByteArray, expected);

        // The updater bundle is expected at <session>/SharedSupport/update.app, the same layout
        // that missingUpdaterNotStarted reports as its failure path.
        const QString tempDir = path(session);
        const QString bundle = tempDir + "/SharedSupport/update.app";
        const QString record = path("record");
        QVERIFY(makeStandIn(bundle, ProcessTools::updaterExecutableName(), record));
        // Only rows with a non-null stale value create an earlier file at the path that
        // Configuration reports for the arguments file.
        if (!stale.isNull()) {
            QFile old(Configuration::argsFilePath());
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write(stale) == stale.size());
        }

        // The file path and its content are passed separately; the content comes from
        // Configuration::argsFileContent, so the line layout checked below is that function's.
        QVERIFY(ProcessTools::startClientUpdater(tempDir, Configuration::argsFilePath(),
                                                 Configuration::argsFileContent(args)));
        // The check reads a fixed name in the temporary folder, so it holds only if argsFilePath()
        // names this same file in the test environment.
        QFile argsFile(m_tmp + "/vx3clientupdateargs");
        QVERIFY(argsFile.open(QIODevice::ReadOnly));
        QCOMPARE(argsFile.readAll(), expected);
        // The record holds only the pwd line. This shows the updater got no command-line arguments
        // and started with its working folder set to the bundle's Contents/MacOS. encodeName gives
        // the bytes pwd prints.
        QCOMPARE(waitForRecord(record), QFile::encodeName(bundle + "/Contents/MacOS") + "\n");
    }

    // Without a complete arguments file the next updater would run on stale or no arguments.
    void argsFileNotWritable()
    {
        const QString tempDir = path("session");
        const QString record = path("record");
        QVERIFY(makeStandIn(tempDir + "/SharedSupport/update.app", ProcessTools::updaterExecutableName(), record));
        // A folder with a child now occupies the arguments path, so no regular file can be written
        // there.
        QVERIFY(QDir().mkpath(Configuration::argsFilePath() + "/blocked"));

        ProcessTools::Failure failure;
        QVERIFY(!ProcessTools::startClientUpdater(tempDir, Configuration::argsFilePath(),
                                                  Configuration::argsFileContent(
                                                      {"--clientupdate", "client_macosx", "3", "#"}),
                                                  &failure));
        QCOMPARE(failure.kind, ProcessTools::Failure::ArgsFileNotWritten);
        QCOMPARE(failure.path, Configuration::argsFilePath());
        QTest::qWait(500);
        QVERIFY(!QFile::exists(record));
    }

    // An old entry that cannot be written through (here a link into a missing folder) is
    // removed, not left for the next updater.
    void oldEntryRemovedFirst()
    {
        const QString tempDir = path("session");
        const QString record = path("record");
        QVERIFY(makeStandIn(tempDir + "/SharedSupport/update.app", ProcessTools::updaterExecutableName(), record));
        // A symbolic link at the arguments path points into a folder that does not exist, so
        // writing through the link would fail.
        QVERIFY(QFile::link(path("missing/args"), Configuration::argsFilePath()));

        QVERIFY(ProcessTools::startClientUpdater(tempDir, Configuration::argsFilePath(),
                                                 Configuration::argsFileContent({"--clientupdate"})));
        // The link itself must be gone, replaced by a regular entry rather than followed.
        QVERIFY(!QFileInfo(Configuration::argsFilePath()).isSymLink());
        // readArgsFile returns an empty first element, followed by the single argument written.
        QCOMPARE(Configuration::readArgsFile(), QStringList({"", "--clientupdate"}));
        // A non-empty record shows the updater still starts once the old entry is replaced.
        QVERIFY(!waitForRecord(record).isEmpty());
    }

    void missingUpdaterNotStarted()
    {
        ProcessTools::Failure failure;
        // No bundle exists below "nothing", so the start fails. failure.path names the executable
        // the start looked for.
        QVERIFY(!ProcessTools::startClientUpdater(path("nothing"), Configuration::argsFilePath(),
                                                  Configuration::argsFileContent({"--clientupdate"}), &failure));
        QCOMPARE(failure.kind, ProcessTools::Failure::NotStarted);
        QCOMPARE(failure.path, path("nothing/SharedSupport/update.app/Contents/MacOS/update"));
    }

    void missingClientNotStarted()
    {
        ProcessTools::Failure failure;
        // The install folder ends in "Contents/". The reported path still has a single separator
        // before MacOS.
        QVERIFY(!ProcessTools::startVx3Client(path("Applications/Voxtrel 3 Client.app/Contents/"),
                                              Configuration::clientExecutableName(), &failure));
        QCOMPARE(failure.kind, ProcessTools::Failure::NotStarted);
        QCOMPARE(failure.path, path("Applications/Voxtrel 3 Client.app/Contents/MacOS/vx3client_mac"));
    }

    // Both spellings of the install folder must lead to the same executable and working folder.
    void startVx3Client_data()
    {
        QTest::addColumn<QString>("installDir");
        QTest::newRow("trailing slash") << "Voxtrel 3 Client.app/Contents/";
        QTest::newRow("no trailing slash") << "Voxtrel 3 Client.app/Contents";
    }

    void startVx3Client()
    {
        QFETCH(QString, installDir);
        const QString bundle = path("Applications/Voxtrel 3 Client.app");
        const QString record = path("record");
        QVERIFY(makeStandIn(bundle, Configuration::clientExecutableName(), record));

        QVERIFY(
            ProcessTools::startVx3Client(path("Applications/" + installDir), Configuration::clientExecutableName()));
        // pwd prints the bundle's Contents/MacOS in both rows, so the trailing separator changes
        // nothing.
        QCOMPARE(waitForRecord(record), QFile::encodeName(bundle + "/Contents/MacOS") + "\n");
    }

    void launcherRefuses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("changeable"); // what another user could change, below X.app
        QTest::newRow("not executable") << "app" << false << QString();
        QTest::newRow("name with a path") << "../MacOS/app" << true << QString();
        // No file of this name exists in Contents/MacOS.
        QTest::newRow("missing") << "other" << true << QString();
        QTest::newRow("another user's program") << "app" << true << "Contents/MacOS/app";
        QTest::newRow("a library folder others can write") << "app" << true << "Contents/Frameworks";
        // ".." below X.app is the environment folder that holds the bundle.
        QTest::newRow("a folder above the bundle others can write") << "app" << true << "..";
    }

    void launcherRefuses()
    {
        QFETCH(QString, name);
        QFETCH(bool, executable);
        QFETCH(QString, changeable);
        const QString bundle = path("X.app");
        QVERIFY(makeStandIn(bundle, "app", path("record")));
        if (!executable)
            QVERIFY(QFile::setPermissions(bundle + "/Contents/MacOS/app", QFile::ReadOwner | QFile::WriteOwner));
        // Handing a file to another owner with lchown needs root. The skip text states that the
        // launcher's owner checks apply only to root's starts.
        if (!changeable.isEmpty() && getuid() != 0)
            QSKIP("only root's starts are held to the bundle's owners");
        // A path ending in "/app" is the program itself. lchown gives it owner and group 65534
        // without following links.
        if (changeable.endsWith("/app")) {
            QVERIFY(lchown(QFile::encodeName(bundle + "/" + changeable).constData(), 65534, 65534) == 0);
        } else if (!changeable.isEmpty()) {
            QVERIFY(QDir().mkpath(bundle + "/" + changeable));
            QVERIFY(chmod(QFile::encodeName(bundle + "/" + changeable).constData(), 0777) == 0);
        }
        QVERIFY(!AppLauncher::launch(bundle, name));
        QTest::qWait(300);
        QVERIFY(!QFile::exists(path("record")));
    }
};

QTEST_GUILESS_MAIN(ProcessToolsTest)
#include "processtoolstest.moc"
