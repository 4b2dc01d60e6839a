// vx_release: the image-server side of the end-to-end runs.
//
//   vx_release generate --updater <exe> --old-root <dir> --new-root <dir>
//                       [--new-updater <exe>] [--old-version <N>] [--big-mb <M>]
//                       [--shape-stage <S>]
//       writes <dir>/Voxtrel 3 Client.app of version N (default 1) and N+1, with <exe> as
//       "Contents/SharedSupport/update.app/Contents/MacOS/update"; with --shape-stage, paths
//       whose shape changes from stage S (in N) to S+1 (in N+1).
//
//   vx_release build --old <bundle> --new <bundle> --version <N+1> --out <dir>
//                    [--old-updater <update.app>] [--new-updater <update.app>] [--jobs <J>]
//       writes the served tree <dir>/<N+1>/... (signed product lists, files, patches).
//
//   vx_release banner --reply "<image url>,<click url>" --port-file <file>
//       answers banner lookups on 127.0.0.1 (port written to <file>) until it is stopped.

#include "common/bannerresponder.h"
#include "common/bundlegenerator.h"
#include "common/releasebuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QTextStream>

namespace {
int generate(const QStringList& arguments)
{
    // Each mode builds its own parser, so --help here describes only the generate options, and
    // process() ends the program itself on --help or an unknown option.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes two versions of the client bundle."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("updater"), QStringLiteral("Updater program put into both versions."), QStringLiteral("exe")},
        {QStringLiteral("new-updater"), QStringLiteral("Updater program of version N+1, if different."),
         QStringLiteral("exe")},
        {QStringLiteral("old-root"), QStringLiteral("Folder that receives version N."), QStringLiteral("dir")},
        {QStringLiteral("new-root"), QStringLiteral("Folder that receives version N+1."), QStringLiteral("dir")},
        {QStringLiteral("old-version"), QStringLiteral("Version number N (default 1)."), QStringLiteral("N"),
         QStringLiteral("1")},
        {QStringLiteral("big-mb"), QStringLiteral("Adds large files of about M MiB in all."), QStringLiteral("M"),
         QStringLiteral("0")},
        {QStringLiteral("shape-stage"),
         QStringLiteral("Adds paths whose shape changes, at stage S in N and S+1 in N+1."), QStringLiteral("S"),
         QStringLiteral("-1")},
    });
    // The arguments list no longer holds the mode word; main took it out, so index 0 is the
    // program name and the options follow, as process() expects.
    parser.process(arguments);
    BundleGenerator::Options options;
    options.updaterBinary = parser.value(QStringLiteral("updater"));
    options.newUpdaterBinary = parser.value(QStringLiteral("new-updater"));
    bool versionOk = false;
    bool bigOk = false;
    // toInt() sets the ok flag to false on text that is not a whole number, and the check below
    // rejects the run. A default such as "1" or "0" is used when the option is absent, so the flag
    // is true then.
    options.oldVersion = parser.value(QStringLiteral("old-version")).toInt(&versionOk);
    options.bigMegabytes = parser.value(QStringLiteral("big-mb")).toInt(&bigOk);
    bool stageOk = false;
    // Only the parse result is checked for the stage, not its sign, so the default of -1 and any
    // other negative number pass.
    options.shapeStage = parser.value(QStringLiteral("shape-stage")).toInt(&stageOk);
    const QString oldRoot = parser.value(QStringLiteral("old-root"));
    const QString newRoot = parser.value(QStringLiteral("new-root"));
    QTextStream err(stderr);
    // Exit code 2 marks a usage error and 1 marks a failed generation, so a calling script can
    // tell the two apart. Negative version and size values count as usage errors.
    if (options.updaterBinary.isEmpty() || oldRoot.isEmpty() || newRoot.isEmpty() || !versionOk
        || options.oldVersion < 0 || !bigOk || options.bigMegabytes < 0 || !stageOk) {
        err << "vx_release generate: --updater, --old-root and --new-root are needed\n";
        return 2;
    }
    QString error;
    if (!BundleGenerator::generate(options, oldRoot, newRoot, &error)) {
        err << "vx_release generate: " << error << "\n";
        return 1;
    }
    // The next version is printed as oldVersion + 1. For example, --old-version 4 prints "version
    // 4: <old-root>/<bundle name>" and then "version 5: <new-root>/<bundle name>".
    QTextStream(stdout) << "version " << options.oldVersion << ": " << oldRoot << "/" << BundleGenerator::bundleName()
                        << "\nversion " << options.oldVersion + 1 << ": " << newRoot << "/"
                        << BundleGenerator::bundleName() << "\n";
    return 0;
}

int build(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes the served tree of one version."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("old"), QStringLiteral("Client bundle of version N."), QStringLiteral("bundle")},
        {QStringLiteral("new"), QStringLiteral("Client bundle of version N+1."), QStringLiteral("bundle")},
        {QStringLiteral("old-updater"), QStringLiteral("update.app of version N (default: inside --old)."),
         QStringLiteral("app")},
        {QStringLiteral("new-updater"), QStringLiteral("update.app of version N+1 (default: inside --new)."),
         QStringLiteral("app")},
        {QStringLiteral("version"), QStringLiteral("Version number N+1."), QStringLiteral("N")},
        {QStringLiteral("out"), QStringLiteral("Root of the served tree."), QStringLiteral("dir")},
        {QStringLiteral("jobs"), QStringLiteral("Files packed at the same time (default 2)."), QStringLiteral("J"),
         QStringLiteral("2")},
    });
    parser.process(arguments);
    ReleaseBuilder::Options options;
    options.oldBundle = parser.value(QStringLiteral("old"));
    options.newBundle = parser.value(QStringLiteral("new"));
    // The updater paths stay empty when their options are not given, and they are passed to
    // ReleaseBuilder like that.
    options.oldUpdater = parser.value(QStringLiteral("old-updater"));
    options.newUpdater = parser.value(QStringLiteral("new-updater"));
    options.outDir = parser.value(QStringLiteral("out"));
    bool versionOk = false;
    bool jobsOk = false;
    // The jobs count is only checked for being a number; zero or negative values reach
    // ReleaseBuilder unchanged.
    options.version = parser.value(QStringLiteral("version")).toInt(&versionOk);
    options.jobs = parser.value(QStringLiteral("jobs")).toInt(&jobsOk);
    QTextStream err(stderr);
    if (options.oldBundle.isEmpty() || options.newBundle.isEmpty() || options.outDir.isEmpty() || !versionOk
        || !jobsOk) {
        err << "vx_release build: --old, --new, --version and --out are needed\n";
        return 2;
    }
    ReleaseBuilder builder(options);
    if (!builder.build()) {
        err << "vx_release build: " << builder.error() << "\n";
        return 1;
    }
    // Entries are grouped by product list and kind name, joined by a space. QMap keeps its keys
    // sorted, so the summary prints in a fixed order. For example, three entries sharing one
    // product list and one kind print as a single line with the count 3.
    QMap<QString, int> counts;
    for (const ReleaseBuilder::Entry& entry : builder.entries())
        ++counts[entry.productIni + QStringLiteral(" ") + ReleaseBuilder::kindName(entry.kind)];
    QTextStream out(stdout);
    // The first line of output is the version folder the builder wrote, and one indented count
    // line per group follows it.
    out << builder.versionDir() << "\n";
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        out << "  " << it.key() << ": " << it.value() << "\n";
    return 0;
}
} // namespace

int banner(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Answers banner lookups on 127.0.0.1."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("reply"), QStringLiteral("The reply: image URL, comma, click URL."), QStringLiteral("text")},
        {QStringLiteral("port-file"), QStringLiteral("File that receives the UDP port."), QStringLiteral("file")},
    });
    parser.process(arguments);
    // The responder has static storage, so it stays alive while the event loop below runs.
    static BannerResponder responder;
    // The reply text is passed as UTF-8 bytes exactly as given, with no check that it holds a
    // comma.
    responder.setReply(parser.value(QStringLiteral("reply")).toUtf8());
    // The port is written only after the responder exists, so a reader of the file gets the port
    // it is listening on. Truncate removes a port left over from an earlier run.
    QFile portFile(parser.value(QStringLiteral("port-file")));
    if (!portFile.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || portFile.write(QByteArray::number(responder.port())) <= 0) {
        QTextStream(stderr) << "vx_release banner: cannot write the port file\n";
        return 1;
    }
    portFile.close();
    // exec() runs the event loop, which lets the responder answer lookups. The mode returns only
    // when the loop is told to quit.
    return QCoreApplication::exec();
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    // takeAt(1) removes the mode word, so each mode parses only its own options. With no mode
    // given, the string is empty and the usage line below is printed.
    const QString mode = arguments.size() > 1 ? arguments.takeAt(1) : QString();
    if (mode == QLatin1String("generate"))
        return generate(arguments);
    if (mode == QLatin1String("build"))
        return build(arguments);
    if (mode == QLatin1String("banner"))
        return banner(arguments);
    // An unknown or missing mode exits with 2, the same code the modes use for bad arguments.
    QTextStream(stderr) << "usage: vx_release generate|build|banner [--help]\n";
    return 2;
}
