// Building the download, replace and delete lists from real product lists (written by hand and
// with QSettings) against a real temporary client bundle.
#include "configuration.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "replaceentry.h"

#include "common/clientbundle.h"
#include "common/downloadentryfor.h"
#include "common/productiniwriter.h"
#include "common/updatefiles.h"

#include <QDir>
#include <QDirIterator>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const QString kWarning = QStringLiteral("Warning: product ini contains invalid line in section %1");

// Flattens a download entry into "group|name|hash|size" so that whole lists compare as
// QStringLists and a mismatch prints readable text. For example, group ".", name "a" and size 1
// give ".|a|<hash>|1".
QString dl(const DownloadEntry& e)
{
    return e.group + "|" + e.name + "|" + e.hash + "|" + QString::number(e.size);
}

// Flattens a replace entry the same way, ending with the target and the patch key. An entry with a
// target and no patch therefore ends in "|<target>|", which patchNeverCrossesSections checks with
// endsWith.
QString rp(const ReplaceEntry& e)
{
    return e.group + "|" + e.name + "|" + e.unpackedHash + "|" + QString::number(e.unpackedSize) + "|" + e.target + "|"
         + e.patch;
}

// Appends "|dir" or "|file", so a test checks both the path and the kind, e.g. "old/dir|dir".
QString del(const DeleteEntry& e)
{
    return e.path + (e.isDir ? "|dir" : "|file");
}

// Every file below a folder, relative, sorted.
QStringList filesBelow(const QString& dir)
{
    QStringList out;
    // Hidden files are included so that a stray dot file in the session folder also breaks the
    // comparison.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    // QDirIterator gives no fixed order, so the list is sorted to compare stably.
    out.sort();
    return out;
}
} // namespace

// Each test gets a fresh temporary install bundle and session folder from init(). It writes a
// product ini with ProductIniWriter, either by hand or through QSettings. It then runs
// MakeDownloadReplaceListFunc and compares the flattened lists, the emitted messages and the
// progress values against expectations.
class MakeDownloadReplaceListTest : public QObject
{
    Q_OBJECT

    struct Result
    {
        // Holds the return value of run(). It stays false when writing the ini failed, because
        // writeAndBuild then returns a default Result, so a failed write shows as a failed build.
        bool ok = false;
        QStringList downloads;
        QStringList replaces;
        QStringList deletes;
        // The first argument of each message signal, in emission order. Tests read first() for the
        // heading naming the step and last() for the error.
        QStringList messages;
        // Each progress value in emission order. plainFiles and patches compare the whole list, so
        // both the count and the values matter.
        QList<qreal> progress;
    };

    // Held by pointer so that init() can replace it per test. Resetting destroys the previous
    // QTemporaryDir, which removes its folder by default.
    std::unique_ptr<QTemporaryDir> m_Root;
    std::unique_ptr<ClientBundle> m_Bundle;
    // Not rebuilt per test. init() resets the install folder, temp folder and step each time, and
    // some tests then change m_ClientUpdate before writing the ini.
    Configuration m_Config;

    QString iniPath() const
    {
        // The file name depends on the step: the client step and the updater step read different
        // ini names, as the filesBelow expectations show. m_ClientUpdate must therefore be set
        // before the ini is written.
        return m_Config.m_TempDir + "/" + MakeDownloadReplaceListFunc::productIniName(m_Config.m_ClientUpdate != 0);
    }

    bool write(const ProductIniWriter& w, bool byHand)
    {
        return byHand ? w.writeByHand(iniPath()) : w.writeWithQSettings(iniPath());
    }

    // Each call uses a new UpdateLists, so nothing from an earlier run in the same test leaks in.
    // The spies are attached before run() is called directly and read right after it, so they hold
    // the signals emitted during that call.
    Result build()
    {
        Result r;
        auto lists = std::make_shared<UpdateLists>();
        MakeDownloadReplaceListFunc func(&m_Config, lists);
        QSignalSpy messages(&func, &ASyncFunc::message);
        QSignalSpy progress(&func, &ASyncFunc::progress);
        r.ok = func.run();
        for (const auto& e : lists->downloadList)
            r.downloads << dl(e);
        for (const auto& e : lists->replaceList)
            r.replaces << rp(e);
        for (const auto& e : lists->deleteList)
            r.deletes << del(e);
        for (const auto& m : messages)
            r.messages << m.at(0).toString();
        for (const auto& p : progress)
            r.progress << p.at(0).toReal();
        return r;
    }

    Result writeAndBuild(const ProductIniWriter& w, bool byHand)
    {
        // A failed write yields a default Result with ok false, so the caller's QVERIFY(r.ok)
        // fails instead of running on a stale ini.
        if (!write(w, byHand))
            return Result();
        return build();
    }

    // Shared data function that runs a test once for each way of writing the ini. QSettings quotes
    // and escapes values differently from the hand-written form, so both paths of the reader are
    // covered.
    static void addWriteModes()
    {
        QTest::addColumn<bool>("byHand");
        QTest::newRow("hand-written") << true;
        QTest::newRow("QSettings") << false;
    }

private slots:
    // Turns off debug output of every logging category so the test log shows only results.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); }

    // Runs before every test function and every data row. The bundle lies under "install" and the
    // session folder is created up front, because the ini is written into it. The client step (1)
    // is the default.
    void init()
    {
        m_Root.reset(new QTemporaryDir);
        QVERIFY(m_Root->isValid());
        m_Bundle.reset(new ClientBundle(m_Root->path() + "/install"));
        QVERIFY(m_Bundle->isValid());
        m_Config.m_InstallDir = m_Bundle->contentsDir();
        m_Config.m_TempDir = m_Root->path() + "/session";
        QVERIFY(QDir().mkpath(m_Config.m_TempDir));
        m_Config.m_ClientUpdate = 1;
    }

    // The rows show the path rules. A prefix goes before the last component only ("MacOS/x" with
    // "_old_" gives "MacOS/_old_x"). A target replaces the name, e.g. "Frameworks/b/a.dylib" with
    // "_old_" gives "Frameworks/b/_old_a.dylib". A group other than common_client adds nothing to
    // the path, while common_client puts the path under SharedSupport.
    void relativePath_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("root, name") << "."
                                    << "MacOS/vx3client_mac"
                                    << ""
                                    << ""
                                    << "MacOS/vx3client_mac";
        QTest::newRow("root, prefix") << "."
                                      << "MacOS/vx3client_mac"
                                      << ""
                                      << "_old_"
                                      << "MacOS/_old_vx3client_mac";
        QTest::newRow("bare name, prefix") << "x"
                                           << "Info.plist"
                                           << ""
                                           << "_old_"
                                           << "_old_Info.plist";
        QTest::newRow("target wins") << "Frameworks"
                                     << "a.dylib._lzma2_"
                                     << "Frameworks/a.dylib"
                                     << ""
                                     << "Frameworks/a.dylib";
        QTest::newRow("target, prefix") << "Frameworks"
                                        << "a.dylib._lzma2_"
                                        << "Frameworks/b/a.dylib"
                                        << "_old_"
                                        << "Frameworks/b/_old_a.dylib";
        QTest::newRow("common_client") << "common_client"
                                       << "Resources/x.dat"
                                       << ""
                                       << ""
                                       << "SharedSupport/Resources/x.dat";
        QTest::newRow("common_client, prefix") << "common_client"
                                               << "x.dat"
                                               << ""
                                               << "_old_"
                                               << "SharedSupport/_old_x.dat";
    }

    void relativePath()
    {
        QFETCH(QString, group);
        QFETCH(QString, name);
        QFETCH(QString, target);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        ReplaceEntry e;
        e.group = group;
        e.name = name;
        e.target = target;
        // Besides the path, this checks that hasTarget and targetOrName follow an empty or
        // non-empty target. It also checks that an entry with no patch key set reports none.
        QCOMPARE(e.relativePath(prefix), expected);
        QCOMPARE(e.hasTarget(), !target.isEmpty());
        QCOMPARE(e.targetOrName(), target.isEmpty() ? name : target);
        QVERIFY(!e.hasPatch());
    }

    void plainFiles_data() { addWriteModes(); }
    // Three plain keys: one not installed, one up to date and one with other content. Only the
    // missing and the outdated file are downloaded and replaced, in the order the ini lists them.
    void plainFiles()
    {
        QFETCH(bool, byHand);
        const QByteArray fresh("new executable");
        const QByteArray stale("old executable");
        QVERIFY(m_Bundle->addFile("MacOS/uptodate", fresh));
        QVERIFY(m_Bundle->addFile("MacOS/outdated", stale));
        ProductIniWriter w;
        w.add(".", "MacOS/missing", ProductIniWriter::fileValue(fresh));
        w.add(".", "MacOS/uptodate", ProductIniWriter::fileValue(fresh).toUpper()); // case of the hex does not matter
        w.add(".", "MacOS/outdated", ProductIniWriter::fileValue(fresh));
        const Result r = writeAndBuild(w, byHand);
        QVERIFY(r.ok);
        QCOMPARE(r.downloads, QStringList({dl(downloadEntryFor(".", "MacOS/missing", fresh)),
                                           dl(downloadEntryFor(".", "MacOS/outdated", fresh))}));
        // Plain entries carry only group and name in the replace list: the unpacked hash, unpacked
        // size, target and patch stay empty.
        ReplaceEntry a;
        a.group = ".";
        a.name = "MacOS/missing";
        ReplaceEntry b = a;
        b.name = "MacOS/outdated";
        QCOMPARE(r.replaces, QStringList({rp(a), rp(b)}));
        QVERIFY(r.deletes.isEmpty());
        QCOMPARE(r.messages.first(), QStringLiteral("Compiling download and replace list for client"));
        // One progress step per file key. Three keys give 1/3, 2/3, 1.
        QCOMPARE(r.progress, QList<qreal>({1.0 / 3, 2.0 / 3, 1.0}));
        // In the client step nothing is copied into the session folder, so only the ini lies
        // there.
        QCOMPARE(filesBelow(m_Config.m_TempDir), QStringList({"vx3_client_macosx.ini"}));
    }

    void packedFileUpToDate_data()
    {
        QTest::addColumn<bool>("byHand");
        QTest::addColumn<int>("clientStep");
        QTest::newRow("client step, hand-written") << true << 1;
        QTest::newRow("client step, QSettings") << false << 1;
        QTest::newRow("updater step, hand-written") << true << 0;
        QTest::newRow("updater step, QSettings") << false << 0;
    }

    // A packed entry whose unpacked hash matches the installed target, and a common_client key
    // whose content matches SharedSupport/tool. Neither is downloaded nor replaced in either step.
    void packedFileUpToDate()
    {
        QFETCH(bool, byHand);
        QFETCH(int, clientStep);
        m_Config.m_ClientUpdate = clientStep;
        const QByteArray installed("libfoo version 9");
        QVERIFY(m_Bundle->addFile("Frameworks/libfoo.dylib", installed));
        QVERIFY(m_Bundle->addFile("SharedSupport/tool", "tool 3"));
        ProductIniWriter w;
        w.add("Frameworks", "Frameworks/libfoo.dylib._lzma2_",
              ProductIniWriter::packedValue("packed bytes", installed, "Frameworks/libfoo.dylib"));
        w.add("common_client", "tool", ProductIniWriter::fileValue("tool 3"));
        const Result r = writeAndBuild(w, byHand);
        QVERIFY(r.ok);
        QVERIFY(r.downloads.isEmpty());
        QVERIFY(r.replaces.isEmpty());
        QCOMPARE(r.messages.first(),
                 QStringLiteral("Compiling download and replace list for ") + (clientStep ? "client" : "updater"));
        // In the client step the session folder holds only the client ini. In the updater step it
        // also holds copies of the unchanged files, at their install-relative paths: the
        // common_client key "tool" lands under SharedSupport.
        if (clientStep) {
            QCOMPARE(filesBelow(m_Config.m_TempDir), QStringList({"vx3_client_macosx.ini"}));
        } else {
            // The unchanged files go into the new updater built in the temp folder.
            QCOMPARE(filesBelow(m_Config.m_TempDir),
                     QStringList({"Frameworks/libfoo.dylib", "SharedSupport/tool", "update_macosx.ini"}));
            QCOMPARE(ClientBundle::readFile(m_Config.m_TempDir + "/Frameworks/libfoo.dylib"), installed);
            QCOMPARE(ClientBundle::readFile(m_Config.m_TempDir + "/SharedSupport/tool"), QByteArray("tool 3"));
        }
    }

    void updaterCopies_data()
    {
        // "stale" puts an old file at the copy's path, "link" puts a symlink to a file outside the
        // session folder there, and "folder" puts a non-empty folder there.
        QTest::addColumn<QString>("inTheWay"); // what stands under the copy's name beforehand
        QTest::addColumn<bool>("ok");
        QTest::newRow("stale copy of an earlier run") << "stale" << true;
        QTest::newRow("link to a file outside") << "link" << true;
        QTest::newRow("folder that cannot be replaced") << "folder" << false;
    }

    // The up-to-date files of the new updater are copied into the session folder; the copy
    // replaces what stands there, never writes through a link, and a copy that cannot be made
    // ends the list building.
    void updaterCopies()
    {
        QFETCH(QString, inTheWay);
        QFETCH(bool, ok);
        // Copies into the session folder happen only in the updater step.
        m_Config.m_ClientUpdate = 0;
        QVERIFY(m_Bundle->addFile("SharedSupport/tool", "tool 3"));
        const QString copy = m_Config.m_TempDir + "/SharedSupport/tool";
        const QString outside = m_Root->path() + "/outside";
        // A file outside both folders. It is checked afterwards, so writing through the link would
        // make the test fail.
        QVERIFY(ClientBundle::writeFile(outside, "not the updater's"));
        QVERIFY(QDir().mkpath(m_Config.m_TempDir + "/SharedSupport"));
        if (inTheWay == "stale")
            QVERIFY(ClientBundle::writeFile(copy, "tool 2"));
        else if (inTheWay == "link")
            QVERIFY(QFile::link(outside, copy));
        else
            QVERIFY(ClientBundle::writeFile(copy + "/keep", "x"));
        ProductIniWriter w;
        w.add("common_client", "tool", ProductIniWriter::fileValue("tool 3"));
        const Result r = writeAndBuild(w, true);
        QCOMPARE(r.ok, ok);
        // Checked in every row, including the failing one, so no row may write through to the
        // outside file.
        QCOMPARE(ClientBundle::readFile(outside), QByteArray("not the updater's"));
        if (ok) {
            QVERIFY(!QFileInfo(copy).isSymLink());
            QCOMPARE(ClientBundle::readFile(copy), QByteArray("tool 3"));
        } else {
            // The message names the installed source and the session copy, with the full paths
            // from the configuration.
            QCOMPARE(r.messages.last(), QStringLiteral("Could not copy '%1' to '%2'")
                                            .arg(m_Config.m_InstallDir + "/SharedSupport/tool", copy));
        }
    }

    void patches_data()
    {
        QTest::addColumn<bool>("byHand");
        QTest::addColumn<bool>("sourceMatches");
        QTest::newRow("patch used, hand-written") << true << true;
        QTest::newRow("patch used, QSettings") << false << true;
        QTest::newRow("source differs, hand-written") << true << false;
        QTest::newRow("source differs, QSettings") << false << false;
    }

    void patches()
    {
        QFETCH(bool, byHand);
        QFETCH(bool, sourceMatches);
        const QByteArray oldLib("libfoo version 8");
        const QByteArray newLib("libfoo version 9");
        const QByteArray packed("packed libfoo 9");
        const QByteArray patch("patch 8 to 9");
        // With "tampered" content the installed file no longer matches the source hash in the
        // patch entry, so the patch cannot be used.
        QVERIFY(m_Bundle->addFile("Frameworks/libfoo.dylib", sourceMatches ? oldLib : QByteArray("tampered")));
        ProductIniWriter w;
        w.add("Frameworks", "libfoo.dylib._lzma2_",
              ProductIniWriter::packedValue(packed, newLib, "Frameworks/libfoo.dylib"));
        w.add("Frameworks", "libfoo.dylib_8_patch_",
              ProductIniWriter::patchValue(patch, oldLib, "Frameworks/libfoo.dylib"));
        const Result r = writeAndBuild(w, byHand);
        QVERIFY(r.ok);
        ReplaceEntry e;
        e.group = "Frameworks";
        e.name = "libfoo.dylib._lzma2_";
        e.unpackedHash = ClientBundle::sha512Hex(newLib);
        e.unpackedSize = quint64(newLib.size());
        e.target = "Frameworks/libfoo.dylib";
        if (sourceMatches) {
            e.patch = "libfoo.dylib_8_patch_";
            // When the source matches, only the small patch is downloaded. The replace entry keeps
            // the packed key as its name and records the patch key in its patch field.
            QCOMPARE(r.downloads, QStringList({dl(downloadEntryFor("Frameworks", "libfoo.dylib_8_patch_", patch))}));
        } else {
            // When the source differs, the full packed file is downloaded and the replace entry
            // has no patch.
            QCOMPARE(r.downloads, QStringList({dl(downloadEntryFor("Frameworks", "libfoo.dylib._lzma2_", packed))}));
        }
        QCOMPARE(r.replaces, QStringList({rp(e)}));
        // Patch keys count in the total but do not advance the progress.
        QCOMPARE(r.progress, QList<qreal>({0.5}));
    }

    void laterPatchForSameTargetWins_data() { addWriteModes(); }
    void laterPatchForSameTargetWins()
    {
        // Both patches accept the installed content for the same target. Only the one the reader
        // sees last (b_patch_) is used, and the packed file itself is not downloaded.
        QFETCH(bool, byHand);
        const QByteArray oldLib("old");
        QVERIFY(m_Bundle->addFile("lib.dylib", oldLib));
        ProductIniWriter w;
        // The reader lists keys in sorted order: "b_patch_" comes after "a_patch_".
        w.add("L", "b_patch_", ProductIniWriter::patchValue("patch b", oldLib, "lib.dylib"));
        w.add("L", "a_patch_", ProductIniWriter::patchValue("patch a", oldLib, "lib.dylib"));
        w.add("L", "lib.dylib._lzma2_", ProductIniWriter::packedValue("packed", "new", "lib.dylib"));
        const Result r = writeAndBuild(w, byHand);
        QVERIFY(r.ok);
        QCOMPARE(r.downloads, QStringList({dl(downloadEntryFor("L", "b_patch_", "patch b"))}));
    }

    // The patch lives in section A and the packed file in section B, both for lib.dylib. The patch
    // is not applied across sections, so the full packed file is downloaded and the replace entry
    // ends with an empty patch field.
    void patchNeverCrossesSections()
    {
        const QByteArray oldLib("old");
        QVERIFY(m_Bundle->addFile("lib.dylib", oldLib));
        ProductIniWriter w;
        w.add("A", "lib_patch_", ProductIniWriter::patchValue("patch", oldLib, "lib.dylib"));
        w.add("B", "lib.dylib._lzma2_", ProductIniWriter::packedValue("packed", "new", "lib.dylib"));
        const Result r = writeAndBuild(w, true);
        QVERIFY(r.ok);
        QCOMPARE(r.downloads, QStringList({dl(downloadEntryFor("B", "lib.dylib._lzma2_", "packed"))}));
        QCOMPARE(r.replaces.size(), 1);
        QVERIFY(r.replaces.first().endsWith("|lib.dylib|"));
    }

    void sameNameInTwoSections_data()
    {
        // Each row lists one key in section A and one in common_client. These never land at the
        // same installed path, because common_client adds SharedSupport in front. So only the
        // shared download name is in question.
        QTest::addColumn<QString>("firstKey");
        QTest::addColumn<QString>("firstValue");
        QTest::addColumn<QString>("secondKey");
        QTest::addColumn<QString>("secondValue");
        QTest::addColumn<bool>("ok");
        // The expected number of downloads. It is -1 in rows where the build must fail and the
        // count is not checked.
        QTest::addColumn<int>("downloads");
        const QString same = ProductIniWriter::fileValue("same content");
        QTest::newRow("same file") << "Resources/x.dat" << same << "Resources/x.dat" << same << true << 1;
        // Hashes compare without regard to case, so an upper-case copy of the same value still
        // shares one download.
        QTest::newRow("same file, hash in other case")
            << "Resources/x.dat" << same << "Resources/x.dat" << same.toUpper() << true << 1;
        QTest::newRow("different files") << "Resources/x.dat" << same << "Resources/x.dat"
                                         << ProductIniWriter::fileValue("other") << false << -1;
        // Same key name with different content and targets: refused like plain files, even though
        // the targets differ.
        QTest::newRow("different packed files")
            << "x.dylib._lzma2_" << ProductIniWriter::packedValue("p1", "u1", "Frameworks/x.dylib") << "x.dylib._lzma2_"
            << ProductIniWriter::packedValue("p2", "u2", "lib/x.dylib") << false << -1;
        // Different names download separately, so two downloads and two replaces.
        QTest::newRow("different names") << "Resources/x.dat" << same << "Resources/y.dat"
                                         << ProductIniWriter::fileValue("other") << true << 2;
    }

    void sameNameInTwoSections()
    {
        QFETCH(QString, firstKey);
        QFETCH(QString, firstValue);
        QFETCH(QString, secondKey);
        QFETCH(QString, secondValue);
        QFETCH(bool, ok);
        QFETCH(int, downloads);
        ProductIniWriter w;
        w.add("A", firstKey, firstValue);
        w.add("common_client", secondKey, secondValue);
        const Result r = writeAndBuild(w, true);
        QCOMPARE(r.ok, ok);
        if (ok) {
            // Both files are put in place, from one download when they share it.
            QCOMPARE(r.downloads.size(), downloads);
            QCOMPARE(r.replaces.size(), 2);
        } else {
            // The message names the key and both sections, in the order read.
            QCOMPARE(r.messages.last(), QStringLiteral("Product ini lists different files named %1 in sections A and "
                                                       "common_client; they cannot share one download")
                                            .arg(firstKey));
        }
    }

    // Two entries that would be put in place at one installed path (macOS compares names without
    // regard to case) would undo each other's replacement; the list is refused, naming both.
    void onePathListedTwice_data()
    {
        // A flat list of triples (section, key, value), added in order by the test.
        QTest::addColumn<QStringList>("lines"); // section, key, value, ... in the order written
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("text"); // empty: the list is accepted
        // In section "." this is the full path. In common_client the shorter target below gains
        // the SharedSupport prefix, so both end at the same installed path.
        const QString upd = "SharedSupport/update.app/Contents/MacOS/update";
        const QString lib = "Frameworks/libvoice.dylib";
        const QString twice = "Product ini lists two files for %1: %2 in section %3 and %4 in section %5";
        QTest::newRow("same key in . and common_client")
            << QStringList{".",
                           "update._lzma2_",
                           ProductIniWriter::packedValue("packed", "new updater", upd),
                           "common_client",
                           "update._lzma2_",
                           ProductIniWriter::packedValue("packed", "new updater", "update.app/Contents/MacOS/update")}
            << upd << twice.arg(upd, "update._lzma2_", ".", "update._lzma2_", "common_client");
        QTest::newRow("two packed keys, one target")
            << QStringList{".", lib + ".gz",      ProductIniWriter::packedValue("gz", "new voice", lib),
                           ".", lib + "._lzma2_", ProductIniWriter::packedValue("lzma", "new voice", lib)}
            << lib << twice.arg(lib, lib + "._lzma2_", ".", lib + ".gz", ".");
        QTest::newRow("names differing in case")
            << QStringList{".",   "Resources/Readme.txt", ProductIniWriter::fileValue("readme"),
                           "res", "resources/README.TXT", ProductIniWriter::fileValue("README")}
            << "Resources/Readme.txt"
            << twice.arg("Resources/Readme.txt", "Resources/Readme.txt", ".", "resources/README.TXT", "res");
        // "a.txt.bak" only begins like "a.txt". It is a different path, so the list is accepted.
        QTest::newRow("different paths") << QStringList{".", "Resources/a.txt",     ProductIniWriter::fileValue("a"),
                                                        ".", "Resources/a.txt.bak", ProductIniWriter::fileValue("b")}
                                         << "Resources/a.txt" << QString();
        // Nothing is put in place when the installed file is already right.
        QTest::newRow("listed twice, up to date")
            << QStringList{".", lib + ".gz",      ProductIniWriter::packedValue("gz", "old voice", lib),
                           ".", lib + "._lzma2_", ProductIniWriter::packedValue("lzma", "old voice", lib)}
            << lib << QString();
    }

    void onePathListedTwice()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, installed);
        QFETCH(QString, text);
        QVERIFY(m_Bundle->addFile(installed, "old voice"));
        ProductIniWriter w;
        // Reads whole triples only; a trailing incomplete group would be ignored by the i + 2
        // check.
        for (int i = 0; i + 2 < lines.size(); i += 3)
            w.add(lines[i], lines[i + 1], lines[i + 2]);
        // A later entry that is fine on its own.
        w.add("res", "Resources/zz.txt", ProductIniWriter::fileValue("zz"));
        const Result r = writeAndBuild(w, true);
        // Acceptance is expected exactly in the rows with no message text.
        QCOMPARE(r.ok, text.isEmpty());
        if (!text.isEmpty())
            QCOMPARE(r.messages.last(), text);
    }

    void alreadyFetchedFileIsReused_data() { addWriteModes(); }
    void alreadyFetchedFileIsReused()
    {
        QFETCH(bool, byHand);
        // Files already in the session folder under their key names, one with the listed content
        // and one corrupt.
        QVERIFY(ClientBundle::writeFile(m_Config.m_TempDir + "/Resources/good.dat", "good"));
        QVERIFY(ClientBundle::writeFile(m_Config.m_TempDir + "/Resources/bad.dat", "corrupt"));
        ProductIniWriter w;
        w.add("res", "Resources/good.dat", ProductIniWriter::fileValue("good"));
        w.add("res", "Resources/bad.dat", ProductIniWriter::fileValue("fine"));
        const Result r = writeAndBuild(w, byHand);
        QVERIFY(r.ok);
        // Both are still put in place. Only the corrupt one is fetched again, so a valid earlier
        // download is reused.
        QCOMPARE(r.replaces.size(), 2);
        QCOMPARE(r.downloads, QStringList({dl(downloadEntryFor("res", "Resources/bad.dat", "fine"))}));
    }

    void manyFilesKeepTheirOrder_data()
    {
        QTest::addColumn<int>("clientStep");
        QTest::newRow("client step") << 1;
        QTest::newRow("updater step") << 0;
    }

    // Enough files of very different sizes that they are hashed out of order: each file still
    // gets the decision for its own content, and the lists follow the product list.
    void manyFilesKeepTheirOrder()
    {
        QFETCH(int, clientStep);
        m_Config.m_ClientUpdate = clientStep;
        enum Kind
        {
            UpToDate,
            Outdated,
            Patched,
            Missing,
            FetchedBefore,
            KindCount
        };
        // 40 files in sections S0 to S3, ten each, named f00 to f39, each a packed key with its
        // own target.
        const int count = 40;
        ProductIniWriter w;
        QStringList downloads, replaces, copied;
        for (int i = 0; i < count; ++i) {
            const QString section = QStringLiteral("S%1").arg(i / 10);
            const QString name = QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
            const QString target = section + "/" + name + ".dat";
            const QString key = name + ".dat._lzma2_";
            // The first files are large, so later ones are done first.
            const QByteArray installed = QByteArray(i < 4 ? (4 << 20) : 100 + i, 'a' + i % 26) + name.toLatin1();
            const QByteArray wanted = "new " + name.toLatin1();
            const QByteArray packed = "packed " + name.toLatin1();
            ReplaceEntry e;
            e.group = section;
            e.name = key;
            e.unpackedHash = ClientBundle::sha512Hex(wanted);
            e.unpackedSize = quint64(wanted.size());
            e.target = target;
            // Kinds cycle with i % 5: f00 is up to date, f01 outdated, f02 patched, f03 missing,
            // f04 fetched before, then f05 starts over.
            const Kind kind = Kind(i % KindCount);
            if (kind != Missing)
                QVERIFY(m_Bundle->addFile(target, kind == UpToDate ? wanted : installed));
            w.add(section, key, ProductIniWriter::packedValue(packed, wanted, target));
            switch (kind) {
            case UpToDate:
                copied << target;
                // Skips the replace entry, since an up-to-date file is neither downloaded nor
                // replaced.
                continue;
            case Patched: {
                e.patch = name + "_patch_";
                const QByteArray patch = "patch " + name.toLatin1();
                // The patch's source is the installed content, so the patch applies and only the
                // patch is downloaded.
                w.add(section, e.patch, ProductIniWriter::patchValue(patch, installed, target));
                downloads << dl(downloadEntryFor(section, e.patch, patch));
                break;
            }
            case FetchedBefore:
                // The packed file already lies in the session folder under its key with the right
                // content. It is replaced but not downloaded.
                QVERIFY(ClientBundle::writeFile(m_Config.m_TempDir + "/" + key, packed));
                break;
            case Outdated:
            case Missing:
            // Never reached, since i % KindCount stays below KindCount. It is listed so the switch
            // covers every enumerator.
            case KindCount:
                downloads << dl(downloadEntryFor(section, key, packed));
                break;
            }
            replaces << rp(e);
        }
        const Result r = writeAndBuild(w, true);
        QVERIFY(r.ok);
        QCOMPARE(r.downloads, downloads);
        QCOMPARE(r.replaces, replaces);
        // One progress step per packed key, 40 in all, while the eight patch keys add none.
        QCOMPARE(r.progress.size(), count);
        // The total counts every key: 40 packed plus 40 / 5 = 8 patches gives 48. The last value
        // is 40 / 48.
        QCOMPARE(r.progress.last(), qreal(count) / (count + count / KindCount));
        // In the updater step the unchanged files go into the new updater, each with its content.
        for (const QString& target : copied) {
            const QString copy = m_Config.m_TempDir + "/" + target;
            // Copies exist only in the updater step, and then hold the installed content.
            QCOMPARE(QFileInfo::exists(copy), clientStep == 0);
            if (clientStep == 0)
                QCOMPARE(ClientBundle::readFile(copy), m_Bundle->read(target));
        }
    }

    void deleteSection_data() { addWriteModes(); }
    void deleteSection()
    {
        QFETCH(bool, byHand);
        // Seven installed entries to be listed for deletion, plus a folder and a path that is not
        // installed.
        for (const char* f : {"old/a", "old/b", "old/c", "old/d", "old/e", "old/f"})
            QVERIFY(m_Bundle->addFile(f, "x"));
        QVERIFY(m_Bundle->addDir("old/dir"));
        ProductIniWriter w;
        w.add("delete", "old/a", "0");
        w.add("delete", "old/b", "11");
        w.add("delete", "old/c", "10");
        w.add("delete", "old/d", "12");
        w.add("delete", "old/dir", "2");
        w.add("delete", "old/e", "nonsense");
        w.add("delete", "old/f", "");
        w.add("delete", "old/missing", "1");
        // One file key, because a list with only delete entries counts as having no files (see
        // noFiles).
        w.add(".", "keep", ProductIniWriter::fileValue("k"));
        const Result r = writeAndBuild(w, byHand);
        QVERIFY(r.ok);
        QStringList deletes = r.deletes;
        deletes.sort();
        // The expectations show the codes: "2" lists a folder, while "0", "11", "nonsense" and an
        // empty value list a file. Codes "10" and "12" list nothing, nor does a path that is not
        // installed. Sorting drops the order, which is not asserted.
        QCOMPARE(deletes, QStringList({"old/a|file", "old/b|file", "old/dir|dir", "old/e|file", "old/f|file"}));
        // Listing deletes nothing.
        QVERIFY(m_Bundle->exists("old/a"));
    }

    // A path that the new version holds (put in place, up to date, or a folder above one of its
    // files) is never deleted by the same update, whatever its delete entry says; every other
    // delete entry of the list is kept.
    void heldPathsNeverDeleted_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("kept");
        QTest::newRow("folder that became a file, as a folder") << "Resources/d2f"
                                                                << "2" << false;
        QTest::newRow("folder that became a file, as a file") << "Resources/d2f"
                                                              << "1" << false;
        QTest::newRow("file that became a folder") << "Resources/f2d"
                                                   << "1" << false;
        QTest::newRow("folder above new files, recursive") << "Resources"
                                                           << "2" << false;
        QTest::newRow("file that is up to date") << "Resources/same.txt"
                                                 << "0" << false;
        QTest::newRow("name in other case") << "resources/D2F"
                                            << "2" << false;
        QTest::newRow("packed file's target") << "Resources/packed.bin"
                                              << "11" << false;
        QTest::newRow("common_client file") << "SharedSupport/shared.txt"
                                            << "1" << false;
        QTest::newRow("common_client folder") << "SharedSupport"
                                              << "2" << false;
        QTest::newRow("below a new file") << "Resources/d2f/a.txt"
                                          << "1" << true;
        QTest::newRow("name that only starts alike") << "Resources/d2f.bak"
                                                     << "1" << true;
        QTest::newRow("obsolete folder") << "Resources/gone"
                                         << "2" << true;
    }

    void heldPathsNeverDeleted()
    {
        QFETCH(QString, key);
        QFETCH(QString, code);
        QFETCH(bool, kept);
        const QByteArray packed = "packed content";
        // The installed state before the update: folders that become files and the reverse, an
        // up-to-date file, a packed target, a common_client file and an obsolete file.
        for (const char* f : {"Resources/d2f/a.txt", "Resources/f2d", "Resources/same.txt", "Resources/packed.bin",
                              "Resources/d2f.bak", "Resources/gone/x", "SharedSupport/shared.txt", "old/obsolete",
                              // One name on a Mac disk, which compares names regardless of case.
                              "resources/D2F"})
            QVERIFY(m_Bundle->addFile(f, "old"));
        ProductIniWriter w;
        // "Resources/d2f" is a folder on disk and a file in the new version. "Resources/f2d" is
        // the reverse.
        w.add(".", "Resources/d2f", ProductIniWriter::fileValue("the new file"));
        w.add(".", "Resources/f2d/a.txt", ProductIniWriter::fileValue("a file in the new folder"));
        w.add(".", "Resources/same.txt", ProductIniWriter::fileValue("old"));
        // A real gzip of the content, so the packed entry's unpacked hash and size match what is
        // listed.
        w.add(".", "packed.bin.gz",
              ProductIniWriter::packedValue(UpdateFiles::gzip(packed), packed, "Resources/packed.bin"));
        // Lands at SharedSupport/shared.txt, which makes both that file and the SharedSupport
        // folder held paths.
        w.add("common_client", "shared.txt", ProductIniWriter::fileValue("shared"));
        w.add("delete", key, code);
        // Always listed and always kept, so each row also shows that other delete entries survive.
        w.add("delete", "old/obsolete", "1");
        const Result r = writeAndBuild(w, true);
        // Prints the emitted messages if the build fails.
        QVERIFY2(r.ok, qPrintable(r.messages.join("\n")));
        QStringList expected{"old/obsolete|file"};
        if (kept)
            expected.prepend(key + (code == "2" ? "|dir" : "|file"));
        QStringList deletes = r.deletes;
        deletes.sort();
        expected.sort();
        QCOMPARE(deletes, expected);
    }

    void invalidLines_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // A well-formed hash, so the rows fail only on the number of "::"-separated fields.
        const QString h = ClientBundle::sha512Hex("x");
        QTest::newRow("file with 3 fields") << "."
                                            << "a" << (h + "::1::" + h);
        QTest::newRow("file with 1 field") << "grp"
                                           << "a" << h;
        QTest::newRow("file with 6 fields") << "grp"
                                            << "a" << (h + "::1::" + h + "::1::a::b");
        QTest::newRow("patch with 2 fields") << "grp"
                                             << "a_patch_" << (h + "::1");
        QTest::newRow("patch with 4 fields") << "grp"
                                             << "a_patch_" << (h + "::1::" + h + "::1");
    }

    void invalidLines()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        ProductIniWriter w;
        w.add(section, key, value);
        // A valid key that sorts after the bad one, so one invalid line fails the whole list even
        // when later lines are fine.
        w.add(section, "zzz_fine", ProductIniWriter::fileValue("fine"));
        // Both forms in one run, each overwriting the same ini path before building.
        for (bool byHand : {true, false}) {
            const Result r = writeAndBuild(w, byHand);
            QVERIFY(!r.ok);
            QCOMPARE(r.messages.last(), kWarning.arg(section));
        }
    }

    void noFiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("present");
        // Both of the first two rows hold empty text. Only "present" decides whether a file is
        // written, so a missing ini and an empty one give the same message.
        QTest::newRow("missing file") << QByteArray() << false;
        QTest::newRow("empty file") << QByteArray() << true;
        // Sections without keys, including an empty delete section, still count as no files.
        QTest::newRow("sections without keys") << QByteArray("[.]\n[delete]\n[Frameworks]\n") << true;
        // A key before any section header is not taken as a file.
        QTest::newRow("keys outside sections only") << QByteArray("a=1::2\n") << true;
    }

    void noFiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, present);
        if (present)
            QVERIFY(ClientBundle::writeFile(iniPath(), text));
        const Result r = build();
        QVERIFY(!r.ok);
        QCOMPARE(r.messages.last(), QStringLiteral("No files in product ini"));
    }

    // Paths from the list are joined to the install and temp folders: anything that could
    // leave them fails the whole list. Checked on the names as the reader decodes them, so
    // encodings that only the hand-written form can hold are checked that way alone.
    void unsafePaths_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("handOnly");
        QTest::addColumn<QString>("reported"); // the section as the reader names it
        const QString plain = ProductIniWriter::fileValue("x");
        auto packed = [](const QString& target) { return ProductIniWriter::packedValue("p", "x", target); };
        auto patch = [](const QString& target) { return ProductIniWriter::patchValue("p", "x", target); };
        // Adds one row. The reported section defaults to the section written and differs only
        // where the reader decodes the name.
        auto row = [](const char* name, const QString& section, const QString& key, const QString& value,
                      bool handOnly = false, const QString& reported = QString()) {
            QTest::newRow(name) << section << key << value << handOnly << (reported.isEmpty() ? section : reported);
        };
        // Rows cover plain keys, packed and patch targets, patch keys, delete keys and section
        // names, since each is joined to a folder.
        row("file key with ..", ".", "../evil", plain);
        row("file key with inner ..", ".", "MacOS/../../evil", plain);
        row("target with ..", "F", "f._lzma2_", packed("../../Library/evil"));
        row("absolute target", "F", "f._lzma2_", packed("/etc/evil"));
        // Doubled so that the hand-written line still holds a backslash after the reader's unescaping.
        row("target with backslash", "F", "f._lzma2_", packed("a\\\\..\\\\b"));
        row("target with empty component", "F", "f._lzma2_", packed("a//b"));
        row("target .", "F", "f._lzma2_", packed("."));
        row("empty target", "F", "f._lzma2_", packed(""));
        row("target with ./", "F", "f._lzma2_", packed("./a"));
        row("target with trailing /", "F", "f._lzma2_", packed("a/"));
        row("patch key with ..", "F", "../p_patch_", patch("a"));
        row("patch target with ..", "F", "p_patch_", patch("../a"));
        row("delete ..", "delete", "..", "2");
        row("delete .", "delete", ".", "2");
        row("delete outside", "delete", "../../victim", "1");
        row("delete via inner ..", "delete", "Frameworks/../../victim", "1");
        row("delete via zero-width joiner", "delete", QString::fromUtf8(".\xe2\x80\x8c./victim"), "1");
        row("section ..", "..", "a", plain);
        // Rows marked true hold text that only the hand-written ini can carry, so the QSettings
        // pass is skipped for them.
        row("percent-encoded delete key", "delete", "%2E%2E/victim", "1", true);
        // The reader decodes this section name to "..", and the warning names it that way.
        row("percent-encoded section", "%2E%2E", "a", plain, true, "..");
        row("key with backslashes", ".", "a\\..\\..\\victim", plain, true);
        row("key with NUL", "delete", "..%U0000/victim", "1", true);
    }

    void unsafePaths()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, handOnly);
        QFETCH(QString, reported);
        // Something the entries would point at, if they were followed.
        QVERIFY(ClientBundle::writeFile(m_Root->path() + "/victim", "keep me"));
        QVERIFY(ClientBundle::writeFile(m_Root->path() + "/install/Voxtrel 3 Client.app/victim", "keep me"));
        // An installed file named "a", so the patch rows have a real source their targets would
        // otherwise use.
        QVERIFY(m_Bundle->addFile("a", "x"));
        m_Config.m_ClientUpdate = 0; // the updater step copies files: nothing may be copied either
        ProductIniWriter w;
        w.add(section, key, value);
        for (bool byHand : {true, false}) {
            if (handOnly && !byHand)
                continue;
            const Result r = writeAndBuild(w, byHand);
            // Prints the hand-written ini when a row is wrongly accepted.
            QVERIFY2(!r.ok, qPrintable(QString::fromUtf8(w.handWritten())));
            QCOMPARE(r.messages.last(), kWarning.arg(reported));
            // Rejection happens before anything is listed or copied: no delete entries, and only
            // the updater ini in the session folder.
            QVERIFY(r.deletes.isEmpty());
            QCOMPARE(filesBelow(m_Config.m_TempDir), QStringList({"update_macosx.ini"}));
        }
    }

    void safePathRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        // A path is accepted only as plain relative components.
        QTest::newRow("plain") << "a" << true;
        QTest::newRow("nested") << "Frameworks/QtCore.framework/Versions/5/QtCore" << true;
        // Dots inside names are allowed; only components that are exactly ".." or "." are refused.
        QTest::newRow("dots in names") << "..a/b..c/...d" << true;
        // Spaces, '#' and '%' inside names pass.
        QTest::newRow("odd but harmless") << QString::fromUtf8("Frameworks/a b/c#1%..d\xc3\xa9ylib") << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/a" << false;
        QTest::newRow("double slash") << "a//b" << false;
        QTest::newRow("dotdot at end") << "a/.." << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("NUL") << (QStringLiteral("..") + QChar(0) + QStringLiteral("/b")) << false;
        QTest::newRow("control character") << "a\tb" << false;
        // Characters outside the visible range, such as controls, NUL and this mark, are refused
        // anywhere in the path.
        QTest::newRow("byte order mark") << (QStringLiteral("a/") + QChar(0xFEFF) + QStringLiteral("..")) << false;
    }

    void safePathRules()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        // Static check, called without an ini or a bundle.
        QCOMPARE(MakeDownloadReplaceListFunc::isSafeRelativePath(path), safe);
    }

    // Through the task: the pipeline's lists change only when the whole list was read.
    void pipelineListsReplacedOnlyOnSuccess()
    {
        // Registers the pointer type with Qt's meta-type system before tasks and spies are
        // created.
        qRegisterMetaType<TaskSpecification*>();
        UpdateLists pipeline;
        DownloadEntry stale;
        stale.name = "stale";
        // Stale entries already in the pipeline's lists show whether a run replaced them or left
        // them alone.
        pipeline.downloadList << stale;
        DeleteEntry staleDelete;
        staleDelete.path = "stale";
        pipeline.deleteList << staleDelete;

        ProductIniWriter bad;
        bad.add(".", "a", ProductIniWriter::fileValue("a"));
        // A single-field value makes the line invalid, while key "a" is valid on its own.
        bad.add(".", "b", "only-one-field");
        QVERIFY(bad.writeByHand(iniPath()));
        {
            MakeDownloadReplaceListTaskSpecification task(&m_Config, &pipeline, nullptr, 0.05);
            QSignalSpy canceled(&task, &TaskSpecification::canceled);
            QSignalSpy messages(&task, &TaskSpecification::message);
            task.execute();
            // execute() returns before the work ends. wait() runs the event loop for up to ten
            // seconds until the task signals.
            QVERIFY(canceled.wait(10000));
            QCOMPARE(task.m_State, int(TaskSpecification::STATE_FAILED));
            QCOMPARE(messages.last().at(0).toString(), kWarning.arg("."));
            // After the failure the pipeline still holds the stale download and the stale delete
            // entry.
            QCOMPARE(pipeline.downloadList.size(), 1);
            QCOMPARE(pipeline.downloadList.first().name, QStringLiteral("stale"));
            QCOMPARE(pipeline.deleteList.size(), 1);
        }

        ProductIniWriter good;
        good.add(".", "a", ProductIniWriter::fileValue("a"));
        // Written through QSettings this time, overwriting the bad ini at the same path.
        QVERIFY(good.writeWithQSettings(iniPath()));
        MakeDownloadReplaceListTaskSpecification task(&m_Config, &pipeline, nullptr, 0.05);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.execute();
        QVERIFY(finished.wait(10000));
        // After success the task's progress equals the value passed at construction.
        QCOMPARE(task.m_Progress, 0.05);
        QCOMPARE(pipeline.downloadList.size(), 1);
        // The stale download is gone: the list holds only the entry for "a".
        QCOMPARE(dl(pipeline.downloadList.first()), dl(downloadEntryFor(".", "a", "a")));
        QCOMPARE(pipeline.replaceList.size(), 1);
        // The stale delete entry is dropped too, since the new list has no delete section.
        QVERIFY(pipeline.deleteList.isEmpty());
    }
};

// Generates main() for the test class. The .moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(MakeDownloadReplaceListTest)
#include "makedownloadreplacelisttest.moc"
