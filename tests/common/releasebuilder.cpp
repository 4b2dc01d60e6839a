/*
 * Builds the served release of one version from an old and a new client bundle. build() checks the
 * options, collects both file trees (the updater bundle may come from its own input), and empties
 * the version folder. It then lists entries for two product lists, the updater step and the client
 * step, and each entry queues a job that produces its served file. runJobs() runs the jobs on a
 * small thread pool. fillValues() hashes served and source files into each entry's value. Each
 * list is then written with QSettings, signed, packed, and its plain copy removed. Deletions go
 * only into the client list.
 */
#include "common/releasebuilder.h"

#include "common/clientbundle.h"
#include "common/productiniwriter.h"
#include "common/testsigner.h"
#include "common/updatefiles.h"
#include "deps/voxpatch/ensemblepatchbuilder.h"

#include "containerwriter.h"
#include "executablecontainer.h"
#include "mappedfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
// The root section lists paths relative to Contents; common_client lists SharedSupport files with
// that prefix stripped.
const QString kRootSection = QStringLiteral(".");
const QString kCommonSection = QStringLiteral("common_client");
const QString kDeleteSection = QStringLiteral("delete");
const QString kSharedSupport = QStringLiteral("SharedSupport/");
const QString kUpdaterBundle = QStringLiteral("SharedSupport/update.app");
// Unchanged files under 64 KiB are copied as they are; larger or changed non-executables are
// packed.
const qint64 kPlainLimit = 64 * 1024;

// Delete codes: a file, a folder.
const int kDeleteFile = 1;
const int kDeleteFolder = 2;

// The Contents folder of a bundle given as the bundle, its Contents folder or the folder holding
// the client bundle.
QString contentsFolder(const QString& path)
{
    // Three forms are tried in order: a folder with Contents inside, the folder holding the client
    // bundle, and a Contents folder itself; an empty result means none matched.
    const QDir dir(path);
    if (QFileInfo(dir.filePath(QStringLiteral("Contents"))).isDir())
        return QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("Contents")));
    const QString inner = QStringLiteral("Voxtrel 3 Client.app/Contents");
    if (QFileInfo(dir.filePath(inner)).isDir())
        return QDir::cleanPath(dir.absoluteFilePath(inner));
    if (dir.dirName() == QLatin1String("Contents") && dir.exists())
        return QDir::cleanPath(dir.absolutePath());
    return QString();
}

// Every regular file below root (symbolic links left out), by path relative to root.
QMap<QString, QString> filesBelow(const QString& root)
{
    // A QMap keeps the relative paths sorted, which fixes the order of entries and jobs built from
    // them.
    QMap<QString, QString> files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(base.relativeFilePath(path), path);
    }
    return files;
}

// Folders below root (relative paths), links to folders not followed.
QSet<QString> foldersBelow(const QString& root)
{
    QSet<QString> folders;
    const QDir base(root);
    QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.insert(base.relativeFilePath(it.next()));
    return folders;
}

bool sameContent(const QString& a, const QString& b)
{
    QFile fa(a);
    QFile fb(b);
    // A file that cannot be opened counts as different, and files of unequal size differ without
    // being read; otherwise 1 MiB chunks are compared until the first mismatch.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

// The Mach-O executables inside a file (a fat file's slices, or the whole file).
std::vector<voxpatch::ContainerElement> executableElements(const QString& path)
{
    std::vector<voxpatch::ContainerElement> elements;
    // An empty file, or one that cannot be mapped, yields no elements.
    voxpatch::MappedFile file(path.toUtf8().constData(), 0, voxpatch::MappedFile::kNormal);
    if (file.IsValid() && file.Length() > 0)
        voxpatch::FindContainerElements(file.Data(), static_cast<size_t>(file.Length()), &elements);
    return elements;
}

bool isExecutable(const QString& path)
{
    // A file counts as executable by its permission bit or by holding any Mach-O element, so a
    // library without the x bit still qualifies.
    return QFileInfo(path).isExecutable() || !executableElements(path).empty();
}

bool writeBytes(const QString& path, const std::string& bytes)
{
    return ClientBundle::writeFile(path, QByteArray::fromStdString(bytes));
}

std::string readBytes(const QString& path)
{
    return ClientBundle::readFile(path).toStdString();
}

// An ensemble patch from oldPath to newPath: the Mach-O slices as elements when both files have
// the same layout of them, else a byte diff of the whole file.
bool makePatch(const QString& oldPath, const QString& newPath, const QString& output)
{
    const std::string oldFile = readBytes(oldPath);
    const std::string newFile = readBytes(newPath);
    const auto oldElements = executableElements(oldPath);
    const auto newElements = executableElements(newPath);
    std::vector<voxpatch_test::ElementSpec> elements;
    // Elements are paired only when the counts are equal and the kinds match at each index; one
    // mismatched kind clears the list, so the patch diffs the whole file.
    if (!oldElements.empty() && oldElements.size() == newElements.size()) {
        for (size_t i = 0; i < oldElements.size(); ++i) {
            if (oldElements[i].kind != newElements[i].kind) {
                elements.clear();
                break;
            }
            // Offsets and lengths are narrowed to 32 bits for the spec.
            elements.push_back(
                {static_cast<uint32_t>(newElements[i].kind), static_cast<uint32_t>(oldElements[i].offset),
                 static_cast<uint32_t>(oldElements[i].length), static_cast<uint32_t>(newElements[i].offset),
                 static_cast<uint32_t>(newElements[i].length)});
        }
    }
    voxpatch_test::EnsemblePatchParts parts;
    // When the element patch fails, one retry without elements is made; when there were no
    // elements to begin with, the failure is final.
    if (!voxpatch_test::MakeEnsemblePatch(oldFile, newFile, elements, &parts)) {
        parts = voxpatch_test::EnsemblePatchParts();
        if (elements.empty() || !voxpatch_test::MakeEnsemblePatch(oldFile, newFile, {}, &parts))
            return false;
    }
    return writeBytes(output, voxpatch_test::SerializeEnsemblePatch(parts));
}

bool gzipFile(const QString& input, const QString& output)
{
    // Only small files are served gzipped: the whole file is packed in memory.
    const QByteArray packed = UpdateFiles::gzip(ClientBundle::readFile(input));
    // An empty packed result counts as a failure.
    return !packed.isEmpty() && ClientBundle::writeFile(output, packed);
}

QString suffixFor(ReleaseBuilder::Kind kind)
{
    // Plain and Delete keep the key unchanged; fillValues() strips these same suffixes again to
    // find the target.
    switch (kind) {
    case ReleaseBuilder::Kind::Container:
    case ReleaseBuilder::Kind::ExecutableContainer:
        return QStringLiteral("._lzma2_");
    case ReleaseBuilder::Kind::Gzip:
        return QStringLiteral(".gz");
    case ReleaseBuilder::Kind::Patch:
        return QStringLiteral("._patch_");
    default:
        return QString();
    }
}

struct Digest
{
    QString hash;
    // A size of -1 marks a file that could not be opened or read.
    qint64 size = -1;
};

Digest digestOf(const QString& path)
{
    Digest d;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return d;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    // The whole file is read through the device; a read error leaves the empty digest.
    if (!hash.addData(&f))
        return d;
    d.hash = QString::fromLatin1(hash.result().toHex());
    d.size = f.size();
    return d;
}
} // namespace

ReleaseBuilder::ReleaseBuilder(const Options& options)
    : m_Options(options)
{
}

QString ReleaseBuilder::productIniName(bool clientStep)
{
    return clientStep ? QStringLiteral("vx3_client_macosx.ini") : QStringLiteral("update_macosx.ini");
}

QString ReleaseBuilder::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Plain:
        return QStringLiteral("plain");
    case Kind::Container:
        return QStringLiteral("container");
    case Kind::ExecutableContainer:
        return QStringLiteral("executable container");
    case Kind::Gzip:
        return QStringLiteral("gzip");
    case Kind::Patch:
        return QStringLiteral("patch");
    case Kind::Delete:
        return QStringLiteral("delete");
    }
    return QString();
}

QString ReleaseBuilder::versionDir() const
{
    // An outDir of "out" with version 12 gives the absolute, cleaned path of out/12.
    return QDir::cleanPath(QDir(m_Options.outDir).absolutePath() + QLatin1Char('/')
                           + QString::number(m_Options.version));
}

bool ReleaseBuilder::fail(const QString& text)
{
    m_Error = text;
    return false;
}

bool ReleaseBuilder::build()
{
    // Clearing the state first lets the same builder run build() again.
    m_Error.clear();
    m_Entries.clear();
    m_Jobs.clear();
    if (m_Options.version <= 0)
        return fail(QStringLiteral("the version must be a positive number"));
    if (m_Options.outDir.isEmpty())
        return fail(QStringLiteral("no output folder given"));
    if (!collect())
        return false;
    const QString out = versionDir();
    // The version folder is emptied so that no served file from an earlier build remains.
    if (QFileInfo::exists(out) && !QDir(out).removeRecursively())
        return fail(QStringLiteral("cannot remove ") + out);
    if (!QDir().mkpath(out))
        return fail(QStringLiteral("cannot create ") + out);

    // The updater list is filled before the client list, so a served file both lists share is
    // queued under the updater list's entry.
    if (!addProduct(false) || !addProduct(true))
        return false;
    // Deletions come after both lists and queue no job.
    addDeleteEntries();
    // Values need the finished served files, so they are filled only after every job has run.
    if (!runJobs() || !fillValues())
        return false;
    return writeProductIni(productIniName(false)) && writeProductIni(productIniName(true));
}

bool ReleaseBuilder::collect()
{
    m_OldContents = contentsFolder(m_Options.oldBundle);
    m_NewContents = contentsFolder(m_Options.newBundle);
    if (m_OldContents.isEmpty())
        return fail(QStringLiteral("no bundle at ") + m_Options.oldBundle);
    if (m_NewContents.isEmpty())
        return fail(QStringLiteral("no bundle at ") + m_Options.newBundle);

    // The client's files; the updater bundle comes from its own input.
    const auto clientFiles = [](const QString& contents, const QString& updater) {
        QMap<QString, QString> files = filesBelow(contents);
        // Files under the bundle's own update.app are dropped and replaced by those below
        // updaterRoot, which is the bundle's own copy when no separate input is given.
        const QString updaterRoot = updater.isEmpty() ? contents + QLatin1Char('/') + kUpdaterBundle : updater;
        for (auto it = files.begin(); it != files.end();) {
            if (it.key().startsWith(kUpdaterBundle + QLatin1Char('/')))
                it = files.erase(it);
            else
                ++it;
        }
        const QMap<QString, QString> updaterFiles = filesBelow(updaterRoot);
        for (auto it = updaterFiles.cbegin(); it != updaterFiles.cend(); ++it)
            files.insert(kUpdaterBundle + QLatin1Char('/') + it.key(), it.value());
        return files;
    };
    for (const QString& updater : {m_Options.oldUpdater, m_Options.newUpdater}) {
        // A separate updater input must be a bundle with a Contents folder.
        if (!updater.isEmpty() && !QFileInfo(updater + QStringLiteral("/Contents")).isDir())
            return fail(QStringLiteral("no updater bundle at ") + updater);
    }
    m_OldFiles = clientFiles(m_OldContents, m_Options.oldUpdater);
    m_NewFiles = clientFiles(m_NewContents, m_Options.newUpdater);
    // Only an empty new tree is an error; an empty old tree means every file is new.
    if (m_NewFiles.isEmpty())
        return fail(QStringLiteral("the new bundle holds no files"));
    return true;
}

bool ReleaseBuilder::addProduct(bool clientStep)
{
    const QString productIni = productIniName(clientStep);
    bool any = false;
    for (auto it = m_NewFiles.cbegin(); it != m_NewFiles.cend(); ++it) {
        const QString& rel = it.key();
        if (clientStep) {
            // In the client step, "SharedSupport/x.dat" is listed in common_client as "x.dat", and
            // anything else in the root section under its full relative path.
            if (rel.startsWith(kSharedSupport))
                addFileEntries(productIni, kCommonSection, rel.mid(kSharedSupport.size()), rel);
            else
                addFileEntries(productIni, kRootSection, rel, rel);
            any = true;
        } else if (rel.startsWith(kUpdaterBundle + QLatin1Char('/')) || rel.startsWith(QLatin1String("Frameworks/"))
                   || rel.startsWith(QLatin1String("Plugins/"))) {
            // The updater step lists only the update.app bundle, Frameworks and Plugins.
            addFileEntries(productIni, kRootSection, rel, rel);
            any = true;
        }
    }
    // A step with nothing to list fails the whole build.
    if (!any)
        return fail(QStringLiteral("nothing to list in ") + productIni);
    return true;
}

void ReleaseBuilder::addFileEntries(const QString& productIni, const QString& section, const QString& keyBase,
                                    const QString& relativePath)
{
    const QString newFile = m_NewFiles.value(relativePath);
    const QString oldFile = m_OldFiles.value(relativePath);
    // A file missing from the old tree is new, which does not count as changed.
    const bool existed = !oldFile.isEmpty();
    const bool changed = existed && !sameContent(oldFile, newFile);
    const bool executable = isExecutable(newFile);

    Kind kind;
    // Kinds are chosen in this order: executables become executable containers, .html files are
    // gzipped, unchanged files under 64 KiB go plain, and everything else becomes a container. So
    // a changed 10 KiB text file becomes a container, and the same file unchanged is copied plain.
    if (executable)
        kind = Kind::ExecutableContainer;
    else if (relativePath.endsWith(QLatin1String(".html")))
        kind = Kind::Gzip;
    else if (!changed && QFileInfo(newFile).size() < kPlainLimit)
        kind = Kind::Plain;
    else
        kind = Kind::Container;

    // Served files sit in the version folder, inside a subfolder named after the section unless
    // the section is the root.
    const QString folder = section == kRootSection ? versionDir() : versionDir() + QLatin1Char('/') + section;
    Entry entry;
    entry.productIni = productIni;
    entry.section = section;
    // An executable "Frameworks/a.dylib" gets the key "Frameworks/a.dylib._lzma2_".
    entry.key = keyBase + suffixFor(kind);
    entry.kind = kind;
    entry.relativePath = relativePath;
    entry.servedFile = folder + QLatin1Char('/') + entry.key;
    entry.newFile = newFile;
    m_Entries.append(entry);
    addJob(entry);

    // A changed executable also gets a patch from its old version, next to the full container.
    if (executable && changed) {
        Entry patch = entry;
        patch.kind = Kind::Patch;
        patch.key = keyBase + suffixFor(Kind::Patch);
        patch.servedFile = folder + QLatin1Char('/') + patch.key;
        patch.oldFile = oldFile;
        m_Entries.append(patch);
        addJob(patch);
    }
}

void ReleaseBuilder::addDeleteEntries()
{
    // The folders of a version: those that hold files, and those that hold only links (which
    // the updater makes) or nothing at all.  The updater bundle's come from its files, which may
    // come from an input of their own.
    const auto foldersOf = [](const QString& contents, const QMap<QString, QString>& files) {
        QSet<QString> folders;
        for (const QString& folder : foldersBelow(contents)) {
            // Scanned folders inside update.app are left out because that bundle's files may come
            // from another input; its folders are derived from those files below.
            if (!folder.startsWith(kUpdaterBundle + QLatin1Char('/')))
                folders.insert(folder);
        }
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // Every ancestor of a file is added, so "a/b/c.txt" adds "a/b" and "a"; the parent of
            // a top-level name is ".", which ends the walk.
            for (QString folder = QFileInfo(it.key()).path(); folder != QLatin1String(".");
                 folder = QFileInfo(folder).path())
                folders.insert(folder);
        }
        return folders;
    };
    const QSet<QString> kept = foldersOf(m_NewContents, m_NewFiles);
    // What N holds: its files and its folders.
    QMap<QString, bool> oldPaths; // path -> is a folder
    for (auto it = m_OldFiles.cbegin(); it != m_OldFiles.cend(); ++it)
        oldPaths.insert(it.key(), false);
    for (const QString& folder : foldersOf(m_OldContents, m_OldFiles))
        oldPaths.insert(folder, true);
    QSet<QString> listed;
    // oldPaths is sorted, so a folder comes before the paths inside it.
    for (auto it = oldPaths.cbegin(); it != oldPaths.cend(); ++it) {
        // Paths that the new version still holds as a file or a folder are skipped.
        if (m_NewFiles.contains(it.key()) || kept.contains(it.key()))
            continue;
        // The outermost vanished folder, or else the file itself.
        QString path = it.key();
        int code = it.value() ? kDeleteFolder : kDeleteFile;
        // Walks upward so the outermost ancestor missing from the new version wins: old
        // "x/y/z.txt" with neither x nor x/y kept becomes one folder delete of "x".
        for (QString folder = QFileInfo(it.key()).path(); folder != QLatin1String(".");
             folder = QFileInfo(folder).path()) {
            if (!kept.contains(folder)) {
                path = folder;
                code = kDeleteFolder;
            }
        }
        // A path that N+1 holds is never deleted: a folder that became a file is moved aside
        // by the file's install, a file that became a folder by the folder's creation.
        if (listed.contains(path) || m_NewFiles.contains(path) || kept.contains(path))
            continue;
        // listed folds the many paths under one vanished folder into a single entry.
        listed.insert(path);
        Entry entry;
        // Delete entries go only into the client list, and their value is the code itself.
        entry.productIni = productIniName(true);
        entry.section = kDeleteSection;
        entry.key = path;
        entry.value = QString::number(code);
        entry.kind = Kind::Delete;
        entry.relativePath = path;
        m_Entries.append(entry);
    }
}

void ReleaseBuilder::addJob(const Entry& entry)
{
    // A linear search by output path, so a served file shared by both lists is produced only once.
    for (const Job& job : qAsConst(m_Jobs)) {
        if (job.output == entry.servedFile)
            return; // the same file serves both lists
    }
    m_Jobs.append({entry.kind, entry.newFile, entry.oldFile, entry.servedFile});
}

bool ReleaseBuilder::runJobs()
{
    // An atomic counter hands out job indexes, so each job is taken by exactly one thread; only
    // the failure list needs the mutex.
    std::atomic<int> next(0);
    std::mutex errorLock;
    QStringList failed;
    const auto work = [&]() {
        for (int i = next++; i < m_Jobs.size(); i = next++) {
            const Job& job = m_Jobs.at(i);
            // Each job creates its own output folder; mkpath succeeds on a folder that already
            // exists.
            QDir().mkpath(QFileInfo(job.output).path());
            const QByteArray in = job.input.toUtf8();
            const QByteArray out = job.output.toUtf8();
            bool ok = false;
            switch (job.kind) {
            case Kind::Plain:
                // QFile::copy does not overwrite, so any existing output is removed first.
                QFile::remove(job.output);
                ok = QFile::copy(job.input, job.output);
                break;
            case Kind::Container:
                ok = voxpatch::CompressLzmaFile(in.constData(), out.constData(), false);
                break;
            case Kind::ExecutableContainer:
                ok = voxpatch::CompressLzmaFile(in.constData(), out.constData(), true);
                break;
            case Kind::Gzip:
                ok = gzipFile(job.input, job.output);
                break;
            case Kind::Patch:
                ok = makePatch(job.oldInput, job.input, job.output);
                break;
            case Kind::Delete:
                break;
            }
            if (!ok) {
                std::lock_guard<std::mutex> lock(errorLock);
                failed << job.output;
            }
        }
    };
    // The thread count is clamped between 1 and the number of jobs: jobs 8 with 3 jobs gives 3
    // threads, and jobs 0 gives 1. The calling thread is one of them.
    const int threads = qBound(1, m_Options.jobs, qMax(1, m_Jobs.size()));
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
    if (!failed.isEmpty())
        return fail(QStringLiteral("cannot produce ") + failed.join(QStringLiteral(", ")));
    return true;
}

bool ReleaseBuilder::fillValues()
{
    QHash<QString, Digest> digests;
    // Digests are cached by path, so a served file shared by both lists, and a source file, are
    // each hashed once.
    const auto digest = [&digests](const QString& path) {
        auto it = digests.find(path);
        if (it == digests.end())
            it = digests.insert(path, digestOf(path));
        return *it;
    };
    const auto field = [](const Digest& d) { return d.hash + QStringLiteral("::") + QString::number(d.size); };
    for (Entry& entry : m_Entries) {
        if (entry.kind == Kind::Delete)
            continue;
        const Digest served = digest(entry.servedFile);
        if (served.size < 0)
            return fail(QStringLiteral("cannot read ") + entry.servedFile);
        if (entry.kind == Kind::Plain) {
            entry.value = field(served);
            continue;
        }
        // The target: the installed path below the section, which is the key without its suffix.
        const QString target = entry.key.left(entry.key.size() - suffixFor(entry.kind).size());
        // A patch's second field describes the old file it applies to; the other packed kinds
        // describe the new file they unpack to.
        const Digest source = digest(entry.kind == Kind::Patch ? entry.oldFile : entry.newFile);
        if (source.size < 0)
            return fail(QStringLiteral("cannot read ") + (entry.kind == Kind::Patch ? entry.oldFile : entry.newFile));
        // Gives "servedHash::servedSize::sourceHash::sourceSize::target", the same layout that
        // ProductIniWriter::packedValue builds.
        entry.value = field(served) + QStringLiteral("::") + field(source) + QStringLiteral("::") + target;
    }
    return true;
}

bool ReleaseBuilder::writeProductIni(const QString& productIni)
{
    QList<Entry> entries;
    for (const Entry& entry : qAsConst(m_Entries)) {
        if (entry.productIni == productIni)
            entries << entry;
    }
    QString error;
    if (!writeSignedList(entries, versionDir() + QLatin1Char('/') + productIni, &error))
        return fail(error);
    return true;
}

bool ReleaseBuilder::writeSignedList(const QList<Entry>& entries, const QString& plain, QString* error)
{
    ProductIniWriter writer;
    for (const Entry& entry : entries)
        writer.add(entry.section, entry.key, entry.value);
    // The list is signed unpacked, then served packed beside its signature.
    QString signError;
    if (!writer.writeWithQSettings(plain)) {
        *error = QStringLiteral("cannot write ") + plain;
        return false;
    }
    // Signing has to follow the write and come before the plain file is removed below.
    if (!TestSigner::signFile(plain, &signError)) {
        *error = QStringLiteral("cannot sign %1: %2").arg(plain, signError);
        return false;
    }
    // The packed list is named after the plain one plus "._lzma2_", the same suffix the containers
    // use.
    const bool packed = voxpatch::CompressLzmaFile(plain.toUtf8().constData(),
                                                   (plain + QStringLiteral("._lzma2_")).toUtf8().constData(), false);
    // The plain file is removed whether or not packing worked, so no unpacked list stays in the
    // version folder.
    QFile::remove(plain);
    if (!packed) {
        *error = QStringLiteral("cannot pack ") + plain;
        return false;
    }
    return true;
}
