// Checks the scripted behaviours of the shared HTTP test server that other tests rely on:
// if one of them silently did something else, those tests would pass or fail for the wrong reason.
#include "common/httptestserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Each slot builds its own HttpTestServer, so scripted responses, request logs and counters start
// empty in every test, while the one access manager is shared by all requests the slots make.
class HttpTestServerTest : public QObject
{
    Q_OBJECT

    struct Result
    {
        // Stays NoError only when the reply finished cleanly; the tests compare it with NoError to
        // tell a failed transfer from a served one.
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        // Zero when no HTTP status line was parsed, because an absent status attribute is an
        // invalid QVariant and toInt() gives 0.
        int status = 0;
        QByteArray body;
    };

    QNetworkAccessManager m_nam;

    // The caller owns the returned reply and must delete it.
    QNetworkReply *start(const QString &url) { return m_nam.get(QNetworkRequest(QUrl(url))); }

    // Blocks for up to five seconds and then snapshots the reply as it stands, so a reply that
    // never finishes yields whatever error, status and partial body it has so far; the reply is
    // deleted on return.
    Result fetch(const QString &url)
    {
        std::unique_ptr<QNetworkReply> reply(start(url));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The reply may already be finished before the spy was attached, and waiting then would
        // run out the full five seconds.
        if (!reply->isFinished())
            finished.wait(5000);
        Result r;
        r.error = reply->error();
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
        return r;
    }

private slots:
    // Trace: the first /f gets 503, the second gets "first" even with a query string, the third
    // and fourth both get "second" because the last response repeats, and /other is unscripted and
    // gets 404.
    void scriptedSequenceRepeatsLast()
    {
        HttpTestServer server;
        server.setResponses("/f", {HttpTestServer::Response::withStatus(503, "busy"),
                                   HttpTestServer::Response::ok("first"), HttpTestServer::Response::ok("second")});
        QCOMPARE(fetch(server.url("/f")).status, 503);
        QCOMPARE(fetch(server.url("/f?x=1")).body, QByteArray("first"));
        QCOMPARE(fetch(server.url("/f")).body, QByteArray("second"));
        QCOMPARE(fetch(server.url("/f")).body, QByteArray("second"));
        QCOMPARE(fetch(server.url("/other")).status, 404);
        // Counted by path, so "/f?x=1" counts toward "/f", giving 4, while the log holds all 5
        // requests with zero-based order numbers.
        QCOMPARE(server.requestCount("/f"), 4);
        const auto log = server.requests();
        QCOMPARE(log.size(), 5);
        QCOMPARE(log[1].target, QByteArray("/f?x=1"));
        QCOMPARE(log[1].path, QByteArray("/f"));
        QCOMPARE(log[4].order, 4);
        QCOMPARE(log[0].method, QByteArray("GET"));
        QVERIFY(!log[0].header("host").isEmpty());
        // Sequential requests reuse one kept-alive connection.
        QCOMPARE(server.totalConnections(), 1);
    }

    // Each response breaks the transfer differently: a declared length of 10 for a 3-byte body, a
    // 100-byte body cut off after 4 bytes, and a connection closed before any reply.
    void lyingLengthAndDropFail()
    {
        HttpTestServer server;
        HttpTestServer::Response longer = HttpTestServer::Response::ok("abc");
        longer.contentLength = 10;
        server.setResponse("/long", longer);
        server.setResponse("/drop", HttpTestServer::Response::dropAfter(4, QByteArray(100, 'x')));
        server.setResponse("/closed", HttpTestServer::Response::closeAtOnce());
        QVERIFY(fetch(server.url("/long")).error != QNetworkReply::NoError);
        const Result dropped = fetch(server.url("/drop"));
        QVERIFY(dropped.error != QNetworkReply::NoError);
        QVERIFY(dropped.body.size() <= 4);
        QVERIFY(fetch(server.url("/closed")).error != QNetworkReply::NoError);
        // The server learns of closed connections asynchronously, so this is polled instead of
        // compared once.
        QTRY_COMPARE(server.activeRequests(), 0);
    }

    // Two requests run at once on separate connections: one receives 10 of its 1000 bytes and is
    // then held, and the other gets no reply at all until releaseStalled() lets both finish.
    void stallAndSilenceHoldUntilReleased()
    {
        HttpTestServer server;
        const QByteArray body(1000, 'y');
        server.setResponse("/stall", HttpTestServer::Response::stallAfter(10, body));
        server.setResponse("/quiet", HttpTestServer::Response::silent());
        std::unique_ptr<QNetworkReply> a(start(server.url("/stall")));
        std::unique_ptr<QNetworkReply> b(start(server.url("/quiet")));
        QVERIFY(server.waitForRequests(2));
        QTRY_COMPARE(a->bytesAvailable(), qint64(10));
        QCOMPARE(server.activeRequests(), 2);
        QCOMPARE(server.maxActiveRequests(), 2);
        QCOMPARE(server.openConnections(), 2);
        QVERIFY(!a->isFinished());
        QVERIFY(!b->isFinished());

        server.releaseStalled();
        QTRY_VERIFY(a->isFinished() && b->isFinished());
        QCOMPARE(a->error(), QNetworkReply::NoError);
        QCOMPARE(a->readAll(), body);
        // Once released, the silent response completes as a 200.
        QCOMPARE(b->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(server.activeRequests(), 0);
    }

    // The handler receives the parsed method and body, so a POST of "payload" comes back as
    // "POST:payload".
    void handlerSeesRequestBody()
    {
        HttpTestServer server;
        server.setHandler("/echo", [](const HttpTestServer::Request &r) {
            return HttpTestServer::Response::ok(r.method + ":" + r.body);
        });
        QNetworkRequest request(QUrl(server.url("/echo")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
        std::unique_ptr<QNetworkReply> reply(m_nam.post(request, QByteArray("payload")));
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->readAll(), QByteArray("POST:payload"));
    }
};

QTEST_GUILESS_MAIN(HttpTestServerTest)
#include "httptestservertest.moc"
