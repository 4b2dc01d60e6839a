// Rollback records on real folders: each kind undone, whole lists undone last
// first, and failures reported while the rest is still undone.
#include "fileinstalltaskspecification.h"
#include "rollbackdatalist.h"
#include "taskspecification.h"

#include "common/clientbundle.h"
#include "common/namewatcher.h"
#include "common/storageprobe.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

namespace {
// Its execute does nothing; it exists only as a TaskSpecification whose message signal the tests
// spy on to collect rollback warnings.
class SinkTask : public TaskSpecification
{
public:
    SinkTask()
        : TaskSpecification(nullptr, 1.0)
    {
    }
    void execute() override {}
};

// Takes the first argument of each emission as text, in emission order, so the warnings can be
// compared as one list.
QStringList texts(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out << args.at(0).toString();
    return out;
}
} // namespace

class RollbackTest : public QObject
{
    Q_OBJECT

private slots:
    void undoList_data();
    void undoList();
    void messageTargets();
    void installUndoneWithoutAMissingName_data();
    void installUndoneWithoutAMissingName();
};

void RollbackTest::undoList_data()
{
    // Paths are relative to a fresh folder.  Before: "d/" a folder, "f" a file
    // holding its own name.  Records in order of adding: "dir p", "file p",
    // "rename from>to" (moved from "from" to "to").  After: "p" must exist,
    // "p:text" must hold text, "!p" must be gone.  Warnings: the texts sent.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QStringList>("after");

    // An empty list has nothing to undo and reports success with no warnings.
    QTest::newRow("empty") << QStringList{} << QStringList{} << true << QStringList{} << QStringList{};
    // Each kind is undone: the created folder and file are removed. The rename is moved back, so
    // "from" again holds the text "to" that was written under the name "to".
    QTest::newRow("each kind") << QStringList{"d/", "f", "to"} << QStringList{"dir d", "file f", "rename from>to"}
                               << true << QStringList{} << QStringList{"!d", "!f", "!to", "from:to"};
    // Records are undone last first, so d/f is removed before d, and d is empty when its turn
    // comes.
    QTest::newRow("folder then file in it") << QStringList{"d/", "d/f"} << QStringList{"dir d", "file d/f"} << true
                                            << QStringList{} << QStringList{"!d/f", "!d"};
    // In the reverse order the folder record is undone first while d/f is still inside it. That
    // removal fails with a warning, then d/f is still removed, and the result is false.
    QTest::newRow("file then its folder: folder still full")
        << QStringList{"d/", "d/f"} << QStringList{"file d/f", "dir d"} << false
        << QStringList{"warning: rollback create dir %D/d failed"} << QStringList{"!d/f", "d"};
    // Last first: the new t is removed, then t_old is moved back to t, which afterwards holds the
    // text "t_old".
    QTest::newRow("original moved aside, replacement created")
        << QStringList{"t", "t_old"} << QStringList{"rename t>t_old", "file t"} << true << QStringList{}
        << QStringList{"t:t_old", "!t_old"};
    // d/b never existed, so its undo warns. d/c before it, and d/a, d and the rename after it, are
    // all still undone.
    QTest::newRow("vanished file, rest still undone")
        << QStringList{"to", "d/", "d/a", "d/c"}
        << QStringList{"rename from>to", "dir d", "file d/a", "file d/b", "file d/c"} << false
        << QStringList{"warning: rollback create file %D/d/b failed"} << QStringList{"!d", "!to", "from:to"};
    // A user's file inside the folder keeps the folder in place, and that file is left untouched.
    QTest::newRow("folder not empty stays")
        << QStringList{"d/", "d/user"} << QStringList{"dir d/"} << false
        << QStringList{"warning: rollback create dir %D/d/ failed"} << QStringList{"d/user:d/user"};
    // A trailing separator in the record does not stop the emptied folder from being removed.
    QTest::newRow("emptied folder, trailing separator")
        << QStringList{"d/"} << QStringList{"dir d/"} << true << QStringList{} << QStringList{"!d"};
    // Nothing exists, so every record fails, and the warnings arrive in the reverse of the order
    // they were added.
    QTest::newRow("all vanished, warned last first")
        << QStringList{} << QStringList{"dir d", "file f", "rename from>to"} << false
        << QStringList{"warning: rollback rename %D/from to %D/to failed", "warning: rollback create file %D/f failed",
                       "warning: rollback create dir %D/d failed"}
        << QStringList{"!from", "!to"};
}

void RollbackTest::undoList()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, records);
    QFETCH(bool, result);
    QFETCH(QStringList, warnings);
    QFETCH(QStringList, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Joins a relative test path to the fresh temporary folder.
    const auto at = [&dir](const QString& p) { return dir.path() + QLatin1Char('/') + p; };
    // Entries ending in '/' become folders through a single mkdir, so a parent must come earlier
    // in the list. Other entries become files holding their own name.
    for (const QString& entry : before) {
        if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkdir(at(entry)));
        } else {
            QFile f(at(entry));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(entry.toUtf8()) == entry.size());
        }
    }
    RollbackDataList list;
    for (const QString& r : records) {
        // kind is the first word and arg the rest. "rename a>b" is split at '>' into from and to;
        // any kind other than "dir" or "rename" becomes FILE_CREATE.
        const QString kind = r.section(QLatin1Char(' '), 0, 0);
        const QString arg = r.section(QLatin1Char(' '), 1);
        if (kind == QLatin1String("rename"))
            list.append(RollbackData(RollbackData::FILE_RENAME, at(arg.section('>', 0, 0)), at(arg.section('>', 1))));
        else
            list.append(
                RollbackData(kind == QLatin1String("dir") ? RollbackData::DIR_CREATE : RollbackData::FILE_CREATE,
                             at(arg)));
    }

    SinkTask sink;
    QSignalSpy messages(&sink, &TaskSpecification::message);
    // rollback returns false as soon as any single record failed, while still running the others.
    QCOMPARE(list.rollback(&sink), result);
    // The list is emptied even when some undos failed.
    QVERIFY(list.isEmpty());
    // "%D" in the expected warnings stands for the temporary folder and is replaced before
    // comparing.
    QCOMPARE(texts(messages), warnings.replaceInStrings(QStringLiteral("%D"), dir.path()));
    // "!p" must be gone. "p" must exist, and "p:text" must additionally hold exactly text.
    for (const QString& expectation : after) {
        if (expectation.startsWith(QLatin1Char('!'))) {
            QVERIFY2(!QFileInfo::exists(at(expectation.mid(1))), qPrintable(expectation));
        } else {
            const QString path = at(expectation.section(QLatin1Char(':'), 0, 0));
            QVERIFY2(QFileInfo::exists(path), qPrintable(expectation));
            if (expectation.contains(QLatin1Char(':'))) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadOnly));
                QCOMPARE(QString::fromUtf8(f.readAll()), expectation.section(QLatin1Char(':'), 1));
            }
        }
    }
}

void RollbackTest::messageTargets()
{
    // No target, or a target without a message method: the undo still runs.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f"));
    QVERIFY(QFile(file).open(QIODevice::WriteOnly));
    RollbackDataList list;
    // "gone" was never created, so its undo fails, while the record for the existing file still
    // succeeds.
    list.append(RollbackData(RollbackData::FILE_CREATE, dir.filePath(QStringLiteral("gone"))));
    list.append(RollbackData(RollbackData::FILE_CREATE, file));
    // With no target the failure is reported to nobody, yet the existing file is still removed and
    // the result is false.
    QVERIFY(!list.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(file));
    // A plain QObject has no message signal; rollback must still run and report the failure by its
    // result.
    QObject plain;
    // The previous rollback emptied the list, so only this one failing record is undone here.
    list.append(RollbackData(RollbackData::FILE_CREATE, dir.filePath(QStringLiteral("gone"))));
    QVERIFY(!list.rollback(&plain));

    SinkTask sink;
    QSignalSpy messages(&sink, &TaskSpecification::message);
    // The static helper reaches the sink's message signal. A null target sends nothing and does
    // not fail.
    RollbackData::message(&sink, QStringLiteral("hello"));
    RollbackData::message(nullptr, QStringLiteral("nobody"));
    QCOMPARE(texts(messages), QStringList{QStringLiteral("hello")});
}

void RollbackTest::installUndoneWithoutAMissingName_data()
{
    QTest::addColumn<QString>("installed"); // "file", "link" or "none"
    QTest::addColumn<bool>("renameRefused"); // the new file cannot take the name
    QTest::newRow("file") << "file" << false;
    QTest::newRow("link, kept as a link") << "link" << false;
    QTest::newRow("no file before") << "none" << false;
    // StorageProbe makes the rename onto "tool" fail, so the install stops part way and must still
    // be undone.
    QTest::newRow("rename over the file refused") << "file" << true;
    QTest::newRow("rename over the link refused") << "link" << true;
}

// An install undone by its records: the installed name holds the original (file or link) or the
// new file at every moment, and afterwards the original again, with no second name left.  A new
// name is removed again.
void RollbackTest::installUndoneWithoutAMissingName()
{
    QFETCH(QString, installed);
    QFETCH(bool, renameRefused);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // path is the installed name, and fresh is that name plus kNewSuffix, the file the install
    // moves into place.
    const QString folder = dir.filePath(QStringLiteral("Contents/MacOS"));
    const QString path = folder + QStringLiteral("/tool");
    const QString fresh = path + FileInstallTaskSpecification::kNewSuffix;
    // The target lies two folders above Contents/MacOS, which matches the relative link text
    // "../../elsewhere".
    QVERIFY(ClientBundle::writeFile(dir.filePath(QStringLiteral("elsewhere")), "the link's target"));
    if (installed == QLatin1String("file")) {
        QVERIFY(ClientBundle::writeFile(path, "old"));
    } else {
        QVERIFY(QDir().mkpath(folder));
        if (installed == QLatin1String("link"))
            QVERIFY(QFile::link(QStringLiteral("../../elsewhere"), path));
    }
    QVERIFY(ClientBundle::writeFile(fresh, "new"));
    // Empty unless path is a link; it is kept to prove that after the rollback the link points
    // where it pointed before.
    const QString targetBefore = QFileInfo(path).symLinkTarget();

    // The watcher observes the folder from before the install; its departures are checked
    // afterwards to show "tool" never left.
    NameWatcher watcher(folder);
    QVERIFY(watcher.isValid());
    RollbackDataList list;
    // The fresh file's create record comes first, so undoing last first removes it after the
    // task's own records are undone.
    list.append(RollbackData(RollbackData::FILE_CREATE, fresh)); // as the task that wrote it does
    // The task adds its own records to the same list, which the single rollback below then undoes.
    FileInstallTaskSpecification task(fresh, path, &list, nullptr, 0.0);
    {
        // The probe's failure rule lasts only for this block: one rename whose name is "tool"
        // fails with EROFS.
        StorageProbe probe;
        if (renameRefused)
            probe.failOn(
                DurableStorage::Rename, [](const QByteArray& name) { return name == "tool"; }, 1, EROFS, true);
        // doOp succeeds exactly when the rename is allowed, and the probe counts one failure only
        // in the refused rows.
        QCOMPARE(task.doOp(), !renameRefused);
        QCOMPARE(probe.failures(), renameRefused ? 1 : 0);
    }
    if (!renameRefused)
        QCOMPARE(ClientBundle::readFile(path), QByteArray("new"));
    SinkTask sink;
    QSignalSpy messages(&sink, &TaskSpecification::message);
    // In every row, including a refused rename, the rollback must succeed and send no warning.
    QVERIFY(list.rollback(&sink));
    QCOMPARE(texts(messages), QStringList{});

    // When an original existed, "tool" must not have left the folder at any moment of install or
    // undo.
    if (installed != QLatin1String("none"))
        QVERIFY2(!watcher.departures().contains(QStringLiteral("tool")), qPrintable(watcher.departures().join(", ")));
    // Only "tool" may remain, or nothing when there was none before. System and Hidden also list
    // dangling links and dot names, so no fresh or moved-aside name can hide.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             installed == QLatin1String("none") ? QStringList{} : QStringList{QStringLiteral("tool")});
    if (installed == QLatin1String("file"))
        QCOMPARE(ClientBundle::readFile(path), QByteArray("old"));
    if (installed == QLatin1String("link")) {
        QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(QFileInfo(path).symLinkTarget(), targetBefore);
        QCOMPARE(ClientBundle::readFile(dir.filePath(QStringLiteral("elsewhere"))), QByteArray("the link's target"));
    }
}

QTEST_GUILESS_MAIN(RollbackTest)
#include "rollbacktest.moc"
