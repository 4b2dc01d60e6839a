/*
 * Writes two client bundles, version N under one root and N+1 under another, so that an update
 * between them meets changed, unchanged, added and removed files, programs, links and folders. All
 * generated bytes come from the seeded Noise generator, so the same options give the same bundles
 * on every machine. generate calls writeBundle for the old and then the new root; writeBundle
 * collects the paths it could not write and reports them together, and addShapes adds, per stage,
 * files and folders whose kind flips between consecutive stages. Mach-O programs come from the
 * fixture folder and the updater from a given binary.
 */
#include "common/bundlegenerator.h"

#include "common/clientbundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {
// A small deterministic generator (xorshift32); the same seed gives the same bytes everywhere.
class Noise
{
public:
    // A zero seed is replaced by a fixed nonzero one, since an xorshift state of zero stays zero
    // forever.
    explicit Noise(quint32 seed)
        : m_State(seed ? seed : 0x9E3779B9u)
    {
    }
    quint32 next()
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 17;
        m_State ^= m_State << 5;
        return m_State;
    }

private:
    quint32 m_State;
};

// The 32 words that compressibleBytes and emoticonTable build their text from.
const char* const kWords[] = {
    "voice",  "channel", "server",  "client", "whisper", "talk",       "mute",  "volume", "codec",   "opus",   "packet",
    "jitter", "buffer",  "latency", "user",   "group",   "permission", "token", "avatar", "badge",   "ping",   "sound",
    "pack",   "hotkey",  "overlay", "plugin", "script",  "lua",        "event", "menu",   "console", "update",
};

struct Fixture
{
    const char* oldName; // fixture file of version N; null: the file is new in N+1
    const char* newName; // fixture file of version N+1; null: the file is gone in N+1
};

// Mach-O programs and libraries, by path below Contents.
struct MachOFile
{
    const char* path;
    Fixture fixture;
};

// A pair with two different fixtures makes a changed file, the same fixture twice an unchanged
// one, a null old name an added file (libvxopus) and a null new name a removed one (libvxlegacy).
const MachOFile kMachOFiles[] = {
    {"Frameworks/libQt5Core.dylib", {"macho64_dylib_v1", "macho64_dylib_v2"}},
    {"Frameworks/libQt5Gui.dylib", {"macho64_bundle_v1", "macho64_bundle_v1"}},
    {"Frameworks/libQt5Widgets.dylib", {"macho64_dataonly", "macho64_dataonly"}},
    {"Frameworks/libQt5Network.dylib", {"macho32_dylib_v1", "macho32_dylib_v1"}},
    {"Frameworks/libQt5PrintSupport.dylib", {"macho32_bundle_v1", "macho32_bundle_v1"}},
    {"Frameworks/libquazip.dylib", {"macho32_dylib_v1", "macho32_dylib_v2"}},
    {"Frameworks/libvxopus.dylib", {nullptr, "macho64_bundle_v2"}},
    {"Frameworks/libvxlegacy.dylib", {"macho32_exe_v1", nullptr}},
    {"Plugins/platforms/libqcocoa.dylib", {"macho64_bundle_v1", "macho64_bundle_v2"}},
    {"SharedSupport/wareloader.app/Contents/MacOS/wareloader", {"macho64_exe_v1", "macho64_exe_v2"}},
    {"SharedSupport/glitchpost.app/Contents/MacOS/glitchpost", {"macho_fat_v1", "macho_fat_v2"}},
};

const char* const kQtModules[] = {"Core", "Gui", "Widgets", "Network", "PrintSupport"};
// The tool applications whose Frameworks folders get links; the updater's Info.plist is written
// separately, so the loop below skips it for "update".
const char* const kToolApps[] = {"update", "wareloader", "glitchpost"};

// The two-argument arg fills %1 with the executable and %2 with the identifier, then arg(version)
// fills both %3 markers; version 7 gives the short version "3.7" and the bundle version "7".
QByteArray infoPlist(const QString& identifier, const QString& executable, int version)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>CFBundleExecutable</key>\n\t<string>%1</string>\n"
                          "\t<key>CFBundleIdentifier</key>\n\t<string>%2</string>\n"
                          "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
                          "\t<key>CFBundleShortVersionString</key>\n\t<string>3.%3</string>\n"
                          "\t<key>CFBundleVersion</key>\n\t<string>%3</string>\n"
                          "</dict>\n</plist>\n")
        .arg(executable, identifier)
        .arg(version)
        .toUtf8();
}

// Only the numbered marker %1 is replaced by the version; the shell's "%s" and the date formats
// such as "%Y" are left as they are, since arg replaces numbered markers only.
QByteArray clientScript(int version)
{
    return QStringLiteral("#!/bin/sh\n"
                          "# Stand-in for the Voxtrel 3 client, version %1.\n"
                          "# Every start appends one line to the file named by VX_E2E_CLIENT_LOG.\n"
                          "if [ -n \"$VX_E2E_CLIENT_LOG\" ]; then\n"
                          "  printf '%s version=%1 args=%s\\n' \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \"$*\" "
                          ">> \"$VX_E2E_CLIENT_LOG\"\n"
                          "fi\n"
                          "exit 0\n")
        .arg(version)
        .toUtf8();
}

QByteArray styleSheet(int version)
{
    QByteArray text = "/* Voxtrel 3 client style, release " + QByteArray::number(version) + " */\n";
    const char* const colours[] = {"#1d2b3a", "#f2f4f7", "#2f80ed", "#eb5757"};
    // The colour index (i + version) % 4 shifts with the version, so all 60 rules differ between
    // consecutive versions; for version 2, panel0 gets colours[2].
    for (int i = 0; i < 60; ++i) {
        text += "QWidget#panel" + QByteArray::number(i) + " { background: " + colours[(i + version) % 4]
              + "; border-radius: " + QByteArray::number(i % 7) + "px; }\n";
    }
    return text;
}

QByteArray htmlPage(const QByteArray& title, int paragraphs, quint32 seed)
{
    QByteArray page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title
                    + "</title></head>\n<body>\n<h1>" + title + "</h1>\n";
    // Each paragraph is 400 bytes from seed + i with its line breaks turned into spaces, so the
    // same seed gives the same page text.
    for (int i = 0; i < paragraphs; ++i)
        page += "<p>" + BundleGenerator::compressibleBytes(400, seed + i).replace('\n', ' ') + "</p>\n";
    return page + "</body></html>\n";
}

// An emoticon table: a long, mostly stable list in which version N+1 edits a few lines.
QByteArray emoticonTable(int version, bool newVersion)
{
    QByteArray table;
    // 6000 lines, the word chosen by (i * 7) % 32; the new version rewrites only the lines where i
    // % 1500 == 3, that is i = 3, 1503, 3003 and 4503.
    for (int i = 0; i < 6000; ++i) {
        QByteArray line = ":e" + QByteArray::number(i) + ": emoticons/" + QByteArray::number(i % 97) + "/"
                        + QByteArray::number(i) + ".png " + kWords[(i * 7) % (sizeof(kWords) / sizeof(kWords[0]))]
                        + "\n";
        if (newVersion && i % 1500 == 3)
            line = ":e" + QByteArray::number(i) + ": emoticons/new/" + QByteArray::number(i) + ".png release "
                 + QByteArray::number(version) + "\n";
        table += line;
    }
    return table;
}

// A minimal translation file: the header of Qt's .qm format and no messages.
QByteArray emptyTranslation()
{
    static const unsigned char magic[] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                                          0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};
    // The file is exactly these 16 bytes.
    return QByteArray(reinterpret_cast<const char*>(magic), sizeof(magic));
}

// Stores the text only when the caller asked for it and always returns false, so call sites can
// return it directly.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

bool copyExecutable(const QString& from, const QString& to, QString* error)
{
    const QFileInfo source(from);
    // A missing or non-executable source fails before the target is touched.
    if (!source.isFile() || !source.isExecutable())
        return fail(error, QStringLiteral("not an executable file: ") + from);
    QDir().mkpath(QFileInfo(to).path());
    // QFile::copy does not overwrite an existing file, so the target is removed first.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        return fail(error, QStringLiteral("cannot copy %1 to %2").arg(from, to));
    // Sets mode 0755 (owner read, write and execute; group and others read and execute); the
    // result is not checked.
    QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                  | QFileDevice::ExeOther);
    return true;
}

// The two framework links of the tool applications whose shape changes (BundleGenerator::addShapes).
QStringList shapeLinkPaths()
{
    // The two tool-application links that addShapes turns into files at alternate stages.
    return {QStringLiteral("SharedSupport/wareloader.app/Contents/Frameworks/libQt5Network.dylib"),
            QStringLiteral("SharedSupport/glitchpost.app/Contents/Frameworks/libQt5Gui.dylib")};
}

bool makeExecutable(const QString& path)
{
    // Adds the three execute bits to whatever permissions the file has; callers ignore the result.
    return QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                           | QFileDevice::ExeOther);
}
} // namespace

QString BundleGenerator::fixturesDir()
{
    // The path is fixed at build time by the VX_FIXTURE_DIR macro.
    return QStringLiteral(VX_FIXTURE_DIR);
}

QByteArray BundleGenerator::compressibleBytes(qint64 size, quint32 seed)
{
    Noise noise(seed);
    QByteArray out;
    out.reserve(int(size));
    const int wordCount = int(sizeof(kWords) / sizeof(kWords[0]));
    // Whole words are appended, so the buffer can overshoot; the truncate below cuts it to exactly
    // `size` bytes.
    while (out.size() < size) {
        const quint32 r = noise.next();
        // When the low byte is below 6 (6 in 256 draws), 8 random bytes are appended; otherwise a
        // word chosen by bits 8 and up, followed by a newline when bits 20–23 are all zero (1 in
        // 16) and a space otherwise.
        if ((r & 0xFF) < 6) {
            // A little noise keeps the data from collapsing to nothing.
            for (int i = 0; i < 8; ++i)
                out += char(noise.next() & 0xFF);
        } else {
            out += kWords[(r >> 8) % wordCount];
            out += ((r >> 20) & 0xF) == 0 ? '\n' : ' ';
        }
    }
    out.truncate(int(size));
    return out;
}

QByteArray BundleGenerator::randomBytes(qint64 size, quint32 seed)
{
    Noise noise(seed);
    QByteArray out(int(size), Qt::Uninitialized);
    for (char& c : out)
        c = char(noise.next() & 0xFF);
    return out;
}

bool BundleGenerator::generate(const Options& options, const QString& oldRoot, const QString& newRoot, QString* error)
{
    if (options.updaterBinary.isEmpty())
        return fail(error, QStringLiteral("no updater binary given"));
    // The new bundle is one stage further than the old; a negative stage means neither bundle gets
    // shapes. Stage 0 gives old 0 and new 1. The new bundle is not written when the old one
    // failed.
    const int nextStage = options.shapeStage < 0 ? -1 : options.shapeStage + 1;
    return writeBundle(options, oldRoot, options.oldVersion, false, options.shapeStage, error)
        && writeBundle(options, newRoot, options.oldVersion + 1, true, nextStage, error);
}

bool BundleGenerator::writeBundle(const Options& options, const QString& root, int version, bool newVersion,
                                  int shapeStage, QString* error)
{
    const QString bundlePath = root + QLatin1Char('/') + bundleName();
    // An earlier bundle is removed first, so no file from another generation run stays behind.
    if (QFileInfo::exists(bundlePath) && !QDir(bundlePath).removeRecursively())
        return fail(error, QStringLiteral("cannot remove ") + bundlePath);
    ClientBundle bundle(root);
    if (!bundle.isValid())
        return fail(error, QStringLiteral("cannot create ") + bundle.contentsDir());

    QStringList failed;
    // A failed file does not stop the bundle; its path is collected and all of them are reported
    // at the end. Only a missing fixture or a failed updater copy returns at once.
    auto add = [&](const QString& relative, const QByteArray& content) {
        if (!bundle.addFile(relative, content))
            failed << relative;
    };

    // The client itself.
    add(QStringLiteral("Info.plist"),
        infoPlist(QStringLiteral("com.voxtrel.client"), QStringLiteral("vx3client_mac"), version));
    add(QStringLiteral("PkgInfo"), "APPL????");
    add(clientExecutable(), clientScript(version));
    makeExecutable(bundle.path(clientExecutable()));

    // Mach-O programs and libraries from the fixtures.
    for (const MachOFile& file : kMachOFiles) {
        const char* fixture = newVersion ? file.fixture.newName : file.fixture.oldName;
        if (!fixture)
            continue;
        const QByteArray content = ClientBundle::readFile(fixturesDir() + QLatin1Char('/') + QLatin1String(fixture));
        // An empty read counts as a missing fixture.
        if (content.isEmpty())
            return fail(error, QStringLiteral("missing fixture ") + QLatin1String(fixture));
        add(QLatin1String(file.path), content);
        makeExecutable(bundle.path(QLatin1String(file.path)));
    }

    // Resources: changed, unchanged, added and removed files.
    add(QStringLiteral("Resources/vx3client.icns"), randomBytes(40 * 1024, 11));
    add(QStringLiteral("Resources/default.css"), styleSheet(version));
    add(QStringLiteral("Resources/emoticons.dat"), emoticonTable(version, newVersion));
    add(QStringLiteral("Resources/en.lproj/Localizable.strings"),
        "\"Connect\" = \"Connect\";\n\"Disconnect\" = \"Disconnect\";\n");
    add(QStringLiteral("Resources/help/license.html"), htmlPage("Licence", 12, 300));
    add(QStringLiteral("Resources/help/index.html"),
        htmlPage("Voxtrel 3 help, release " + QByteArray::number(version), 30, newVersion ? 200 : 100));
    add(QStringLiteral("Resources/sound packs/default/ping.wav"), randomBytes(100 * 1024, 21));
    // The new version adds a sound and a style, and drops countries.txt and the whole legacy
    // folder tree.
    if (newVersion) {
        add(QStringLiteral("Resources/sound packs/default/welcome.wav"), randomBytes(20 * 1024, 22));
        add(QStringLiteral("Resources/styles/new/chat.qss"), "QTextBrowser { font-size: 13px; }\n");
    } else {
        add(QStringLiteral("Resources/countries.txt"), compressibleBytes(3000, 31));
        add(QStringLiteral("Resources/legacy/readme.txt"), "Skins of the 2.x clients.\n");
        add(QStringLiteral("Resources/legacy/skins/dark/style.qss"), styleSheet(0));
        add(QStringLiteral("Resources/legacy/skins/dark/bg.png"), randomBytes(5000, 32));
    }

    // Large files for benchmarks: the last one stays as it is, the others change.
    if (options.bigMegabytes > 0) {
        const int parts = 4;
        // With bigMegabytes 10, each of the 4 parts is 10 * 1024 * 1024 / 4 = 2621440 bytes. The
        // old seeds are 1000 + i; the new ones are 1500 + i for the first three parts, while pack4
        // keeps seed 1003 in both versions.
        const qint64 partSize = qint64(options.bigMegabytes) * 1024 * 1024 / parts;
        for (int i = 0; i < parts; ++i) {
            const quint32 seed = 1000 + quint32(i) + ((newVersion && i < parts - 1) ? 500 : 0);
            add(QStringLiteral("Resources/media/pack%1.dat").arg(i + 1), compressibleBytes(partSize, seed));
        }
    }

    // The updater bundle.
    const QString updater = newVersion && !options.newUpdaterBinary.isEmpty() ? options.newUpdaterBinary
                                                                              : options.updaterBinary;
    if (!copyExecutable(updater, bundle.path(updaterExecutable()), error))
        return false;
    add(updaterBundle() + QStringLiteral("/Contents/Info.plist"),
        infoPlist(QStringLiteral("com.voxtrel.update"), QStringLiteral("update"), version));
    add(updaterBundle() + QStringLiteral("/Contents/Resources/update.icns"), randomBytes(6000, 41));
    if (newVersion)
        add(updaterBundle() + QStringLiteral("/Contents/Resources/logo.png"), randomBytes(7000, 42));
    else
        add(updaterBundle() + QStringLiteral("/Contents/Resources/old_logo.png"), randomBytes(7000, 43));
    add(QStringLiteral("SharedSupport/translations/update_de.qm"), emptyTranslation());

    // The tool applications' Info.plist files and their links to the shared frameworks.
    for (const char* app : kToolApps) {
        const QString appDir = QStringLiteral("SharedSupport/%1.app/Contents").arg(QLatin1String(app));
        if (QLatin1String(app) != QLatin1String("update"))
            add(appDir + QStringLiteral("/Info.plist"),
                infoPlist(QStringLiteral("com.voxtrel.") + QLatin1String(app), QLatin1String(app), version));
        QStringList libs;
        for (const char* module : kQtModules)
            libs << QStringLiteral("libQt5%1.dylib").arg(QLatin1String(module));
        if (QLatin1String(app) == QLatin1String("glitchpost"))
            libs << QStringLiteral("libquazip.dylib");
        bundle.addDir(appDir + QStringLiteral("/Frameworks"));
        for (const QString& lib : libs) {
            const QString link = appDir + QStringLiteral("/Frameworks/") + lib;
            // With shapes on, a shape link that is not a link at this stage is skipped, because
            // addShapes puts a file at that path; without shapes every link is made.
            if (shapeStage >= 0 && shapeLinkPaths().contains(link) && !shapeLinks(shapeStage).contains(link))
                continue; // a file at this stage (addShapes)
            // The link sits in SharedSupport/<app>.app/Contents/Frameworks, so four steps up reach
            // the bundle's Contents, and the link resolves to its shared Frameworks folder.
            if (!QFile::link(QStringLiteral("../../../../Frameworks/") + lib, bundle.path(link)))
                failed << link;
        }
    }
    // The paths that addShapes failed to write go into `failed`, but this message does not list
    // them.
    if (shapeStage >= 0 && !addShapes(bundle, shapeStage, &failed))
        return fail(error, QStringLiteral("cannot write the changed shapes"));

    if (!failed.isEmpty())
        return fail(error, QStringLiteral("cannot write ") + failed.join(QStringLiteral(", ")));
    return true;
}

QStringList BundleGenerator::shapeLinks(int shapeStage)
{
    const QStringList both = shapeLinkPaths();
    // An even stage keeps glitchpost's libQt5Gui.dylib as the link and turns wareloader's
    // libQt5Network.dylib into a file; an odd stage does the reverse, so each update flips both.
    return {both.at(shapeStage % 2 == 0 ? 1 : 0)};
}

bool BundleGenerator::addShapes(ClientBundle& bundle, int stage, QStringList* failed)
{
    const QString base = QStringLiteral("Resources/shapes/");
    const QByteArray tag = "stage " + QByteArray::number(stage);
    auto add = [&](const QString& relative, const QByteArray& content) {
        if (!bundle.addFile(relative, content))
            failed->append(relative);
    };
    // d2f is a folder and f2d a file at even stages, and the reverse at odd ones, so each update
    // turns a folder into a file and a file into a folder.
    if (stage % 2 == 0) {
        add(base + QStringLiteral("d2f/a.txt"), "a in the folder, " + tag + "\n");
        add(base + QStringLiteral("d2f/sub/b.txt"), "b deeper in the folder\n");
        add(base + QStringLiteral("f2d"), "the file, " + tag + "\n");
    } else {
        add(base + QStringLiteral("d2f"), "the file where a folder was, " + tag + "\n");
        add(base + QStringLiteral("f2d/a.txt"), "a in the folder where a file was, " + tag + "\n");
        add(base + QStringLiteral("f2d/deep/b.txt"), compressibleBytes(70 * 1024, 61));
    }
    // back.txt is missing only at stage 1: the update from stage 0 to 1 deletes it, and the update
    // from 1 to 2 brings it back with the text "back".
    if (stage != 1)
        add(base + QStringLiteral("back.txt"), "deleted at stage 1, " + QByteArray(stage > 1 ? "back" : "here") + "\n");
    // Stage 0 fills "emptied" and "gone"; stage 1 keeps "emptied" as an empty folder and leaves
    // out "gone"; later stages have neither.
    if (stage == 0) {
        add(base + QStringLiteral("emptied/c.txt"), "c\n");
        add(base + QStringLiteral("emptied/inner/d.txt"), "d\n");
        add(base + QStringLiteral("gone/e.txt"), "e\n");
        add(base + QStringLiteral("gone/inner/f.txt"), "f\n");
    } else if (stage == 1 && !bundle.addDir(base + QStringLiteral("emptied"))) {
        failed->append(base + QStringLiteral("emptied"));
    }
    // An executable that changes every stage: patched from what the last update left.
    add(base + QStringLiteral("tool"), "#!/bin/sh\necho " + tag + "\n" + compressibleBytes(90 * 1024, 71));
    makeExecutable(bundle.path(base + QStringLiteral("tool")));
    // The framework link that is a file at this stage: a copy of other bytes.
    for (const QString& path : shapeLinkPaths()) {
        if (shapeLinks(stage).contains(path))
            continue;
        // The seed 80 + stage and the tag make these bytes differ at each stage.
        add(path, randomBytes(3000, 80 + quint32(stage)) + tag);
        makeExecutable(bundle.path(path));
    }
    // The list is writeBundle's own, so a failure collected earlier there also makes this false.
    return failed->isEmpty();
}
