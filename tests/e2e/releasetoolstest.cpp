// The image-server side of the end-to-end runs: two generated client versions, the served tree the
// release builder makes from them, and the private nginx that serves it. The tree is read back
// the way the updater reads it (QSettings on the unpacked list, the patch engine, zlib, the
// signature check of the engine) and compared with the bundles on disk.

#include "common/bundlegenerator.h"
#include "common/clientbundle.h"
#include "common/releasebuilder.h"

#include "checksigfunc.h"
#include "containerwriter.h"
#include "configuration.h"
#include "cryptwrapper.h"
#include "ensembleapplier.h"
#include "makedownloadreplacelistfunc.h"
#include "updatelists.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <zlib.h>

#include <memory>
#include <ostream>

// Lets the test macros print QString values.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << text.toStdString();
}

namespace {
// Version N of the generated old bundle; the new bundle and the release carry kNewVersion, which
// also names the served folder, so the tree is read from served/5.
const int kOldVersion = 4;
const int kNewVersion = 5;

// One key of an unpacked product list: section is the INI group ("." or "common_client", or
// "delete"), and fields is the value split on "::". Non-delete lines carry 2 fields (hash, size)
// or 5 (hash, size, installed hash, installed size, installed path).
struct ListLine
{
    QString section;
    QString key;
    QStringList fields;
};

// All file reads in these tests go through the same helper the bundles were written with, so a
// read failure shows up as a byte mismatch.
QByteArray readFile(const QString& path)
{
    return ClientBundle::readFile(path);
}

// Hex SHA-512 of the whole file, compared with field 0 of a list line and, for 5-field lines, with
// field 2.
QString sha512(const QString& path)
{
    return ClientBundle::sha512Hex(readFile(path));
}

// Reads the whole gzip stream through zlib in 16 KiB chunks. It returns an empty array if the file
// cannot be opened or a read fails, so such a file never equals a non-empty expected file.
QByteArray gunzip(const QString& path)
{
    QByteArray out;
    gzFile in = gzopen(path.toUtf8().constData(), "rb");
    if (!in)
        return out;
    char buffer[16384];
    int n;
    while ((n = gzread(in, buffer, sizeof(buffer))) > 0)
        out.append(buffer, n);
    gzclose(in);
    // The loop ends with n == 0 at end of stream and n < 0 on a read error; only the error case
    // discards what was read.
    return n < 0 ? QByteArray() : out;
}

// Regular files below root, relative paths (links left out, as the lists leave them out).
QSet<QString> regularFiles(const QString& root)
{
    QSet<QString> files;
    // Hidden takes in dot files as well, and NoSymLinks drops links to files, so the set can be
    // compared with the list paths one for one.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(root).relativeFilePath(it.next()));
    return files;
}

// Builds the two versions and the served tree once for the whole suite; every TEST_F reads that
// shared tree. Some tests also write scratch files (unpacked-, signed-, patched, unpacked) into
// the same temporary folder, each with its own name.
class ReleaseToolsTest : public ::testing::Test
{
protected:
    // Runs before any test of the suite. It generates old and new bundles, then builds version
    // N+1's served tree from them. A failed assert here only leaves this function early; the tests
    // that follow then fail on missing files.
    static void SetUpTestSuite()
    {
        // The folder is a static raw pointer because it must outlive every test. TearDownTestSuite
        // frees it, which removes everything below it.
        s_Dir = new QTemporaryDir();
        ASSERT_TRUE(s_Dir->isValid());
        BundleGenerator::Options options;
        // Two real system programs with different bytes: the old bundle gets the first as its
        // updater and the new bundle the second, so the updater changes between N and N+1.
        options.updaterBinary = QStringLiteral("/bin/true");
        options.newUpdaterBinary = QStringLiteral("/bin/false");
        options.oldVersion = kOldVersion;
        QString error;
        ASSERT_TRUE(BundleGenerator::generate(options, s_Dir->filePath("old"), s_Dir->filePath("new"), &error))
            << error.toStdString();

        ReleaseBuilder::Options release;
        // The builder is given the .app bundle roots, while the tests compare files under their
        // Contents folders.
        release.oldBundle = s_Dir->filePath("old/Voxtrel 3 Client.app");
        release.newBundle = s_Dir->filePath("new/Voxtrel 3 Client.app");
        release.version = kNewVersion;
        release.outDir = s_Dir->filePath("served");
        s_Builder = new ReleaseBuilder(release);
        ASSERT_TRUE(s_Builder->build()) << s_Builder->error().toStdString();
    }

    static void TearDownTestSuite()
    {
        // The builder goes before the folder that holds its output, and both pointers are reset so
        // nothing later sees a freed object.
        delete s_Builder;
        delete s_Dir;
        s_Builder = nullptr;
        s_Dir = nullptr;
    }

    static QString oldContents() { return s_Dir->filePath("old/Voxtrel 3 Client.app/Contents"); }
    static QString newContents() { return s_Dir->filePath("new/Voxtrel 3 Client.app/Contents"); }
    // Root of the release, for example served/5. The packed lists and their signatures lie
    // directly in it.
    static QString served() { return s_Dir->filePath("served/") + QString::number(kNewVersion); }
    static QString servedFile(const QString& section, const QString& key)
    {
        // cleanPath drops the "." section, so section "." with key "Frameworks/a.dylib" gives
        // served/5/Frameworks/a.dylib, while "common_client" keeps its own folder.
        return QDir::cleanPath(served() + QLatin1Char('/') + section + QLatin1Char('/') + key);
    }

    // The unpacked product list, read as the updater reads it.
    static QList<ListLine> readList(const QString& name)
    {
        // Returns an empty list if the packed list cannot be unpacked, which the callers catch
        // with ASSERT_FALSE(isEmpty).
        QList<ListLine> lines;
        const QString plain = s_Dir->filePath("unpacked-") + name;
        // Any earlier unpacked copy is removed first, so a failed unpack can never leave a stale
        // list to be read.
        QFile::remove(plain);
        const QString packed = served() + QLatin1Char('/') + name + QStringLiteral("._lzma2_");
        if (!DecompressLzmaFile(packed.toUtf8().constData(), plain.toUtf8().constData()))
            return lines;
        QSettings ini(plain, QSettings::IniFormat);
        // Each INI group is a section; allKeys inside a group returns keys relative to it, so keys
        // may contain "/" path parts.
        for (const QString& group : ini.childGroups()) {
            ini.beginGroup(group);
            for (const QString& key : ini.allKeys())
                lines.append({group, key, ini.value(key).toString().split(QStringLiteral("::"))});
            ini.endGroup();
        }
        return lines;
    }

    // Installed path (relative to Contents) of a file line.
    static QString installedPath(const ListLine& line)
    {
        // On 5-field lines the key names the served file, for example with a ._lzma2_ or _patch_
        // suffix, so the installed path comes from field 4. On 2-field lines the key is the path
        // itself. The common_client section maps below SharedSupport: key update.app/x becomes
        // SharedSupport/update.app/x.
        const QString path = line.fields.size() == 5 ? line.fields[4] : line.key;
        return line.section == QLatin1String("common_client") ? QStringLiteral("SharedSupport/") + path : path;
    }

    // Shared by every test of the fixture; set in SetUpTestSuite and reset to null in
    // TearDownTestSuite.
    static QTemporaryDir* s_Dir;
    static ReleaseBuilder* s_Builder;
};

QTemporaryDir* ReleaseToolsTest::s_Dir = nullptr;
ReleaseBuilder* ReleaseToolsTest::s_Builder = nullptr;

// The two product lists the release holds. Each is served packed as <name>._lzma2_ with a
// <name>.sig beside it.
const char* const kLists[] = {"update_macosx.ini", "vx3_client_macosx.ini"};

// Checks the generator's own output, so that later failures point to the release builder and not
// to the input bundles.
TEST_F(ReleaseToolsTest, GeneratedVersionsDifferAsPlanned)
{
    // Changed Mach-O program, unchanged library, removed nested folder, new file, links.
    EXPECT_NE(readFile(oldContents() + "/Frameworks/libQt5Core.dylib"),
              readFile(newContents() + "/Frameworks/libQt5Core.dylib"));
    EXPECT_EQ(readFile(oldContents() + "/Frameworks/libQt5Gui.dylib"),
              readFile(newContents() + "/Frameworks/libQt5Gui.dylib"));
    // A nested folder present in N; the next check shows that its whole top folder is gone in N+1.
    EXPECT_TRUE(QFileInfo(oldContents() + "/Resources/legacy/skins/dark").isDir());
    EXPECT_FALSE(QFileInfo::exists(newContents() + "/Resources/legacy"));
    EXPECT_TRUE(QFileInfo::exists(newContents() + "/Resources/sound packs/default/welcome.wav"));
    EXPECT_FALSE(QFileInfo::exists(oldContents() + "/Resources/sound packs/default/welcome.wav"));
    // A link inside the nested app into the main Frameworks folder. Comparing canonical paths
    // resolves relative link targets.
    const QFileInfo link(newContents() + "/SharedSupport/glitchpost.app/Contents/Frameworks/libquazip.dylib");
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(QFileInfo(link.symLinkTarget()).canonicalFilePath(),
              QFileInfo(newContents() + "/Frameworks/libquazip.dylib").canonicalFilePath());
    // The updater binaries are the ones given.
    EXPECT_EQ(readFile(oldContents() + "/" + BundleGenerator::updaterExecutable()), readFile("/bin/true"));
    EXPECT_EQ(readFile(newContents() + "/" + BundleGenerator::updaterExecutable()), readFile("/bin/false"));
    // The new updater must keep its execute bit, since only the bytes were compared above.
    EXPECT_TRUE(QFileInfo(newContents() + "/" + BundleGenerator::updaterExecutable()).isExecutable());
}

// Starts the generated client program as the updater would and reads back the line it logs for
// each start.
TEST_F(ReleaseToolsTest, StandInClientRecordsItsStart)
{
    const QString program = newContents() + "/" + BundleGenerator::clientExecutable();
    ASSERT_TRUE(QFileInfo(program).isExecutable());
    const QString log = s_Dir->filePath("client.log");
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The log file path is passed through the environment variable the generator names; without it
    // the run writes no log.
    env.insert(BundleGenerator::clientLogVariable(), log);
    client.setProcessEnvironment(env);
    // Two runs must give two lines, which shows the log is appended to rather than overwritten.
    for (int run = 0; run < 2; ++run) {
        // "two words" is a single argument, which must come back unsplit after -psn_0.
        client.start(program, {QStringLiteral("-psn_0"), QStringLiteral("two words")});
        ASSERT_TRUE(client.waitForFinished(10000));
        EXPECT_EQ(0, client.exitCode());
    }
    // trimmed drops the final newline, so the split yields exactly one entry per run.
    const QList<QByteArray> lines = readFile(log).trimmed().split('\n');
    ASSERT_EQ(2, lines.size());
    for (const QByteArray& line : lines) {
        EXPECT_TRUE(line.contains(" version=" + QByteArray::number(kNewVersion) + " args=-psn_0 two words"))
            << line.constData();
        // Each line must start with a UTC timestamp such as 2000-01-01T00:00:00Z followed by a
        // space.
        const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "));
        EXPECT_TRUE(stamp.match(QString::fromUtf8(line)).hasMatch()) << line.constData();
    }
}

// With bigMegabytes set, the generator adds media pack files to both versions; this checks their
// total size, how many change, and that they compress to a realistic degree.
TEST_F(ReleaseToolsTest, BigBundleAddsCompressibleFilesMostlyChanged)
{
    QTemporaryDir dir;
    BundleGenerator::Options options;
    options.updaterBinary = QStringLiteral("/bin/true");
    options.bigMegabytes = 4;
    QString error;
    ASSERT_TRUE(BundleGenerator::generate(options, dir.filePath("a"), dir.filePath("b"), &error));
    qint64 total = 0;
    int changed = 0;
    // Four pack files, pack1.dat to pack4.dat, compared between version a and version b.
    for (int i = 1; i <= 4; ++i) {
        const QString rel = QStringLiteral("/Voxtrel 3 Client.app/Contents/Resources/media/pack%1.dat").arg(i);
        const QByteArray before = readFile(dir.filePath("a") + rel);
        const QByteArray after = readFile(dir.filePath("b") + rel);
        total += after.size();
        changed += before != after ? 1 : 0;
    }
    // The four new files together hold exactly the requested 4 MiB, and three of the four differ
    // from version a.
    EXPECT_EQ(4 * 1024 * 1024, total);
    EXPECT_EQ(3, changed);
    const QString sample = dir.filePath("b") + "/Voxtrel 3 Client.app/Contents/Resources/media/pack1.dat";
    const QString packed = dir.filePath("pack1._lzma2_");
    ASSERT_TRUE(CompressLzmaFile(sample.toUtf8().constData(), packed.toUtf8().constData(), false));
    // The packed size must fall between 1/50 and 1/2 of the original: compressible, but not so
    // uniform that it packs to almost nothing.
    EXPECT_LT(QFileInfo(packed).size(), QFileInfo(sample).size() / 2);
    EXPECT_GT(QFileInfo(packed).size(), QFileInfo(sample).size() / 50);
}

TEST_F(ReleaseToolsTest, ListsAreSignedWithTheTestKey)
{
    // Sets up the crypto library before any signature check.
    initCrypt();
    for (const char* name : kLists) {
        const QString plain = s_Dir->filePath("signed-") + name;
        ASSERT_TRUE(
            DecompressLzmaFile((served() + "/" + name + "._lzma2_").toUtf8().constData(), plain.toUtf8().constData()));
        // The signature is placed beside the unpacked list under the list's name plus .sig, just
        // as the served tree keeps it beside the packed list.
        ASSERT_TRUE(QFile::copy(served() + "/" + name + ".sig", plain + ".sig"));
        EXPECT_TRUE(CheckSigFunc(plain, QString()).run()) << name;
        // One changed byte breaks it: the check above is not vacuous.
        QByteArray content = readFile(plain);
        // Flips the lowest bit of the middle byte; the same check must now fail.
        content[content.size() / 2] = content[content.size() / 2] ^ 1;
        ASSERT_TRUE(ClientBundle::writeFile(plain, content));
        EXPECT_FALSE(CheckSigFunc(plain, QString()).run()) << name;
    }
}

// Reads both lists and checks each file line against the served tree and, through the installed
// path, against the bundles.
TEST_F(ReleaseToolsTest, EveryListedHashAndSizeMatchesTheServedFile)
{
    for (const char* name : kLists) {
        const QList<ListLine> lines = readList(name);
        ASSERT_FALSE(lines.isEmpty()) << name;
        for (const ListLine& line : lines) {
            // Delete lines name paths to remove and have no served file.
            if (line.section == QLatin1String("delete"))
                continue;
            const QString file = servedFile(line.section, line.key);
            ASSERT_TRUE(line.fields.size() == 2 || line.fields.size() == 5) << line.key.toStdString();
            // Fields 0 and 1 always describe the served file itself, whether plain, packed or a
            // patch.
            EXPECT_EQ(sha512(file), line.fields[0]) << name << " " << line.key.toStdString();
            EXPECT_EQ(QString::number(QFileInfo(file).size()), line.fields[1]) << line.key.toStdString();
            if (line.fields.size() == 2) {
                // Served as installed.
                EXPECT_EQ(readFile(file), readFile(newContents() + "/" + installedPath(line)))
                    << line.key.toStdString();
                continue;
            }
            // Fields 2 and 3 describe the installed file: N+1's for files, N's for patches.
            const bool patch = line.key.endsWith(QLatin1String("_patch_"));
            const QString installed = (patch ? oldContents() : newContents()) + "/" + installedPath(line);
            EXPECT_EQ(sha512(installed), line.fields[2]) << line.key.toStdString();
            EXPECT_EQ(QString::number(QFileInfo(installed).size()), line.fields[3]) << line.key.toStdString();
        }
    }
}

TEST_F(ReleaseToolsTest, ClientListCoversEveryFileAndEveryRemoval)
{
    // Sorts every client-list line into delete entries, installed paths and the kinds of lines
    // seen.
    const QList<ListLine> lines = readList("vx3_client_macosx.ini");
    QSet<QString> listed;
    QMap<QString, QString> deleted;
    QSet<QString> kinds;
    for (const ListLine& line : lines) {
        if (line.section == QLatin1String("delete")) {
            // The delete value is "1" for a file and "2" for a folder, as the checks below and the
            // coverage rule show.
            deleted.insert(line.key, line.fields.value(0));
            continue;
        }
        kinds.insert(line.section);
        // Patch lines are not added to listed. Because listed must still equal every new file,
        // each patched file also needs its own full line.
        if (line.key.endsWith(QLatin1String("_patch_"))) {
            kinds.insert(QStringLiteral("patch"));
            continue;
        }
        listed.insert(installedPath(line));
        // Two fields mean the file is served as installed; five fields with ._lzma2_ mean an LZMA
        // container; any other five-field line is gzip.
        if (line.fields.size() == 2)
            kinds.insert(QStringLiteral("plain"));
        else if (line.key.endsWith(QLatin1String("._lzma2_")))
            kinds.insert(QStringLiteral("container"));
        else
            kinds.insert(QStringLiteral("gzip"));
    }
    // Set equality fails on a listed path missing from N+1 and on an N+1 file the list leaves out;
    // links are left out on both sides.
    EXPECT_EQ(regularFiles(newContents()), listed);
    // The list must use both sections and every way of serving a file at least once.
    for (const char* kind : {".", "common_client", "patch", "plain", "container", "gzip"})
        EXPECT_TRUE(kinds.contains(QLatin1String(kind))) << kind;

    // The removed nested folder is listed once as a folder, not file by file.
    EXPECT_EQ(QStringLiteral("2"), deleted.value("Resources/legacy"));
    EXPECT_EQ(QStringLiteral("1"), deleted.value("Resources/countries.txt"));
    EXPECT_EQ(QStringLiteral("1"), deleted.value("Frameworks/libvxlegacy.dylib"));
    EXPECT_EQ(QStringLiteral("1"), deleted.value("SharedSupport/update.app/Contents/Resources/old_logo.png"));
    // Every file of N that N+1 lacks is covered by exactly what is listed, and nothing listed
    // for deletion exists in N+1.
    for (const QString& file : regularFiles(oldContents())) {
        // Files that remain in N+1 are updated, not deleted, so they need no delete entry.
        if (QFileInfo::exists(newContents() + "/" + file))
            continue;
        bool covered = false;
        for (auto it = deleted.cbegin(); it != deleted.cend(); ++it)
            covered = covered || file == it.key() || (it.value() == "2" && file.startsWith(it.key() + "/"));
        EXPECT_TRUE(covered) << file.toStdString();
    }
    // A path listed for deletion that N+1 still has would be removed right after being installed.
    for (auto it = deleted.cbegin(); it != deleted.cend(); ++it)
        EXPECT_FALSE(QFileInfo::exists(newContents() + "/" + it.key())) << it.key().toStdString();
}

// Applies every patch of both lists to the N file, as the updater's patch engine would, and
// compares the result with N+1.
TEST_F(ReleaseToolsTest, EveryPatchTurnsTheOldFileIntoTheNewOne)
{
    int patches = 0;
    int machO = 0;
    for (const char* name : kLists) {
        for (const ListLine& line : readList(name)) {
            if (!line.key.endsWith(QLatin1String("_patch_")))
                continue;
            ++patches;
            const QString rel = installedPath(line);
            // The output is removed before each patch, so a patch that writes nothing cannot pass
            // against an earlier result.
            const QString out = s_Dir->filePath("patched");
            QFile::remove(out);
            const int status = voxpatch::ApplyPatchFiles((oldContents() + "/" + rel).toUtf8().constData(),
                                                         servedFile(line.section, line.key).toUtf8().constData(),
                                                         out.toUtf8().constData());
            // The engine reports success as 1.
            EXPECT_EQ(1, status) << line.key.toStdString();
            EXPECT_EQ(readFile(newContents() + "/" + rel), readFile(out)) << line.key.toStdString();
            // The first four bytes are matched against three Mach-O header values to count how
            // many patched files are programs or libraries.
            const QByteArray magic = readFile(out).left(4);
            if (magic == "\xcf\xfa\xed\xfe" || magic == "\xce\xfa\xed\xfe" || magic == "\xca\xfe\xba\xbe")
                ++machO;
        }
    }
    // Core, quazip, qcocoa and the updater in both lists; wareloader, glitchpost and the client.
    EXPECT_EQ(11, patches);
    // The changed Mach-O files are counted here: 8 of the 11 patches.
    EXPECT_EQ(8, machO);
}

// Every 5-field non-patch line is a packed copy of an N+1 file; it is unpacked as the updater
// would and compared byte for byte.
TEST_F(ReleaseToolsTest, EveryPackedFileUnpacksToTheNewOne)
{
    int containers = 0;
    int gzipped = 0;
    for (const char* name : kLists) {
        for (const ListLine& line : readList(name)) {
            // Two-field lines are served as installed, and patches are handled by the test above.
            if (line.fields.size() != 5 || line.key.endsWith(QLatin1String("_patch_")))
                continue;
            const QString expected = newContents() + "/" + installedPath(line);
            const QString file = servedFile(line.section, line.key);
            if (line.key.endsWith(QLatin1String("._lzma2_"))) {
                ++containers;
                const QString out = s_Dir->filePath("unpacked");
                // Removed first so a failed unpack is not compared against the previous file's
                // output.
                QFile::remove(out);
                EXPECT_TRUE(DecompressLzmaFile(file.toUtf8().constData(), out.toUtf8().constData()))
                    << line.key.toStdString();
                EXPECT_EQ(readFile(expected), readFile(out)) << line.key.toStdString();
            } else {
                ++gzipped;
                EXPECT_EQ(readFile(expected), gunzip(file)) << line.key.toStdString();
            }
        }
    }
    // At least 20 containers, and exactly 2 gzip files, such as the help page.
    EXPECT_GE(containers, 20);
    EXPECT_EQ(2, gzipped);
}

// Runs the updater's own list builder against an N install for the client step and the updater
// step, and checks what it decides to download, replace and delete.
TEST_F(ReleaseToolsTest, TheUpdatersListBuilderFindsPatchesAndRemovalsAgainstVersionN)
{
    for (const bool clientStep : {true, false}) {
        QTemporaryDir temp;
        // The list that belongs to this step, unpacked into the temporary folder the configuration
        // names.
        const QString name = ReleaseBuilder::productIniName(clientStep);
        const std::string list = name.toStdString();
        ASSERT_TRUE(DecompressLzmaFile((served() + "/" + name + "._lzma2_").toUtf8().constData(),
                                       temp.filePath(name).toUtf8().constData()));
        Configuration config;
        config.m_ClientUpdate = clientStep ? 1 : 0;
        config.m_TempDir = temp.path();
        // The N bundle stands for the installed client the lists are compared against.
        config.m_InstallDir = oldContents();
        auto lists = std::make_shared<UpdateLists>();
        MakeDownloadReplaceListFunc func(&config, lists);
        ASSERT_TRUE(func.run()) << list;

        QStringList downloads;
        // Downloads are written as group/name, so a "." section gives "./Frameworks/...".
        for (const DownloadEntry& e : lists->downloadList)
            downloads << e.group + "/" + e.name;
        QStringList replaced;
        for (const ReplaceEntry& e : lists->replaceList)
            replaced << e.relativePath(QString());
        EXPECT_TRUE(downloads.contains("./Frameworks/libQt5Core.dylib._patch_")) << list;
        // The updater patch is named differently in the two lists: below "." with SharedSupport/
        // in one, below common_client in the other; either form is accepted.
        EXPECT_TRUE(downloads.contains("./SharedSupport/update.app/Contents/MacOS/update._patch_")
                    || downloads.contains("common_client/update.app/Contents/MacOS/update._patch_"))
            << list;
        EXPECT_TRUE(replaced.contains("Frameworks/libvxopus.dylib")) << list;
        // An unchanged file (the same library in N and N+1) must not be replaced.
        EXPECT_FALSE(replaced.contains("Frameworks/libQt5Gui.dylib")) << list;
        if (clientStep) {
            EXPECT_TRUE(downloads.contains("common_client/glitchpost.app/Contents/MacOS/glitchpost._patch_"));
            EXPECT_TRUE(downloads.contains("./Resources/help/index.html.gz"));
            EXPECT_TRUE(replaced.contains("SharedSupport/update.app/Contents/Resources/logo.png"));
            EXPECT_FALSE(replaced.contains("Resources/vx3client.icns"));
            bool legacyFolder = false;
            for (const DeleteEntry& e : lists->deleteList)
                legacyFolder = legacyFolder || (e.path == "Resources/legacy" && e.isDir);
            EXPECT_TRUE(legacyFolder);
            // Four deletions: the legacy folder, countries.txt, libvxlegacy.dylib and
            // old_logo.png, as checked in the client-list test.
            EXPECT_EQ(4, lists->deleteList.size());
        } else {
            // Only the updater and what it links to; its unchanged files were copied into place.
            for (const QString& path : replaced)
                EXPECT_TRUE(path.startsWith("SharedSupport/update.app/") || path.startsWith("Frameworks/")
                            || path.startsWith("Plugins/"))
                    << path.toStdString();
            // The unchanged updater icon must have been copied from the install into the temporary
            // folder, so the updater bundle there is complete.
            EXPECT_EQ(readFile(oldContents() + "/SharedSupport/update.app/Contents/Resources/update.icns"),
                      readFile(temp.filePath("SharedSupport/update.app/Contents/Resources/update.icns")));
            EXPECT_TRUE(lists->deleteList.isEmpty());
        }
    }
}

// Builds a release with a separately given updater bundle and checks, from the builder's entries,
// that it replaces the generated updater in both lists.
TEST_F(ReleaseToolsTest, UpdaterBundlesGivenApartReplaceTheOnesInsideTheClient)
{
    QTemporaryDir dir;
    const QString updater = dir.filePath("update.app");
    // Same bytes as N's updater, so the program is unchanged between versions.
    ASSERT_TRUE(ClientBundle::writeFile(updater + "/Contents/MacOS/update", readFile("/bin/true")));
    // Owner read, write and execute, so the bundle's program can be started.
    ASSERT_TRUE(QFile::setPermissions(updater + "/Contents/MacOS/update",
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    ASSERT_TRUE(ClientBundle::writeFile(updater + "/Contents/Resources/extra.txt", "only here\n"));

    ReleaseBuilder::Options options;
    options.oldBundle = s_Dir->filePath("old");
    options.newBundle = newContents();
    options.newUpdater = updater;
    options.version = kNewVersion;
    options.outDir = dir.filePath("served");
    ReleaseBuilder builder(options);
    ASSERT_TRUE(builder.build()) << builder.error().toStdString();

    QSet<QString> clientKeys;
    QSet<QString> updaterKeys;
    QSet<QString> deleted;
    // Entries are split into deletions, client-list keys and updater-list keys, each stored as
    // "section|key".
    for (const ReleaseBuilder::Entry& e : builder.entries()) {
        if (e.kind == ReleaseBuilder::Kind::Delete)
            deleted.insert(e.key);
        else if (e.productIni == ReleaseBuilder::productIniName(true))
            clientKeys.insert(e.section + "|" + e.key);
        else
            updaterKeys.insert(e.section + "|" + e.key);
    }
    // The same extra file appears in both lists: in the client list below common_client, in the
    // updater list below "." with SharedSupport/ in front.
    EXPECT_TRUE(clientKeys.contains("common_client|update.app/Contents/Resources/extra.txt"));
    EXPECT_TRUE(updaterKeys.contains(".|SharedSupport/update.app/Contents/Resources/extra.txt"));
    // The generated updater's files that the given bundle lacks are gone in N+1.
    EXPECT_FALSE(updaterKeys.contains(".|SharedSupport/update.app/Contents/Info.plist._lzma2_"));
    EXPECT_TRUE(deleted.contains("SharedSupport/update.app/Contents/Info.plist"));
    // Same program as in N: listed, but not patched.
    EXPECT_TRUE(updaterKeys.contains(".|SharedSupport/update.app/Contents/MacOS/update._lzma2_"));
    EXPECT_FALSE(updaterKeys.contains(".|SharedSupport/update.app/Contents/MacOS/update._patch_"));
}

// nginx serves the tree with the right bytes and length; skipped when nginx is not installed.
// Releases whose shapes change (BundleGenerator's shape stages): the delete section names no path
// that the new version holds as a file or a folder (a folder that became a file, a file that
// became a folder, a folder emptied of its files), and still every path it lacks: a vanished
// folder (empty or not), a deleted file, a file where the new version has a framework link.
class ReleaseShapesTest : public ::testing::TestWithParam<int>
{
};

// For each shape stage, builds a release from a freshly generated pair of versions and checks the
// delete section against both trees.
TEST_P(ReleaseShapesTest, DeleteSectionSparesWhatTheNewVersionHolds)
{
    const int stage = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    BundleGenerator::Options options;
    options.updaterBinary = QStringLiteral("/bin/true");
    options.oldVersion = kOldVersion;
    options.shapeStage = stage;
    QString error;
    ASSERT_TRUE(BundleGenerator::generate(options, dir.filePath("old"), dir.filePath("new"), &error))
        << error.toStdString();
    ReleaseBuilder::Options release;
    release.oldBundle = dir.filePath("old/Voxtrel 3 Client.app");
    release.newBundle = dir.filePath("new/Voxtrel 3 Client.app");
    release.version = kNewVersion;
    release.outDir = dir.filePath("served");
    ReleaseBuilder builder(release);
    ASSERT_TRUE(builder.build()) << builder.error().toStdString();
    const QString oldContents = dir.filePath("old/Voxtrel 3 Client.app/Contents");
    const QString newContents = dir.filePath("new/Voxtrel 3 Client.app/Contents");

    QMap<QString, QString> deleted;
    for (const ReleaseBuilder::Entry& entry : builder.entries()) {
        if (entry.kind == ReleaseBuilder::Kind::Delete)
            deleted.insert(entry.key, entry.value);
    }
    // A delete key may name an N+1 link, but never a real file or folder, which would be removed
    // after installation.
    for (auto it = deleted.cbegin(); it != deleted.cend(); ++it) {
        const QFileInfo held(newContents + "/" + it.key());
        EXPECT_FALSE(held.exists() && !held.isSymLink()) << it.key().toStdString();
    }
    const QString shapes = QStringLiteral("Resources/shapes/");
    QMap<QString, QString> expected;
    // Stage 0 expects a vanished folder, a deleted file and the contents of a folder that gets
    // emptied; stage 1 expects the emptied folder itself; stage 2 expects only link entries.
    if (stage == 0) {
        expected.insert(shapes + "gone", "2");
        expected.insert(shapes + "back.txt", "1");
        expected.insert(shapes + "emptied/c.txt", "1");
        expected.insert(shapes + "emptied/inner", "2");
    } else if (stage == 1) {
        expected.insert(shapes + "emptied", "2");
    }
    // The file where the next stage has a framework link: the updater makes the link after the
    // delete step.
    for (const QString& link : BundleGenerator::shapeLinks(stage + 1))
        expected.insert(link, "1");
    // value() gives an empty string for a missing key, so an expected entry that is absent fails
    // too.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(it.value(), deleted.value(it.key())) << it.key().toStdString();
    // Nothing of N that N+1 lacks is left out, but what lies in a folder that became a file
    // (which goes with its folder).
    const auto heldAsFile = [&newContents](QString path) {
        for (; path != QLatin1String("."); path = QFileInfo(path).path()) {
            if (QFileInfo(newContents + "/" + path).isFile())
                return true;
        }
        return false;
    };
    // AllEntries includes folders, so a vanished folder, even an empty one, must be covered as
    // well.
    QDirIterator it(oldContents, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(oldContents).relativeFilePath(it.next());
        const QFileInfo now(newContents + "/" + path);
        // Skips N links, paths N+1 still has (as an entry or a link), and anything below a folder
        // that became a file.
        if (it.fileInfo().isSymLink() || now.exists() || now.isSymLink() || heldAsFile(path))
            continue;
        bool covered = false;
        for (auto d = deleted.cbegin(); d != deleted.cend(); ++d)
            covered = covered || path == d.key() || path.startsWith(d.key() + "/");
        EXPECT_TRUE(covered) << path.toStdString();
    }
}

// Runs the shape test once for each of the three stages.
INSTANTIATE_TEST_SUITE_P(Stages, ReleaseShapesTest, ::testing::Values(0, 1, 2));

// Starts a private nginx on the served folder and fetches files over raw HTTP/1.1.
TEST_F(ReleaseToolsTest, NginxServesTheTree)
{
    // Looks in the usual system folders as well as PATH.
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"),
                                                                                   QStringLiteral("/usr/local/sbin"),
                                                                                   QStringLiteral("/usr/bin")});
    if (nginx.isEmpty())
        GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";

    // Listens on port 0 so the system picks a free port, then closes the probe at the end of the
    // block so nginx can bind that port.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString state = s_Dir->filePath("nginx-state");
    // The root is the served folder above the version folder, so every URL starts with /5/.
    const QString root = s_Dir->filePath("served");
    const auto script = [&](const QString& action) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        // The start and stop script's path is set at build time; it receives the action, root,
        // port and state folder.
        p.start(QStringLiteral(VX_NGINX_SCRIPT), {action, root, QString::number(port), state});
        // Success needs a normal exit with code 0 within 30 seconds.
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    ASSERT_TRUE(script(QStringLiteral("start")));

    const auto get = [port](const QByteArray& target, QByteArray* head, QByteArray* body) {
        QTcpSocket socket;
        // A new connection per request, closed by the server because of Connection: close.
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray reply;
        // Reads until no data arrives for 5 seconds and nothing is left in the buffer.
        while (socket.waitForReadyRead(5000) || socket.bytesAvailable() > 0)
            reply += socket.readAll();
        const int split = reply.indexOf("\r\n\r\n");
        *head = reply.left(split);
        *body = reply.mid(split + 4);
        // If no blank line separates head and body, indexOf gives -1 and the request counts as
        // failed.
        return split > 0;
    };
    struct Case
    {
        QByteArray target;
        QString file;
    };
    const QByteArray version = QByteArray::number(kNewVersion);
    // A signature, an LZMA file whose URL carries the "." section and a space written as %20, and
    // a patch below common_client.
    const QList<Case> cases = {
        {"/" + version + "/vx3_client_macosx.ini.sig", served() + "/vx3_client_macosx.ini.sig"},
        {"/" + version + "/./Resources/sound%20packs/default/ping.wav._lzma2_",
         served() + "/Resources/sound packs/default/ping.wav._lzma2_"},
        {"/" + version + "/common_client/glitchpost.app/Contents/MacOS/glitchpost._patch_",
         served() + "/common_client/glitchpost.app/Contents/MacOS/glitchpost._patch_"},
    };
    for (const Case& c : cases) {
        QByteArray head;
        QByteArray body;
        ASSERT_TRUE(get(c.target, &head, &body)) << c.target.constData();
        const QByteArray expected = readFile(c.file);
        // The served file must not be empty, so matching bodies mean something.
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.constData();
        // The CRLF after the length keeps a header of 1234 from matching an expected 123.
        EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(expected.size()) + "\r\n"))
            << head.constData();
        EXPECT_TRUE(body == expected) << c.target.constData();
    }
    QByteArray head;
    QByteArray body;
    // A missing file must give 404, not some default page.
    ASSERT_TRUE(get("/" + version + "/no-such-file", &head, &body));
    EXPECT_TRUE(head.startsWith("HTTP/1.1 404")) << head.constData();
    // The access log lies in the state folder, which shows this nginx is the one the script
    // started.
    EXPECT_TRUE(QFileInfo::exists(state + "/logs/access.log"));

    ASSERT_TRUE(script(QStringLiteral("stop")));
    QTcpSocket after;
    after.connectToHost(QHostAddress::LocalHost, port);
    // After stop, nothing must answer on the port any more.
    EXPECT_FALSE(after.waitForConnected(2000));
}
} // namespace
