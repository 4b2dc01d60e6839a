// The updater step's self-update on a real session folder: patched, unpacked and gzip files in
// the new updater's layout, each checked against its hash, the permissions, the links into the
// session folder, the new "update.ini" record and the translation files.
#include "configuration.h"
#include "updateselfunziptaskspecification.h"
#include "updateinidata.h"

#include "common/callfaults.h"
#include "common/clientbundle.h"
#include "common/taskrunner.h"
#include "common/treesnapshot.h"
#include "common/updatefiles.h"

#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Paths relative to the installed bundle's Contents folder, and to the session folder, which the
// test expects to take the same layout.
const QString kExe = QStringLiteral("SharedSupport/update.app/Contents/MacOS/update");
const QString kConf = QStringLiteral("SharedSupport/update.app/Contents/Resources/qt.conf");
const QString kLib = QStringLiteral("Frameworks/libvx.dylib");
const QString kNamedUpdate = QStringLiteral("Resources/update");
} // namespace

// Each test function gets a fresh temporary folder with an installed client bundle, a session
// folder beside it and a list of five replace entries: a patched executable, an lzma2 container, a
// gzip library, a gzip file named like the updater, and a plain file.
class UpdateSelfUnzipTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_Dir;
    // Recreated in init before each test, so no test sees the files of another.
    std::unique_ptr<ClientBundle> m_Bundle;
    // Install and temp folders for the task; the task reads them through a pointer, so they must
    // outlive it.
    Configuration m_Config;
    // The task reads this list through a pointer; badFileFailsTheStep edits an entry in place
    // before the run.
    QList<ReplaceEntry> m_Entries;
    // The installed and the new updater executable; the patch turns m_Exe1 into m_Exe2.
    QByteArray m_Exe1, m_Exe2;

    // Path inside the session folder; m_TempDir is only set in init, so this is only usable from
    // then on.
    QString temp(const QString& name) const { return m_Config.m_TempDir + "/" + name; }

    // Expected hash and size come from content, the bytes the step must produce, while download is
    // what the session folder holds before the run, written under the patch name when one is
    // given, else under name. A failed write clears name, which init then catches.
    ReplaceEntry entry(const QString& name, const QString& target, const QByteArray& content,
                       const QByteArray& download, const QString& patch = QString())
    {
        ReplaceEntry e;
        e.group = ".";
        e.name = name;
        e.target = target;
        e.patch = patch;
        e.unpackedHash = ClientBundle::sha512Hex(content);
        e.unpackedSize = quint64(content.size());
        if (!ClientBundle::writeFile(temp(patch.isEmpty() ? name : patch), download))
            e.name.clear();
        return e;
    }

private slots:
    // Runs once: debug output off, and TaskSpecification* registered as a metatype, which Qt needs
    // before such pointers can be held in a QVariant.
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        qRegisterMetaType<TaskSpecification*>();
        // Two versions of a 64-bit Mach-O executable: v1 is installed, v2 is what patching v1 must
        // give.
        m_Exe1 = UpdateFiles::fixture("macho64_exe_v1");
        m_Exe2 = UpdateFiles::fixture("macho64_exe_v2");
        QVERIFY(!m_Exe1.isEmpty() && !m_Exe2.isEmpty());
    }

    // Runs before each test function, so each one starts from the same installed bundle and
    // session folder.
    void init()
    {
        m_Dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_Dir->isValid());
        m_Bundle = std::make_unique<ClientBundle>(m_Dir->path());
        m_Config.m_InstallDir = m_Bundle->contentsDir();
        // The session folder lies inside the temporary folder and goes with it.
        m_Config.m_TempDir = m_Dir->path() + "/session";
        // Both folders must exist, since the new updater's Contents is expected to link to them.
        QVERIFY(QDir().mkpath(temp("Frameworks")) && QDir().mkpath(temp("Plugins")));
        // The running updater is the installed one, with its session record and translations.
        QVERIFY(m_Bundle->addFile(kExe, m_Exe1));
        QVERIFY(m_Bundle->addFile("SharedSupport/translations/update_de.qm", "de"));
        QVERIFY(m_Bundle->addFile("SharedSupport/translations/update_fr.qm", "fr"));
        QVERIFY(m_Bundle->addFile("SharedSupport/translations/qt_de.qm", "qt"));
        // The installed updater's MacOS folder stands as the application folder, so Configuration
        // treats the installed updater as the running one; cleanup clears this.
        Configuration::setApplicationDirForTesting(m_Bundle->path("SharedSupport/update.app/Contents/MacOS"));
        // Version 57 and the session folder are what buildsTheNewUpdater later finds in the new
        // record.
        QVERIFY(UpdateIniData::modify(57, m_Config.m_TempDir, m_Bundle->contentsDir(), "update_macosx"));
        // A translation already in the session folder, so the test can check that present ones are
        // not overwritten.
        QVERIFY(ClientBundle::writeFile(temp("SharedSupport/translations/update_de.qm"), "already there"));

        const QByteArray conf = "[Paths]\nPlugins = PlugIns\n";
        // 50000 bytes give the gzip entry a real size, which the size fault then undercuts by one.
        const QByteArray lib(50000, 'L');
        // The order counts: badFileFailsTheStep picks entries 0 to 2 by position, and
        // onlyPlainEntries takes the plain entry from the end.
        m_Entries = {
            entry(kExe + "._lzma2_", kExe, m_Exe2, UpdateFiles::patch(m_Exe1, m_Exe2, true), kExe + "_patch_"),
            entry(kConf + "._lzma2_", kConf, conf, UpdateFiles::container(conf, false, m_Dir->path())),
            entry(kLib + ".gz", kLib, lib, UpdateFiles::gzip(lib)),
            entry(kNamedUpdate + ".gz", kNamedUpdate, "not the updater", UpdateFiles::gzip("not the updater")),
        };
        // A plain entry has no target, hash or patch; the test expects no sub task for it.
        ReplaceEntry plain;
        plain.group = ".";
        plain.name = "Plugins/plain.txt";
        QVERIFY(ClientBundle::writeFile(temp(plain.name), "plain"));
        m_Entries << plain;
        // An empty name marks a download that entry could not write.
        for (const ReplaceEntry& e : m_Entries)
            QVERIFY(!e.name.isEmpty());
    }

    // Runs after each test function, so the override does not carry into the next one.
    void cleanup() { Configuration::setApplicationDirForTesting(QString()); }

    void buildsTheNewUpdater()
    {
        const TreeSnapshot installedBefore = TreeSnapshot::take(m_Bundle->contentsDir());
        // 0.4 is this step's share of the whole progress: no reported value may go over it and the
        // final one must equal it.
        UpdateSelfUnzipTaskSpecification task(&m_Entries, &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        QCOMPARE(runTask(task), int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(spyTexts(messages), QStringList{"Patching " + kExe});
        // One sub task for each entry except the plain one.
        QCOMPARE(task.m_SubTasks.size(), 4);
        // 1e-9 allows for rounding when shares of 0.4 are added up.
        for (const auto& p : progress)
            QVERIFY(p.at(0).toReal() <= 0.4 + 1e-9);
        QCOMPARE(task.m_Progress, 0.4);

        const TreeSnapshot s = TreeSnapshot::take(m_Config.m_TempDir);
        QCOMPARE(s.node(kExe).content, m_Exe2);
        // The patched updater and the library get 0755, while the file named update outside the
        // updater app gets no execute bit, so the name alone does not decide.
        QCOMPARE(s.node(kExe).mode, 0755);
        // The installed executable stays beside the new one under "_old".
        QCOMPARE(s.node(kExe + "_old").content, m_Exe1);
        QCOMPARE(s.node(kLib).mode, 0755);
        QCOMPARE(s.node(kNamedUpdate).mode & 0111, 0);
        QCOMPARE(s.node(kConf).content, QByteArray("[Paths]\nPlugins = PlugIns\n"));
        // Packed files inside the new bundle are gone; the others stay in the session folder.
        QVERIFY(!s.contains(kExe + "._lzma2_") && !s.contains(kConf + "._lzma2_"));
        QVERIFY(s.contains(kLib + ".gz") && s.contains(kExe + "_patch_"));
        for (const char* folder : {"Frameworks", "Plugins"}) {
            // Frameworks and Plugins in the new updater app are symlinks whose target is the
            // session folder's own folder.
            const TreeSnapshot::Node link = s.node(QString("SharedSupport/update.app/Contents/") + folder);
            QCOMPARE(int(link.kind), int(TreeSnapshot::Node::Link));
            QCOMPARE(QString::fromUtf8(link.content), temp(folder));
        }
        QSettings ini(temp("SharedSupport/update.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value("current/version").toInt(), 57);
        QCOMPARE(ini.value("current/dir").toString(), m_Config.m_TempDir);
        QCOMPARE(ini.value("current/type").toString(), Configuration::defaultClientType(true));
        // Missing translations of the updater are copied, present ones kept, Qt's left out.
        QCOMPARE(s.node("SharedSupport/translations/update_de.qm").content, QByteArray("already there"));
        QCOMPARE(s.node("SharedSupport/translations/update_fr.qm").content, QByteArray("fr"));
        QVERIFY(!s.contains("SharedSupport/translations/qt_de.qm"));
        // The installed client was only read.
        QCOMPARE(TreeSnapshot::take(m_Bundle->contentsDir()).differences(installedBefore), QStringList{});
    }

    // A file that does not come out as the list says is not left for the new updater to use; the
    // bundle is still finished and the step fails.
    void badFileFailsTheStep_data()
    {
        // position picks the entry, fault how it is broken, and text is the expected message, with
        // %1 for the target and %2 for the name, both in the session folder.
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("patched file with another hash") << 0 << "hash"
                                                        << "Signature check failed for %1";
        QTest::newRow("unpacked file with another hash") << 1 << "hash"
                                                         << "Signature check failed for %1";
        QTest::newRow("gzip file over its size") << 2 << "size"
                                                 << "Could not unzip '%2' to '%1'";
        // The installed executable is deleted, so the patch has no base.
        QTest::newRow("patch without installed file") << 0 << "installed"
                                                      << "Could not patch '%1_old' to '%1'";
    }

    void badFileFailsTheStep()
    {
        QFETCH(int, position);
        QFETCH(QString, fault);
        QFETCH(QString, text);
        // A reference, so the change reaches the list the task reads.
        ReplaceEntry& e = m_Entries[position];
        if (fault == "hash")
            e.unpackedHash = ClientBundle::sha512Hex("other");
        else if (fault == "size")
            e.unpackedSize -= 1;
        else
            QVERIFY(QFile::remove(m_Bundle->path(e.target)));
        UpdateSelfUnzipTaskSpecification task(&m_Entries, &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QCOMPARE(runTask(task), int(TaskSpecification::STATE_FAILED));
        // Fill the expected message with the entry's session folder paths.
        text.replace("%2", temp(e.name)).replace("%1", temp(e.target));
        QVERIFY2(spyTexts(messages).contains(text), qPrintable(spyTexts(messages).join("\n")));
        // The broken file must not be left at its target.
        QVERIFY(!QFileInfo::exists(temp(e.target)));
        QVERIFY(QFileInfo(temp("SharedSupport/update.ini")).isFile());
    }

    // The new updater's record is what makes it continue this session: when any write of it
    // fails, the step fails, so that the client step is never started without it.
    void recordWriteFailureFailsTheStep_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("where"); // @S@: the session folder, @T@: the temp folder
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("fires"); // false: nothing may touch that file any more
        using C = CallFaults::Kind;
        // Each row names the kind of call that fails, a pattern for the path it fails on, the
        // errno it fails with, and whether it must fire at all.
        QTest::newRow("session record, write")
            << int(C::Write) << "@S@/SharedSupport/*update.ini" << int(ENOSPC) << true;
        QTest::newRow("session record, sync") << int(C::Sync) << "@S@/SharedSupport/*update.ini" << int(EIO) << true;
        QTest::newRow("session record, rename")
            << int(C::Rename) << "@S@/SharedSupport/*update.ini" << int(EROFS) << true;
        QTest::newRow("session record, created")
            << int(C::Create) << "@S@/SharedSupport/*update.ini" << int(EDQUOT) << true;
        QTest::newRow("session record's folder, sync") << int(C::Sync) << "@S@/SharedSupport$" << int(EIO) << true;
        QTest::newRow("private copy, write") << int(C::Write) << "@T@/update.ini." << int(ENOSPC) << true;
        QTest::newRow("private copy, lock file") << int(C::Create) << "@T@/update.ini.*.lock" << int(EIO) << true;
        // No lock file may be made beside the record, so this fault must never fire and the run
        // must finish with the record written.
        QTest::newRow("lock file beside the session record")
            << int(C::Create) << "@S@/SharedSupport/update.ini.lock" << int(EIO) << false;
    }

    void recordWriteFailureFailsTheStep()
    {
        QFETCH(int, kind);
        QFETCH(QString, where);
        QFETCH(int, error);
        QFETCH(bool, fires);
        where.replace("@S@", m_Config.m_TempDir).replace("@T@", QDir::tempPath());
        UpdateSelfUnzipTaskSpecification task(&m_Entries, &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        // Only the record's files match: the extractions before it run unharmed.
        CallFaults::fail(CallFaults::Kind(kind), QFile::encodeName(where), error);
        const int state = runTask(task);
        // The count is read before disarming.
        const int fired = CallFaults::failures();
        // Disarmed before any check, since a failed QCOMPARE returns at once and would leave the
        // fault armed for the tests after it.
        CallFaults::disarm();
        QCOMPARE(fired > 0, fires);
        QSettings ini(temp("SharedSupport/update.ini"), QSettings::IniFormat);
        if (!fires) {
            QCOMPARE(state, int(TaskSpecification::STATE_FINISHED));
            QCOMPARE(ini.value("current/version").toInt(), 57);
            return;
        }
        QCOMPARE(state, int(TaskSpecification::STATE_FAILED));
        QVERIFY2(spyTexts(messages).contains("Could not write the session record " + temp("SharedSupport/update.ini")),
                 qPrintable(spyTexts(messages).join("\n")));
        // No partial record: the file is there complete or not at all.
        QVERIFY(!QFileInfo::exists(temp("SharedSupport/update.ini")) || ini.value("current/version").toInt() == 57);
        // Neither temporary copies nor lock files of the record may be left in its folder.
        QCOMPARE(QDir(temp("SharedSupport"))
                     .entryList({".update.ini*", "update.ini.*"}, QDir::AllEntries | QDir::Hidden),
                 QStringList{});
    }

    // With only a plain entry no sub task is made, yet the links of the new updater app are still
    // made.
    void onlyPlainEntries()
    {
        QList<ReplaceEntry> plain{m_Entries.last()};
        UpdateSelfUnzipTaskSpecification task(&plain, &m_Config, nullptr, 0.4);
        QCOMPARE(runTask(task), int(TaskSpecification::STATE_FINISHED));
        QVERIFY(task.m_SubTasks.isEmpty());
        QVERIFY(QFileInfo(temp("SharedSupport/update.app/Contents/Frameworks")).isSymLink());
    }
};

QTEST_MAIN(UpdateSelfUnzipTest)
#include "updateselfunziptest.moc"
