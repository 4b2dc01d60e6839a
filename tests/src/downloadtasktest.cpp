// The HTTP download task against a local server: addresses, status and size checks, five
// attempts, stall detection by the statistics polls, cancel and sibling aborts.
#include "configuration.h"
#include "downloadtaskspecification.h"

#include "common/clientbundle.h"
#include "common/httptestserver.h"
#include "common/imageservertest.h"
#include "common/peakmemory.h"
#include "common/updatefiles.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using Response = HttpTestServer::Response;

namespace {
// Builds a deterministic body of size bytes, each byte computed from its index. The bytes vary, so
// a truncated or shifted transfer never compares equal to the whole. pattern(n) is always a prefix
// of pattern(m) for n < m, so a partial file can be checked against the full body. A size of 0
// gives an empty array.
QByteArray pattern(int size)
{
    QByteArray b;
    b.reserve(size);
    for (int i = 0; i < size; ++i)
        b.append(char((i * 131) ^ (i >> 7)));
    return b;
}

// Gives n copies of value. These lists are compared against the flags that poll() returns, for
// example repeated(15, true) for fifteen polls that all still report downloading.
QList<bool> repeated(int n, bool value)
{
    QList<bool> out;
    for (int i = 0; i < n; ++i)
        out << value;
    return out;
}

// Every task is built with this version, and the server routes sit under kPrefix. The 17 in the
// prefix must match kVersion, or no request finds its response.
const int kVersion = 17;
const QByteArray kPrefix = "/updater-images/client/17/";
} // namespace

// Test fixture for the HTTP download task. It uses m_Server, m_Nam and m_Dir from ImageServerTest,
// which are not declared here. init() starts a fresh server before every test function and data
// row, and cleanup() stops it afterwards.
class DownloadTaskTest : public ImageServerTest
{
    Q_OBJECT

    struct Watch
    {
        // Spies on the four end and text signals of one task. It must be built before execute(),
        // or early emissions are missed.
        explicit Watch(DownloadTaskSpecification* t)
            : finished(t, &TaskSpecification::finished)
            , canceled(t, &TaskSpecification::canceled)
            , messages(t, &TaskSpecification::message)
            , errors(t, &TaskSpecification::error)
        {
        }
        // The task's message texts in emission order. The tests compare first, last and counts
        // against them.
        QStringList texts() const { return ImageServerTest::texts(messages); }
        // Counts finished plus canceled, so a wait can stop on either outcome, after which the
        // state check reports which one happened.
        int ends() const { return finished.count() + canceled.count(); }
        QSignalSpy finished;
        QSignalSpy canceled;
        QSignalSpy messages;
        QSignalSpy errors;
    };

    // Builds a task for remote under kVersion that saves to local(remote). Pass -1 as expected
    // when the size is unknown. The weight is the progress reached on success, and the null parent
    // leaves ownership with the returned unique_ptr.
    std::unique_ptr<DownloadTaskSpecification> makeTask(const QString& remote, qint64 expected, qreal weight = 0.8)
    {
        return std::make_unique<DownloadTaskSpecification>(m_Nam.get(), remote, kVersion, local(remote), expected,
                                                           weight, nullptr);
    }

    // Whether this process holds a descriptor open on the file at path.
    static bool descriptorOpenOn(const QString& path)
    {
        // Relies on the Linux /proc/self/fd directory, where each entry is a symlink to what the
        // descriptor refers to.
        const QDir fds(QStringLiteral("/proc/self/fd"));
        // QDir::System is included so that entries which are not plain files or directories are
        // listed as well.
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            const QString target = QFile::symLinkTarget(fds.filePath(fd));
            // A file unlinked while still open shows its path with a " (deleted)" suffix. Checking
            // both forms catches a descriptor left open on a file that was already removed.
            if (target == path || target == path + QStringLiteral(" (deleted)"))
                return true;
        }
        return false;
    }

    // Only the file name of remote is kept, so "Frameworks/libfoo.dylib" maps to
    // m_Dir/libfoo.dylib, the same path as local("libfoo.dylib"). Remotes with the same base name
    // therefore share one local file.
    QString local(const QString& remote) const { return m_Dir->path() + "/" + QFileInfo(remote).fileName(); }

    // Polls the statistics like the engine's timer; returns the downloading flags.
    QList<bool> poll(DownloadTaskSpecification* task, int times)
    {
        // Every getDownloadStats call counts as one poll for the stall detector, so times sets
        // exactly how many polls elapse. The byte and speed values are discarded.
        QList<bool> flags;
        for (int i = 0; i < times; ++i) {
            qulonglong done = 0, total = 0, speed = 0;
            bool downloading = false;
            task->getDownloadStats(done, total, speed, downloading);
            flags << downloading;
        }
        return flags;
    }

private slots:
    void initTestCase()
    {
        // Silences debug output from every category so the test log shows only results.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        // Registers the pointer type so spies and queued connections can carry signal arguments of
        // type TaskSpecification*.
        qRegisterMetaType<TaskSpecification*>();
    }

    void init() { QVERIFY(startServer()); }

    void cleanup() { stopServer(); }

    // Each remote path must reach the server as path text only. Space, '#', '?', '=' and '%' are
    // percent-encoded, UTF-8 bytes become %XX, and "./" passes through unchanged. For example,
    // "res/100%25.txt" treats %25 as literal text, so its '%' becomes %25 and the path reads
    // 100%2525.txt.
    void fileUrl_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("plain") << "Frameworks/libfoo.dylib" << QByteArray("/base/3/Frameworks/libfoo.dylib");
        QTest::newRow("root section") << "./Info.plist" << QByteArray("/base/3/./Info.plist");
        QTest::newRow("hash") << "res/a#b.txt" << QByteArray("/base/3/res/a%23b.txt");
        QTest::newRow("question mark") << "res/a?b=c" << QByteArray("/base/3/res/a%3Fb%3Dc");
        QTest::newRow("percent") << "res/100%25.txt" << QByteArray("/base/3/res/100%2525.txt");
        QTest::newRow("space") << "Voxtrel 3 Client/x" << QByteArray("/base/3/Voxtrel%203%20Client/x");
        QTest::newRow("utf-8") << QString::fromUtf8("res/\xc3\xa9t\xc3\xa9") << QByteArray("/base/3/res/%C3%A9t%C3%A9");
    }

    void fileUrl()
    {
        QFETCH(QString, remote);
        QFETCH(QByteArray, path);
        // The base ends in '/', and version 3 becomes the next segment, giving /base/3/ followed
        // by the encoded remote.
        const QUrl url = DownloadTaskSpecification::fileUrl("http://127.0.0.1:8080/base/", 3, remote);
        QVERIFY(url.isValid());
        QCOMPARE(url.toEncoded(), "http://127.0.0.1:8080" + path);
        // No query or fragment means '?' and '#' in the name were escaped instead of splitting the
        // URL.
        QVERIFY(!url.hasQuery());
        QVERIFY(!url.hasFragment());
    }

    // Checks a 100000-byte transfer end to end. execute() returns while the state is still
    // RUNNING, and the transfer proceeds only while the spy's wait runs the event loop.
    void completeDownload()
    {
        const QByteArray body = pattern(100000);
        m_Server->setResponse(kPrefix + "Frameworks/libfoo.dylib", Response::ok(body));
        auto task = makeTask("Frameworks/libfoo.dylib", body.size(), 0.8);
        QSignalSpy progress(task.get(), &TaskSpecification::updateProgress);
        Watch w(task.get());
        task->execute();
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_RUNNING));
        QVERIFY(w.finished.wait(10000));
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FINISHED));
        // On success, progress equals the weight exactly, here 0.8.
        QCOMPARE(task->m_Progress, 0.8);
        QCOMPARE(ClientBundle::readFile(local("libfoo.dylib")), body);
        QCOMPARE(w.texts(),
                 QStringList({"Downloading Frameworks/libfoo.dylib", "Downloading Frameworks/libfoo.dylib finished"}));
        QCOMPARE(m_Server->requestCount(), 1);
        QCOMPARE(m_Server->requests().first().method, QByteArray("GET"));
        // Progress rose through the transfer and never passed the weight.
        QVERIFY(progress.count() >= 2);
        // The 1e-9 tolerances absorb rounding, so each emission must be at most the weight and no
        // smaller than the one before it.
        qreal last = 0;
        for (const auto& p : progress) {
            const qreal v = p.at(0).toReal();
            QVERIFY(v <= 0.8 + 1e-9);
            QVERIFY(v >= last - 1e-9);
            last = v;
        }
        QCOMPARE(w.errors.count(), 0);
    }

    void failedAttemptsAreBoundedAtFive_data()
    {
        // The single listed response meets every attempt, which is why the tests expect five
        // requests. An empty perAttempt means the per-attempt text is not checked.
        QTest::addColumn<QList<Response>>("responses");
        QTest::addColumn<QString>("perAttempt");
        QTest::addColumn<bool>("exactRequests"); // Qt itself resends once on a connection closed unanswered
        QTest::newRow("404") << QList<Response>{Response::withStatus(404, "nope")} << "x.bin returned 404" << true;
        QTest::newRow("500") << QList<Response>{Response::withStatus(500)} << "x.bin returned 500" << true;
        QTest::newRow("dropped connection") << QList<Response>{Response::dropAfter(100, pattern(1000))} << "" << true;
        // Qt may resend a request once when the connection closes without an answer, so five
        // attempts can produce between 5 and 10 requests.
        QTest::newRow("closed at once") << QList<Response>{Response::closeAtOnce()} << "" << false;
        // A listed size of 1000 is a hard limit. One extra byte in the body fails the attempt, and
        // so does a Content-Length of 3000 announced before any body arrives.
        QTest::newRow("more bytes than listed")
            << QList<Response>{Response::ok(pattern(1001))} << "x.bin is larger than the expected 1000 bytes" << true;
        QTest::newRow("content length above the listed size") << QList<Response>{[] {
            Response r = Response::ok(pattern(3000));
            r.contentLength = 3000;
            return r;
        }()} << "x.bin is larger than the expected 1000 bytes" << true;
    }

    void failedAttemptsAreBoundedAtFive()
    {
        QFETCH(QList<Response>, responses);
        QFETCH(QString, perAttempt);
        QFETCH(bool, exactRequests);
        m_Server->setResponses(kPrefix + "x.bin", responses);
        auto task = makeTask("x.bin", 1000);
        Watch w(task.get());
        task->execute();
        // A task that runs out of attempts ends with canceled, not finished, and its state is
        // FAILED.
        QVERIFY(w.canceled.wait(20000));
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FAILED));
        const int requests = m_Server->requestCount(kPrefix + "x.bin");
        if (exactRequests)
            QCOMPARE(requests, 5);
        else
            QVERIFY(requests >= 5 && requests <= 10);
        QCOMPARE(w.finished.count(), 0);
        const QStringList texts = w.texts();
        QCOMPARE(texts.first(), QStringLiteral("Downloading x.bin"));
        QCOMPARE(texts.last(), QStringLiteral("Unable to download x.bin"));
        // 7 texts in all: the opening line, five per-attempt lines and the final "Unable" line.
        QCOMPARE(texts.size(), 1 + 5 + 1); // one line per failed attempt
        if (!perAttempt.isEmpty())
            QCOMPARE(texts.count(perAttempt), 5);
        QVERIFY(!QFileInfo::exists(local("x.bin")));
        // The partial file is deleted and the byte count reset. m_Attempts counts retries, so five
        // attempts leave it at 4.
        QCOMPARE(task->m_BytesReceived, qint64(0));
        QCOMPARE(task->m_Attempts, 4);
        // A reset task gets all five attempts again.
        task->reset();
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_IDLE));
        QCOMPARE(task->m_Attempts, 0);
        task->execute();
        QVERIFY(w.canceled.wait(20000));
        QCOMPARE(w.texts().count("Unable to download x.bin"), 2);
        if (exactRequests)
            QCOMPARE(m_Server->requestCount(kPrefix + "x.bin"), 10);
    }

    // The responses are served in order: 503, a connection dropped after 5000 bytes, 404, one byte
    // too many, then the real body. Success on the fifth request shows that the successful try
    // counts within the five.
    void recoversWithinFiveAttempts()
    {
        const QByteArray body = pattern(20000);
        m_Server->setResponses(kPrefix + "y.bin",
                               {Response::withStatus(503), Response::dropAfter(5000, body), Response::withStatus(404),
                                Response::ok(pattern(20001)), Response::ok(body)});
        auto task = makeTask("y.bin", body.size());
        Watch w(task.get());
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return w.ends() > 0; }, 20000));
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(m_Server->requestCount(kPrefix + "y.bin"), 5);
        QCOMPARE(ClientBundle::readFile(local("y.bin")), body);
    }

    void unknownSizeWithoutContentLength()
    {
        // Sends the first 1000 bytes, then holds the rest until releaseStalled(). With no
        // Content-Length and an expected size of -1, nothing tells the task the size.
        Response r = Response::stallAfter(1000, pattern(5000));
        r.sendContentLength = false;
        m_Server->setResponse(kPrefix + "z.bin", r);
        auto task = makeTask("z.bin", -1, 0.5);
        QSignalSpy progress(task.get(), &TaskSpecification::updateProgress);
        Watch w(task.get());
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 1000; }, 10000));
        qulonglong done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadStats(done, total, speed, downloading);
        // An unknown size is reported as a total of 0, while done still counts the bytes received
        // and downloading stays true.
        QCOMPARE(total, 0ull);
        QCOMPARE(done, 1000ull);
        QVERIFY(downloading);
        m_Server->releaseStalled();
        QVERIFY(w.finished.wait(10000));
        QCOMPARE(ClientBundle::readFile(local("z.bin")), pattern(5000));
        // No progress until the end, then the whole weight.
        for (int i = 0; i < progress.count() - 1; ++i)
            QCOMPARE(progress.at(i).at(0).toReal(), 0.0);
        QCOMPARE(progress.last().at(0).toReal(), 0.5);
    }

    // Columns: constructed is the size the task is built with, reported is the total passed to
    // onDownloadProgress, and expected is the resulting m_ExpectedSize. A reported -1 or 0 teaches
    // nothing, and a listed size is never replaced.
    void sizeLearnedOnlyWhenUnknown_data()
    {
        QTest::addColumn<qint64>("constructed");
        QTest::addColumn<qint64>("reported");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("unknown, learned") << qint64(-1) << qint64(1200) << qint64(1200);
        QTest::newRow("unknown, server does not know") << qint64(-1) << qint64(-1) << qint64(-1);
        QTest::newRow("unknown, zero") << qint64(-1) << qint64(0) << qint64(-1);
        QTest::newRow("listed size kept") << qint64(1000) << qint64(1200) << qint64(1000);
    }

    void sizeLearnedOnlyWhenUnknown()
    {
        QFETCH(qint64, constructed);
        QFETCH(qint64, reported);
        QFETCH(qint64, expected);
        auto task = makeTask("l.bin", constructed);
        task->onDownloadProgress(10, reported);
        QCOMPARE(task->m_ExpectedSize, expected);
        // A second report of 999 is learned only if the size is still unknown. The learned row
        // therefore keeps 1200, while the -1 rows take 999.
        task->onDownloadProgress(20, 999);
        QCOMPARE(task->m_ExpectedSize, expected == -1 ? qint64(999) : expected);
    }

    // A size limit for files of unknown size (product list, signature).
    void maximumSizeForUnknownSize()
    {
        // 5000 bytes against a limit of 4096. The limit takes the place of the expected size in
        // the message, and all five attempts fail on it.
        m_Server->setResponse(kPrefix + "sig", Response::ok(pattern(5000)));
        auto task = makeTask("sig", -1);
        task->setMaximumSize(4096);
        Watch w(task.get());
        task->execute();
        QVERIFY(w.canceled.wait(20000));
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FAILED));
        QCOMPARE(w.texts().count("sig is larger than the expected 4096 bytes"), 5);
        QVERIFY(!QFileInfo::exists(local("sig")));
    }

    void statisticsAndSizeFromConstruction()
    {
        // The server claims another length; the listed size stays the total.
        Response r = Response::stallAfter(250, pattern(500));
        // The first 250 bytes of a 500-byte body are sent, and then the server holds the rest.
        m_Server->setResponse(kPrefix + "s.bin", r);
        auto task = makeTask("s.bin", 1000);
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 250; }, 10000));
        qulonglong done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadStats(done, total, speed, downloading);
        QCOMPARE(done, 250ull);
        QCOMPARE(total, 1000ull);
        // The first poll reports the bytes received since the task started, 250. Progress is
        // weight times done over listed size: 0.8 * 250 / 1000 = 0.2.
        QCOMPARE(speed, 250ull);
        QVERIFY(downloading);
        QCOMPARE(task->m_ExpectedSize, qint64(1000));
        QCOMPARE(task->m_Progress, 0.8 * 0.25);
        // Nothing new since the last poll.
        done = total = speed = 0;
        task->getDownloadStats(done, total, speed, downloading);
        // Speed is measured between polls, so a poll with no new bytes reports 0 while done stays
        // at 250.
        QCOMPARE(speed, 0ull);
        QCOMPARE(done, 250ull);
    }

    // The stall detector counts the engine's statistics polls, driven here by hand.
    void stallDetectedOnTheSixteenthPoll()
    {
        // The first response stalls after 1000 of 4000 bytes, and the retry gets the whole body.
        const QByteArray body = pattern(4000);
        m_Server->setResponses(kPrefix + "st.bin", {Response::stallAfter(1000, body), Response::ok(body)});
        auto task = makeTask("st.bin", body.size());
        Watch w(task.get());
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 1000; }, 10000));
        const QList<bool> flags = poll(task.get(), 15);
        // A stalled attempt still reports downloading through the first fifteen polls, with no
        // retry and the partial file kept.
        QCOMPARE(flags, repeated(15, true));
        QVERIFY(!w.texts().contains("file st.bin timed out"));
        QCOMPARE(m_Server->requestCount(), 1);
        QVERIFY(QFileInfo::exists(local("st.bin")));

        // The sixteenth poll restarts from byte 0.
        poll(task.get(), 1);
        QVERIFY(w.texts().contains("file st.bin timed out"));
        // The timeout discards the partial transfer, resetting bytes and progress to zero, and it
        // uses one retry.
        QCOMPARE(task->m_BytesReceived, qint64(0));
        QCOMPARE(task->m_Progress, 0.0);
        QCOMPARE(task->m_Attempts, 1);
        QVERIFY(w.finished.wait(10000));
        QCOMPARE(m_Server->requestCount(), 2);
        QCOMPARE(ClientBundle::readFile(local("st.bin")), body);
    }

    void arrivingDataResetsTheStallCount()
    {
        const QByteArray body = pattern(3000);
        m_Server->setResponse(kPrefix + "r.bin", Response::stallAfter(1000, body));
        auto task = makeTask("r.bin", body.size());
        Watch w(task.get());
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 1000; }, 10000));
        poll(task.get(), 15);
        // Fifteen polls with no new data leave the counter one short of a stall. The released data
        // then finishes the transfer on the first request with no timeout.
        QCOMPARE(task->m_StallPolls, 15);
        m_Server->releaseStalled();
        QVERIFY(w.finished.wait(10000));
        QVERIFY(!w.texts().contains("file r.bin timed out"));
        QCOMPARE(m_Server->requestCount(), 1);
    }

    void silentServerGivesUpAfterFiveStalls()
    {
        // The server never answers, so no data ever resets the stall count.
        m_Server->setResponse(kPrefix + "q.bin", Response::silent());
        auto task = makeTask("q.bin", 10);
        Watch w(task.get());
        task->execute();
        for (int attempt = 1; attempt <= 5; ++attempt) {
            // Each attempt waits for its own request, polls fifteen times while the attempt is
            // still downloading, and times out on the sixteenth poll. The fifth timeout ends the
            // task instead of retrying.
            QVERIFY(m_Server->waitForRequests(attempt));
            QCOMPARE(poll(task.get(), 15), repeated(15, true));
            poll(task.get(), 1);
        }
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FAILED));
        QCOMPARE(w.canceled.count(), 1);
        QCOMPARE(w.texts().count("file q.bin timed out"), 5);
        QCOMPARE(w.texts().last(), QStringLiteral("Unable to download q.bin"));
        QVERIFY(!QFileInfo::exists(local("q.bin")));
        // A finished or failed task is no longer a download in progress.
        QCOMPARE(poll(task.get(), 20), repeated(20, false));
    }

    // Replies that would take memory without bound or never end their header block: the attempt
    // fails, its connection is closed, and the retry on a fresh connection fetches the file.
    void hostileReplyFailsItsAttempt_data()
    {
        QTest::addColumn<HttpTestServer::Response>("hostile");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<qint64>("maxSize");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("stalls");
        // The client asks for identity encoding, so a reply that is gzip-encoded anyway is refused
        // outright.
        const QString refused = QStringLiteral("h.bin: content encoding gzip refused");
        // The body inflates to 1 GiB (1 << 30), while the memory check below allows 64 MiB of
        // growth.
        Response bomb = Response::ok(UpdateFiles::gzipBomb(qint64(1) << 30));
        bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        // 64 << 20 is 67108864 bytes, the number that appears in the "endless body" message.
        const qint64 listCap = 64 << 20;
        // Rows with expected 34 match the size of the good retry body. Rows with -1 and listCap
        // behave like a list download of unknown size with a cap.
        QTest::newRow("gzip bomb, listed size") << bomb << qint64(34) << qint64(-1) << refused << false;
        QTest::newRow("gzip bomb, list") << bomb << qint64(-1) << listCap << refused << false;
        QTest::newRow("endless body, huge length")
            << Response::endless(pattern(4096), qint64(1) << 40) << qint64(-1) << listCap
            << "h.bin is larger than the expected 67108864 bytes" << false;
        QTest::newRow("endless header line")
            << Response::headerFlood() << qint64(34) << qint64(-1) << "Header block longer than 65536 bytes" << false;
        QTest::newRow("header line drips")
            << Response::headerTrickle(20) << qint64(34) << qint64(-1) << "file h.bin timed out" << true;
    }

    void hostileReplyFailsItsAttempt()
    {
        QFETCH(HttpTestServer::Response, hostile);
        QFETCH(qint64, expected);
        QFETCH(qint64, maxSize);
        QFETCH(QString, text);
        QFETCH(bool, stalls);
        const QByteArray body = pattern(34);
        // The hostile reply answers the first request, and the 34-byte body answers the retry.
        m_Server->setResponses(kPrefix + "h.bin", {hostile, Response::ok(body)});
        // Memory growth is measured across the whole exchange, so inflating the bomb or buffering
        // the endless body would fail the final check.
        PeakMemory memory;
        QVERIFY(memory.start());
        auto task = makeTask("h.bin", expected);
        task->setMaximumSize(maxSize);
        Watch w(task.get());
        task->execute();
        QVERIFY(m_Server->waitForRequests(1));
        if (stalls) {
            // The header block has not ended within the stall time.
            for (int i = 0; i < DownloadTaskSpecification::kStallPolls; ++i) {
                QTest::qWait(100);
                poll(task.get(), 1);
            }
            QCOMPARE(w.texts().count(text), 1);
            QVERIFY(m_Server->waitForRequests(2, 3000));
        }
        QVERIFY(w.finished.wait(20000));
        QCOMPARE(ClientBundle::readFile(local("h.bin")), body);
        QCOMPARE(w.texts().count(text), 1);
        const QList<HttpTestServer::Request> requests = m_Server->requests();
        QCOMPARE(requests.size(), 2);
        // The retry must use a new connection, not the one the hostile reply used.
        QVERIFY(requests.at(1).connection != requests.at(0).connection);
        for (const HttpTestServer::Request& r : requests)
            QCOMPARE(r.header("Accept-Encoding"), QByteArray("identity"));
        // The hostile connection is closed by the client: nothing more is read from it.
        QTRY_VERIFY_WITH_TIMEOUT(m_Server->totalConnections() - m_Server->openConnections() >= 1, 5000);
        QVERIFY2(memory.growth() < (qint64(64) << 20), qPrintable(QString::number(memory.growth())));
    }

    // A byte now and then keeps an attempt no more alive than silence: fewer than
    // kMinWindowBytes in 16 polls is a stall.
    void slowDripIsAStall()
    {
        const QByteArray body = pattern(3000);
        // The first reply drips the body, and the retry sends it whole.
        m_Server->setResponses(kPrefix + "d.bin", {Response::trickle(100, body), Response::ok(body)});
        auto task = makeTask("d.bin", body.size());
        Watch w(task.get());
        task->execute();
        QVERIFY(m_Server->waitForRequests(1));
        QList<bool> flags;
        // Sixteen polls 150 ms apart. The drip still counts as downloading for fifteen of them,
        // and the sixteenth poll, which declares the stall, reports not downloading.
        for (int i = 0; i < DownloadTaskSpecification::kStallPolls; ++i) {
            QTest::qWait(150);
            flags += poll(task.get(), 1);
        }
        QCOMPARE(flags, repeated(15, true) << false);
        QCOMPARE(w.texts().count("file d.bin timed out"), 1);
        QVERIFY(w.finished.wait(10000));
        QCOMPARE(ClientBundle::readFile(local("d.bin")), body);
        QCOMPARE(m_Server->requestCount(), 2);
    }

    // 64 KiB a second, polled once a second like the engine does: slow, but no stall.
    void honestSlowLinkCompletes()
    {
        // A 256 KiB body arrives in 16 KiB pieces spaced 250 ms apart, so each one-second poll
        // window sees about 64 KiB.
        const QByteArray body = pattern(256 * 1024);
        m_Server->setResponse(kPrefix + "slow.bin", Response::trickle(250, body, 16 * 1024));
        auto task = makeTask("slow.bin", body.size());
        Watch w(task.get());
        task->execute();
        // Up to 30 rounds, each waiting up to a second for the end and then polling once, as the
        // engine's timer does. No window falls short, so m_Attempts stays 0.
        for (int i = 0; i < 30 && w.ends() == 0; ++i) {
            w.finished.wait(1000);
            poll(task.get(), 1);
        }
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FINISHED));
        QCOMPARE(task->m_Attempts, 0);
        QCOMPARE(ClientBundle::readFile(local("slow.bin")), body);
    }

    void cancelAbortsAtOnce()
    {
        // The transfer stalls after 2000 of 8000 bytes, so the reply is still open when the cancel
        // arrives.
        m_Server->setResponse(kPrefix + "c.bin", Response::stallAfter(2000, pattern(8000)));
        auto task = makeTask("c.bin", 8000);
        Watch w(task.get());
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 2000; }, 10000));
        QCOMPARE(m_Server->openConnections(), 1);
        task->requestCancel();
        // Synchronously: cancelled, partial file gone, no transfer left.
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_CANCELLED));
        QCOMPARE(w.canceled.count(), 1);
        QVERIFY(task->m_CancelRequested);
        QVERIFY(!QFileInfo::exists(local("c.bin")));
        // The reply is dropped at once. The server sees its connection close later, which is why
        // the test waits for that, and no retry request follows.
        QVERIFY(task->m_Reply == nullptr);
        QVERIFY(QTest::qWaitFor([&] { return m_Server->openConnections() == 0; }, 10000));
        QCOMPARE(m_Server->requestCount(), 1);
    }

    void droppedTaskLeavesNoPartialFile()
    {
        m_Server->setResponse(kPrefix + "d.bin", Response::stallAfter(500, pattern(5000)));
        auto task = makeTask("d.bin", 5000);
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 500; }, 10000));
        QVERIFY(QFileInfo::exists(local("d.bin")));
        // Destroying the task during a transfer removes the partial file before reset() returns
        // and ends the server-side request.
        task.reset();
        QVERIFY(!QFileInfo::exists(local("d.bin")));
        QVERIFY(QTest::qWaitFor([&] { return m_Server->activeRequests() == 0; }, 10000));
    }

    void cancelOnIdleOnlyNotes()
    {
        auto task = makeTask("i.bin", 10);
        Watch w(task.get());
        // Before execute(), a cancel only sets the flag: the state stays IDLE and no end signal is
        // emitted.
        task->requestCancel();
        QVERIFY(task->m_CancelRequested);
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_IDLE));
        QCOMPARE(w.ends(), 0);
    }

    void siblingFailureAborts()
    {
        m_Server->setResponse(kPrefix + "sib.bin", Response::stallAfter(100, pattern(1000)));
        auto task = makeTask("sib.bin", 1000);
        // The sibling is held as a TaskSpecification pointer, like the argument
        // onOtherTaskCancelled receives, and otherOwner deletes it at the end of the test.
        TaskSpecification* other = makeTask("other", 1).release();
        std::unique_ptr<TaskSpecification> otherOwner(other);
        Watch w(task.get());
        task->execute();
        QVERIFY(QTest::qWaitFor([&] { return task->m_BytesReceived == 100; }, 10000));
        // A task that is told of its own cancellation ignores it and keeps running.
        task->onOtherTaskCancelled(task.get()); // itself: ignored
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_RUNNING));
        task->onOtherTaskCancelled(other);
        // A sibling's failure ends this task as FAILED rather than CANCELLED. It still emits
        // canceled once and removes its partial file.
        QCOMPARE(task->m_State, int(TaskSpecification::STATE_FAILED));
        QCOMPARE(w.canceled.count(), 1);
        QCOMPARE(w.texts().last(), QStringLiteral("Abort downloading sib.bin"));
        QVERIFY(!QFileInfo::exists(local("sib.bin")));
        QVERIFY(QTest::qWaitFor([&] { return m_Server->openConnections() == 0; }, 10000));
    }

    // The local file is made on a pool thread before the request goes out.  A task dropped,
    // cancelled or failed by a sibling meanwhile sends no request, keeps no descriptor open and
    // is never called back.
    void endedWhileItsFileIsMade_data()
    {
        // how selects the ending: 0 destroys the task, 1 cancels it, and 2 reports a failed
        // sibling. fileMade waits until the pool thread has created the file first.
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("fileMade"); // the file is there, the task not told yet
        QTest::newRow("dropped") << 0 << false;
        QTest::newRow("cancelled") << 1 << false;
        QTest::newRow("sibling failed") << 2 << false;
        QTest::newRow("dropped, file made") << 0 << true;
        QTest::newRow("cancelled, file made") << 1 << true;
        QTest::newRow("sibling failed, file made") << 2 << true;
    }

    void endedWhileItsFileIsMade()
    {
        QFETCH(int, how);
        QFETCH(bool, fileMade);
        m_Server->setResponse(kPrefix + "c.bin", Response::ok(pattern(10)));
        auto task = makeTask("c.bin", 10);
        auto other = makeTask("other.bin", 10);
        task->execute();
        QElapsedTimer waited;
        waited.start();
        // msleep blocks without running the event loop, so the file can appear while the notice of
        // its creation is still queued for the task.
        while (fileMade && !QFileInfo::exists(local("c.bin")) && waited.elapsed() < 10000)
            QThread::msleep(1); // no event loop: the task hears nothing of it
        if (how == 0)
            task.reset();
        else if (how == 1)
            task->requestCancel();
        else
            task->onOtherTaskCancelled(other.get());
        // Running the loop delivers the queued completion, which must find the task ended and
        // neither send a request nor keep the file open.
        QTest::qWait(100); // whatever was still queued has run
        QCOMPARE(m_Server->requestCount(), 0);
        QVERIFY(!descriptorOpenOn(local("c.bin")));
        QVERIFY(!QFileInfo::exists(local("c.bin")));
        // After reset() the pointer is null, so the state is checked only for a cancel (CANCELLED)
        // or a sibling failure (FAILED).
        if (task)
            QCOMPARE(task->m_State,
                     int(how == 1 ? TaskSpecification::STATE_CANCELLED : TaskSpecification::STATE_FAILED));
    }

    void unwritableLocalFile()
    {
        // The target lies under directories that do not exist, so creating the local file fails.
        auto task = std::make_unique<DownloadTaskSpecification>(m_Nam.get(), "u.bin", kVersion,
                                                                m_Dir->path() + "/no/such/dir/u.bin", 10, 1.0, nullptr);
        Watch w(task.get());
        task->execute();
        // The file is made on a pool thread: the failure comes on a later turn of the loop.
        QTRY_COMPARE(task->m_State, int(TaskSpecification::STATE_FAILED));
        QCOMPARE(w.errors.count(), 1);
        QCOMPARE(w.errors.first().at(0).toString(),
                 QStringLiteral("Unable to create file %1 for saving").arg(m_Dir->path() + "/no/such/dir/u.bin"));
        // The failed file creation stops the task before any request is sent.
        QCOMPARE(m_Server->requestCount(), 0);
    }

    void withoutManagerFailsToInitialize()
    {
        // A null network manager makes execute() fail with an error signal. No request is made and
        // no local file is created.
        auto task = std::make_unique<DownloadTaskSpecification>(nullptr, "n.bin", kVersion, local("n.bin"), 10, 1.0,
                                                                nullptr);
        Watch w(task.get());
        task->execute();
        QTRY_COMPARE(task->m_State, int(TaskSpecification::STATE_FAILED));
        QCOMPARE(w.errors.count(), 1);
        QCOMPARE(w.errors.first().at(0).toString(), QStringLiteral("Download failed to initialize"));
        QVERIFY(!QFileInfo::exists(local("n.bin")));
    }
};

// Generates main(), which runs every private slot in declaration order. The moc include is needed
// because this Q_OBJECT class is defined in the .cpp file.
QTEST_MAIN(DownloadTaskTest)
#include "downloadtasktest.moc"
