// The user's own temp folder: made with mode 0700 and taken as TMPDIR; anything another user
// could have planted under its name is passed by, and a place others could change is refused.
#include "privatetempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Data-driven tests of PrivateTempDir; each case rewrites TMPDIR, and the per-row init and cleanup
// slots put the earlier value back so rows do not leak into one another or into later tests.
class PrivateTempDirTest : public QObject
{
    Q_OBJECT

    QByteArray m_savedTmp;

private slots:
    // QtTest calls init before every data row, so each row starts from the TMPDIR the process had
    // rather than from what the previous row left.
    void init() { m_savedTmp = qgetenv("TMPDIR"); }
    void cleanup() { qputenv("TMPDIR", m_savedTmp); }

    // Each row names what stands at folderName() inside a fresh base folder before setUpIn runs,
    // and whether TMPDIR must end up naming exactly that path or a new folder beside it.
    void setUpIn_data()
    {
        QTest::addColumn<QString>("existing"); // what already stands under the name
        QTest::addColumn<bool>("named"); // true: that folder is taken; false: a new one beside it
        QTest::newRow("nothing yet") << "" << true;
        QTest::newRow("own folder 0700") << "dir700" << true;
        // The folder is still taken here, yet the mode check further down demands 0700, so setUpIn
        // has to tighten it from 0755.
        QTest::newRow("own folder 0755, repaired") << "dir755" << true;
        QTest::newRow("own folder 0770, open to others") << "dir770" << false;
        QTest::newRow("link to own folder") << "link" << false;
        QTest::newRow("plain file") << "file" << false;
        QTest::newRow("folder of another user") << "foreign" << false;
    }

    void setUpIn()
    {
        QFETCH(QString, existing);
        QFETCH(bool, named);

        QTemporaryDir base;
        QVERIFY(base.isValid());
        // The folder name comes from PrivateTempDir itself, so the test follows it if that name
        // changes.
        const QString target = base.filePath(PrivateTempDir::folderName());
        const QByteArray native = QFile::encodeName(target);
        const QByteArray before = QFile::encodeName(base.filePath("before"));
        // TMPDIR first names a path that is never created, so any value read back afterwards was
        // written by setUpIn.
        qputenv("TMPDIR", before);

        if (existing.startsWith("dir")) {
            QVERIFY(QDir().mkpath(target));
            // The mode is read from the row name in base 8, for example "dir770" gives "770",
            // which is 0770.
            QVERIFY(chmod(native.constData(), existing.mid(3).toUInt(nullptr, 8)) == 0);
        } else if (existing == "link") {
            QVERIFY(QDir().mkpath(base.filePath("real")));
            QVERIFY(chmod(QFile::encodeName(base.filePath("real")).constData(), 0700) == 0);
            QVERIFY(QFile::link(base.filePath("real"), target));
        } else if (existing == "file") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (existing == "foreign") {
            QVERIFY(QDir().mkpath(target));
            QVERIFY(chmod(native.constData(), 0700) == 0);
            // Giving the folder to uid 65534 needs privilege, so the row is skipped where chown
            // fails instead of reporting a false result.
            if (chown(native.constData(), 65534, 65534) != 0)
                QSKIP("cannot give a folder to another user here");
        }

        QVERIFY(PrivateTempDir::setUpIn(base.path()));
        const QByteArray taken = qgetenv("TMPDIR");
        // When the name is not taken, the new folder must be a sibling whose name starts with the
        // target path followed by "-"; the value is printed if the check fails.
        QVERIFY2(named ? taken == native : taken.startsWith(native + "-"), taken.constData());
        // QDir::tempPath follows TMPDIR on Unix, so this confirms the rest of the program will see
        // the same folder.
        QCOMPARE(QDir::tempPath(), QFile::decodeName(taken));
        struct stat st
        {
        };
        // lstat does not follow links, so a link named in TMPDIR fails here even when it leads to
        // a private folder.
        QVERIFY(lstat(taken.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid());
        QCOMPARE(int(st.st_mode & 07777), 0700);
        // The folder beside is found again by the next run.
        qputenv("TMPDIR", before);
        // A second run with the same starting TMPDIR must reach the same folder, for example the
        // sibling made in the "file" row rather than yet another one.
        QVERIFY(PrivateTempDir::setUpIn(base.path()));
        QCOMPARE(qgetenv("TMPDIR"), taken);
    }

    // Rows combine what TMPDIR names with the mode of the folder that holds it; "inside" means a
    // subfolder made in the target, "refused" means setUp fails.
    void setUpWithTmpdir_data()
    {
        QTest::addColumn<QString>("kind"); // what TMPDIR names
        QTest::addColumn<int>("parentMode"); // of the folder holding it
        QTest::addColumn<QString>("result"); // "kept", "inside": voxtrel-<uid> made in it, "refused"
        QTest::newRow("own folder 0700") << "own700" << 0700 << "kept";
        QTest::newRow("own folder 0755") << "own755" << 0700 << "kept";
        QTest::newRow("group-writable") << "own770" << 0700 << "refused";
        // A sticky folder others can write to is not used directly, but a private subfolder is
        // made inside it.
        QTest::newRow("other-writable, sticky") << "own1777" << 0700 << "inside";
        QTest::newRow("owned by another user") << "foreign" << 0700 << "refused";
        QTest::newRow("link to an own folder") << "link" << 0700 << "inside";
        QTest::newRow("in a shared sticky folder") << "own700" << 01777 << "kept";
        QTest::newRow("in a folder others can write") << "own700" << 0777 << "refused";
        QTest::newRow("in a group-writable folder") << "own700" << 0770 << "refused";
    }

    // Whatever TMPDIR says, the updater ends up in a folder nobody else can write to or
    // replace, or gets none.
    void setUpWithTmpdir()
    {
        QFETCH(QString, kind);
        QFETCH(int, parentMode);
        QFETCH(QString, result);
        const bool kept = result == "kept";
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // The holder's mode is set before anything else, so rows like 0777 and 01777 test how
        // setUp treats the folder around TMPDIR.
        QVERIFY(chmod(QFile::encodeName(root.path()).constData(), parentMode) == 0);
        QString tmpdir = root.filePath("tmp");
        QVERIFY(QDir().mkpath(tmpdir));
        const QByteArray native = QFile::encodeName(tmpdir);
        if (kind.startsWith("own")) {
            // The mode is parsed in base 8 from the row name, so "own1777" gives 01777, which adds
            // the sticky bit to 0777.
            QVERIFY(chmod(native.constData(), kind.mid(3).toUInt(nullptr, 8)) == 0);
        } else if (kind == "foreign") {
            QVERIFY(chmod(native.constData(), 0755) == 0);
            // Unlike setUpIn, this row also requires an effective uid of 0 before trying chown.
            if (geteuid() != 0 || chown(native.constData(), 65534, 65534) != 0)
                QSKIP("cannot give a folder to another user here");
        } else {
            QVERIFY(chmod(native.constData(), 0700) == 0);
            QVERIFY(QFile::link(tmpdir, root.filePath("link")));
            // From here TMPDIR names the link, not the real folder behind it.
            tmpdir = root.filePath("link");
        }
        qputenv("TMPDIR", QFile::encodeName(tmpdir));

        // setUp fails only in the refused rows; "kept" and "inside" both count as success.
        QCOMPARE(PrivateTempDir::setUp(), result != "refused");
        if (result == "refused") {
            // A refused TMPDIR is left as it was and nothing is created inside it.
            QCOMPARE(qgetenv("TMPDIR"), QFile::encodeName(tmpdir));
            QVERIFY(!QFile::exists(tmpdir + "/" + PrivateTempDir::folderName()));
            return;
        }
        // A link is not kept: the folder is made in what it leads to, named by its real path.
        const QString expected = kept ? tmpdir
                                      : QFileInfo(tmpdir).canonicalFilePath() + "/" + PrivateTempDir::folderName();
        QCOMPARE(QDir::tempPath(), expected);
        QVERIFY(PrivateTempDir::isOwnFolder(QDir::tempPath()));
        // A kept TMPDIR gets no subfolder; only "inside" rows create one.
        QCOMPARE(QFile::exists(tmpdir + "/" + PrivateTempDir::folderName()), !kept);
    }

    // Each row sets the mode of the holding folder and of the session folder, or makes the session
    // a foreign folder or a link.
    void isPrivateSessionFolder_data()
    {
        QTest::addColumn<QString>("holderMode");
        QTest::addColumn<QString>("folder"); // mode, "foreign" or "link"
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0700 in 0700") << "700"
                                      << "700" << true;
        QTest::newRow("0755 in 0755") << "755"
                                      << "755" << true;
        QTest::newRow("group-writable folder") << "700"
                                               << "770" << false;
        QTest::newRow("other-writable folder") << "700"
                                               << "757" << false;
        QTest::newRow("folder of another user") << "700"
                                                << "foreign" << false;
        QTest::newRow("link to an own folder") << "700"
                                               << "link" << false;
        QTest::newRow("in a group-writable folder") << "770"
                                                    << "700" << false;
        // A shared sticky holder is accepted for TMPDIR above but rejected here, because the
        // session folder itself has to sit in a folder no other user can write to.
        QTest::newRow("in a shared sticky folder") << "1777"
                                                   << "700" << false;
    }

    // Only a session folder nobody else could have planted or changed is continued or emptied.
    void isPrivateSessionFolder()
    {
        QFETCH(QString, holderMode);
        QFETCH(QString, folder);
        QFETCH(bool, accepted);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString holder = root.filePath("tmp");
        const QString session = holder + "/voxtrel_temp_0";
        QVERIFY(QDir().mkpath(session));
        // The holder's mode is set after mkpath has created both levels, so a restrictive or open
        // mode does not affect creating the session folder.
        QVERIFY(chmod(QFile::encodeName(holder).constData(), holderMode.toUInt(nullptr, 8)) == 0);
        const QByteArray native = QFile::encodeName(session);
        if (folder == "foreign") {
            QVERIFY(chmod(native.constData(), 0700) == 0);
            if (geteuid() != 0 || chown(native.constData(), 65534, 65534) != 0)
                QSKIP("cannot give a folder to another user here");
        } else if (folder == "link") {
            // The empty session folder is removed so that its name can be reused for the link.
            QVERIFY(QDir().rmdir(session));
            QVERIFY(QDir().mkpath(holder + "/real"));
            QVERIFY(QFile::link(holder + "/real", session));
        } else {
            QVERIFY(chmod(native.constData(), folder.toUInt(nullptr, 8)) == 0);
        }
        QCOMPARE(PrivateTempDir::isPrivateSessionFolder(session), accepted);
    }

    // A TMPDIR naming a fresh QTemporaryDir is expected to be used as it is, with no private
    // subfolder made in it.
    void setUpKeepsGivenTmpdir()
    {
        QTemporaryDir base;
        qputenv("TMPDIR", QFile::encodeName(base.path()));
        QVERIFY(PrivateTempDir::setUp());
        QCOMPARE(QDir::tempPath(), base.path());
        QVERIFY(!QFile::exists(base.filePath(PrivateTempDir::folderName())));
    }
};

// Runs the tests under a QCoreApplication, since no widgets are needed.
QTEST_GUILESS_MAIN(PrivateTempDirTest)
#include "privatetempdirtest.moc"
