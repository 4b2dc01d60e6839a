/*
 * Exercises BannerFetch, which fetches the image named by a banner answer through a
 * BoundedNetworkAccessManager and emits bannerFound with the image bytes and the click address.
 * Each test starts a local HttpTestServer, calls the onBannerFound slot by name, and watches
 * bannerFound with a QSignalSpy. The rows cover the size cap with and without Content-Length, a
 * second answer while the first image is in flight, and replies that would inflate or never end.
 * PeakMemory checks that memory stays small during the hostile replies, and file, ftp or
 * unparseable addresses are checked to produce nothing.
 */
#include "bannerfetch.h"
#include "boundednetworkaccessmanager.h"

#include "common/clientbundle.h"
#include "common/httptestserver.h"
#include "common/peakmemory.h"
#include "common/updatefiles.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

class BannerFetchTest : public QObject
{
    Q_OBJECT

private slots:
    // The image named by the banner service: the size cap with and without Content-Length, and
    // addresses that are not web addresses.
    void bannerImageFetch_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("withLength");
        QTest::addColumn<bool>("delivered");
        // 270000 bytes is the largest image taken: with Content-Length sent, this row is delivered
        // and the next, one byte more, is refused.
        QTest::newRow("at the cap") << QString("/b.jpg") << 270000 << true << true;
        QTest::newRow("one byte over") << QString("/b.jpg") << 270001 << true << false;
        // Without Content-Length nothing is announced, so these rows show the cap holding on the
        // bytes received: 1000 pass and 400000 are refused.
        QTest::newRow("no length, small") << QString("/b.jpg") << 1000 << false << true;
        QTest::newRow("no length, over") << QString("/b.jpg") << 400000 << false << false;
    }

    void bannerImageFetch()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(bool, withLength);
        QFETCH(bool, delivered);
        HttpTestServer server;
        // The body is size copies of 'j', so the delivered array's size alone shows whether every
        // byte came through.
        HttpTestServer::Response response = HttpTestServer::Response::ok(QByteArray(size, 'j'), "image/jpeg");
        response.sendContentLength = withLength;
        // With no length, the body ends only at the close, so the server is told to close after
        // sending it.
        if (!withLength)
            response.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
        server.setResponse(path.toUtf8(), response);

        BoundedNetworkAccessManager nam;
        BannerFetch fetch(&nam);
        QSignalSpy found(&fetch, &BannerFetch::bannerFound);
        // The slot is called by name through the meta-object system; invokeMethod returns false
        // when no invokable with that name and signature exists, and that fails the test.
        QVERIFY(QMetaObject::invokeMethod(&fetch, "onBannerFound", Q_ARG(QString, server.url(path)),
                                          Q_ARG(QString, QString("https://example.org/"))));
        // A second answer while the first image is on its way is passed over.
        QVERIFY(QMetaObject::invokeMethod(&fetch, "onBannerFound", Q_ARG(QString, server.url("/other.jpg")),
                                          Q_ARG(QString, QString("https://example.org/x"))));
        // Waiting for the first request makes sure the fetch is under way before its outcome is
        // checked.
        QVERIFY(server.waitForRequests(1));
        if (delivered) {
            QTRY_COMPARE(found.count(), 1);
            QCOMPARE(found.at(0).at(0).toByteArray().size(), size);
            QCOMPARE(found.at(0).at(1).toString(), QString("https://example.org/"));
        } else {
            // A signal that should never come cannot be waited for, so the test waits a fixed half
            // second and then checks that none came.
            QTest::qWait(500);
            QCOMPARE(found.count(), 0);
        }
        // Checked in every row, delivered or not: the second answer's image is never requested.
        QCOMPARE(server.requestCount("/other.jpg"), 0);
    }

    // Replies that the network layer would inflate, or that never end: the image is refused, the
    // connection closed, and memory stays small whatever the server sends.
    void bannerImageHostile_data()
    {
        using R = HttpTestServer::Response;
        QTest::addColumn<HttpTestServer::Response>("response");
        QTest::addColumn<bool>("endless");
        const QByteArray gzip("Content-Encoding");
        // A gzip stream that would inflate to 200 MiB (200 << 20), labelled Content-Encoding gzip;
        // growth must stay under 64 MiB, so it cannot have been inflated in memory.
        R bomb = R::ok(UpdateFiles::gzipBomb(qint64(200) << 20), "image/jpeg");
        bomb.headers.append(qMakePair(gzip, QByteArray("gzip")));
        QTest::newRow("gzip bomb") << bomb << false;
        // Even a small 1000-byte gzip-encoded image is not delivered, whatever its size.
        R encoded = R::ok(UpdateFiles::gzip(QByteArray(1000, 'j')), "image/jpeg");
        encoded.headers.append(qMakePair(gzip, QByteArray("gzip")));
        QTest::newRow("gzip-encoded image") << encoded << false;
        // Endless bodies, one with no length and one announcing 1 TiB (1 << 40 bytes); the client
        // has to end both by closing the connection.
        QTest::newRow("endless, no length") << R::endless("jpeg", -1) << true;
        QTest::newRow("endless, huge length") << R::endless("jpeg", qint64(1) << 40) << true;
    }

    void bannerImageHostile()
    {
        QFETCH(HttpTestServer::Response, response);
        HttpTestServer server;
        server.setResponse("/b.jpg", response);
        PeakMemory memory;
        QVERIFY(memory.start());

        BoundedNetworkAccessManager nam;
        BannerFetch fetch(&nam);
        QSignalSpy found(&fetch, &BannerFetch::bannerFound);
        QVERIFY(QMetaObject::invokeMethod(&fetch, "onBannerFound", Q_ARG(QString, server.url("/b.jpg")),
                                          Q_ARG(QString, QString("https://example.org/"))));
        QVERIFY(server.waitForRequests(1));
        // The request asks for identity coding, so every gzip body here arrives against what was
        // asked.
        QCOMPARE(server.requests().at(0).header("Accept-Encoding"), QByteArray("identity"));
        QFETCH(bool, endless);
        // For endless replies, the sign of refusal is a closed connection, so the test waits up to
        // 10 s for the server to see none open.
        if (endless)
            QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 10000);
        else
            QTest::qWait(500);
        QCOMPARE(found.count(), 0);
        // 64 MiB is far below the 200 MiB bomb and the endless streams, so passing shows the bytes
        // were not kept.
        QVERIFY2(memory.growth() < (qint64(64) << 20), qPrintable(QString::number(memory.growth())));
    }

    void bannerImageOnlyFromWebAddresses()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString file = root.filePath("image.jpg");
        // A real file exists at this path, so refusing its file URL comes from the scheme and not
        // from a missing file.
        QVERIFY(ClientBundle::writeFile(file, "local"));
        BoundedNetworkAccessManager nam;
        BannerFetch fetch(&nam);
        QSignalSpy found(&fetch, &BannerFetch::bannerFound);
        // A file URL, an ftp URL and a string that is no URL at all; none is a web address.
        for (const QString &url :
             {QUrl::fromLocalFile(file).toString(), QString("ftp://127.0.0.1/x.jpg"), QString("not a url at all ::")})
            QVERIFY(QMetaObject::invokeMethod(&fetch, "onBannerFound", Q_ARG(QString, url),
                                              Q_ARG(QString, QString("https://example.org/"))));
        // No request should go out, so there is nothing to wait for; 200 ms gives any queued work
        // time to emit before the count is read.
        QTest::qWait(200);
        QCOMPARE(found.count(), 0);
    }
};

QTEST_GUILESS_MAIN(BannerFetchTest)
#include "bannerfetchtest.moc"
