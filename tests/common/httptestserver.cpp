/*
 * A loopback HTTP/1.1 server for tests that answers each request from a per-path script, a
 * per-path handler, a fallback handler or a default 404, and can misbehave on purpose by stalling,
 * dropping, resetting, trickling, flooding headers or streaming without end. Bytes go from
 * onNewConnection to onReadyRead, which buffers them per socket, to processBuffer, which parses
 * one complete request at a time, records it in m_requests and hands it to answer. A connection
 * stays busy from then until finishRequest, releaseStalled or its close, so pipelined requests are
 * answered strictly in order. m_open and m_active count open connections and requests being
 * answered, and their peaks are kept alongside.
 */
#include "httptestserver.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace {

// Request heads larger than this are refused; tests never send such heads.
constexpr int kMaxHeadSize = 64 * 1024;

// A status without a phrase here still gets a well-formed status line, with "Status" as its
// phrase.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// A response that sends `body` up to `bytes` bytes, then stalls or drops as `mode` says.
HttpTestServer::Response cutResponse(HttpTestServer::Response::Mode mode, qint64 bytes, const QByteArray &body)
{
    HttpTestServer::Response r;
    r.body = body;
    r.mode = mode;
    r.cutAfter = bytes;
    return r;
}

} // namespace

HttpTestServer::Response HttpTestServer::Response::ok(const QByteArray &body, const QByteArray &contentType)
{
    Response r;
    r.body = body;
    // With an empty content type no Content-Type header is sent at all.
    if (!contentType.isEmpty())
        r.headers.append({"Content-Type", contentType});
    return r;
}

HttpTestServer::Response HttpTestServer::Response::withStatus(int status, const QByteArray &body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

HttpTestServer::Response HttpTestServer::Response::stallAfter(qint64 bytes, const QByteArray &body)
{
    return cutResponse(Mode::StallAfter, bytes, body);
}

HttpTestServer::Response HttpTestServer::Response::dropAfter(qint64 bytes, const QByteArray &body)
{
    return cutResponse(Mode::DropAfter, bytes, body);
}

HttpTestServer::Response HttpTestServer::Response::resetAfter(qint64 bytes, const QByteArray &body)
{
    Response r = cutResponse(Mode::ResetAfter, bytes, body);
    // Without the close alert the connection ends with only the reset; closeAlertThenReset keeps
    // the Response default of closeAlert instead.
    r.closeAlert = false;
    return r;
}

HttpTestServer::Response HttpTestServer::Response::closeAlertThenReset(qint64 bytes, const QByteArray &body)
{
    return cutResponse(Mode::ResetAfter, bytes, body);
}

HttpTestServer::Response HttpTestServer::Response::silent()
{
    Response r;
    r.mode = Mode::Silent;
    return r;
}

HttpTestServer::Response HttpTestServer::Response::trickle(int intervalMs, const QByteArray &body, int chunk)
{
    Response r;
    r.body = body;
    r.mode = Mode::Trickle;
    r.trickleIntervalMs = intervalMs;
    // The chunk is raised to at least 1 byte, because a zero chunk would never advance the send
    // position and the timer would tick forever.
    r.trickleChunk = qMax(1, chunk);
    return r;
}

HttpTestServer::Response HttpTestServer::Response::headerFlood()
{
    Response r;
    r.mode = Mode::HeaderFlood;
    return r;
}

HttpTestServer::Response HttpTestServer::Response::headerTrickle(int intervalMs)
{
    Response r;
    r.mode = Mode::HeaderTrickle;
    r.trickleIntervalMs = intervalMs;
    return r;
}

HttpTestServer::Response HttpTestServer::Response::endless(const QByteArray &pattern, qint64 announcedLength)
{
    Response r;
    // An empty pattern becomes "x", because answer repeats the pattern until it reaches 64 KiB and
    // would loop forever on an empty one.
    r.body = pattern.isEmpty() ? QByteArray(1, 'x') : pattern;
    r.mode = Mode::Endless;
    r.contentLength = announcedLength;
    // A negative announced length sends no Content-Length header, so answer closes the connection
    // when the response ends unless staysOpen is set.
    r.sendContentLength = announcedLength >= 0;
    return r;
}

HttpTestServer::Response HttpTestServer::Response::closeAtOnce()
{
    Response r;
    r.mode = Mode::CloseAtOnce;
    return r;
}

QByteArray HttpTestServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

HttpTestServer::HttpTestServer(QObject *parent)
    : QObject(parent)
{
    m_default = Response::withStatus(404, "not found");
    connect(&m_server, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
    // Port 0 lets the system pick a free port, which port and baseUrl report; failing to listen
    // ends the test program.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("HttpTestServer: cannot listen on 127.0.0.1: %s", qPrintable(m_server.errorString()));
}

HttpTestServer::~HttpTestServer()
{
    // The server is closed first so that no new connection arrives while the loop runs. The map is
    // cleared before the sockets are aborted, and their signals are disconnected, so
    // onDisconnected cannot touch a socket that is being deleted here.
    m_server.close();
    const auto sockets = m_connections.keys();
    m_connections.clear();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

void HttpTestServer::useTls(const QSslCertificate &certificate, const QSslKey &key)
{
    // After this isTls holds, so baseUrl starts with https.
    m_server.setServerIdentity(certificate, key);
}

void HttpTestServer::acceptTunnels(const QSslCertificate &certificate, const QSslKey &key)
{
    // These are used only when a CONNECT request on a socket not yet encrypted gets a 200
    // response; TLS then starts inside the tunnel.
    m_tunnelCertificate = certificate;
    m_tunnelKey = key;
}

void HttpTestServer::setTlsProtocol(QSsl::SslProtocol protocol)
{
    m_tlsProtocol = protocol;
    m_server.setProtocol(protocol);
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_server.isTls() ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_server.serverPort());
}

quint16 HttpTestServer::port() const
{
    return m_server.serverPort();
}

void HttpTestServer::setResponse(const QByteArray &path, const Response &response)
{
    // A path has either a script or a handler: setting one removes the other.
    m_handlers.remove(path);
    m_scripts.insert(path, {response});
}

void HttpTestServer::setResponses(const QByteArray &path, const QList<Response> &responses)
{
    m_handlers.remove(path);
    // An empty list removes the script, so the path falls through to the fallback handler or the
    // default response.
    if (responses.isEmpty())
        m_scripts.remove(path);
    else
        m_scripts.insert(path, responses);
}

void HttpTestServer::setHandler(const QByteArray &path, Handler handler)
{
    m_scripts.remove(path);
    m_handlers.insert(path, std::move(handler));
}

void HttpTestServer::setDefaultResponse(const Response &response)
{
    m_default = response;
}

void HttpTestServer::setFallbackHandler(Handler handler)
{
    m_fallback = std::move(handler);
}

void HttpTestServer::clearResponses()
{
    m_scripts.clear();
    m_handlers.clear();
}

int HttpTestServer::requestCount(const QByteArray &path) const
{
    int n = 0;
    for (const auto &r : m_requests) {
        // A request counts when either its path without the query or its full target equals the
        // argument.
        if (r.path == path || r.target == path)
            ++n;
    }
    return n;
}

bool HttpTestServer::waitForRequests(int count, int timeoutMs)
{
    // qWaitFor keeps the event loop running, so connections are served while the test waits.
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, timeoutMs);
}

void HttpTestServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        Connection c;
        c.id = m_nextConnectionId++;
        m_connections.insert(socket, c);
        ++m_open;
        m_maxOpen = qMax(m_maxOpen, m_open);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
        // Bytes that arrived before the slots were connected would otherwise wait for the next
        // readyRead.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void HttpTestServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->buffer.append(socket->readAll());
    processBuffer(socket);
}

void HttpTestServer::onDisconnected(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // A connection closed in the middle of an answer still counted as active, so that count goes
    // down here.
    if (it->busy)
        --m_active;
    m_connections.erase(it);
    --m_open;
    // deleteLater is used because this runs inside the socket's own signal.
    socket->deleteLater();
    emit connectionClosed();
}

void HttpTestServer::processBuffer(QTcpSocket *socket)
{
    // Each pass handles at most one request. The loop stops while the connection is busy, because
    // answer, and finishRequest called from it, may re-enter processBuffer or remove the
    // connection.
    for (;;) {
        auto it = m_connections.find(socket);
        if (it == m_connections.end() || it->busy)
            return;
        Connection &c = *it;
        const int headEnd = c.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // A buffer of more than 64 KiB with no blank line yet is treated as a broken head and
            // the connection is aborted.
            if (c.buffer.size() > kMaxHeadSize)
                socket->abort();
            return;
        }
        // The head is split on '\n', and trimming each line removes its '\r'.
        const QList<QByteArray> lines = c.buffer.left(headEnd).split('\n');
        // For "GET /a?b=1 HTTP/1.1" the method is "GET", the target is "/a?b=1" and the path is
        // "/a".
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() < 2) {
            socket->abort();
            return;
        }
        Request request;
        request.connection = c.id;
        request.method = requestLine[0];
        request.target = requestLine[1];
        const int q = request.target.indexOf('?');
        request.path = q < 0 ? request.target : request.target.left(q);
        qint64 bodyLength = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                bodyLength = value.toLongLong();
        }
        if (bodyLength < 0 || bodyLength > 64 * 1024 * 1024) {
            socket->abort();
            return;
        }
        // The total is the head, the 4 bytes of "\r\n\r\n" and the body. For example, a 40-byte
        // head with a 10-byte body needs 54 buffered bytes before the request is taken.
        const qint64 total = qint64(headEnd) + 4 + bodyLength;
        if (c.buffer.size() < total)
            return; // wait for the rest of the body
        request.body = c.buffer.mid(headEnd + 4, int(bodyLength));
        c.buffer.remove(0, int(total));
        // busy is set before the signal and the answer, so that a re-entrant processBuffer cannot
        // start a second request on this connection.
        c.busy = true;
        request.order = m_requests.size();
        m_requests.append(request);
        ++m_active;
        m_maxActive = qMax(m_maxActive, m_active);
        // A directly connected slot sees the request before pickResponse chooses a response, so it
        // can still change the response.
        emit requestReceived(request);
        answer(socket, request);
    }
}

HttpTestServer::Response HttpTestServer::pickResponse(const Request &request)
{
    // The full target is tried before the bare path, and for each key a handler comes before a
    // script. A script consumes its entries from the front but keeps the last one, so the list [A,
    // B] answers A, B, B, B and so on.
    for (const QByteArray &key : {request.target, request.path}) {
        auto h = m_handlers.find(key);
        if (h != m_handlers.end())
            return (*h)(request);
        auto s = m_scripts.find(key);
        if (s != m_scripts.end() && !s->isEmpty())
            return s->size() > 1 ? s->takeFirst() : s->first();
    }
    if (m_fallback)
        return m_fallback(request);
    return m_default;
}

void HttpTestServer::answer(QTcpSocket *socket, const Request &request)
{
    const Response response = pickResponse(request);
    // The connection is looked up again after the handler has run, and nothing is sent if it has
    // gone.
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection &c = *it;

    auto *tls = qobject_cast<QSslSocket *>(socket);
    // The 200 goes out in plain text, TLS is then started on the same socket, and the connection
    // is freed so that the next request is read from inside the tunnel.
    if (request.method == "CONNECT" && !m_tunnelCertificate.isNull() && response.status == 200 && tls
        && !tls->isEncrypted()) {
        socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
        SslTcpServer::startTls(tls, m_tunnelCertificate, m_tunnelKey, m_tlsProtocol);
        finishRequest(socket);
        return;
    }
    if (response.mode == Response::Mode::CloseAtOnce) {
        // Nothing is written, and the connection stays busy until it closes.
        socket->disconnectFromHost();
        return;
    }
    if (response.mode == Response::Mode::HeaderFlood || response.mode == Response::Mode::HeaderTrickle) {
        // The status line and an unfinished header line go out, and 'a's follow either streamed up
        // to streamLimit or trickled one byte per interval over 1 MiB, so the head never ends.
        socket->write(response.version + ' ' + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                      + "\r\nX-Flood: ");
        if (response.mode == Response::Mode::HeaderFlood)
            stream(socket, QByteArray(64 * 1024, 'a'), response.streamLimit);
        else
            trickle(socket, QByteArray(1024 * 1024, 'a'), response.trickleIntervalMs, 1, true);
        return;
    }

    // A HEAD answer sends no body but still declares the full length.
    const bool head = request.method == "HEAD";
    const QByteArray body = head ? QByteArray() : response.body;
    // An explicit contentLength overrides the body size. For example, contentLength 100 with a
    // 60-byte body declares 100, and since that differs from the 60 sent, the connection is closed
    // after the body unless staysOpen is set.
    const qint64 declared = response.contentLength >= 0 ? response.contentLength : response.body.size();
    // Without a true length the end of the body is the end of the connection.
    const bool closeAfter = !response.staysOpen
                         && (!response.sendContentLength || (!head && declared != body.size())
                             || request.header("Connection").compare("close", Qt::CaseInsensitive) == 0);

    QByteArray out = response.version + ' ' + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                   + "\r\n";
    for (const auto &h : response.headers)
        out += h.first + (h.second.isEmpty() ? QByteArray(":") : ": " + h.second) + "\r\n";
    // rawHead goes out unchanged after the listed headers and before the generated Content-Length
    // and Connection headers.
    out += response.rawHead;
    if (response.sendContentLength)
        out += "Content-Length: " + QByteArray::number(declared) + "\r\n";
    out += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";

    // cutAfter is clamped to the body. For example, a cut of 500 on a 200-byte body sends all 200
    // bytes, and a negative cut sends none of them.
    const qint64 cut = qBound<qint64>(0, response.cutAfter, body.size());
    switch (response.mode) {
    case Response::Mode::Complete:
        socket->write(out + body);
        // On a kept-alive connection finishRequest frees it, so any pipelined request is answered
        // next.
        if (closeAfter)
            socket->disconnectFromHost();
        else
            finishRequest(socket);
        break;
    case Response::Mode::StallAfter:
        socket->write(out + body.left(int(cut)));
        // The rest of the body waits for releaseStalled, and later requests on this connection
        // wait as well.
        c.heldBack = body.mid(int(cut));
        c.closeAfterHeld = closeAfter;
        break;
    case Response::Mode::DropAfter:
        socket->write(out + body.left(int(cut)));
        // On plain TCP, or when a close alert is wanted, the connection closes normally. On an
        // encrypted socket otherwise, endWhenSent aborts it once the data has left, without
        // sending an alert.
        if (response.closeAlert || !tls || !tls->isEncrypted())
            socket->disconnectFromHost();
        else
            endWhenSent(socket, false, false);
        break;
    case Response::Mode::ResetAfter:
        socket->write(out + body.left(int(cut)));
        endWhenSent(socket, true, response.closeAlert);
        break;
    case Response::Mode::Silent:
        // The whole response is held back for releaseStalled.
        c.heldBack = out + body;
        c.closeAfterHeld = closeAfter;
        break;
    case Response::Mode::Trickle:
        socket->write(out);
        trickle(socket, body, response.trickleIntervalMs, response.trickleChunk, closeAfter);
        break;
    case Response::Mode::Endless: {
        socket->write(out);
        QByteArray piece;
        // The pattern is repeated to at least 64 KiB. For example, a 3-byte pattern is copied
        // 21846 times, giving 65538 bytes.
        while (piece.size() < 64 * 1024)
            piece += response.body;
        stream(socket, piece, response.streamLimit);
        break;
    }
    case Response::Mode::CloseAtOnce:
    case Response::Mode::HeaderFlood:
    case Response::Mode::HeaderTrickle:
        break;
    }
}

// At most limit body bytes are written in all, with a new write only while less than four pieces
// are queued. The connection is never finished, so it stays busy until it closes.
void HttpTestServer::stream(QTcpSocket *socket, const QByteArray &piece, qint64 limit)
{
    // Keeps a little queued ahead of the peer, so that the server's own memory stays small.
    auto sent = std::make_shared<qint64>(0);
    // Over TLS, what waits to be encrypted and what waits to go out count alike, and more is written
    // only once encrypted bytes have left (else the writes would keep the event loop busy).
    auto *tls = qobject_cast<QSslSocket *>(socket);
    // A TLS socket that is not encrypted yet is treated as plain TCP.
    if (tls && !tls->isEncrypted())
        tls = nullptr;
    auto fill = [socket, tls, piece, limit, sent] {
        while (*sent < limit && socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0) < 4 * piece.size()
               && socket->state() == QAbstractSocket::ConnectedState) {
            // The last write is cut to what the limit allows. For example, with a limit of 100000
            // and a piece of 65536, the writes are 65536 bytes and then 34464 bytes.
            const QByteArray out = piece.left(int(qMin<qint64>(piece.size(), limit - *sent)));
            socket->write(out);
            *sent += out.size();
        }
    };
    // The socket is the context of the connection, so the refill stops when the socket is
    // destroyed.
    if (tls)
        connect(tls, &QSslSocket::encryptedBytesWritten, socket, fill);
    else
        connect(socket, &QTcpSocket::bytesWritten, socket, fill);
    fill();
}

void HttpTestServer::trickle(QTcpSocket *socket, const QByteArray &body, int intervalMs, int chunk, bool closeAfter)
{
    // The timer belongs to the socket, so a closed connection stops it.
    auto *timer = new QTimer(socket);
    // The shared counter keeps the position across timer ticks, since the lambda holds a copy of
    // the pointer.
    auto sent = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, body, sent, chunk, closeAfter] {
        if (*sent < body.size()) {
            // The last chunk may be short, and the position may then pass the body size, which
            // ends the next tick.
            socket->write(body.mid(*sent, chunk));
            *sent += chunk;
            return;
        }
        // The close or finish comes one interval after the last chunk.
        timer->stop();
        timer->deleteLater();
        if (closeAfter)
            socket->disconnectFromHost();
        else
            finishRequest(socket);
    });
    timer->start(intervalMs);
}

void HttpTestServer::endWhenSent(QTcpSocket *socket, bool reset, bool closeAlert)
{
    // A reset throws away what the peer has not acknowledged, so the end waits for that; then the
    // close alert (if asked for) and the end go out back to back, before the peer can read.
    auto *timer = new QTimer(socket);
    connect(timer, &QTimer::timeout, socket, [socket, timer, reset, closeAlert] {
        socket->flush();
        auto *tls = qobject_cast<QSslSocket *>(socket);
        // On Linux SIOCOUTQ reports the bytes still in the kernel's send queue. Elsewhere, or when
        // the ioctl fails, the count stays 0 and only Qt's own buffers are waited for.
        const int fd = int(socket->socketDescriptor());
        int unacknowledged = 0;
#if defined(__linux__)
        if (fd >= 0 && ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            unacknowledged = 0;
#endif
        // The check repeats every 10 ms until Qt's buffers, the encrypted buffer and the kernel
        // queue are all empty.
        if (socket->bytesToWrite() > 0 || (tls && tls->encryptedBytesToWrite() > 0) || unacknowledged > 0)
            return;
        timer->stop();
        timer->deleteLater();
        if (reset && fd >= 0) {
            // A zero linger time makes the close send RST instead of FIN.
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        // With a close alert the TLS shutdown is sent, and the code waits up to 2 seconds for it
        // to finish; otherwise abort closes the socket at once, which sends a reset when the zero
        // linger is set.
        if (closeAlert && tls && tls->isEncrypted()) {
            tls->disconnectFromHost();
            if (tls->state() != QAbstractSocket::UnconnectedState)
                tls->waitForDisconnected(2000);
        } else {
            socket->abort();
        }
    });
    timer->start(10);
}

void HttpTestServer::finishRequest(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    // Finishing a connection that is not busy does nothing, so m_active is never lowered twice for
    // one request.
    if (it == m_connections.end() || !it->busy)
        return;
    it->busy = false;
    it->heldBack.clear();
    --m_active;
    // A pipelined request may already wait in the buffer.
    processBuffer(socket);
}

void HttpTestServer::releaseStalled()
{
    // The keys are copied and each entry is looked up again, because disconnectFromHost may emit
    // disconnected at once and onDisconnected then removes the entry.
    const auto sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        auto it = m_connections.find(socket);
        if (it == m_connections.end() || !it->busy || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        // A connection marked closeAfterHeld is closed after the held bytes; otherwise it is
        // freed, which lets any pipelined request be answered.
        socket->write(it->heldBack);
        if (it->closeAfterHeld)
            socket->disconnectFromHost();
        else
            finishRequest(socket);
    }
}

void HttpTestServer::closeAllConnections()
{
    const auto sockets = m_connections.keys();
    // This is a normal close, not an abort; onDisconnected removes each connection once its socket
    // has closed.
    for (QTcpSocket *socket : sockets)
        socket->disconnectFromHost();
}
