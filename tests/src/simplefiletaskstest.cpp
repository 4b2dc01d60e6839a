// Folder, copy, delete and rename tasks and the delete list on real folders.
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "rollbackdatalist.h"

#include "common/clientbundle.h"
#include "common/taskrunner.h"
#include "common/treesnapshot.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Test slots share one temporary folder, which init empties before every slot and every data row.
// Each path a row names is relative to that folder, and at() turns it into a full path.
class SimpleFileTasksTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_Dir;
    // Plain string join with no cleanup, so at("a/f") gives "<tmp>/a/f" and at("") gives "<tmp>/".
    QString at(const QString& rel) const { return m_Dir.path() + "/" + rel; }
    // "name/" makes a folder, "link name target" a symbolic link, any other name a file.
    bool makeTree(const QStringList& paths) const
    {
        // An entry with exactly two spaces splits into three parts and is read as a link. Here
        // link[1] is the link's name and link[2] its target, both under the folder. So "link a/l
        // x" makes <tmp>/a/l point at <tmp>/x.
        for (const QString& p : paths) {
            const QStringList link = p.split(' ');
            // Files get the one-byte content "x". A trailing slash makes the folder and any
            // missing parents through mkpath.
            if (link.size() == 3 ? !QFile::link(at(link[2]), at(link[1]))
                                 : !(p.endsWith('/') ? QDir().mkpath(at(p)) : ClientBundle::writeFile(at(p), "x")))
                return false;
        }
        // The loop stops at the first entry that cannot be made. An empty list makes nothing and
        // counts as success.
        return true;
    }

private slots:
    // Turns off debug output from every logging category, so the test log shows only test results.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); }

    void init()
    {
        QVERIFY(m_Dir.isValid());
        // removeRecursively also deletes the root, so mkpath must recreate it. Without this, files
        // from the previous row would still be there.
        QDir(m_Dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(m_Dir.path()));
    }

    // "ok" is whether the task should finish. "text" is the expected message, with %1 standing for
    // the temporary folder; an empty text means no message.
    void dirCreate_data()
    {
        // Before: "name/" a folder, "name" a file.  Records: the folders created, in order.
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("text");
        // Only the levels that were missing are recorded, parent before child. "top" already
        // existed, so it gives no record.
        QTest::newRow("two levels missing")
            << QStringList{"top/"} << "top/mid/leaf" << true << QStringList{"top/mid", "top/mid/leaf"} << QString();
        QTest::newRow("already there") << QStringList{"top/mid/leaf/"} << "top/mid/leaf" << true << QStringList{}
                                       << QString();
        QTest::newRow("file in the way")
            << QStringList{"top/mid"} << "top/mid/leaf" << false << QStringList{}
            << "Could not create dir '%1/top/mid' because it already exists and is not a dir";
        // A leading "=" marks a path used as given rather than under the folder. Here it is a bare
        // name with no folder part.
        QTest::newRow("no folder part") << QStringList{} << "=lonely" << false << QStringList{}
                                        << "Could not create dir lonely";
    }

    void dirCreate()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, path);
        QFETCH(bool, ok);
        QFETCH(QStringList, records);
        QFETCH(QString, text);
        QVERIFY(makeTree(before));
        RollbackDataList list;
        // "=lonely" becomes "lonely", which is relative to the process's working folder and not
        // the temporary one.
        const QString full = path.startsWith('=') ? path.mid(1) : at(path);
        DirCreateTaskSpecification task(full, &list, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.m_State, int(ok ? TaskSpecification::STATE_FINISHED : TaskSpecification::STATE_FAILED));
        QCOMPARE(QFileInfo(full).isDir(), ok);
        QStringList got;
        for (const RollbackData& r : list) {
            QCOMPARE(r.m_Op, int(RollbackData::DIR_CREATE));
            // Records hold full paths. They are made relative so they can be compared with the
            // data column.
            got << QDir(m_Dir.path()).relativeFilePath(r.m_Path);
        }
        QCOMPARE(got, records);
        // For "file in the way" this yields "Could not create dir '<tmp>/top/mid' ...", where
        // <tmp> is the real folder path.
        QCOMPARE(spyTexts(messages), text.isEmpty() ? QStringList{} : QStringList{text.arg(m_Dir.path())});
    }

    void copy()
    {
        // "taken" already holds different content, so an overwrite would show up in the read at
        // the end of this slot.
        QVERIFY(ClientBundle::writeFile(at("src"), "new"));
        QVERIFY(ClientBundle::writeFile(at("taken"), "old"));
        RollbackDataList list;
        FileCopyTaskSpecification good(&list, at("src"), at("dst"), nullptr, 1.0);
        QCOMPARE(runTask(good), int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(ClientBundle::readFile(at("dst")), QByteArray("new"));
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().m_Op, int(RollbackData::FILE_CREATE));
        QCOMPARE(list.first().m_Path, at("dst"));

        // A copy never overwrites.
        FileCopyTaskSpecification onto(&list, at("src"), at("taken"), nullptr, 1.0);
        QSignalSpy messages(&onto, &TaskSpecification::message);
        QCOMPARE(runTask(onto), int(TaskSpecification::STATE_FAILED));
        QCOMPARE(spyTexts(messages), QStringList{QString("Could not copy '%1' to '%2'").arg(at("src"), at("taken"))});
        QCOMPARE(ClientBundle::readFile(at("taken")), QByteArray("old"));
        // The failed copy added no record; the single entry is still the one from the first copy.
        QCOMPARE(list.size(), 1);
    }

    // "left" lists the relative paths expected to remain afterwards, in the order TreeSnapshot's
    // nodes().keys() gives them.
    void deletion_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<bool>("failOnError");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("file") << QStringList{"a/f", "a/g"} << "a/f" << false << true << true << QStringList{"a", "a/g"};
        // A missing target still finishes when failOnError is false. The next row shows it fails
        // when failOnError is true, with the tree unchanged.
        QTest::newRow("missing, silent") << QStringList{"a/g"} << "a/f" << false << false << true
                                         << QStringList{"a", "a/g"};
        QTest::newRow("missing, reported")
            << QStringList{"a/g"} << "a/f" << false << true << false << QStringList{"a", "a/g"};
        // A non-recursive delete of a folder that has content leaves everything in place. The task
        // still finishes because failOnError is false.
        QTest::newRow("full folder, not recursive")
            << QStringList{"a/b/f"} << "a/b" << false << false << true << QStringList{"a", "a/b", "a/b/f"};
        QTest::newRow("full folder, recursive")
            << QStringList{"a/b/f", "a/g"} << "a/b" << true << true << true << QStringList{"a", "a/g"};
        // A link is removed itself; the folder it points at is not emptied.
        QTest::newRow("link to a folder, recursive")
            << QStringList{"a/", "x/f", "link a/l x"} << "a/l" << true << true << true << QStringList{"a", "x", "x/f"};
        // Only the folder itself goes: empty parents may lie outside the installation.
        QTest::newRow("empty folder, its empty parents stay")
            << QStringList{"x/", "a/b/c/"} << "a/b/c" << false << true << true << QStringList{"a", "a/b", "x"};
    }

    // Runs one delete on the prepared tree, then checks the end state, the single failure message
    // and the paths that remain.
    void deletion()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, path);
        QFETCH(bool, recursive);
        QFETCH(bool, failOnError);
        QFETCH(bool, ok);
        QFETCH(QStringList, left);
        QVERIFY(makeTree(before));
        FileDeleteTaskSpecification task(failOnError, at(path), recursive, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        QCOMPARE(task.m_State, int(ok ? TaskSpecification::STATE_FINISHED : TaskSpecification::STATE_FAILED));
        // A failure sends exactly one message, which quotes the full path.
        QCOMPARE(spyTexts(messages), ok ? QStringList{} : QStringList{"Could not delete '" + at(path) + "'"});
        QCOMPARE(TreeSnapshot::take(m_Dir.path()).nodes().keys(), left);
    }

    // Renames into a folder "b" that does not exist yet. It then undoes the rename and checks that
    // the tree matches the snapshot taken before.
    void renameAndUndo()
    {
        QVERIFY(ClientBundle::writeFile(at("a/f"), "content"));
        const TreeSnapshot before = TreeSnapshot::take(m_Dir.path());
        RollbackDataList list;
        // The target lies under the missing folder "b", so the task must create "b" before the
        // rename can succeed.
        FileRenameTaskSpecification task(at("a/f"), at("b/g"), &list, nullptr, 1.0);
        task.execute();
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(ClientBundle::readFile(at("b/g")), QByteArray("content"));
        QCOMPARE(list.size(), 1);
        // Rolling back the single rename record puts the file back at "a/f".
        QVERIFY(list.rollback(nullptr));
        // The rollback does not remove "b", so it is deleted by hand before the trees are
        // compared.
        QVERIFY(QDir().rmdir(at("b"))); // made without a record
        QCOMPARE(TreeSnapshot::take(m_Dir.path()).differences(before), QStringList{});
    }

    // The delete list removes exactly its entries below the installation folder.
    void deleteList()
    {
        // Entries are relative to m_InstallDir, which is set to the bundle's contents folder.
        ClientBundle bundle(m_Dir.path());
        QVERIFY(bundle.addFile("MacOS/old", "1"));
        QVERIFY(bundle.addFile("MacOS/keep", "2"));
        QVERIFY(bundle.addFile("Plugins/gone/a", "3"));
        QVERIFY(bundle.addFile("Plugins/gone/sub/b", "4"));
        QVERIFY(bundle.addFile("Plugins/kept/c", "5"));
        QVERIFY(bundle.addFile("Resources/full/d", "6"));
        const TreeSnapshot before = TreeSnapshot::take(bundle.contentsDir());
        Configuration config;
        config.m_InstallDir = bundle.contentsDir();
        // The flag acts as the recursive switch. "Plugins/gone" (true) goes with its contents,
        // while "Resources/full" (false) keeps its file and so remains. "missing" does not exist,
        // and the task still finishes.
        QList<DeleteEntry> entries{{"MacOS/old", false},
                                   {"Plugins/gone", true},
                                   {"missing", false},
                                   {"Resources/full", false}};
        FileDeleteListTaskSpecification task(&entries, &config, nullptr, 0.05);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QCOMPARE(runTask(task), int(TaskSpecification::STATE_FINISHED));
        // Apart from the opening message, the skipped and missing entries produce no messages.
        QCOMPARE(spyTexts(messages), QStringList{"Starting deleting files"});
        // After finishing, progress equals the task's weight of 0.05.
        QCOMPARE(task.m_Progress, 0.05);
        // Only deleted paths show up as differences. "MacOS/keep", "Plugins/kept" and
        // "Resources/full/d" are unchanged.
        QCOMPARE(before.differences(TreeSnapshot::take(bundle.contentsDir())),
                 (QStringList{"MacOS/old: only in the first tree", "Plugins/gone: only in the first tree",
                              "Plugins/gone/a: only in the first tree", "Plugins/gone/sub: only in the first tree",
                              "Plugins/gone/sub/b: only in the first tree"}));

        // An empty list still finishes at full weight and creates no sub-tasks.
        QList<DeleteEntry> none;
        FileDeleteListTaskSpecification empty(&none, &config, nullptr, 0.05);
        QCOMPARE(runTask(empty), int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(empty.m_Progress, 0.05);
        QVERIFY(empty.m_SubTasks.isEmpty());
    }
};

// Creates the application object and runs every private slot, including each data row.
QTEST_MAIN(SimpleFileTasksTest)
#include "simplefiletaskstest.moc"
