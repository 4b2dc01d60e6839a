// Files of fixed names in the temp and session folders are written as fresh files: a link
// planted under such a name is replaced, and what it leads to stays as it was.
#include "banner.h"
#include "configuration.h"
#include "folder.h"
#include "nofollowfile.h"

#include "common/clientbundle.h"
#include "common/tempenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Bundles a fixed name, the bytes expected there after writing, and the call that writes it, so
// plantedLinks can treat every writer the same way.
struct Writer
{
    QString path; // the fixed name
    QByteArray content; // what it holds afterwards
    // Returns whether the writer reported success; plantedLinks requires true even when a link
    // sits at path beforehand.
    std::function<bool()> write;
};

// Maps a plantedLinks row name to its Writer. Any name other than the first three falls through to
// the session copy, and source is used only there.
Writer writerFor(const QString &name, const QString &source)
{
    if (name == "arguments file")
        return {Configuration::argsFilePath(), "--clientupdate\nclient_macosx\n43\n#\n", [] {
                    return Configuration::writeArgsFile({"--clientupdate", "client_macosx", "43", "#"});
                }};
    if (name == "banner image")
        return {Banner::cacheImagePath(), "jpeg bytes",
                [] { return Banner::writeCache("jpeg bytes", "https://example.invalid/a b"); }};
    // Uses the same writeCache call as the banner image row, but checks the second file, which
    // must hold the URL in percent-encoded form, with the space written as %20.
    if (name == "banner link")
        return {Banner::cacheLinkPath(), "https%3A%2F%2Fexample.invalid%2Fa%20b",
                [] { return Banner::writeCache("jpeg bytes", "https://example.invalid/a b"); }};
    // The voxtrel_temp_0 folder is not made here; plantedLinks creates it under env.tmp() before
    // it calls writerFor.
    const QString destination = QDir::tempPath() + "/voxtrel_temp_0/update";
    return {destination, "fresh updater", [=] { return NoFollowFile::copyFresh(source, destination); }};
}

} // namespace

class NoFollowFileTest : public QObject
{
    Q_OBJECT

private slots:
    // A link on the way to a folder is followed only when it and the folder holding it belong
    // to the user running the updater or to root.
    void linksOnTheWay_data()
    {
        QTest::addColumn<uint>("linkOwner");
        QTest::addColumn<uint>("folderOwner");
        QTest::addColumn<bool>("followed");
        // Uses the effective uid, because that is the owner of the links and folders this process
        // creates.
        const uint self = geteuid();
        QTest::newRow("own link in own folder") << self << self << true;
        QTest::newRow("root's link in root's folder") << 0u << 0u << true;
        QTest::newRow("another user's link in own folder") << 65534u << self << false;
        QTest::newRow("own link in another user's folder") << self << 65534u << false;
    }

    void linksOnTheWay()
    {
        QFETCH(uint, linkOwner);
        QFETCH(uint, folderOwner);
        QFETCH(bool, followed);
        // Without root, lchown and chown to any other owner would fail, so only the row whose link
        // and folder are both owned by the running user runs.
        if (getuid() != 0 && (linkOwner != geteuid() || folderOwner != geteuid()))
            QSKIP("only root can give links and folders to another user");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath("target/inner")));
        QVERIFY(QDir().mkpath(dir.filePath("holder")));
        // The relative target is resolved from holder, so holder/link/inner names target/inner.
        QVERIFY(QFile::link("../target", dir.filePath("holder/link")));
        // lchown changes the owner of the link itself, not of what it leads to; the chown on the
        // next line sets the owner of the folder holding the link.
        QVERIFY(lchown(QFile::encodeName(dir.filePath("holder/link")).constData(), linkOwner, linkOwner) == 0);
        QVERIFY(chown(QFile::encodeName(dir.filePath("holder")).constData(), folderOwner, folderOwner) == 0);
        // All three checks must agree. When the link is not followed, reach fails, makeFolder
        // fails, and nothing appears under target.
        QCOMPARE(NoFollowFile::reach(dir.filePath("holder/link/inner")).valid(), followed);
        QCOMPARE(NoFollowFile::makeFolder(dir.filePath("holder/link/inner/made")), followed);
        QCOMPARE(QFileInfo(dir.filePath("target/inner/made")).isDir(), followed);
    }

    // Links that lead to themselves end the walk.
    void linkLoop()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // a and b lead to each other, so resolving a/x never ends in a real folder. Both calls
        // must fail instead of walking forever.
        QVERIFY(QFile::link("b", dir.filePath("a")));
        QVERIFY(QFile::link("a", dir.filePath("b")));
        QVERIFY(!NoFollowFile::reach(dir.filePath("a/x")).valid());
        QVERIFY(!NoFollowFile::makeFolder(dir.filePath("a/x")));
    }

    void plantedLinks_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("dangling"); // the link leads nowhere yet
        // Each writer gets two rows: one with a link to an existing file and one with a link to a
        // missing file.
        for (const char *writer : {"arguments file", "banner image", "banner link", "session copy"}) {
            QTest::newRow(qPrintable(QString("%1, link to a file").arg(writer))) << writer << false;
            QTest::newRow(qPrintable(QString("%1, dangling link").arg(writer))) << writer << true;
        }
    }

    void plantedLinks()
    {
        QFETCH(QString, writer);
        QFETCH(bool, dangling);
        TempEnvironment env;
        QVERIFY(env.isValid());
        const QString source = env.path("source");
        QVERIFY(ClientBundle::writeFile(source, "fresh updater"));
        QVERIFY(QDir().mkpath(env.tmp() + "/voxtrel_temp_0"));
        // Called only after the temp subfolder exists, because the session copy writes into it.
        const Writer w = writerFor(writer, source);
        const QString victim = env.path("home/victim");
        // In dangling rows victim is never created, so the link planted next leads to a missing
        // path.
        if (!dangling)
            QVERIFY(ClientBundle::writeFile(victim, "the user's own file"));
        // The link is planted at the exact fixed name before the write runs.
        QVERIFY(QFile::link(victim, w.path));

        QVERIFY(w.write());
        // The name must now be a plain file holding the writer's content, not the link with its
        // target rewritten.
        QVERIFY(!QFileInfo(w.path).isSymLink());
        QCOMPARE(ClientBundle::readFile(w.path), w.content);
        // A write through a dangling link would create victim, so it must still be absent.
        if (dangling)
            QVERIFY(!QFileInfo::exists(victim));
        else
            QCOMPARE(ClientBundle::readFile(victim), QByteArray("the user's own file"));
        // Nothing of the writing is left beside the file.
        QCOMPARE(QDir(QFileInfo(w.path).path()).entryList(QDir::Files | QDir::Hidden).filter(".part"), QStringList());
    }

    void copyKeepsTheSourceMode_data()
    {
        QTest::addColumn<int>("mode");
        // Each mode must reach the destination. The destination already exists with other content,
        // so both its bytes and its mode have to be replaced.
        QTest::newRow("executable") << 0755;
        QTest::newRow("owner only") << 0700;
        QTest::newRow("read-only") << 0444;
    }

    void copyKeepsTheSourceMode()
    {
        QFETCH(int, mode);
        TempEnvironment env;
        QVERIFY(env.isValid());
        const QString source = env.path("source");
        const QString destination = env.tmp() + "/copy";
        QVERIFY(ClientBundle::writeFile(source, QByteArray(200000, 'u')));
        QVERIFY(ClientBundle::writeFile(destination, "old"));
        // The mode is set after the content is written, so writing the read-only source is not
        // blocked.
        QVERIFY(chmod(QFile::encodeName(source).constData(), mode_t(mode)) == 0);
        QVERIFY(NoFollowFile::copyFresh(source, destination));
        QCOMPARE(ClientBundle::readFile(destination), QByteArray(200000, 'u'));
        struct stat st
        {
        };
        QVERIFY(stat(QFile::encodeName(destination).constData(), &st) == 0);
        // The 07777 mask keeps only the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    void copyFailures()
    {
        TempEnvironment env;
        QVERIFY(env.isValid());
        QVERIFY(ClientBundle::writeFile(env.path("source"), "x"));
        // Covers three failures: a missing source, a folder as source, and a destination whose
        // folder does not exist.
        QVERIFY(!NoFollowFile::copyFresh(env.path("missing"), env.tmp() + "/a"));
        QVERIFY(!NoFollowFile::copyFresh(env.tmp(), env.tmp() + "/b")); // a folder is no file
        QVERIFY(!NoFollowFile::copyFresh(env.path("source"), env.tmp() + "/no/such/folder/c"));
        // After these failures the temp folder must be empty, with no partial destination and no
        // leftover staging file.
        QCOMPARE(QDir(env.tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // What a write cut short by the end of its process leaves beside the name goes; what a
    // running writer (this process, another one) is writing, other names and folders stay.
    void abandonedFreshFilesGo()
    {
        TempEnvironment env;
        QVERIFY(env.isValid());
        // The child exits at once and is reaped, so its pid names no running process when the
        // cleanup runs.
        const pid_t gone = fork();
        if (gone == 0)
            _exit(0);
        QVERIFY(gone > 0 && waitpid(gone, nullptr, 0) == gone);
        const QString dir = env.tmp();
        // Only names of the exact form .update.ini.<pid>.<number>.part with an ended pid and a
        // regular file are removed. Pid 1, this process's pid, extra or malformed parts, another
        // base name and a folder all stay.
        const struct
        {
            QString name;
            bool folder;
            bool goes;
        } entries[] = {
            {QStringLiteral(".update.ini.%1.0.part").arg(gone), false, true},
            {QStringLiteral(".update.ini.%1.7.part").arg(gone), false, true},
            {QStringLiteral(".update.ini.1.0.part"), false, false}, // running
            {QStringLiteral(".update.ini.%1.0.part").arg(getpid()), false, false}, // this process
            {QStringLiteral(".update.ini.%1.0.part.x").arg(gone), false, false},
            {QStringLiteral(".update.ini.%1.part").arg(gone), false, false},
            {QStringLiteral(".update.ini.x%1.0.part").arg(gone), false, false},
            {QStringLiteral(".other.ini.%1.0.part").arg(gone), false, false},
            {QStringLiteral(".update.ini.%1.1.part").arg(gone), true, false}, // a folder
        };
        for (const auto &entry : entries) {
            const QString path = dir + "/" + entry.name;
            QVERIFY(entry.folder ? QDir().mkdir(path) : ClientBundle::writeFile(path, "staged"));
        }
        // A link with a removable name is removed itself; what it leads to is not touched.
        const QString link = dir + QStringLiteral("/.update.ini.%1.2.part").arg(gone);
        QVERIFY(QFile::link(env.path("elsewhere"), link));
        QVERIFY(ClientBundle::writeFile(env.path("elsewhere"), "kept"));
        // The count is 3: the two matching files plus the link. The staging names are derived from
        // the final file path given here.
        QCOMPARE(NoFollowFile::removeAbandonedFresh(dir + "/update.ini"), 3);
        for (const auto &entry : entries)
            QVERIFY2(QFileInfo::exists(dir + "/" + entry.name) != entry.goes, qPrintable(entry.name));
        // The link itself is gone, not just emptied or followed.
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(ClientBundle::readFile(env.path("elsewhere")), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(NoFollowFileTest)
#include "nofollowfiletest.moc"
