// The updater window, offscreen: layout, header, progress, details log, banner and its cache,
// the clickable labels, the start guards, the close / abort / cancel flows, the hand-over to the
// next program and the framework-link repair.  The window's engine runs against a local image
// server; boxes are answered by a MessageBoxCloser.
#include "banner.h"
#include "common/bannerresponder.h"
#include "common/clientbundle.h"
#include "common/httptestserver.h"
#include "common/messageboxcloser.h"
#include "configuration.h"
#include "mainwindow.h"
#include "updateengine.h"
#include "urlclicklabel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QUrl>
#include <QtTest>

#include <functional>
#include <memory>

#include <unistd.h>

namespace {

// The banner cache is two files in the system temporary folder: the picture, and beside it the
// click address that goes with it. init() writes both before every test, and several tests delete
// them to watch the window write them again.
const QString kCacheImage = QStringLiteral("voxtrel_banner.jpg");
const QString kCacheLink = QStringLiteral("voxtrel_banner.txt");

// The text of a symbolic link; empty when `path` is none.
QString linkText(const QString &path)
{
    // readlink writes no terminating NUL and returns the byte count, or -1 when the path is
    // missing or is not a link. The count bounds the QByteArray, so both failure cases give an
    // empty string. A target longer than the 1024-byte buffer comes back cut to 1024 bytes.
    char target[1024];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QString();
}

// Joins a name onto QDir::tempPath(). The banner-cache checks look for the cache files there.
QString tempFile(const QString &name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}

// Encodes a solid picture of the given size as PNG bytes. It stands in for a banner the server
// sends, so pngBytes(468, 60) matches the banner label's own size exactly.
QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // The alpha value of 120 out of 255 makes every pixel semi-transparent. That lets
    // bannerShownAndCached see that the JPEG cache dropped the alpha channel.
    image.fill(QColor(200, 40, 40, 120));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The picture is saved through a QBuffer into the byte array, so no file is involved. PNG
    // keeps the alpha channel.
    image.save(&buffer, "PNG");
    return bytes;
}

// A stand-in for a program the window starts: a script that notes its arguments and, for an
// updater, the arguments file it was handed.
void writeFakeProgram(const QString &path, const QString &marker)
{
    // The script writes "started" and its arguments, then appends the arguments file from $TMPDIR
    // (or /tmp), ignoring a missing one. It writes all of this to marker.part and renames that to
    // the marker only at the end. A test polling QFile::exists(marker) therefore reads complete
    // contents. Launched with no arguments, the first line is "started " followed by a newline.
    const QByteArray m = marker.toUtf8();
    const QByteArray script = "#!/bin/sh\necho \"started $*\" > '" + m
                            + ".part'\n"
                              "cat \"${TMPDIR:-/tmp}/vx3clientupdateargs\" >> '"
                            + m
                            + ".part' 2>/dev/null\n"
                              "mv '"
                            + m + ".part' '" + m + "'\n";
    // Only the owner gets read, write and execute rights. Execute is what lets the window start
    // the script as a program.
    QVERIFY(ClientBundle::writeFile(path, script));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Runs the application's event loop until the window ends it (exit / quit / last window
// closed) and returns its status; -99 when nothing ended it in time.
int runUntilExit(const std::function<void()> &kick, int timeoutMs = 15000)
{
    // A zero-delay shot runs kick only once exec() below has started the loop.
    // QCoreApplication::exit() called before exec() does nothing, so a close or quit issued
    // earlier could never end this loop.
    QTimer::singleShot(0, kick);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Without the watchdog, a flow that never ends the loop would hang the whole test run. With
    // it, the test gets -99 and fails its status comparison.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    watchdog.start(timeoutMs);
    // Returns whatever code the window ends the loop with. For example, handOverFails expects 2
    // and a user-confirmed abort gives 0.
    return QCoreApplication::exec();
}

} // namespace

// Each test gets a fresh temporary root, image server, configuration and window; init() builds the
// first three and makeWindow() the window. Desktop URL opens are captured in m_opened instead of
// reaching a browser.
class MainWindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_root;
    // Its base URL becomes imageBaseUrl in makeWindow. init() makes it answer nothing by default,
    // so a started update waits on the network and stays RUNNING.
    std::unique_ptr<HttpTestServer> m_server;
    // Declared before m_window, so it is destroyed after the window that holds its raw pointer.
    // cleanup() resets both in that same order.
    std::unique_ptr<Configuration> m_config;
    std::unique_ptr<MainWindow> m_window;
    QString m_contents; // the client bundle's Contents folder
    // Filled by recordUrl, which the handlers from initTestCase call. The tests compare it with
    // what a click should have opened, or with an empty list.
    QList<QUrl> m_opened;

    // Finds a window child by object name. qFatal ends the whole run on a missing name, so a
    // renamed widget fails loudly rather than through a null pointer.
    template <typename T>
    T *child(const char *name) const
    {
        T *widget = m_window->findChild<T *>(QLatin1String(name));
        if (!widget)
            qFatal("no child %s", name);
        return widget;
    }

    // The details log as the user sees it once "Details" is pressed.
    QString shownLog() const
    {
        // Checking the button opens the log. detailsToggleShowsNewestLine shows the log holds no
        // text while hidden, so it must be opened before its text is read.
        child<QPushButton>("detailsButton")->setChecked(true);
        return child<QTextEdit>("outputTextEdit")->toPlainText();
    }

    // A window whose configuration is ready for version 42 against the local server.
    void makeWindow(int clientUpdate = 0)
    {
        // A new Configuration per window. m_Ready is set so that onStartUpdate starts at once;
        // startGuards shows that an unready configuration holds the start back.
        m_config.reset(new Configuration);
        m_config->m_ClientUpdate = clientUpdate;
        m_config->m_ClientType = Configuration::defaultClientType(clientUpdate != 0);
        m_config->m_Version = 42;
        m_config->m_Ready = true;
        // imageBaseUrl is a global read by the update code. Pointing it at the local server, with
        // a trailing slash, keeps every request of the run on that server.
        imageBaseUrl = m_server->baseUrl() + QLatin1Char('/');
        m_window.reset(new MainWindow(m_config.get()));
        // The header is built from the configuration only when this is called. headerTexts changes
        // the channel and version string and then calls it again.
        m_window->setHeaderTexts();
        m_window->show();
        // The layout test compares widget positions and sizes, which need the window actually
        // shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // A window whose update has a session folder and an install folder to hand over from; the
    // programs it may start note their start in the returned marker file.
    QString makeHandOverWindow(int clientUpdate)
    {
        makeWindow(clientUpdate);
        // The session folder is where the fresh updater of the updater step is looked for. The
        // install folder keeps its trailing slash, as the hand-over code receives it.
        m_config->m_TempDir = m_root->path() + QStringLiteral("/session");
        m_config->m_InstallDir = m_contents + QLatin1Char('/');
        // Only a path is returned; nothing exists there until a started fake program renames its
        // .part file onto it.
        return m_root->path() + QStringLiteral("/started");
    }

    bool startRunning()
    {
        // The slot is invoked by name, on this thread, so it runs directly. The result is true
        // only once the engine is RUNNING and the silent server holds at least one request, so the
        // run is certainly waiting on the network.
        QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
        return m_window->engine()->state() == UpdateEngine::RUNNING && m_server->waitForRequests(1);
    }

public slots:
    // Must be a slot: QDesktopServices::setUrlHandler calls it by method name with the URL to
    // open.
    void recordUrl(const QUrl &url) { m_opened << url; }

private slots:
    void initTestCase()
    {
        // file and javascript are registered too, so a URL the window should refuse would still
        // land in m_opened and fail a test expecting nothing.
        for (const char *scheme : {"http", "https", "file", "javascript", "ftp"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "recordUrl");
        // Should a test go without the cached banner, the lookup asks a local port nobody serves.
        Banner::setServerForTesting(QStringLiteral("127.0.0.1"), 9);
    }

    void init()
    {
        // Resetting the unique_ptr deletes the previous test's root, and its contents go with it.
        m_root.reset(new QTemporaryDir);
        // The updater's application folder is set inside a client bundle's
        // SharedSupport/update.app, so the hand-over and link-repair tests find the bundle's
        // MacOS, Frameworks and SharedSupport under m_contents.
        m_contents = m_root->path() + QStringLiteral("/Voxtrel 3 Client.app/Contents");
        const QString macos = m_contents + QStringLiteral("/SharedSupport/update.app/Contents/MacOS");
        QVERIFY(QDir().mkpath(macos));
        Configuration::setApplicationDirForTesting(macos);
        m_server.reset(new HttpTestServer);
        // Silent means requests are held without an answer. A started update keeps running until
        // cleanup() makes it fail.
        m_server->setDefaultResponse(HttpTestServer::Response::silent());
        m_opened.clear();
        // Removes any cache an earlier test left or rewrote, so every test starts from the same
        // cached banner written below.
        QFile::remove(tempFile(kCacheImage));
        QFile::remove(tempFile(kCacheLink));
        // A banner in the cache keeps the window's banner lookup off the network.
        QVERIFY(ClientBundle::writeFile(tempFile(kCacheImage), pngBytes(468, 60)));
        QVERIFY(ClientBundle::writeFile(tempFile(kCacheLink), "https%3A%2F%2Fbanner.example%2F"));
    }

    void cleanup()
    {
        // A window is never destroyed while its engine is still RUNNING.
        if (m_window && m_window->engine()->state() == UpdateEngine::RUNNING) {
            // Let a running update fail before its window goes: the server drops what it holds
            // and refuses the retries.
            MessageBoxCloser closer;
            QSignalSpy canceled(m_window->engine(), &UpdateEngine::updateCanceled);
            // The order matters. With 404 as the default first, dropping the held connections
            // makes those requests fail and every retry get a refusal, so the engine gives up and
            // reports updateCanceled. The closer answers the box the failure raises.
            m_server->setDefaultResponse(HttpTestServer::Response::withStatus(404));
            m_server->closeAllConnections();
            QVERIFY(canceled.wait(10000));
        }
        m_window.reset();
        m_config.reset();
        m_server.reset();
        // Only a folder is removed here. handOverFails creates one where the arguments file goes,
        // and any later test writing that file would otherwise fail.
        QDir(Configuration::argsFilePath()).removeRecursively(); // a blocked arguments file
        // An empty path clears the test's application folder, so the next init() sets its own.
        Configuration::setApplicationDirForTesting(QString());
        // Restores Qt's default, so a test whose flow changed it leaves no trace on the next one.
        QApplication::setQuitOnLastWindowClosed(true);
    }

    void layout()
    {
        makeWindow(); // init() left a cached banner: it is shown at once
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Voxtrel 3 Client Update"));
        auto *logo = child<UrlClickLabel>("voxtrelLabel");
        auto *banner = child<UrlClickLabel>("banner");
        auto *bar = child<QProgressBar>("totalProgressBar");
        auto *details = child<QPushButton>("detailsButton");
        QCOMPARE(logo->size(), QSize(48, 48));
        QVERIFY(logo->pixmap(Qt::ReturnByValue).hasAlphaChannel());
        QCOMPARE(banner->size(), QSize(468, 60));
        QVERIFY(!banner->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(banner->url(), QStringLiteral("https://banner.example/"));
        // The bar counts in thousandths; progress() maps fractions onto 0 to 1000.
        QCOMPARE(bar->maximum(), 1000);
        QVERIFY(!child<QTextEdit>("outputTextEdit")->isVisible());
        QCOMPARE(details->text(), QStringLiteral("Details"));
        // Top to bottom: header and logo side by side, banner, progress, footer with the button.
        const auto at = [this](QWidget *w) { return w->mapTo(m_window.get(), QPoint(0, 0)); };
        QVERIFY(at(child<QLabel>("versionLabel")).x() < at(logo).x());
        QVERIFY(at(logo).y() < at(banner).y() && at(banner).y() < at(bar).y() && at(bar).y() < at(details).y());
        // The application icon must be compiled into the resources; it is checked by path only.
        QVERIFY(QFile::exists(QStringLiteral(":/images/application.ico")));
    }

    // Channel 0 reads Stable, 1 Beta, 2 Alpha, and any other value falls back to Stable.
    // clientUpdate 0 gives "Step one: Updating updater" and 1 gives "Step two". The "Update to
    // Voxtrel" line appears only with a version string.
    void headerTexts_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<QString>("versionString");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("stable, updater step, no version string")
            << 0 << 0 << QString() << QStringList{"<strong>Stable channel</strong>", "Step one: Updating updater"}
            << QStringList{"Update to Voxtrel", "Step two"};
        QTest::newRow("beta, client step") << 1 << 1 << QStringLiteral("3.6.1")
                                           << QStringList{"Update to Voxtrel 3.6.1", "<strong>Beta channel</strong>",
                                                          "Step two: Updating Voxtrel client"}
                                           << QStringList{"Step one"};
        QTest::newRow("alpha") << 2 << 0 << QString() << QStringList{"<strong>Alpha channel</strong>"} << QStringList();
        QTest::newRow("unknown channel is stable")
            << 7 << 0 << QString() << QStringList{"<strong>Stable channel</strong>"} << QStringList();
        // The version string comes from outside and must be HTML-escaped. For example, "<b>4</b>"
        // becomes "&lt;b&gt;4&lt;/b&gt;" and "&" becomes "&amp;", so no tag from it survives.
        QTest::newRow("version string is escaped")
            << 0 << 0 << QStringLiteral("<img src=x>3 & <b>4</b>")
            << QStringList{"Update to Voxtrel &lt;img src=x&gt;3 &amp; &lt;b&gt;4&lt;/b&gt;"}
            << QStringList{"<img", "<b>4"};
    }

    void headerTexts()
    {
        QFETCH(int, channel);
        QFETCH(int, clientUpdate);
        QFETCH(QString, versionString);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, absent);
        makeWindow(clientUpdate);
        m_config->m_Channel = channel;
        m_config->m_VersionString = versionString;
        // The configuration is changed after makeWindow built the header, so the header is rebuilt
        // before it is read.
        m_window->setHeaderTexts();
        const QString text = child<QLabel>("versionLabel")->text();
        for (const QString &part : expected)
            QVERIFY2(text.contains(part), qPrintable(text));
        for (const QString &part : absent)
            QVERIFY2(!text.contains(part), qPrintable(text));
        // The header is one block closed by </div>, with the step line after the channel line.
        QVERIFY(text.endsWith(QStringLiteral("</div>")));
        QVERIFY(text.lastIndexOf(QStringLiteral("Step")) > text.lastIndexOf(QStringLiteral("channel")));
    }

    // The bar shows the fraction times 1000, truncated rather than rounded. 0.0004 gives 0.4,
    // shown as 0; 0.9995 gives 999.5, shown as 999.
    void progress_data()
    {
        QTest::addColumn<qreal>("doneFrac");
        QTest::addColumn<int>("shown");
        QTest::newRow("0") << qreal(0.0) << 0;
        QTest::newRow("0.0004 truncates") << qreal(0.0004) << 0;
        QTest::newRow("0.5") << qreal(0.5) << 500;
        QTest::newRow("0.9995 truncates") << qreal(0.9995) << 999;
        QTest::newRow("1") << qreal(1.0) << 1000;
    }

    void progress()
    {
        QFETCH(qreal, doneFrac);
        QFETCH(int, shown);
        makeWindow();
        // The engine's signal is emitted by hand; no update runs here.
        emit m_window->engine()->updateProgress(doneFrac);
        QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), shown);
    }

    void detailsToggleShowsNewestLine()
    {
        makeWindow();
        auto *log = child<QTextEdit>("outputTextEdit");
        auto *details = child<QPushButton>("detailsButton");
        // error() raises a box. The closer answers it and records its title, which the last line
        // checks.
        MessageBoxCloser closer;
        QStringList sent;
        const auto send = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                sent << QStringLiteral("line %1").arg(i);
                emit m_window->engine()->message(sent.last());
            }
        };
        send(0, 20);
        // The error line sits between the messages and must keep its place in the log.
        sent << QStringLiteral("an error");
        emit m_window->engine()->error(sent.last());
        send(20, 40);
        // Nothing is laid out while the log is hidden ...
        QVERIFY(log->toPlainText().isEmpty());
        // The height with the log closed; closing the log again must return to exactly this
        // height.
        const int closedHeight = m_window->height();

        // ... and every line is there, in order, once it is opened.
        QTest::mouseClick(details, Qt::LeftButton);
        QVERIFY(log->isVisible());
        QCOMPARE(log->toPlainText(), sent.join(QLatin1Char('\n')));
        QTRY_VERIFY(m_window->height() > closedHeight);
        // Opening grows the window by at most 100 plus two layout spacings.
        QVERIFY(m_window->height() - closedHeight <= 100 + 2 * m_window->layout()->spacing());
        // After opening, the log scrolls to its last line. QTRY waits because the scrolling can
        // follow the layout pass.
        QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
        // With 41 lines the log must overflow; otherwise the bottom check above would pass
        // trivially at 0.
        QVERIFY(log->verticalScrollBar()->maximum() > 0);
        // Lines sent while the log is open are appended at once.
        send(40, 45);
        QCOMPARE(log->toPlainText(), sent.join(QLatin1Char('\n')));

        QTest::mouseClick(details, Qt::LeftButton);
        QVERIFY(!log->isVisible());
        QTRY_COMPARE(m_window->height(), closedHeight);
        // Lines sent while the log is closed again are kept and appear on the next opening.
        send(45, 50);
        QCOMPARE(shownLog(), sent.join(QLatin1Char('\n')));
        QCOMPARE(closer.titles(), QStringList{"Error"});
    }

    // The tooltip names only scheme and host. file and javascript addresses get no tooltip and
    // open nothing, yet are still cached. The cache holds UTF-8 percent-encoded text: a blank is
    // %20 and "ü" is %C3%BC.
    void bannerShownAndCached_data()
    {
        QTest::addColumn<QString>("clickUrl");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QByteArray>("cachedLink");
        QTest::newRow("https, blanks and non-ASCII")
            << QStringLiteral("https://ads.example.org/a b?q=\u00fc") << true
            << QStringLiteral("Click to open \"https://ads.example.org\"")
            << QByteArray("https%3A%2F%2Fads.example.org%2Fa%20b%3Fq%3D%C3%BC");
        QTest::newRow("http") << QStringLiteral("http://ads.example.org/") << true
                              << QStringLiteral("Click to open \"http://ads.example.org\"")
                              << QByteArray("http%3A%2F%2Fads.example.org%2F");
        QTest::newRow("file is never opened")
            << QStringLiteral("file:///etc/passwd") << false << QString() << QByteArray("file%3A%2F%2F%2Fetc%2Fpasswd");
        QTest::newRow("javascript is never opened")
            << QStringLiteral("javascript:alert(1)") << false << QString() << QByteArray("javascript%3Aalert%281%29");
    }

    void bannerShownAndCached()
    {
        QFETCH(QString, clickUrl);
        QFETCH(bool, opens);
        QFETCH(QString, toolTip);
        QFETCH(QByteArray, cachedLink);
        makeWindow();
        // Removed after makeWindow, so the files checked below can only come from the bannerFound
        // that follows.
        QFile::remove(tempFile(kCacheImage));
        QFile::remove(tempFile(kCacheLink));
        emit m_window->engine()->bannerFound(pngBytes(100, 20), clickUrl);

        auto *banner = child<UrlClickLabel>("banner");
        QVERIFY(!banner->pixmap(Qt::ReturnByValue).isNull());
        // The label keeps 468x60 whatever the picture's size; this one is 100x20.
        QCOMPARE(banner->size(), QSize(468, 60)); // stretched whatever its own size
        QCOMPARE(banner->toolTip(), toolTip);
        QTest::mouseClick(banner, Qt::LeftButton);
        QCOMPARE(m_opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(m_opened.first(), QUrl(clickUrl, QUrl::TolerantMode));

        // The cache: the picture as JPEG (transparency gone), the link percent-encoded UTF-8.
        QImageReader reader(tempFile(kCacheImage));
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.read().size(), QSize(100, 20));
        QCOMPARE(ClientBundle::readFile(tempFile(kCacheLink)), cachedLink);
    }

    // The banner service may name an image without a click address: the banner is shown, and a
    // click on it opens nothing.
    void bannerWithoutClickAddress()
    {
        QFile::remove(tempFile(kCacheImage));
        QFile::remove(tempFile(kCacheLink));
        // The responder's reply is the image address, a comma, then nothing, so no click address.
        BannerResponder responder;
        responder.setReply(m_server->url(QStringLiteral("/b.png")).toUtf8() + ",");
        m_server->setResponse("/b.png", HttpTestServer::Response::ok(pngBytes(468, 60), "image/png"));
        // The banner service is pointed at the responder only while makeWindow runs. The banner
        // still arrives after it is set back, so the window has already taken these values by
        // then.
        Banner::setServerForTesting(responder.host(), responder.port());
        makeWindow();
        Banner::setServerForTesting(QStringLiteral("127.0.0.1"), 9);

        auto *banner = child<UrlClickLabel>("banner");
        // The banner is fetched over the network from the local server, hence the 10-second wait.
        QTRY_VERIFY_WITH_TIMEOUT(!banner->pixmap(Qt::ReturnByValue).isNull(), 10000);
        QCOMPARE(banner->url(), QString());
        QCOMPARE(banner->toolTip(), QString());
        QTest::mouseClick(banner, Qt::LeftButton);
        QCOMPARE(m_opened, QList<QUrl>());
        QVERIFY(QFile::exists(tempFile(kCacheImage)));
        // The link cache is read back with nothing in it.
        QCOMPARE(ClientBundle::readFile(tempFile(kCacheLink)), QByteArray());
    }

    void bannerWithUnreadableImageIsIgnored()
    {
        makeWindow();
        auto *banner = child<UrlClickLabel>("banner");
        // A pixmap's cacheKey changes with its content, so an equal key later means the cached
        // banner was kept.
        const qint64 shown = banner->pixmap(Qt::ReturnByValue).cacheKey(); // the cached banner
        QFile::remove(tempFile(kCacheImage));
        QFile::remove(tempFile(kCacheLink));
        // Bytes no image reader accepts leave the shown banner, its address and the empty cache
        // folder untouched.
        emit m_window->engine()->bannerFound("not an image", QStringLiteral("https://ads.example.org/"));
        QCOMPARE(banner->pixmap(Qt::ReturnByValue).cacheKey(), shown);
        QCOMPARE(banner->url(), QStringLiteral("https://banner.example/"));
        QVERIFY(!QFile::exists(tempFile(kCacheImage)));
        QVERIFY(!QFile::exists(tempFile(kCacheLink)));
    }

    // Any mouse button opens the address. An empty address, a file address and an https address
    // without a host open nothing.
    void urlClickLabel_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("opens");
        QTest::newRow("left click") << QStringLiteral("https://www.example.com/x") << int(Qt::LeftButton) << true;
        QTest::newRow("right click") << QStringLiteral("http://www.example.com/") << int(Qt::RightButton) << true;
        QTest::newRow("empty") << QString() << int(Qt::LeftButton) << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << int(Qt::LeftButton) << false;
        QTest::newRow("no host") << QStringLiteral("https://") << int(Qt::LeftButton) << false;
    }

    void urlClickLabel()
    {
        QFETCH(QString, url);
        QFETCH(int, button);
        QFETCH(bool, opens);
        // A bare label outside the window; clicks on it reach the URL handler the same way.
        UrlClickLabel label;
        label.resize(50, 20);
        label.setUrl(url);
        label.show();
        QTest::mouseClick(&label, Qt::MouseButton(button));
        QCOMPARE(m_opened, opens ? QList<QUrl>{QUrl(url)} : QList<QUrl>());
    }

    void logoOpensWebSite()
    {
        makeWindow();
        QTest::mouseClick(child<UrlClickLabel>("voxtrelLabel"), Qt::RightButton);
        // The logo opens the website address even on a right click.
        QCOMPARE(m_opened, QList<QUrl>{QUrl(MainWindow::webSiteUrl())});
    }

    // Closing an idle window in the client step deletes both banner cache files; in the updater
    // step it leaves them.
    void closeWhenIdle_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<bool>("cacheKept");
        QTest::newRow("updater step keeps the banner cache") << 0 << true;
        QTest::newRow("client step deletes the banner cache") << 1 << false;
    }

    void closeWhenIdle()
    {
        QFETCH(int, clientUpdate);
        QFETCH(bool, cacheKept);
        makeWindow(clientUpdate);
        MessageBoxCloser closer;
        QVERIFY(m_window->close());
        // An idle window closes without any question.
        QCOMPARE(closer.count(), 0);
        QCOMPARE(QFile::exists(tempFile(kCacheImage)), cacheKept);
        QCOMPARE(QFile::exists(tempFile(kCacheLink)), cacheKept);
    }

    void closeWhileRunningAsksAndAborts()
    {
        makeWindow();
        QVERIFY(startRunning());
        // The first answer is No: the close is refused and the update keeps running.
        MessageBoxCloser closer(QMessageBox::No);
        QVERIFY(!m_window->close());
        QCOMPARE(closer.titles(), QStringList{"Question"});
        QCOMPARE(closer.boxes().first().text,
                 QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
        QVERIFY(m_window->isVisible());
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::RUNNING));

        // Yes: the engine cancels and the application quits once it has reported the cancel; a
        // close tried meanwhile is refused without a second question.
        closer.setAnswer(QMessageBox::Yes);
        // Inside the loop, the first close asks again and the Yes makes the engine cancel, but the
        // close is still refused while the cancel is pending. The second close is refused with no
        // new box, so the titles stay at two.
        const int status = runUntilExit([this] {
            QVERIFY(!m_window->close());
            m_window->close();
        });
        // The application quits with 0 once the engine has reported the cancel.
        QCOMPARE(status, 0);
        QCOMPARE(closer.titles(), (QStringList{"Question", "Question"}));
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::CANCELED));
        // An abort the user chose writes no "Update cancelled" to the log, unlike a failed update.
        QVERIFY(!shownLog().contains(QStringLiteral("Update cancelled")));
    }

    void failedUpdateStaysOpenThenClosesWithStatus2()
    {
        m_server.reset(new HttpTestServer); // 404 for everything: the product list cannot be had
        makeWindow();
        MessageBoxCloser closer;
        QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
        // The failing run raises exactly one box, after the engine has given up on its requests.
        QTRY_COMPARE_WITH_TIMEOUT(closer.count(), 1, 15000);
        QCOMPARE(closer.boxes().first().title, QStringLiteral("Update"));
        QCOMPARE(closer.boxes().first().text, QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
        QVERIFY(m_window->isVisible());
        // After a failure the engine returns to PRE_INIT and the window stays open, with the log
        // and an empty bar.
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::PRE_INIT));
        QVERIFY(shownLog().endsWith(QStringLiteral("Update cancelled")));
        QCOMPARE(child<QProgressBar>("totalProgressBar")->value(), 0);

        // Closing a window whose update failed ends the program with status 2 and asks nothing.
        QCOMPARE(runUntilExit([this] { QVERIFY(m_window->close()); }), 2);
        QCOMPARE(closer.count(), 1);

        // A later start (the pending start single shot) makes a new attempt.
        m_server->setDefaultResponse(HttpTestServer::Response::silent());
        QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::RUNNING));
    }

    void startGuards()
    {
        makeWindow();
        // While the configuration is not ready, a start leaves the engine in PRE_INIT.
        m_config->m_Ready = false;
        QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::PRE_INIT));

        m_config->m_Ready = true;
        // ready() alone starts the deferred update.
        emit m_config->ready();
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::RUNNING));
        QVERIFY(m_server->waitForRequests(1));
        // Lets requests settle, so the count stays stable if the second start sends nothing.
        QTest::qWait(200);
        const int requests = m_server->requestCount();
        QMetaObject::invokeMethod(m_window.get(), "onStartUpdate"); // the start single shot, later
        QTest::qWait(200);
        QCOMPARE(m_server->requestCount(), requests);
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::RUNNING));
    }

    // After updateFinished the window waits 1000 ms before handing over, unless it is closed
    // first.
    void handOver_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<bool>("closeEarly");
        QTest::newRow("updater step, after 1000 ms") << 0 << false;
        QTest::newRow("updater step, window closed at once") << 0 << true;
        QTest::newRow("client step, after 1000 ms") << 1 << false;
        QTest::newRow("client step, window closed at once") << 1 << true;
    }

    void handOver()
    {
        QFETCH(int, clientUpdate);
        QFETCH(bool, closeEarly);
        const QString marker = makeHandOverWindow(clientUpdate);
        // Both fake programs write the same marker. The updater step should start the fresh
        // updater in the session folder, and the client step the client in the bundle's MacOS
        // folder.
        writeFakeProgram(m_config->m_TempDir + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"),
                         marker);
        writeFakeProgram(m_contents + QStringLiteral("/MacOS/vx3client_mac"), marker);

        QElapsedTimer clock;
        clock.start();
        const int status = runUntilExit([&] {
            emit m_window->engine()->updateFinished();
            // Invoked after updateFinished, so the run has ended; it must start nothing and send
            // no request.
            QMetaObject::invokeMethod(m_window.get(), "onStartUpdate"); // after the end: ignored
            if (closeEarly)
                QVERIFY(m_window->close());
        });
        QCOMPARE(status, 0);
        QCOMPARE(m_window->engine()->state(), int(UpdateEngine::PRE_INIT));
        QVERIFY(!m_window->isVisible());
        // Without an early close, the hand-over comes no sooner than 1000 ms.
        QVERIFY(closeEarly ? clock.elapsed() < 1000 : clock.elapsed() >= 1000);
        // The program ends with its loop: nothing the window still had pending may run now.
        m_window.reset();
        // The program started runs on its own, so the marker is polled. The rename in the fake
        // script makes it appear only when complete.
        QTRY_VERIFY(QFile::exists(marker));
        const QByteArray started = ClientBundle::readFile(marker);
        // In the client step the arguments line is empty. In the updater step the arguments file
        // must hold, line by line, --clientupdate, client_macosx, the version 42, and #.
        if (clientUpdate)
            QVERIFY(started.startsWith("started \n"));
        else
            QCOMPARE(started, QByteArray("started \n--clientupdate\nclient_macosx\n42\n#\n"));
    }

    void handOverFails_data()
    {
        QTest::addColumn<int>("clientUpdate");
        // The fake updater is written first, so only the blocked arguments file can fail in those
        // rows.
        QTest::addColumn<QString>("block"); // "args": a folder where the arguments file goes
        QTest::addColumn<bool>("closeEarly");
        QTest::addColumn<QString>("missing"); // the path the box names, relative to the root
        QTest::addColumn<QString>("failure");
        QTest::newRow("updater step, arguments file blocked") << 0 << "args" << false << ""
                                                              << "for the next update step could not be written.";
        QTest::newRow("updater step, arguments file blocked, window closed at once")
            << 0 << "args" << true << ""
            << "for the next update step could not be written.";
        QTest::newRow("updater step, fresh updater missing")
            << 0 << "" << false << "session/SharedSupport/update.app/Contents/MacOS/update"
            << "could not be started.";
        QTest::newRow("client step, client missing")
            << 1 << "" << false << "Voxtrel 3 Client.app/Contents/MacOS/vx3client_mac"
            << "could not be started.";
        QTest::newRow("client step, client missing, window closed at once")
            << 1 << "" << true << "Voxtrel 3 Client.app/Contents/MacOS/vx3client_mac"
            << "could not be started.";
    }

    // A hand-over that fails is never a silent success: the box says what could not be written
    // or started, and the program ends with status 2.
    void handOverFails()
    {
        QFETCH(int, clientUpdate);
        QFETCH(QString, block);
        QFETCH(bool, closeEarly);
        QFETCH(QString, missing);
        QFETCH(QString, failure);
        const QString marker = makeHandOverWindow(clientUpdate);
        // In the other rows the box must name the missing program's full path under the temporary
        // root.
        QString named = m_root->path() + QLatin1Char('/') + missing;
        if (block == QLatin1String("args")) {
            writeFakeProgram(m_config->m_TempDir + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"),
                             marker);
            QFile::remove(Configuration::argsFilePath());
            // A folder with something inside it now sits at the arguments file's path, so the file
            // cannot be written.
            QVERIFY(QDir().mkpath(Configuration::argsFilePath() + QStringLiteral("/blocked")));
            named = Configuration::argsFilePath();
        }

        MessageBoxCloser closer;
        const int status = runUntilExit([&] {
            emit m_window->engine()->updateFinished();
            if (closeEarly)
                m_window->close();
        });
        // A failed hand-over ends with status 2, whether or not the window was closed early.
        QCOMPARE(status, 2);
        QCOMPARE(closer.titles(), QStringList{"Error"});
        const QString text = closer.boxes().first().text;
        // The box quotes the path in double quotes and ends with the reason.
        QVERIFY2(text.contains(QLatin1Char('"') + named + QLatin1Char('"')) && text.endsWith(failure),
                 qPrintable(text));
        // The box's text is also the last line of the log.
        QVERIFY(shownLog().endsWith(text));
        QVERIFY(!m_window->isVisible());
        m_window.reset();
        // Gives any program that was started time to write the marker; none may have run.
        QTest::qWait(300);
        QVERIFY(!QFile::exists(marker));
    }

    void linkRepair_data()
    {
        QTest::addColumn<bool>("glitchpostFrameworks");
        QTest::newRow("glitchpost without Frameworks") << false;
        QTest::newRow("glitchpost with Frameworks") << true;
    }

    void linkRepair()
    {
        QFETCH(bool, glitchpostFrameworks);
        // The links are repaired when the client step finishes.
        makeWindow(1);
        m_config->m_InstallDir = m_contents + QLatin1Char('/');
        const QString shared = m_contents + QStringLiteral("/SharedSupport/");
        // update.app has Contents but no Frameworks; wareloader has one real library already.
        QVERIFY(QDir().mkpath(shared + QStringLiteral("update.app/Contents")));
        QVERIFY(ClientBundle::writeFile(shared + QStringLiteral("wareloader.app/Contents/Frameworks/libQt5Core.dylib"),
                                        "real"));
        // Without its own Frameworks folder, glitchpost gets no links at all.
        if (glitchpostFrameworks)
            QVERIFY(QDir().mkpath(shared + QStringLiteral("glitchpost.app/Contents/Frameworks")));

        // The link checks follow at once, with no event loop in between.
        emit m_window->engine()->updateFinished();
        const QString update = shared + QStringLiteral("update.app/Contents/Frameworks/");
        const QString ware = shared + QStringLiteral("wareloader.app/Contents/Frameworks/");
        const QString glitch = shared + QStringLiteral("glitchpost.app/Contents/Frameworks/");
        for (const QString module : {"Core", "Gui", "Widgets", "Network", "PrintSupport"}) {
            const QString lib = QStringLiteral("libQt5%1.dylib").arg(module);
            // The target is relative. From SharedSupport/update.app/Contents/Frameworks, four ".."
            // steps reach the client's Contents, then Frameworks.
            QCOMPARE(linkText(update + lib), "../../../../Frameworks/" + lib);
            QCOMPARE(linkText(glitch + lib), glitchpostFrameworks ? "../../../../Frameworks/" + lib : QString());
            // wareloader's Core is the real file written above, so it gets no link.
            if (module != QLatin1String("Core"))
                QCOMPARE(linkText(ware + lib), "../../../../Frameworks/" + lib);
        }
        // A library already there is left alone.
        QCOMPARE(ClientBundle::readFile(ware + QStringLiteral("libQt5Core.dylib")), QByteArray("real"));
        // Only glitchpost also gets libquazip.
        QCOMPARE(linkText(glitch + QStringLiteral("libquazip.dylib")),
                 glitchpostFrameworks ? QStringLiteral("../../../../Frameworks/libquazip.dylib") : QString());
        // The link reaches the client's own Frameworks folder.
        QVERIFY(ClientBundle::writeFile(m_contents + QStringLiteral("/Frameworks/libQt5Gui.dylib"), "qt"));
        QCOMPARE(ClientBundle::readFile(update + QStringLiteral("libQt5Gui.dylib")), QByteArray("qt"));
    }
};

// QTEST_MAIN creates a QApplication, which the window and the message boxes need.
QTEST_MAIN(MainWindowTest)
#include "mainwindowtest.moc"
