// "update.ini": the [current] session record, the [update] network settings, and the copy that the
// updater step leaves for the client step's updater.
#include "configuration.h"
#include "updateinidata.h"

#include "common/callfaults.h"
#include "common/clientbundle.h"
#include "common/tempenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <sys/time.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Relative path from a SharedSupport folder to the folder the updater runs from. The iniPath test
// shows that iniPath then resolves to the SharedSupport folder that holds update.app, not to the
// folder the updater runs in.
const QString kUpdaterRelPath = QStringLiteral("update.app/Contents/MacOS");

} // namespace

// Each test function starts from a fresh TempEnvironment that init builds. The application dir is
// pointed at a fake updater under m_bundle, so every UpdateIniData path and every Configuration
// path lands inside the temp tree and never in a real bundle.
class UpdateIniDataTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempEnvironment> m_root; // the temp folder is its "tmp"
    // init does not create this folder directly; the mkpath in runUpdaterFrom makes it as a parent
    // of the updater folder, so the record's folder exists before any test writes iniPath.
    QString m_bundle; // stands for the client bundle's SharedSupport folder
    // A second update.ini is written here. updateSettings shows that readUpdateSettings ignores
    // its [update] group, and sessionCopyTakesChannelFromConfigFolder shows that the session copy
    // takes its [Channel] from here.
    QString m_config;
    // The folder is created in init because get rejects a record whose dir names a path that does
    // not exist, as the "dir removed" row shows.
    QString m_session;

    // Puts the updater that the folder helpers see into `sharedSupport`.
    static void runUpdaterFrom(const QString &sharedSupport)
    {
        // For example, with sharedSupport "/t/Client.app/Contents/SharedSupport" this gives
        // "/t/Client.app/Contents/SharedSupport/update.app/Contents/MacOS".
        const QString appDir = sharedSupport + "/" + kUpdaterRelPath;
        QDir().mkpath(appDir);
        // Every path derived from the application dir follows this override until cleanup clears
        // it, so calling this again moves iniPath to another folder in the middle of a test.
        Configuration::setApplicationDirForTesting(appDir);
    }

private slots:
    // Qt Test runs init before every test function and every data row, so each row gets an empty
    // tree and a fresh override.
    void init()
    {
        // Assigning a new unique_ptr destroys the previous row's environment before this row uses
        // the new one.
        m_root = std::make_unique<TempEnvironment>();
        QVERIFY(m_root->isValid());
        m_bundle = m_root->path("Client.app/Contents/SharedSupport");
        m_config = m_root->path("config");
        // The fault and cleanup tests expect "voxtrel_temp_0" to be the only entry left in the
        // temp folder, so nothing else may be created there except by the code under test.
        m_session = m_root->tmp() + "/voxtrel_temp_0";
        QDir().mkpath(m_session);
        runUpdaterFrom(m_bundle);
    }

    // An empty string clears the override, so the next test's init is the only thing that sets the
    // application dir again.
    void cleanup() { Configuration::setApplicationDirForTesting(QString()); }

    // Another user owns the folder and has put a link to root's file under the settings file's
    // name: the record is written to a file of its own, in both directions of the edit.
    void linkUnderTheName_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::newRow("session record written") << false;
        QTest::newRow("session record removed") << true;
    }

    // Runs once per data row: once through modify and once through removeCurrent.
    void linkUnderTheName()
    {
        QFETCH(bool, remove);
        // Changing the owner of a link and a folder to another uid with lchown requires root, so
        // other users skip the test.
        if (getuid() != 0)
            QSKIP("only root can give a link to another user");
        // The link target stands for a file of root's outside the record's folder. Its bytes are
        // compared after the edit to prove the edit did not write through the link.
        const QString target = m_root->path("rootonly.ini");
        const QByteArray rootContent = "[current]\nversion=1\n";
        QVERIFY(ClientBundle::writeFile(target, rootContent));
        QVERIFY(QDir().mkpath(m_bundle));
        // The link sits under the record's own name, so a plain open of iniPath would follow it
        // into the target.
        QVERIFY(QFile::link(target, UpdateIniData::iniPath()));
        // lchown changes the link itself and not its target, so the target keeps root as its owner
        // while the name and the folder belong to another user.
        for (const QString &path : {UpdateIniData::iniPath(), m_bundle})
            QVERIFY(lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        if (remove)
            QVERIFY(UpdateIniData::removeCurrent());
        else
            QVERIFY(UpdateIniData::modify(7, m_session, "/client", "client_macosx"));
        QCOMPARE(ClientBundle::readFile(target), rootContent);
        // Whichever edit ran, the name now holds a regular file rather than the link.
        QCOMPARE(QFileInfo(UpdateIniData::iniPath()).isSymLink(), false);
        int version = 0;
        // get succeeds only after modify; removeCurrent leaves no [current] group, so get reports
        // the record as unusable.
        QCOMPARE(UpdateIniData::get(&version, nullptr, nullptr, nullptr), !remove);
    }

    void iniPathIsBesideTheUpdater() { QCOMPARE(UpdateIniData::iniPath(), m_bundle + "/update.ini"); }

    void roundTripKeepsOtherGroups()
    {
        // Groups that the edit does not own are seeded first; the round trip must carry them over
        // unchanged.
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(), "[Channel]\nbeta=true\n\n[update]\nstreams=3\n"));
        QVERIFY(UpdateIniData::modify(41, m_session, "/client/Contents", "update_macosx"));
        // The second modify overwrites the first. The é, given as UTF-8 bytes, checks that a
        // non-ASCII vx3dir survives being stored in the INI file.
        QVERIFY(UpdateIniData::modify(42, m_session, QString::fromUtf8("/cli\xc3\xa9nt/Contents"), "update_macosx"));

        int version = 0;
        QString type, dir, vx3dir;
        QVERIFY(UpdateIniData::get(&version, &type, &dir, &vx3dir));
        QCOMPARE(version, 42);
        QCOMPARE(type, QString("update_macosx"));
        QCOMPARE(dir, m_session);
        QCOMPARE(vx3dir, QString::fromUtf8("/cli\xc3\xa9nt/Contents"));
        // With null for every out-parameter, get still reports whether the record is usable.
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));

        // A separate QSettings reader confirms that the [Channel] and [update] groups survived
        // both edits.
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        QCOMPARE(settings.value("Channel/beta").toString(), QString("true"));
        QCOMPARE(settings.value("update/streams").toInt(), 3);
    }

    void getRejectsUnusableRecords_data()
    {
        QTest::addColumn<QByteArray>("current"); // body of [current]; @DIR@ stands for the session folder
        QTest::addColumn<bool>("usable");
        // The rows show which records are usable: they need a non-empty type, an integer version
        // and a non-empty dir that exists, and vx3dir may be empty.
        QTest::newRow("complete") << QByteArray("version=5\ndir=@DIR@\nvx3dir=/c\ntype=t\n") << true;
        QTest::newRow("empty vx3dir") << QByteArray("version=5\ndir=@DIR@\nvx3dir=\ntype=t\n") << true;
        QTest::newRow("no type") << QByteArray("version=5\ndir=@DIR@\nvx3dir=/c\n") << false;
        QTest::newRow("empty type") << QByteArray("version=5\ndir=@DIR@\ntype=\n") << false;
        QTest::newRow("no version") << QByteArray("dir=@DIR@\ntype=t\n") << false;
        // "5a" is not a whole integer, so the record is rejected rather than read as version 5.
        QTest::newRow("version not a number") << QByteArray("version=5a\ndir=@DIR@\ntype=t\n") << false;
        QTest::newRow("empty dir") << QByteArray("version=5\ndir=\ntype=t\n") << false;
        // The dir value names a folder under the session folder that was never created.
        QTest::newRow("dir removed") << QByteArray("version=5\ndir=@DIR@/gone\ntype=t\n") << false;
        // An empty value makes the test write a file with only an [update] group and no [current]
        // group at all.
        QTest::newRow("no group") << QByteArray() << false;
    }

    void getRejectsUnusableRecords()
    {
        QFETCH(QByteArray, current);
        QFETCH(bool, usable);
        // A file is always written for this test; the "no group" row gets a file without a
        // [current] group rather than no file.
        QByteArray content = current.isEmpty() ? QByteArray("[update]\nstreams=2\n") : "[current]\n" + current;
        // The placeholder is replaced so that dir names the real session folder, which exists.
        content.replace("@DIR@", m_session.toUtf8());
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(), content));

        int version = -1;
        // Sentinel values reveal whether a rejected record leaves every out-parameter untouched.
        QString type = "x", dir = "x", vx3dir = "x";
        // The type must be stored even when the caller does not ask for it.
        QCOMPARE(UpdateIniData::get(&version, nullptr, &dir, &vx3dir), usable);
        QCOMPARE(UpdateIniData::get(&version, &type, &dir, &vx3dir), usable);
        if (usable) {
            QCOMPARE(version, 5);
            QCOMPARE(type, QString("t"));
            QCOMPARE(dir, m_session);
        } else {
            // Nothing is written back on rejection, not even fields that were valid, such as
            // version 5 in the "no type" row.
            QCOMPARE(version, -1);
            QCOMPARE(type, QString("x"));
            QCOMPARE(dir, QString("x"));
            QCOMPARE(vx3dir, QString("x"));
        }
    }

    void updateSettings_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<int>("streams");
        // Streams defaults to 6 when it is missing, zero, negative or not a number; the positive
        // values 20 and 1 are kept as they are. Proxy stays empty unless the [update] group sets
        // it.
        QTest::newRow("no file") << QByteArray() << "" << 6;
        QTest::newRow("streams 0") << QByteArray("[update]\nstreams=0\n") << "" << 6;
        QTest::newRow("streams negative") << QByteArray("[update]\nstreams=-2\n") << "" << 6;
        QTest::newRow("streams text") << QByteArray("[update]\nstreams=many\n") << "" << 6;
        QTest::newRow("streams 20") << QByteArray("[update]\nstreams=20\nproxy=http://proxy.test\n")
                                    << "http://proxy.test" << 20;
        QTest::newRow("streams 1") << QByteArray("[update]\nstreams=1\n") << "" << 1;
        // Keys of the same names in another group are ignored; only the [update] group counts.
        QTest::newRow("other group only") << QByteArray("[Channel]\nstreams=3\nproxy=x\n") << "" << 6;
    }

    void updateSettings()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, proxy);
        QFETCH(int, streams);
        // An empty ini value means no record file is written at all, which gives the "no file"
        // row.
        if (!ini.isEmpty())
            QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(), ini));
        // Only [Channel] is read there.
        QVERIFY(ClientBundle::writeFile(m_config + "/update.ini", "[update]\nstreams=9\nproxy=http://not-this.test\n"));
        Configuration config;
        // The result lands in m_Proxy and m_Streams, which are checked directly.
        config.readUpdateSettings(UpdateIniData::iniPath());
        QCOMPARE(config.m_Proxy, proxy);
        QCOMPARE(config.m_Streams, streams);
    }

    void sessionCopyForTheClientStep()
    {
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(),
                                        "[Channel]\nalpha=http://alpha.test/img\nalphaRevno=77\n\n"
                                        "[update]\nproxy=http://proxy.test:8080\nstreams=11\n"));
        // The record is written with type update_macosx.
        QVERIFY(UpdateIniData::modify(77, m_session, m_root->path("Client.app/Contents"), "update_macosx"));
        const QString sessionSharedSupport = m_session + "/SharedSupport";
        // The session's SharedSupport folder does not exist yet, so modifyTempIni has to create it
        // before writing the copy.
        QVERIFY(UpdateIniData::modifyTempIni(sessionSharedSupport));

        QSettings copy(sessionSharedSupport + "/update.ini", QSettings::IniFormat);
        QCOMPARE(copy.value("current/version").toInt(), 77);
        QCOMPARE(copy.value("current/dir").toString(), m_session);
        QCOMPARE(copy.value("current/vx3dir").toString(), m_root->path("Client.app/Contents"));
        // The copy's type is client_macosx even though the record's type is update_macosx.
        // Version, dir and vx3dir are copied unchanged.
        QCOMPARE(copy.value("current/type").toString(), QString("client_macosx"));

        // The client step's updater runs from the session copy and finds the same settings.
        runUpdaterFrom(sessionSharedSupport);
        // iniPath follows the new override into the session copy, so every later read in this test
        // uses the copy.
        QCOMPARE(UpdateIniData::iniPath(), sessionSharedSupport + "/update.ini");
        Configuration config;
        config.readUpdateSettings(UpdateIniData::iniPath());
        QCOMPARE(config.m_Proxy, QString("http://proxy.test:8080"));
        QCOMPARE(config.m_Streams, 11);
        // Both the config folder and m_config's update.ini are empty in this test, so the
        // [Channel] group carried into the copy is the only source of the channel. Its alpha entry
        // gives channel 2.
        config.getUpdateChannel();
        QCOMPARE(config.m_Channel, 2);
        QCOMPARE(config.m_Version, 77);
        // A trailing slash is added to the alpha URL, which was written without one.
        QCOMPARE(imageBaseUrl, QString("http://alpha.test/img/"));
        int version = 0;
        QString type, dir, vx3dir;
        // get accepts the copy as a usable record, and its vx3dir still names the client bundle's
        // Contents folder.
        QVERIFY(UpdateIniData::get(&version, &type, &dir, &vx3dir));
        QCOMPARE(vx3dir, m_root->path("Client.app/Contents"));
    }

    void sessionCopyTakesChannelFromConfigFolder()
    {
        // The config folder's [Channel] sets beta, while the bundle record's [Channel] sets alpha.
        QVERIFY(ClientBundle::writeFile(m_config + "/update.ini", "[Channel]\nbeta=true\n"));
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(), "[Channel]\nalpha=http://ignored.test/\n"));
        QVERIFY(UpdateIniData::modify(5, m_session, "/c", "update_macosx"));
        // The copy is made while the config folder's file still exists.
        QVERIFY(UpdateIniData::modifyTempIni(m_session + "/SharedSupport"));

        QFile::remove(m_config + "/update.ini"); // the second step must manage without it
        runUpdaterFrom(m_session + "/SharedSupport");
        Configuration config;
        config.getUpdateChannel();
        // Channel 1 with the default image URL shows that the copy took beta from the config
        // folder and dropped the record's alpha, because the config file was removed before this
        // read.
        QCOMPARE(config.m_Channel, 1);
        QCOMPARE(imageBaseUrl, Configuration::defaultImageBaseUrl());
        config.readUpdateSettings(UpdateIniData::iniPath());
        // Neither file had an [update] group, so the copy gets the default of 6 streams and no
        // proxy.
        QCOMPARE(config.m_Streams, 6);
        QCOMPARE(config.m_Proxy, QString());
    }

    // Every write of a record, in each of its copies, is checked: a failure of any call is
    // reported, the record keeps its former content whole, and neither the private copy in the
    // temp folder nor a fresh file beside the record stays behind.
    void failedWritesAreReportedAndLeaveTheRecordAsItWas_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("where"); // @R@: the record's folder, @T@: the temp folder
        using C = CallFaults::Kind;
        // Each entry names a fault kind and a path pattern. After the placeholders are replaced,
        // the pattern is handed to CallFaults::fail.
        const struct
        {
            const char *name;
            C kind;
            const char *where;
        } faults[] = {
            {"fresh record, created", C::Create, "@R@/*update.ini"},
            {"fresh record, write", C::Write, "@R@/*update.ini"},
            {"fresh record, sync", C::Sync, "@R@/*update.ini"},
            {"fresh record, rename", C::Rename, "@R@/*update.ini"},
            {"record's folder, sync", C::Sync, "@R@$"},
            {"record unreadable", C::Read, "@R@/update.ini$"},
            {"private folder", C::MakeFolder, "@T@/update.ini."},
            {"private copy, write", C::Write, "@T@/update.ini."},
            // QSettings' own write of the edited copy, flushed from its buffer at the commit.
            {"private copy, settings' write", C::Write, "@T@/update.ini.*/#"},
            {"private copy, lock file", C::Create, "@T@/update.ini.*.lock"},
            {"private copy, rename", C::Rename, "@T@/update.ini.*/update.ini"},
            // Taken by QSettings for an empty file: the edit must not drop the other settings.
            {"private copy, read by the settings", C::Read, "@T@/update.ini.*/update.ini$"},
        };
        // Each of the 12 faults is crossed with all three operations, giving 36 rows; the four
        // extra rows below bring the total to 40.
        for (const char *operation : {"modify", "removeCurrent", "modifyTempIni"}) {
            for (const auto &fault : faults)
                QTest::newRow(qPrintable(QString("%1, %2").arg(operation, fault.name)))
                    << QString(operation) << int(fault.kind) << QString(fault.where);
        }
        // removeLast writes a record whose only group is [current], so removing it leaves an empty
        // record. These rows fault the unlink of the record and the sync of its folder.
        QTest::newRow("removeCurrent of the last group, unlink") << "removeLast" << int(C::Unlink) << "@R@/update.ini$";
        QTest::newRow("removeCurrent of the last group, folder sync") << "removeLast" << int(C::Sync) << "@R@$";
        // @B@ is the bundle folder. modifyTempIni reads the bundle's own record as the source of
        // the copy, and that read is faulted here.
        QTest::newRow("modifyTempIni, own record unreadable") << "modifyTempIni" << int(C::Read) << "@B@/update.ini$";
        // Starting with "modifyTempIni" makes the copy the target, but no copy is seeded, so the
        // session's SharedSupport folder is missing and the faulted folder creation is the step
        // that fails.
        QTest::newRow("modifyTempIni, session's folder not made")
            << "modifyTempIni, no folder" << int(C::MakeFolder) << "@R@$";
    }

    void failedWritesAreReportedAndLeaveTheRecordAsItWas()
    {
        QFETCH(QString, operation);
        QFETCH(int, kind);
        QFETCH(QString, where);
        // The full record holds all three groups, so any loss of a group during a failed edit
        // shows in the byte comparison.
        const QByteArray own = "[Channel]\nbeta=true\n\n[current]\ndir=" + m_session.toUtf8()
                             + "\ntype=update_macosx\nversion=41\nvx3dir=/client\n\n[update]\nstreams=3\n";
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(), operation == "removeLast"
                                                                      ? "[current]\ndir=" + m_session.toUtf8()
                                                                            + "\ntype=update_macosx\nversion=41\n"
                                                                      : own));
        const bool tempCopy = operation.startsWith("modifyTempIni");
        const QString folder = tempCopy ? m_session + "/SharedSupport" : m_bundle;
        // Only plain modifyTempIni rows seed an existing copy with version 40; the test then
        // checks that a failed write leaves that copy as it was.
        if (operation == "modifyTempIni")
            QVERIFY(ClientBundle::writeFile(folder + "/update.ini", "[current]\nversion=40\n"));
        const QString record = folder + "/update.ini";
        // Snapshot of the target before the call. The existence check after the call relies on
        // before being null when there is no file.
        const QByteArray before = ClientBundle::readFile(record);
        where.replace("@R@", folder).replace("@T@", m_root->tmp()).replace("@B@", m_bundle);

        // One fault of the given kind is armed with EIO for calls whose path matches where.
        CallFaults::fail(CallFaults::Kind(kind), QFile::encodeName(where), EIO);
        // A lambda so that the same write can be run again, without faults, in the folder-sync
        // case.
        const auto write = [&] {
            if (operation == "modify")
                return UpdateIniData::modify(42, m_session, "/client", "update_macosx");
            if (tempCopy)
                return UpdateIniData::modifyTempIni(folder);
            return UpdateIniData::removeCurrent();
        };
        const bool written = write();
        // The failure count is taken before disarming.
        const int fired = CallFaults::failures();
        CallFaults::disarm();
        // Exactly one call failed, which proves the pattern really matched a call the operation
        // makes rather than passing trivially.
        QCOMPARE(fired, 1);
        QVERIFY(!written);
        const QByteArray after = ClientBundle::readFile(record);
        // Only rows whose pattern names the folder itself, ending in "$", with a Sync fault take
        // this path.
        if (where.endsWith("$") && kind == CallFaults::Sync) {
            // The folder's sync comes after the new record has taken its name: it is there whole
            // (a clean write gives the same), only not known to be on stable storage.
            QVERIFY(write());
            QCOMPARE(ClientBundle::readFile(record), after);
        } else {
            // In every other case the target is byte-identical to before, and it exists only if it
            // existed before.
            QCOMPARE(after, before);
            QCOMPARE(QFileInfo::exists(record), !before.isNull());
        }
        // The private copy's folder is gone from the temp folder even though the call failed.
        QCOMPARE(QDir(m_root->tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"voxtrel_temp_0"});
        // The pattern catches any sibling whose name contains update.ini followed by more
        // characters, such as a fresh file or a lock file.
        QCOMPARE(QDir(folder).entryList({"*update.ini?*"}, QDir::AllEntries | QDir::Hidden), QStringList{});
    }

    // A lock file that could not be removed once never holds up a later write of the record:
    // no write waits for a lock, and nothing of it stays.
    void lockFileLeftOnceDoesNotStall_data()
    {
        QTest::addColumn<QString>("where"); // @S@: the session folder, @T@: the temp folder
        // The lock file of the session copy itself, beside that copy.
        QTest::newRow("beside the session record") << "@S@/SharedSupport/update.ini.lock";
        // The lock file inside the private copy's folder in the temp folder.
        QTest::newRow("of the private copy") << "@T@/update.ini.*/update.ini.lock";
    }

    void lockFileLeftOnceDoesNotStall()
    {
        QFETCH(QString, where);
        where.replace("@S@", m_session).replace("@T@", m_root->tmp());
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(),
                                        "[Channel]\nbeta=true\n\n[update]\nproxy=http://proxy.test:3\n"));
        // Gives the bundle a usable record, which modifyTempIni needs as its source.
        QVERIFY(UpdateIniData::modify(42, m_session, "/client", "update_macosx"));
        // Only the unlink of the lock file fails, with EIO.
        CallFaults::fail(CallFaults::Unlink, QFile::encodeName(where), EIO);
        const bool written = UpdateIniData::modifyTempIni(m_session + "/SharedSupport");
        // Zero sleeps shows that the write never waited for a lock to be released.
        const int sleeps = CallFaults::sleeps();
        CallFaults::disarm();
        QVERIFY(written);
        QCOMPARE(sleeps, 0);
        QSettings copy(m_session + "/SharedSupport/update.ini", QSettings::IniFormat);
        QCOMPARE(copy.value("current/version").toInt(), 42);
        // The copy carries the record's [update] and [Channel] groups along with [current].
        QCOMPARE(copy.value("update/proxy").toString(), QString("http://proxy.test:3"));
        QCOMPARE(copy.value("Channel/beta").toString(), QString("true"));
        // Only the copy is left in the session folder; the lock file does not stay even though its
        // unlink failed.
        QCOMPARE(QDir(m_session + "/SharedSupport").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"update.ini"});
        QCOMPARE(QDir(m_root->tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"voxtrel_temp_0"});
    }

    // A private folder of a record copy whose removal failed stays in the temp folder; a later
    // start removes it once the process that made it is gone, and nothing else.
    void abandonedCopiesAreRemovedOnceTheirProcessIsGone()
    {
        const QString tmp = m_root->tmp();
        QVERIFY(UpdateIniData::modify(42, m_session, "/client", "update_macosx"));
        // Unlinks under the private-copy prefix in the temp folder fail with EIO.
        CallFaults::fail(CallFaults::Unlink, QFile::encodeName(tmp + "/update.ini."), EIO, true);
        // removeCurrent still reports success even though its private folder could not be removed.
        const bool written = UpdateIniData::removeCurrent();
        CallFaults::disarm();
        QVERIFY(written);
        const QStringList left = QDir(tmp).entryList({"update.ini.*"}, QDir::Dirs | QDir::Hidden);
        QCOMPARE(left.size(), 1);
        // The leftover folder's name starts with update.ini.<own pid>., which is how a later start
        // tells whose copy it is.
        QVERIFY(left.first().startsWith(QString("update.ini.%1.").arg(getpid())));

        // A process that has ended, and folders under its pid: the own one goes, a link to
        // a folder, a file and a folder of another name stay.
        const pid_t gone = fork();
        // The child exits at once; reaping it with waitpid below makes its pid one of an ended
        // process.
        if (gone == 0)
            _exit(0);
        QVERIFY(gone > 0);
        QVERIFY(waitpid(gone, nullptr, 0) == gone);
        const QString dead = QString("update.ini.%1.").arg(gone);
        // A private folder under the ended pid that holds a record. It is the only entry that
        // should be removed.
        QVERIFY(ClientBundle::writeFile(tmp + "/" + dead + "aB3xYz/update.ini", "[current]\n"));
        QVERIFY(ClientBundle::writeFile(m_root->path("elsewhere/keep"), "x"));
        // A link under the ended pid's name that points to a folder outside the temp folder. The
        // link and its target must both stay.
        QVERIFY(QFile::link(m_root->path("elsewhere"), tmp + "/" + dead + "linked"));
        QVERIFY(ClientBundle::writeFile(tmp + "/" + dead + "file", "x"));
        // A folder with another prefix but the same pid; it stays.
        QVERIFY(QDir().mkpath(tmp + "/" + QString("settings.%1.aB3xYz").arg(gone)));

        // The count is 1 because this process's own leftover folder stays; its process is still
        // running.
        QCOMPARE(UpdateIniData::removeAbandonedCopies(), 1);
        QStringList expected = left
                             + QStringList{dead + "file", dead + "linked", QString("settings.%1.aB3xYz").arg(gone),
                                           "voxtrel_temp_0"};
        expected.sort();
        // The listing must hold exactly the own leftover folder, the three entries that stay and
        // the session folder, sorted by name.
        QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 expected);
        QVERIFY(QFile::exists(m_root->path("elsewhere/keep")));
    }

    // An earlier version named its private copies "update.ini.XXXXXX", without the process: a
    // start removes the user's own such folder once neither it nor anything in it has changed
    // for an hour (an edit uses it for a moment), and nothing else of the name.
    void earlierVersionsCopiesAreRemovedOnceLongUntouched_data()
    {
        QTest::addColumn<QString>("name");
        // "folder", "link" (to an aged folder elsewhere), "file", "nested" (a folder holding one)
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("folderAge"); // seconds since the last change
        QTest::addColumn<int>("contentAge");
        QTest::addColumn<bool>("removed");
        // Only a real folder whose own time and whose record's time are both older than an hour is
        // removed. A link, a file, a folder holding a subfolder, a recent or future time, or a
        // longer name all keep the entry.
        QTest::newRow("untouched for two hours") << "update.ini.aB3xYz"
                                                 << "folder" << 7200 << 7200 << true;
        QTest::newRow("just made") << "update.ini.aB3xYz"
                                   << "folder" << 0 << 0 << false;
        QTest::newRow("its record written just now") << "update.ini.aB3xYz"
                                                     << "folder" << 7200 << 0 << false;
        QTest::newRow("changed 50 minutes ago") << "update.ini.aB3xYz"
                                                << "folder" << 3000 << 3000 << false;
        QTest::newRow("changed in the future") << "update.ini.aB3xYz"
                                               << "folder" << -7200 << 7200 << false;
        QTest::newRow("a link to an old folder") << "update.ini.aB3xYz"
                                                 << "link" << 7200 << 7200 << false;
        QTest::newRow("a file of the name") << "update.ini.aB3xYz"
                                            << "file" << 7200 << 7200 << false;
        QTest::newRow("holding a folder") << "update.ini.aB3xYz"
                                          << "nested" << 7200 << 7200 << false;
        // One character longer than the removable name, so this folder does not match.
        QTest::newRow("another name") << "update.ini.aB3xYz1"
                                      << "folder" << 7200 << 7200 << false;
    }

    void earlierVersionsCopiesAreRemovedOnceLongUntouched()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, folderAge);
        QFETCH(int, contentAge);
        QFETCH(bool, removed);
        const QString tmp = m_root->tmp();
        const QString entry = tmp + "/" + name;
        // For a link, the aged folder lives elsewhere and the entry is a link pointing to it.
        const QString folder = kind == "link" ? m_root->path("elsewhere") : entry;
        // lutimes sets the access and modification times without following a link. A negative
        // number of seconds gives a time in the future.
        const auto age = [](const QString &path, int seconds) {
            const time_t when = time(nullptr) - seconds;
            const struct timeval times[2] = {{when, 0}, {when, 0}};
            return ::lutimes(QFile::encodeName(path).constData(), times) == 0;
        };
        if (kind == "file") {
            QVERIFY(ClientBundle::writeFile(entry, "[current]\n"));
            QVERIFY(age(entry, folderAge));
        } else {
            QVERIFY(ClientBundle::writeFile(folder + "/update.ini", "[current]\n"));
            if (kind == "nested") {
                QVERIFY(QDir().mkpath(folder + "/inner"));
                QVERIFY(age(folder + "/inner", contentAge));
            }
            // Limits the folder to owner read, write and search permissions.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(age(folder + "/update.ini", contentAge));
            // The folder is aged last, because writing update.ini and making "inner" both update
            // the folder's modification time.
            QVERIFY(age(folder, folderAge));
            // The link is made after aging, so only the target folder carries the old times.
            if (kind == "link")
                QVERIFY(QFile::link(folder, entry));
        }

        QCOMPARE(UpdateIniData::removeAbandonedCopies(), removed ? 1 : 0);
        // exists follows links and is false for a dangling link, so isSymLink covers the link
        // itself.
        QCOMPARE(QFileInfo::exists(entry) || QFileInfo(entry).isSymLink(), !removed);
        // Whatever is inside the entry, or the file itself, must survive unless the entry was
        // removed.
        QVERIFY(QFileInfo::exists(folder + (kind == "file" ? "" : "/update.ini")) || removed);
    }

    void sessionCopyNotWrittenWithoutUsableRecord()
    {
        // The record has no type, so get rejects it.
        QVERIFY(ClientBundle::writeFile(UpdateIniData::iniPath(),
                                        "[current]\nversion=5\ndir=" + m_session.toUtf8() + "\n[update]\nstreams=4\n"));
        // Reported: the client step's updater must not be started without its record.
        QVERIFY(!UpdateIniData::modifyTempIni(m_session + "/SharedSupport"));
        // No copy file is created.
        QVERIFY(!QFile::exists(m_session + "/SharedSupport/update.ini"));
    }
};

// Qt Test's main for tests without a GUI: it creates a QCoreApplication and runs each private slot
// as a test, with init before and cleanup after every one.
QTEST_GUILESS_MAIN(UpdateIniDataTest)
#include "updateinidatatest.moc"
