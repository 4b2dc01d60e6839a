/*
 * Drives end-to-end update tests. UpdateRelease builds or reopens a release folder holding old and
 * new bundles and the served product lists, reads the list entries and snapshots both bundles, and
 * writes a ready mark last so another process can reuse the folder. UpdateImageServer serves that
 * folder through a test HTTP server, counting requests per file and replacing chosen answers with
 * planned faults or overridden content. UpdateScenario copies the old bundle into a private root,
 * points TMPDIR, HOME and the config folder there, runs the updater and client steps in this
 * process or as programs, and compares the result with the snapshots.
 */
#include "common/updatescenario.h"

#include "common/updatefiles.h"

#include "common/bundlegenerator.h"
#include "common/clientbundle.h"

#include "banner.h"
#include "bytereader.h"
#include "compressedfile.h"
#include "configuration.h"
#include "toolframeworklinks.h"
#include "updateengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
// The session record's path relative to the bundle; differencesFrom drops the difference lines
// that start with it followed by a colon.
const QString kSessionRecord = QStringLiteral("Contents/SharedSupport/update.ini");

// Written last by UpdateRelease::build: the release folder is complete.
const char kReadyMark[] = "release.ready";

// A served file's kind by its name and, for containers, by the directive in its header.
ReleaseBuilder::Kind kindOfServedFile(const QString& path)
{
    // Suffix checks come first, so only ._lzma2_ files are opened; a name with any other suffix
    // counts as plain.
    if (path.endsWith(QLatin1String("._patch_")))
        return ReleaseBuilder::Kind::Patch;
    if (path.endsWith(QLatin1String(".gz")))
        return ReleaseBuilder::Kind::Gzip;
    if (!path.endsWith(QLatin1String("._lzma2_")))
        return ReleaseBuilder::Kind::Plain;
    QFile in(path);
    // Only the first 15 bytes are read. When the file cannot be opened or any varint cannot be
    // read, the result is ExecutableContainer, the same as for a directive other than plain.
    const QByteArray head = in.open(QIODevice::ReadOnly) ? in.read(15) : QByteArray();
    voxpatch::ByteReader reader(reinterpret_cast<const uint8_t*>(head.constData()), size_t(head.size()));
    uint32_t magic = 0, checksum = 0, directive = 0;
    if (reader.GetVarint(&magic) && reader.GetVarint(&checksum) && reader.GetVarint(&directive)
        && directive == voxpatch::kDirectivePlain)
        return ReleaseBuilder::Kind::Container;
    return ReleaseBuilder::Kind::ExecutableContainer;
}

// Stores the text when an error sink is given and returns false, so callers can write return
// fail(...).
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// A copy of a tree with its links, modes and times, the way an installation is moved.
bool copyTree(const QString& from, const QString& to, QString* error)
{
    // cp -a needs the destination's parent to exist; it copies the tree under the destination name
    // only when that name does not exist yet.
    QDir().mkpath(QFileInfo(to).path());
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
    // The copy counts only when cp exits normally with code 0 within 60 seconds; its stderr goes
    // into the error.
    if (!cp.waitForFinished(60000) || cp.exitStatus() != QProcess::NormalExit || cp.exitCode() != 0)
        return fail(error, QStringLiteral("cannot copy %1 to %2: %3")
                               .arg(from, to, QString::fromLocal8Bit(cp.readAllStandardError())));
    return true;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// UpdateRelease

bool UpdateRelease::build(const QString& root, const QString& updaterBinary, int oldVersion, QString* error,
                          int shapeStage)
{
    // The root is set first because oldBundle(), newBundle(), servedRoot() and versionDir() all
    // derive from m_Root.
    m_Root = root;
    m_OldVersion = oldVersion;
    // The ready mark is removed before anything is rebuilt, so a half-built folder is refused by
    // open().
    QFile::remove(root + QLatin1Char('/') + QLatin1String(kReadyMark));
    BundleGenerator::Options options;
    options.updaterBinary = updaterBinary;
    options.oldVersion = oldVersion;
    options.shapeStage = shapeStage;
    if (!BundleGenerator::generate(options, root + QStringLiteral("/old"), root + QStringLiteral("/new"), error))
        return false;

    ReleaseBuilder::Options release;
    release.oldBundle = oldBundle();
    release.newBundle = newBundle();
    release.version = newVersion();
    release.outDir = servedRoot();
    ReleaseBuilder builder(release);
    if (!builder.build())
        return fail(error, builder.error());
    // Served paths are cleaned to match the cleaned paths UpdateImageServer uses as keys for its
    // faults and counts.
    m_Entries = builder.entries();
    for (ReleaseBuilder::Entry& entry : m_Entries)
        entry.servedFile = QDir::cleanPath(entry.servedFile);
    if (!takeSnapshots(error))
        return false;
    // The mark holds the old version, and open() accepts the folder only for that same version.
    if (!ClientBundle::writeFile(root + QLatin1Char('/') + QLatin1String(kReadyMark), QByteArray::number(oldVersion)))
        return fail(error, QStringLiteral("cannot mark the release complete"));
    return true;
}

bool UpdateRelease::buildWithTool(const QString& root, const QString& releaseTool, const QString& oldBundle,
                                  const QString& newBundle, int oldVersion, QString* error)
{
    m_Root = root;
    m_OldVersion = oldVersion;
    QFile::remove(root + QLatin1Char('/') + QLatin1String(kReadyMark));
    // Bundles from an earlier run are removed, so cp -a makes fresh copies instead of nesting them
    // inside existing folders.
    for (const QString& bundle : {this->oldBundle(), this->newBundle()}) {
        if (QFileInfo::exists(bundle) && !QDir(bundle).removeRecursively())
            return fail(error, QStringLiteral("cannot remove ") + bundle);
    }
    if (!copyTree(oldBundle, this->oldBundle(), error) || !copyTree(newBundle, this->newBundle(), error))
        return false;
    QProcess tool;
    tool.start(releaseTool, {QStringLiteral("build"), QStringLiteral("--old"), this->oldBundle(),
                             QStringLiteral("--new"), this->newBundle(), QStringLiteral("--version"),
                             QString::number(newVersion()), QStringLiteral("--out"), servedRoot()});
    // The release tool gets five minutes. Its entries are then read back from the served product
    // lists, as there is no builder to ask.
    if (!tool.waitForFinished(300000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return fail(error, QStringLiteral("%1 build failed: %2")
                               .arg(releaseTool, QString::fromLocal8Bit(tool.readAllStandardError())));
    if (!readEntries(error) || !takeSnapshots(error))
        return false;
    if (!ClientBundle::writeFile(root + QLatin1Char('/') + QLatin1String(kReadyMark), QByteArray::number(oldVersion)))
        return fail(error, QStringLiteral("cannot mark the release complete"));
    return true;
}

bool UpdateRelease::takeUp(const QString& ownRoot, const QString& updaterBinary, int oldVersion, bool* built,
                           QString* error)
{
    // Without VX_E2E_RELEASE_DIR the release is built in ownRoot. When it is set, the shared
    // folder is opened as built elsewhere, unless VX_E2E_RELEASE_BUILD asks this process to build
    // there. built must not be null and reports which path was taken.
    const QString shared = QString::fromLocal8Bit(qgetenv("VX_E2E_RELEASE_DIR"));
    *built = shared.isEmpty() || qEnvironmentVariableIsSet("VX_E2E_RELEASE_BUILD");
    if (*built)
        return build(shared.isEmpty() ? ownRoot : shared, updaterBinary, oldVersion, error);
    return open(shared, oldVersion, error);
}

bool UpdateRelease::open(const QString& root, int oldVersion, QString* error)
{
    m_Root = root;
    m_OldVersion = oldVersion;
    // Any mark content other than the decimal old version, such as a mark written for another old
    // version, refuses the folder.
    if (ClientBundle::readFile(root + QLatin1Char('/') + QLatin1String(kReadyMark)) != QByteArray::number(oldVersion))
        return fail(error, QStringLiteral("no complete release in ") + root);
    return readEntries(error) && takeSnapshots(error);
}

bool UpdateRelease::takeSnapshots(QString* error)
{
    m_OldTree = TreeSnapshot::take(oldBundle());
    m_NewTree = TreeSnapshot::take(newBundle());
    // take() gives an empty tree for a missing root, so an empty snapshot means a bundle folder is
    // absent.
    if (m_OldTree.nodes().isEmpty() || m_NewTree.nodes().isEmpty())
        return fail(error, QStringLiteral("empty bundle snapshot"));
    return true;
}

// The lines of both served product lists, read the way the updater reads them.
bool UpdateRelease::readEntries(QString* error)
{
    m_Entries.clear();
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return fail(error, QStringLiteral("no scratch folder"));
    // The first-step list is read first, then the client-step list. Both are unpacked from the
    // served lzma2 containers into a scratch folder that is removed on return.
    for (bool clientStep : {false, true}) {
        const QString list = ReleaseBuilder::productIniName(clientStep);
        const QString plain = scratch.filePath(list);
        const QString packed = versionDir() + QLatin1Char('/') + list + QStringLiteral("._lzma2_");
        if (!DecompressLzmaFile(packed.toUtf8().constData(), plain.toUtf8().constData()))
            return fail(error, QStringLiteral("cannot unpack ") + packed);
        QSettings ini(plain, QSettings::IniFormat);
        for (const QString& section : ini.childGroups()) {
            ini.beginGroup(section);
            for (const QString& key : ini.allKeys()) {
                ReleaseBuilder::Entry entry;
                entry.productIni = list;
                entry.section = section;
                entry.key = key;
                entry.value = ini.value(key).toString();
                const QStringList fields = entry.value.split(QStringLiteral("::"));
                // A value with five ::-separated fields names the installed path in its fifth
                // field; otherwise the key is the path. Example: a::b::c::d::lib/x.dylib gives
                // lib/x.dylib.
                const QString installed = fields.size() == 5 ? fields.at(4) : key;
                // Entries of the common_client section are installed below SharedSupport/.
                entry.relativePath = section == QLatin1String("common_client")
                                       ? QStringLiteral("SharedSupport/") + installed
                                       : installed;
                // Delete entries have no served file. Their key is the path to remove, and it
                // replaces the path derived above.
                if (section == QLatin1String("delete")) {
                    entry.kind = ReleaseBuilder::Kind::Delete;
                    entry.relativePath = key;
                } else {
                    // A served file sits at versionDir/section/key, cleaned the same way build()
                    // cleans them.
                    entry.servedFile = QDir::cleanPath(versionDir() + QLatin1Char('/') + section + QLatin1Char('/')
                                                       + key);
                    entry.kind = kindOfServedFile(entry.servedFile);
                }
                m_Entries << entry;
            }
            ini.endGroup();
        }
    }
    if (m_Entries.isEmpty())
        return fail(error, QStringLiteral("empty product lists in ") + versionDir());
    return true;
}

QString UpdateRelease::oldBundle() const
{
    return m_Root + QStringLiteral("/old/") + BundleGenerator::bundleName();
}

QString UpdateRelease::newBundle() const
{
    return m_Root + QStringLiteral("/new/") + BundleGenerator::bundleName();
}

QString UpdateRelease::servedRoot() const
{
    return m_Root + QStringLiteral("/served");
}

QString UpdateRelease::versionDir() const
{
    return servedRoot() + QLatin1Char('/') + QString::number(newVersion());
}

// Entries keep product-list reading order, so the first match in that order is returned; null when
// none matches.
const ReleaseBuilder::Entry* UpdateRelease::firstEntry(const QString& productIni, ReleaseBuilder::Kind kind) const
{
    for (const ReleaseBuilder::Entry& entry : m_Entries) {
        if (entry.productIni == productIni && entry.kind == kind)
            return &entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// UpdateImageServer

UpdateImageServer::UpdateImageServer(const QString& root)
    : m_Root(QDir::cleanPath(root))
{
    // Every request that reaches the fallback handler is answered from the image tree by answer().
    m_Http.setFallbackHandler([this](const HttpTestServer::Request& request) { return answer(request); });
}

void UpdateImageServer::addFault(const QString& file, Fault fault, int times)
{
    // The path is cleaned to compare equal to the path answer() computes. A later call for the
    // same file replaces the earlier plan. A negative times faults every request; zero plans the
    // fault but never serves it.
    m_Faults.insert(QDir::cleanPath(file), Planned{fault, times});
}

void UpdateImageServer::overrideFile(const QString& file, const QByteArray& content)
{
    m_Overrides.insert(QDir::cleanPath(file), content);
}

void UpdateImageServer::clearFaults()
{
    m_Faults.clear();
    // Overrides are cleared along with the faults, so one call returns the server to serving the
    // tree as it is.
    m_Overrides.clear();
}

QString UpdateImageServer::faultName(Fault fault)
{
    switch (fault) {
    case Fault::NotFound:
        return QStringLiteral("404");
    case Fault::ServerError:
        return QStringLiteral("500");
    case Fault::Stall:
        return QStringLiteral("stall");
    case Fault::Drop:
        return QStringLiteral("drop");
    case Fault::Truncated:
        return QStringLiteral("truncated");
    case Fault::Corrupted:
        return QStringLiteral("corrupted");
    case Fault::GzipBomb:
        return QStringLiteral("gzip bomb");
    case Fault::Endless:
        return QStringLiteral("endless");
    case Fault::SlowDrip:
        return QStringLiteral("slow drip");
    case Fault::HeaderFlood:
        return QStringLiteral("header flood");
    }
    return QString();
}

HttpTestServer::Response UpdateImageServer::faultResponse(Fault fault, const QByteArray& body)
{
    using Response = HttpTestServer::Response;
    // Faults that cut the body use half its length, rounded down: a 9-byte body stalls, drops or
    // is truncated after 4 bytes.
    const qint64 half = body.size() / 2;
    switch (fault) {
    case Fault::NotFound:
        return Response::withStatus(404, "not found");
    case Fault::ServerError:
        return Response::withStatus(500, "internal error");
    case Fault::Stall:
        return Response::stallAfter(half, body);
    case Fault::Drop:
        return Response::dropAfter(half, body);
    case Fault::Truncated:
        return Response::ok(body.left(int(half)));
    case Fault::Corrupted: {
        QByteArray changed = body;
        const int from = int(half);
        // Up to 16 bytes from the middle are inverted; an empty body becomes one byte, so the
        // answer still differs from the file.
        for (int i = from; i < changed.size() && i < from + 16; ++i)
            changed[i] = char(~changed.at(i));
        if (changed.isEmpty())
            changed = "x";
        return Response::ok(changed);
    }
    case Fault::GzipBomb: {
        // The bomb ignores the requested file: one gibibyte of zeros, gzip-compressed and labelled
        // with Content-Encoding gzip.
        Response bomb = Response::ok(UpdateFiles::gzipBomb(qint64(1) << 30));
        bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        return bomb;
    }
    case Fault::Endless:
        // An empty body is replaced by one byte before it goes to endless.
        return Response::endless(body.isEmpty() ? QByteArray("x") : body, qint64(1) << 40);
    case Fault::SlowDrip:
        return Response::trickle(2000, body);
    case Fault::HeaderFlood:
        return Response::headerFlood();
    }
    // Reached only for a value outside the enumeration.
    return Response::withStatus(500);
}

HttpTestServer::Response UpdateImageServer::answer(const HttpTestServer::Request& request)
{
    // The path is decoded before it is cleaned, so encoded dot segments are resolved too and
    // caught by the check below.
    const QString decoded = QUrl::fromPercentEncoding(request.path);
    const QString file = QDir::cleanPath(m_Root + QLatin1Char('/') + decoded);
    // Any path that cleans to somewhere outside the root gets 403. The root itself passes and
    // later gets 404 because it is not a file.
    if (file != m_Root && !file.startsWith(m_Root + QLatin1Char('/')))
        return HttpTestServer::Response::withStatus(403, "outside the image tree");
    // The count includes requests later answered with 404 or a fault, but not those refused as
    // outside the tree.
    ++m_Counts[file];

    QByteArray body;
    // An override is served even when no file exists at that path, and a planned fault still
    // applies on top of it.
    const auto overridden = m_Overrides.constFind(file);
    if (overridden != m_Overrides.constEnd()) {
        body = *overridden;
    } else {
        QFile f(file);
        if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly))
            return HttpTestServer::Response::withStatus(404, "not found");
        body = f.readAll();
    }

    auto planned = m_Faults.find(file);
    // remaining 0 means the plan is used up, and a negative value never reaches zero. Example:
    // times 2 faults the first two requests, and the third is served normally.
    if (planned != m_Faults.end() && planned->remaining != 0) {
        if (planned->remaining > 0)
            --planned->remaining;
        ++m_FaultsServed;
        return faultResponse(planned->fault, body);
    }
    return HttpTestServer::Response::ok(body);
}

// ---------------------------------------------------------------------------------------------
// UpdateScenario

UpdateScenario::UpdateScenario(const UpdateRelease& release, const QString& root)
    : m_Release(release)
    , m_Root(QDir::cleanPath(root))
{
}

// Kills updater processes still running from this scenario's folder, so a test does not leave
// programs behind for the next one.
UpdateScenario::~UpdateScenario()
{
    endLeftoverUpdaters();
}

QString UpdateScenario::bundle() const
{
    return m_Root + QStringLiteral("/install/") + BundleGenerator::bundleName();
}

QString UpdateScenario::contents() const
{
    return bundle() + QStringLiteral("/Contents");
}

QString UpdateScenario::tmp() const
{
    return m_Root + QStringLiteral("/tmp");
}

bool UpdateScenario::setUp(const QString& imageBaseUrl, QString* error)
{
    // tmp, home and config are the folders applyEnvironment points to; install receives the copy
    // of the old bundle.
    for (const char* folder : {"tmp", "home", "config", "install"}) {
        if (!QDir().mkpath(m_Root + QLatin1Char('/') + QLatin1String(folder)))
            return fail(error, QStringLiteral("cannot create folders in ") + m_Root);
    }
    if (!copyTree(m_Release.oldBundle(), bundle(), error))
        return false;
    // The update configuration names one channel, alpha, whose value is the image server's base
    // URL.
    const QByteArray ini = "[Channel]\nalpha=" + imageBaseUrl.toUtf8() + "\n";
    if (!ClientBundle::writeFile(m_Root + QStringLiteral("/config/update.ini"), ini))
        return fail(error, QStringLiteral("cannot write update.ini"));
    applyEnvironment();
    return true;
}

void UpdateScenario::applyEnvironment() const
{
    // runStep runs the engine in this process, so the variables are set here as well as in
    // processEnvironment for child programs.
    qputenv("TMPDIR", tmp().toUtf8());
    qputenv("HOME", (m_Root + QStringLiteral("/home")).toUtf8());
    qputenv("VX3_CONFIG_DIR", (m_Root + QStringLiteral("/config")).toUtf8());
}

QProcessEnvironment UpdateScenario::processEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp());
    env.insert(QStringLiteral("HOME"), m_Root + QStringLiteral("/home"));
    env.insert(QStringLiteral("VX3_CONFIG_DIR"), m_Root + QStringLiteral("/config"));
    // Child programs use Qt's offscreen platform, so they need no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // clientStarts() counts the lines of this log, one per client start.
    env.insert(BundleGenerator::clientLogVariable(), clientLog());
    return env;
}

QStringList UpdateScenario::stepArguments(bool clientStep) const
{
    const QString version = QString::number(m_Release.newVersion());
    if (clientStep)
        return {QStringLiteral("--clientupdate"), QStringLiteral("client_macosx"), version, QStringLiteral("#")};
    return {QStringLiteral("--nouser"), QStringLiteral("update_macosx"), version};
}

QString UpdateScenario::updaterProgram(bool clientStep) const
{
    // m_SessionDir is set only by an in-process updater step whose engine initialized, so the
    // client program path depends on that step having run.
    if (clientStep)
        return m_SessionDir + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update");
    return contents() + QLatin1Char('/') + BundleGenerator::updaterExecutable();
}

bool UpdateScenario::startProgram(QProcess* process, bool clientStep, QString* error,
                                  const QStringList& extraEnvironment) const
{
    applyEnvironment();
    // Each start seeds the banner cache first; a failure stops the start before any program is
    // launched.
    if (!Banner::writeCache(QByteArray("cached banner"), QStringLiteral("https://example.invalid/")))
        return fail(error, QStringLiteral("cannot seed the banner cache in ") + tmp());
    QProcessEnvironment environment = processEnvironment();
    for (const QString& entry : extraEnvironment) {
        // Each extra entry is NAME=VALUE, split at the first equals sign, and replaces any
        // inherited variable of that name.
        const int split = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(split), entry.mid(split + 1));
    }
    process->setProcessEnvironment(environment);
    process->start(updaterProgram(clientStep), stepArguments(clientStep));
    // Only the start is awaited; the caller waits for the program to end.
    if (!process->waitForStarted(10000))
        return fail(error, process->errorString());
    return true;
}

int UpdateScenario::clientStarts() const
{
    return ClientBundle::readFile(clientLog()).count('\n');
}

QStringList UpdateScenario::updaterProcesses() const
{
    // Both the canonical root and the given root are checked, since /proc reports resolved paths
    // while m_Root may contain a symbolic link.
    QString root = QFileInfo(m_Root).canonicalFilePath();
    if (root.isEmpty())
        root = m_Root;
    QStringList found;
    const QDir proc(QStringLiteral("/proc"));
    // Only numeric entries of /proc are processes.
    for (const QString& name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        name.toLongLong(&numeric);
        if (!numeric)
            continue;
        // A program whose folder is gone already reads "<path> (deleted)": still below root.
        char target[4096];
        // readlink does not end the buffer with a null byte, so the returned length bounds the
        // string. A process that cannot be inspected gives -1 and is skipped.
        const ssize_t length = ::readlink(QFile::encodeName(proc.filePath(name) + QStringLiteral("/exe")).constData(),
                                          target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        const QString program = QFile::decodeName(QByteArray(target, int(length)));
        // Each result line is the pid, a space, and the program path.
        if (program.startsWith(root + QLatin1Char('/')) || program.startsWith(m_Root + QLatin1Char('/')))
            found << name + QLatin1Char(' ') + program;
    }
    return found;
}

QStringList UpdateScenario::endLeftoverUpdaters() const
{
    const QStringList running = updaterProcesses();
    // The pid is the first space-separated field of each line.
    for (const QString& line : running)
        ::kill(pid_t(line.section(QLatin1Char(' '), 0, 0).toLongLong()), SIGKILL);
    // Killed children of this process are reaped by QProcess; detached ones by init.
    QElapsedTimer clock;
    clock.start();
    // Waits up to 10 seconds for the killed processes to vanish, running events so QProcess can
    // reap its own children. The list returned is the one found before killing, empty when none
    // ran.
    while (!running.isEmpty() && !updaterProcesses().isEmpty() && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return running;
}

QString UpdateScenario::sessionHolding(const QString& relative) const
{
    const QDir dir(tmp());
    // Returns the first voxtrel_temp_ folder, in entryList order, that holds relative; a dangling
    // link counts as present because exists() alone would miss it.
    for (const QString& name : dir.entryList({QStringLiteral("voxtrel_temp_*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QFileInfo info(dir.filePath(name) + QLatin1Char('/') + relative);
        if (info.exists() || info.isSymLink())
            return dir.filePath(name);
    }
    return QString();
}

UpdateScenario::Run UpdateScenario::runUpdaterStep(const Watcher& watcher, int timeoutMs)
{
    return runStep(false, watcher, timeoutMs);
}

UpdateScenario::Run UpdateScenario::runClientStep(const Watcher& watcher, int timeoutMs)
{
    return runStep(true, watcher, timeoutMs);
}

UpdateScenario::Run UpdateScenario::runBothSteps(const Watcher& watcher, int timeoutMs)
{
    // The client step runs only after a finished updater step. The result has the second step's
    // outcome and the messages of both steps, first step first.
    Run first = runUpdaterStep(watcher, timeoutMs);
    if (first.outcome != Outcome::Finished)
        return first;
    Run second = runClientStep(watcher, timeoutMs);
    second.messages = first.messages + second.messages;
    return second;
}

UpdateScenario::Run UpdateScenario::runStep(bool clientStep, const Watcher& watcher, int timeoutMs)
{
    Run run;
    applyEnvironment();
    // The configuration sees the folder of the program this step stands for; it is reset on every
    // return path below.
    Configuration::setApplicationDirForTesting(QFileInfo(updaterProgram(clientStep)).path());

    Configuration config;
    QObject::connect(&config, &Configuration::fatalError, [&run](const QString& text) { run.fatal << text; });
    QStringList arguments = stepArguments(clientStep);
    arguments.prepend(QStringLiteral("update"));
    // When parsing fails or the configuration is not ready, the run is returned with its initial
    // outcome and any fatal errors collected.
    if (!config.parseCommandLineOptions(arguments) || !config.m_Ready) {
        Configuration::setApplicationDirForTesting(QString());
        return run;
    }

    // The engine, the loop and the by-reference captures all live in this frame, and loop.exec()
    // returns before any of them go out of scope.
    UpdateEngine engine(&config, nullptr);
    QEventLoop loop;
    QObject::connect(&engine, &UpdateEngine::message, [&](const QString& text) {
        run.messages << text;
        if (watcher)
            watcher(&engine, text);
    });
    QObject::connect(&engine, &UpdateEngine::error, [&run](const QString& text) { run.messages << text; });
    QObject::connect(&engine, &UpdateEngine::fatalError, [&run](const QString& text) { run.fatal << text; });
    // The loop is the connection's context, so the finish and cancel signals quit only this step's
    // loop.
    QObject::connect(&engine, &UpdateEngine::updateFinished, &loop, [&]() {
        run.outcome = Outcome::Finished;
        loop.quit();
    });
    QObject::connect(&engine, &UpdateEngine::updateCanceled, &loop, [&]() {
        run.outcome = Outcome::Canceled;
        loop.quit();
    });

    if (engine.initialize()) {
        // Only the updater step records the session folder the engine chose, for a following
        // client step to use.
        if (!clientStep)
            m_SessionDir = config.m_TempDir;
        // TimedOut is preset: when the timer quits the loop before finish or cancel, it remains,
        // and the update is then cancelled.
        run.outcome = Outcome::TimedOut;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        engine.startUpdate();
        loop.exec();
        if (run.outcome == Outcome::TimedOut)
            engine.cancelUpdate();
        // As the window does when the client step has finished.
        if (clientStep && run.outcome == Outcome::Finished)
            ToolFrameworkLinks::repair(config.m_InstallDir);
    }
    // The main task and the finished transfers go with deferred deletes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Remaining events are handled before the application folder is reset.
    QCoreApplication::processEvents();
    Configuration::setApplicationDirForTesting(QString());
    return run;
}

QStringList UpdateScenario::differencesFrom(const TreeSnapshot& expected, bool ignoreSessionRecord) const
{
    const TreeSnapshot now = TreeSnapshot::take(bundle());
    QStringList out;
    for (const QString& line : expected.differences(now)) {
        // Difference lines begin with the relative path and a colon, so only the session record's
        // entry is dropped.
        if (ignoreSessionRecord && line.startsWith(kSessionRecord + QLatin1Char(':')))
            continue;
        out << line;
    }
    return out;
}

QStringList UpdateScenario::bundleLeftovers() const
{
    QStringList out;
    QDirIterator it(bundle(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        // Names ending in ._vxnew_, ._vxold_ or _old, starting with _old_, or hidden and ending in
        // .part are reported, relative to the bundle.
        if (name.endsWith(QLatin1String("._vxnew_")) || name.endsWith(QLatin1String("._vxold_"))
            || name.endsWith(QLatin1String("_old")) || name.startsWith(QLatin1String("_old_"))
            || (name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".part"))))
            out << QDir(bundle()).relativeFilePath(path);
    }
    return out;
}

QStringList UpdateScenario::tmpLeftovers() const
{
    QStringList out;
    const QDir dir(tmp());
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // Only session folders and the vx3clientupdateargs file count as leftovers in tmp.
        if (name.startsWith(QLatin1String("voxtrel_temp_")) || name == QLatin1String("vx3clientupdateargs"))
            out << name;
    }
    return out;
}

UpdateScenario::Watcher UpdateScenario::cancelOn(const QString& messagePrefix)
{
    // The flag is shared by every copy of the watcher, so the cancel is scheduled only once, for
    // the first matching message.
    auto done = std::make_shared<bool>(false);
    return [messagePrefix, done](UpdateEngine* engine, const QString& message) {
        if (*done || !message.startsWith(messagePrefix))
            return;
        *done = true;
        // As the window does it: from the event loop, not from inside the task's signal.
        QTimer::singleShot(0, engine, &UpdateEngine::cancelUpdate);
    };
}

QString UpdateScenario::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Finished:
        return QStringLiteral("finished");
    case Outcome::Canceled:
        return QStringLiteral("canceled");
    case Outcome::NotStarted:
        return QStringLiteral("not started");
    case Outcome::TimedOut:
        return QStringLiteral("timed out");
    }
    // Reached only for a value outside the enumeration.
    return QString();
}
