// Downloading the whole download list: folders, parallelism bounded by the configured streams,
// SHA-512 checks that fail the file (and the step), aborts of the siblings and cancel.
#include "configuration.h"
#include "cryptwrapper.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"

#include "common/clientbundle.h"
#include "common/downloadentryfor.h"
#include "common/httptestserver.h"
#include "common/imageservertest.h"
#include "common/testsigner.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QtTest>

using Response = HttpTestServer::Response;

namespace {
// Repeats the name's UTF-8 bytes, doubling until there are at least 6000. For example "exe" (3
// bytes) doubles 11 times to 6144. Different names give different contents of several KB.
QByteArray contentOf(const QString& name)
{
    QByteArray b = name.toUtf8();
    while (b.size() < 6000)
        b += b;
    return b;
}

// Server path of the image for version 23, the version init() starts the session with.
const QByteArray kPrefix = "/updater-images/client/23/";
} // namespace

// m_List is the download list handed to the step, and the server answers each entry's address with
// its content.
class DownloadFileListTest : public ImageServerTest
{
    Q_OBJECT

    QList<DownloadEntry> m_List;
    // Expected bytes by entry name, compared with the downloaded files after the step has
    // finished.
    QHash<QString, QByteArray> m_Content;

    // Adds an entry and has the server hold its content at the entry's address.
    void serve(const QString& group, const QString& name, const QByteArray& content,
               Response::Mode mode = Response::Mode::Complete)
    {
        // The entry carries the content's size and hash. Later tests read the size and overwrite
        // the hash.
        m_List << downloadEntryFor(group, name, content);
        m_Content.insert(name, content);
        Response r = Response::ok(content);
        // The mode lets a response stall or stay silent while still declaring the full content.
        r.mode = mode;
        // Qt drops the root section's "." segment from the address on the wire.
        const QByteArray path = kPrefix + QUrl::toPercentEncoding(group, "/") + "/"
                              + QUrl::toPercentEncoding(name, "/");
        // Group and name are percent-encoded except "/". Example: "." with "MacOS/vx3client_mac"
        // normalizes to kPrefix + "MacOS/vx3client_mac", the path counted below.
        m_Server->setResponse(QUrl::fromEncoded(path).adjusted(QUrl::NormalizePathSegments).toEncoded(), r);
    }

    QString writeTemp(const QString& name, const QByteArray& content) const
    {
        // Returns an empty string when the file could not be written, which the caller's check
        // then fails on.
        return ClientBundle::writeFile(temp(name), content) ? temp(name) : QString();
    }

    // Starts the step and waits until it gives up; false when it was not cancelled within 20 s.
    // `messages` gets what the step said until then.
    static bool cancelledInTime(DownloadFileListTaskSpecification& task, QStringList& messages)
    {
        QSignalSpy said(&task, &TaskSpecification::message);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        // Waits up to 20 s for canceled. The spy is read only after that, so it holds every
        // message from start to stop.
        const bool ended = canceled.wait(20000);
        messages = texts(said);
        return ended;
    }

private slots:
    void initTestCase()
    {
        // Debug output is turned off. The pointer type is registered for the spies, and crypt is
        // set up once for the hash checks.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        qRegisterMetaType<TaskSpecification*>();
        initCrypt();
    }

    void init()
    {
        QVERIFY(startSession(23));
        // Six parallel downloads by default; single tests lower this.
        m_Config.m_Streams = 6;
        m_List.clear();
        m_Content.clear();
    }

    void cleanup() { stopServer(); }

    void emptyListNeedsNothing()
    {
        // An empty list finishes inside execute() without any request. Its progress ends at the
        // value given as the last constructor argument.
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(task.m_Progress, 0.4);
        QCOMPARE(texts(messages), QStringList({"No downloads needed"}));
        QCOMPARE(m_Server->requestCount(), 0);
    }

    void downloadsEveryFileIntoItsFolder()
    {
        serve(".", "MacOS/vx3client_mac", contentOf("exe"));
        serve("Frameworks", "Frameworks/a/b/libx.dylib._lzma2_", contentOf("libx"));
        serve("Frameworks", "Frameworks/a/liby.dylib_patch_", contentOf("liby"));
        serve("res", "top #1.dat", contentOf("top"));
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        // Four entries give four sub-tasks, each weighted 1/4 = 0.25.
        QCOMPARE(task.m_SubTasks.size(), 4);
        for (TaskSpecification* sub : qAsConst(task.m_SubTasks))
            QCOMPARE(sub->m_Weight, 0.25);
        // Folders exist before any transfer.
        QVERIFY(QFileInfo(temp("Frameworks/a/b")).isDir());
        QVERIFY(QFileInfo(temp("MacOS")).isDir());
        QVERIFY(finished.wait(20000));
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(task.m_Progress, 0.4);
        for (const DownloadEntry& e : qAsConst(m_List))
            QCOMPARE(ClientBundle::readFile(temp(e.name)), m_Content.value(e.name));
        QCOMPARE(texts(messages).first(), QStringLiteral("Downloading files"));
        QCOMPARE(m_Server->requestCount(kPrefix + "MacOS/vx3client_mac"), 1);
        // "top #1.dat" goes on the wire as "top%20%231.dat", so the "#" is not read as the start
        // of a fragment.
        QCOMPARE(m_Server->requestCount(kPrefix + "res/top%20%231.dat"), 1);
    }

    void perFileWeights()
    {
        serve("g", "one", contentOf("one"));
        DownloadFileTaskSpecification task(m_List.first(), m_Nam.get(), &m_Config, nullptr, 0.1);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        // Each file is split into a download weighted 0.8 and a second sub-task weighted 0.2. The
        // local file uses only the entry name, so it lands at temp("one") and not under "g".
        QCOMPARE(task.m_SubTasks.size(), 2);
        QCOMPARE(task.m_SubTasks.at(0)->m_Weight, 0.8);
        QCOMPARE(task.m_SubTasks.at(1)->m_Weight, 0.2);
        QVERIFY(task.m_Download == task.m_SubTasks.at(0));
        QCOMPARE(task.m_Download->m_RemotePath, QStringLiteral("g/one"));
        QCOMPARE(task.m_Download->m_File.fileName(), temp("one"));
        QCOMPARE(task.m_Download->m_InitialExpectedSize, qint64(contentOf("one").size()));
        QVERIFY(finished.wait(10000));
        QCOMPARE(task.m_Progress, 0.1);
    }

    // A file whose content does not match its SHA-512 is never kept: the file fails, the step
    // fails and the file is gone, so the next run fetches it again. An entry without a hash is
    // never taken for a signature check, even with a valid signature lying beside it.
    void hashMismatchFailsTheFile_data()
    {
        QTest::addColumn<QString>("listedHash");
        QTest::addColumn<QByteArray>("served");
        QByteArray substitute = contentOf("expected");
        // One byte is changed at index 100 and the size stays the same, so only the hash can tell
        // the two apart.
        substitute[100] = 'X'; // same size, other content
        QTest::newRow("substituted") << ClientBundle::sha512Hex(contentOf("expected")) << substitute;
        QTest::newRow("short") << ClientBundle::sha512Hex(contentOf("expected")) << contentOf("expected").left(100);
        QTest::newRow("no hash listed") << QString() << contentOf("expected");
    }

    void hashMismatchFailsTheFile()
    {
        QFETCH(QString, listedHash);
        QFETCH(QByteArray, served);
        // One stream makes "good" finish before "bad" starts, so the good file must survive the
        // failure.
        m_Config.m_Streams = 1;
        serve("g", "good", contentOf("good"));
        DownloadEntry bad = downloadEntryFor("g", "bad", contentOf("expected"));
        bad.hash = listedHash;
        m_List << bad;
        m_Server->setResponse(kPrefix + "g/bad", Response::ok(served));
        // A correctly signed copy of the served bytes is placed at the file's path beforehand; the
        // step still removes it.
        QVERIFY(TestSigner::signFile(writeTemp("bad", served)));
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QStringList messages;
        QVERIFY(cancelledInTime(task, messages));
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FAILED));
        QVERIFY(!QFileInfo::exists(temp("bad")));
        QCOMPARE(ClientBundle::readFile(temp("good")), contentOf("good"));
        // A hash mismatch is reported with this signature-check text.
        QVERIFY(messages.contains(QStringLiteral("Signature check failed for %1").arg(temp("bad"))));
        QCOMPARE(task.m_SubTasks.at(1)->m_State, int(TaskSpecification::STATE_FAILED));
    }

    void parallelismEqualsStreams_data()
    {
        QTest::addColumn<int>("streams");
        QTest::newRow("1") << 1;
        QTest::newRow("3") << 3;
        QTest::newRow("6") << 6;
    }

    void parallelismEqualsStreams()
    {
        QFETCH(int, streams);
        // Every file stalls mid-body, so exactly `streams` downloads stay open until they are
        // released.
        m_Config.m_Streams = streams;
        for (int i = 0; i < 10; ++i)
            serve("p", QStringLiteral("file%1").arg(i), contentOf(QString::number(i)), Response::Mode::StallAfter);
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        QVERIFY(m_Server->waitForRequests(streams));
        // Give the event loop time to (wrongly) start more.
        QTest::qWait(200);
        QCOMPARE(m_Server->requestCount(), streams);
        QCOMPARE(m_Server->activeRequests(), streams);
        QCOMPARE(task.m_Running.size(), streams);
        // Let the stalled ones finish one batch at a time; never more than `streams` at once.
        while (finished.isEmpty()) {
            // Lets the stalled responses finish, after which the step may start the next ones.
            m_Server->releaseStalled();
            QTest::qWait(20);
            QVERIFY(m_Server->activeRequests() <= streams);
            QVERIFY(task.m_Running.size() <= streams);
            // Stops waiting also when the step leaves the running state without emitting finished.
            if (task.m_State != TaskSpecification::STATE_RUNNING)
                break;
        }
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(m_Server->requestCount(), 10);
        // At no moment were more than `streams` requests open at once.
        QCOMPARE(m_Server->maxActiveRequests(), streams);
    }

    // Silent responses deliver no bytes, so the total can only come from the sizes in the list. It
    // is known as soon as execute() returns.
    void totalKnownFromTheStart()
    {
        serve("t", "a", contentOf("aaaa"), Response::Mode::Silent);
        serve("t", "b", contentOf("bbbbbbbbbb"), Response::Mode::Silent);
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        task.execute();
        qulonglong done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadStats(done, total, speed, downloading);
        QCOMPARE(total, m_List.at(0).size + m_List.at(1).size);
        QCOMPARE(task.m_TotalSize, total);
        QVERIFY(m_Server->waitForRequests(2));
        done = total = speed = 0;
        task.getDownloadStats(done, total, speed, downloading);
        QVERIFY(downloading);
        QCOMPARE(done, 0ull);
        QCOMPARE(total, m_List.at(0).size + m_List.at(1).size);
        task.requestCancel();
        // reset() clears the total and drops the sub-tasks, so the step can be run again.
        task.reset();
        QCOMPARE(task.m_TotalSize, 0ull);
        QVERIFY(task.m_SubTasks.isEmpty());
    }

    void failureAbortsRunningSiblings()
    {
        // With three streams, slow1 and slow2 stall while missing gets a 404, and never waits for
        // a free stream.
        serve("s", "slow1", contentOf("slow1"), Response::Mode::StallAfter);
        serve("s", "slow2", contentOf("slow2"), Response::Mode::StallAfter);
        m_List << downloadEntryFor("s", "missing", contentOf("missing"));
        m_Server->setResponse(kPrefix + "s/missing", Response::withStatus(404));
        serve("s", "never", contentOf("never"));
        m_Config.m_Streams = 3;
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QStringList t;
        QVERIFY(cancelledInTime(task, t));
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FAILED));
        QVERIFY(t.contains("Unable to download s/missing"));
        QVERIFY(t.contains("Abort downloading s/slow1"));
        QVERIFY(t.contains("Abort downloading s/slow2"));
        // Partial files of the aborted downloads are removed.
        QVERIFY(!QFileInfo::exists(temp("slow1")));
        QVERIFY(!QFileInfo::exists(temp("slow2")));
        // The fourth file was never started.
        QCOMPARE(m_Server->requestCount(kPrefix + "s/never"), 0);
        // Sub-task 3 ("never") stays idle: the failure stops new downloads from starting.
        QCOMPARE(task.m_SubTasks.at(3)->m_State, int(TaskSpecification::STATE_IDLE));
        QVERIFY(QTest::qWaitFor([&] { return m_Server->activeRequests() == 0; }, 10000));
    }

    void cancelStopsEveryDownloadAtOnce()
    {
        for (int i = 0; i < 4; ++i)
            serve("c", QStringLiteral("f%1").arg(i), contentOf(QString::number(i)), Response::Mode::StallAfter);
        m_Config.m_Streams = 2;
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        // Two streams, so exactly f0 and f1 are running, both stalled with files already on disk.
        QVERIFY(m_Server->waitForRequests(2));
        QVERIFY(QTest::qWaitFor([&] { return m_Server->activeRequests() == 2; }, 10000));
        QVERIFY(QFileInfo::exists(temp("f0")));
        QVERIFY(QFileInfo::exists(temp("f1")));
        task.requestCancel();
        // Both running downloads ended inside the call; with two running the step fails (the
        // first cancellation aborts the sibling).
        QCOMPARE(canceled.count(), 1);
        QVERIFY(task.m_State == TaskSpecification::STATE_FAILED || task.m_State == TaskSpecification::STATE_CANCELLED);
        QVERIFY(!QFileInfo::exists(temp("f0")));
        QVERIFY(!QFileInfo::exists(temp("f1")));
        QVERIFY(QTest::qWaitFor([&] { return m_Server->activeRequests() == 0; }, 10000));
        QCOMPARE(m_Server->requestCount(), 2);
    }

    // A file named "blocked" sits where a folder is needed. The folders are made inside execute()
    // before any transfer starts, so the step fails synchronously with no sub-tasks.
    void folderThatCannotBeCreated()
    {
        QVERIFY(ClientBundle::writeFile(temp("blocked"), "a file where a folder should go"));
        serve("g", "fine/x", contentOf("x"));
        serve("g", "blocked/y", contentOf("y"));
        DownloadFileListTaskSpecification task(&m_List, m_Nam.get(), &m_Config, nullptr, 0.4);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(task.m_State, int(TaskSpecification::STATE_FAILED));
        // The message names the folder under the canonical form of the session folder.
        QCOMPARE(texts(messages), QStringList({QStringLiteral("Could not create dir %1/blocked")
                                                   .arg(QFileInfo(m_Config.m_TempDir).canonicalFilePath())}));
        QVERIFY(task.m_SubTasks.isEmpty());
        // A short wait shows that no request starts after the failure either.
        QTest::qWait(50);
        QCOMPARE(m_Server->requestCount(), 0);
    }
};

// Runs the tests under a full application object, with an event loop for the network and signals.
QTEST_MAIN(DownloadFileListTest)
#include "downloadfilelisttest.moc"
