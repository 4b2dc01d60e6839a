/*
 * Implements a GET reply that speaks HTTP/1.1 itself over a QTcpSocket or QSslSocket, which keeps
 * the buffer size, the header deadline and the transfer time-out under its control. start() runs
 * queued after construction, checks the URL, starts the timers, and then either reuses a pooled
 * connection or connects afresh, directly or through an HTTP proxy (a CONNECT tunnel for https).
 * pump() moves socket bytes into an HttpReplyParser while the parser has room, and parse() reacts
 * to the end of the head, the end of the body or a failure. readData() hands body bytes to the
 * caller. Each outcome passes through finishOk() or fail(), both guarded by m_Ended.
 */
#include "boundedhttpreply.h"

#include "httpconnectionpool.h"
#include "networklimits.h"

#include <QMetaObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <netinet/tcp_fsm.h>
#endif

namespace {

// Bytes taken from the socket in one go.
constexpr qint64 kReadChunk = 16 * 1024;

QNetworkReply::NetworkError errorForStatus(int status)
{
    // Called only for a status of 400 or above. Unlisted statuses above 500 (for example 502) give
    // UnknownServerError; the rest, such as 402 or 429, give UnknownContentError.
    switch (status) {
    case 400:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500 ? QNetworkReply::UnknownServerError
                            : QNetworkReply::UnknownContentError;
    }
}

// A header value must not carry line ends into the request.
bool safeHeaderText(const QByteArray& text)
{
    return !text.contains('\r') && !text.contains('\n');
}

// "host" or "host:port" (the port only when it is not the scheme's own).
QByteArray authority(const QUrl& url, int defaultPort, bool withPort)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal contains ':' and is bracketed: host ::1 on port 8080 gives "[::1]:8080".
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(defaultPort);
    if (withPort || port != defaultPort)
        host += ':' + QByteArray::number(port);
    return host;
}

int defaultPort(const QUrl& url)
{
    // Any scheme other than https gives 80. start() has already rejected schemes other than http
    // and https.
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

QByteArray proxyAuthorization(const QNetworkProxy& proxy)
{
    if (proxy.user().isEmpty())
        return QByteArray();
    // The Basic credentials are user:password in UTF-8, then base64. A proxy with no user gets no
    // header.
    const QByteArray credentials = proxy.user().toUtf8() + ':' + proxy.password().toUtf8();
    return "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
}

// The protocol asked for when it allows nothing older than TLS 1.2, else TLS 1.2 or later.
QSsl::SslProtocol tls12OrLater(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        return protocol;
    default:
        return QSsl::TlsV1_2OrLater;
    }
}

// True when the peer ended a plain connection in order (its FIN) rather than with a reset. Qt
// reports both as the remote host closing, so the connection's TCP state is asked through a
// descriptor of our own: only a reset closes it.
bool closedInOrder(int fd)
{
    // Without a watch descriptor, the ending counts as not in order.
    if (fd < 0)
        return false;
#if defined(__linux__)
    tcp_info info{};
    socklen_t length = sizeof info;
    // A failed query also counts as not in order.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    return info.tcpi_state != TCP_CLOSE;
#elif defined(__APPLE__)
    tcp_connection_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &length) != 0)
        return false;
    return info.tcpi_state != TCPS_CLOSED;
#else
    // On other systems every close counts as orderly.
    return true;
#endif
}

} // namespace

BoundedHttpReply::BoundedHttpReply(const QNetworkRequest& request, const QNetworkProxy& proxy,
                                   int headerDeadlineMs, QObject* parent)
    : QNetworkReply(parent)
    , m_Proxy(proxy)
    , m_HeaderDeadlineMs(headerDeadlineMs)
    , m_Parser(std::make_unique<HttpReplyParser>())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    // Unbuffered: body bytes come from the parser through readData, not from QIODevice's buffer.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    if (isHttps()) {
        // Qt's own checks, and no error is ever ignored. TLS 1.2 at least, whatever the TLS
        // library of the system would still allow; this also holds inside a proxy's tunnel.
        m_TlsConfiguration = request.sslConfiguration();
        m_TlsConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_TlsConfiguration.setProtocol(tls12OrLater(m_TlsConfiguration.protocol()));
    }

    // Both timers are single-shot. The header deadline runs once; pump restarts the transfer timer
    // on each chunk it reads.
    m_HeaderTimer = new QTimer(this);
    m_HeaderTimer->setSingleShot(true);
    connect(m_HeaderTimer, &QTimer::timeout, this, &BoundedHttpReply::onHeaderDeadline);
    m_TransferTimer = new QTimer(this);
    m_TransferTimer->setSingleShot(true);
    connect(m_TransferTimer, &QTimer::timeout, this, &BoundedHttpReply::onTransferTimeout);

    // The caller connects to the reply after get() returns; nothing may be reported before.
    QMetaObject::invokeMethod(this, &BoundedHttpReply::start, Qt::QueuedConnection);
}

BoundedHttpReply::~BoundedHttpReply()
{
    // Aborts any socket the reply still holds. A connection given to the pool is no longer in
    // m_Socket and stays open.
    dropConnection();
}

bool BoundedHttpReply::isHttps() const
{
    return request().url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

void BoundedHttpReply::refuse(NetworkError code, const QString& text)
{
    // The refusal is only recorded; start() reports it, so it counts only if set before the queued
    // start runs.
    m_Refusal = code;
    m_RefusalText = text;
}

QByteArray BoundedHttpReply::requestHead(const QNetworkRequest& request, const QNetworkProxy& proxy,
                                         bool keepAlive)
{
    const QUrl url = request.url();
    // The Host header leaves out the scheme's default port.
    const QByteArray host = authority(url, defaultPort(url), false);

    // Dot segments are resolved before the path goes out, as Qt does.
    QByteArray target = url.adjusted(QUrl::NormalizePathSegments)
                            .toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority
                                       | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    // https goes through a tunnel; only plain http speaks to the proxy itself.
    const bool toProxy = proxy.type() == QNetworkProxy::HttpProxy
                      && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
    if (toProxy)
        target = "http://" + host + target;

    QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    // Asks for the body without content coding.
    head += "Accept-Encoding: identity\r\n";
    // Unless a pool can keep the connection afterwards, the server is told to close it.
    if (!keepAlive)
        head += "Connection: close\r\n";
    if (toProxy)
        head += proxyAuthorization(proxy);
    bool userAgent = false;
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        // These are the connection's own.
        if (name.compare("Host", Qt::CaseInsensitive) == 0
            || name.compare("Connection", Qt::CaseInsensitive) == 0
            || name.compare("Accept-Encoding", Qt::CaseInsensitive) == 0
            || name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0
            || name.compare("Proxy-Connection", Qt::CaseInsensitive) == 0
            || name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        // Empty names, names containing ':', and any CR or LF in a name or value are dropped, so a
        // caller's header cannot add lines to the request.
        if (name.isEmpty() || name.contains(':') || !safeHeaderText(name) || !safeHeaderText(value))
            continue;
        userAgent = userAgent || name.compare("User-Agent", Qt::CaseInsensitive) == 0;
        head += name + ": " + value + "\r\n";
    }
    // A default User-Agent goes out only when the caller gave none.
    if (!userAgent)
        head += "User-Agent: Mozilla/5.0\r\n";
    head += "\r\n";
    return head;
}

QByteArray BoundedHttpReply::connectHead(const QUrl& url, const QNetworkProxy& proxy)
{
    // CONNECT always names the port, as in "CONNECT h:443". The tunnel request carries the proxy
    // credentials but none of the caller's headers.
    const QByteArray host = authority(url, defaultPort(url), true);
    return "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n" + proxyAuthorization(proxy)
         + "User-Agent: Mozilla/5.0\r\n\r\n";
}

void BoundedHttpReply::setConnectionPool(HttpConnectionPool* pool)
{
    // A reply through a proxy never uses the pool.
    if (!viaProxy())
        m_Pool = pool;
}

QSslConfiguration BoundedHttpReply::poolTlsConfiguration() const
{
    // This is the configuration a pooled connection must match; plain http uses a
    // default-constructed configuration.
    return isHttps() ? m_TlsConfiguration : QSslConfiguration();
}

void BoundedHttpReply::makeSocket()
{
    if (isHttps()) {
        m_Tls = new QSslSocket(this);
        m_Tls->setSslConfiguration(m_TlsConfiguration);
        connect(m_Tls, &QSslSocket::encrypted, this, &BoundedHttpReply::onEncrypted);
        // The TLS errors are only collected for the message and none is ignored, so the handshake
        // fails. onSocketError or endOfStream then reports this text.
        connect(m_Tls, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                [this](const QList<QSslError>& errors) {
                    QStringList texts;
                    for (const QSslError& e : errors)
                        texts << e.errorString();
                    m_TlsErrors = texts.join(QStringLiteral("; "));
                });
        m_Socket = m_Tls;
    } else {
        m_Socket = new QTcpSocket(this);
    }
    // The proxy, if any, is spoken to here; the socket itself goes straight to it.
    m_Socket->setProxy(QNetworkProxy::NoProxy);
    // Caps Qt's socket buffer too, so bytes waiting for a slow reader stay within
    // NetworkLimits::kReadBufferSize.
    m_Socket->setReadBufferSize(NetworkLimits::kReadBufferSize);
    // connected is wired only for new sockets. A kept socket is already connected, so attachSocket
    // alone serves reuse.
    connect(m_Socket, &QTcpSocket::connected, this, &BoundedHttpReply::onConnected);
    attachSocket();
}

void BoundedHttpReply::attachSocket()
{
    connect(m_Socket, &QTcpSocket::readyRead, this, &BoundedHttpReply::pump);
    connect(m_Socket, &QTcpSocket::disconnected, this, &BoundedHttpReply::onPeerClosed);
    connect(m_Socket, &QTcpSocket::errorOccurred, this, &BoundedHttpReply::onSocketError);
}

void BoundedHttpReply::connectFresh()
{
    makeSocket();
    const QUrl url = request().url();
    const quint16 port = quint16(url.port(defaultPort(url)));
    if (viaProxy()) {
        // Through a proxy, https first needs a CONNECT tunnel. A parser built with true reads the
        // proxy's reply to it, and TLS starts in tunnelEnded.
        m_Tunnelling = m_Tls != nullptr;
        if (m_Tunnelling)
            m_Parser = std::make_unique<HttpReplyParser>(true);
        // The connection goes to the proxy as plain TCP even for https.
        m_Socket->connectToHost(m_Proxy.hostName(), m_Proxy.port());
    } else if (m_Tls) {
        m_Tls->connectToHostEncrypted(url.host(), port);
    } else {
        m_Socket->connectToHost(url.host(), port);
    }
}

bool BoundedHttpReply::reuseKeptConnection()
{
    if (!m_Pool)
        return false;
    // A kept connection is looked up by the URL's key and must match this reply's TLS
    // configuration.
    QTcpSocket* kept = m_Pool->take(HttpConnectionPool::keyFor(url()), poolTlsConfiguration());
    if (!kept)
        return false;
    kept->setParent(this);
    m_Socket = kept;
    m_Tls = qobject_cast<QSslSocket*>(kept);
    // keepConnection pools a TLS socket only once it is encrypted, so a kept TLS socket counts as
    // encrypted and the request goes out at once.
    m_Encrypted = m_Tls != nullptr;
    m_Reused = true;
    attachSocket();
    watchConnection();
    // A pool exists here, so the request always asks to keep the connection.
    m_Socket->write(requestHead(request(), m_Proxy, true));
    return true;
}

bool BoundedHttpReply::retryOnFreshConnection()
{
    // A kept connection that the server closed meanwhile: the request goes again on a new one,
    // as long as nothing of the answer has come on the old.
    if (!m_Reused || m_Ended || m_BytesIn > 0)
        return false;
    // Clearing m_Reused allows one retry only; a failure on the new connection is reported as
    // usual.
    m_Reused = false;
    QTcpSocket* old = m_Socket;
    dropConnection();
    old->deleteLater(); // from one of its own signals
    m_Socket = nullptr;
    m_Tls = nullptr;
    // The per-connection flags go back to their initial values before the new connection starts.
    m_PeerClosed = false;
    m_ClosedInOrder = false;
    m_Encrypted = false;
    m_CloseAlert = false;
    connectFresh();
    return true;
}

bool BoundedHttpReply::keepConnection()
{
    // The connection is kept only when the peer has not closed it, the parser allows another reply
    // on it, and a TLS socket is encrypted and has seen no close alert.
    if (!m_Pool || !m_Socket || m_PeerClosed || !m_Parser->leavesConnectionReusable()
        || (m_Tls && (!m_Encrypted || m_CloseAlert)))
        return false;
    QTcpSocket* socket = m_Socket;
    // All of the socket's signals to this reply are cut before it passes to the pool.
    socket->disconnect(this);
    forgetConnection();
    m_Socket = nullptr;
    m_Tls = nullptr;
    m_Pool->give(HttpConnectionPool::keyFor(url()), socket, poolTlsConfiguration());
    return true;
}

void BoundedHttpReply::start()
{
    // An abort before the queued start sets m_Ended, and nothing more happens.
    if (m_Ended)
        return;
    const QUrl url = request().url();
    if (m_Refusal != NoError) {
        fail(m_Refusal, m_RefusalText);
        return;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        fail(ProtocolUnknownError, tr("Protocol \"%1\" is unknown").arg(scheme));
        return;
    }
    if (url.host().isEmpty()) {
        fail(HostNotFoundError, tr("No host in %1").arg(url.toString()));
        return;
    }
    if (isHttps() && !QSslSocket::supportsSsl()) {
        fail(UnknownNetworkError, tr("TLS is not available"));
        return;
    }
    // A deadline of 0 or below means no header deadline.
    if (m_HeaderDeadlineMs > 0)
        m_HeaderTimer->start(m_HeaderDeadlineMs);
    // The request's transfer time-out comes first and the manager's applies only when the request
    // has none. A result of 0 or below starts no timer.
    int transferTimeout = request().transferTimeout();
    if (transferTimeout <= 0 && manager())
        transferTimeout = manager()->transferTimeout();
    if (transferTimeout > 0) {
        m_TransferTimer->setInterval(transferTimeout);
        m_TransferTimer->start();
    }
    // A pooled connection is tried first; with no pool, or no match, a new one is opened.
    if (!reuseKeptConnection())
        connectFresh();
}

void BoundedHttpReply::onConnected()
{
    if (m_Ended)
        return;
    watchConnection();
    // Through a tunnel the CONNECT goes first. Plain http sends the request now, and direct TLS
    // waits for onEncrypted.
    if (m_Tunnelling)
        m_Socket->write(connectHead(request().url(), m_Proxy));
    else if (!m_Tls)
        m_Socket->write(requestHead(request(), m_Proxy, m_Pool != nullptr));
}

void BoundedHttpReply::onEncrypted()
{
    m_Encrypted = true;
    // Also reached after tunnelEnded starts encryption; the request then goes inside the tunnel.
    if (!m_Ended)
        m_Socket->write(requestHead(request(), m_Proxy, m_Pool != nullptr));
}

void BoundedHttpReply::onSocketError()
{
    // On a reused connection that has sent no answer byte yet, an error starts the request again
    // on a new connection instead of failing.
    if (m_Ended || retryOnFreshConnection())
        return;
    const QAbstractSocket::SocketError socketError = m_Socket->error();
    // A remote close is not a failure in itself, because a body may run to the end of the
    // connection. It is handed to onPeerClosed.
    if (socketError == QAbstractSocket::RemoteHostClosedError) {
        // Qt reports TLS's close alert as the remote host closing, told apart by its text only
        // (both of its TLS back-ends use this one); it comes before the end of the connection.
        if (m_Encrypted
            && m_Socket->errorString() == QSslSocket::tr("The TLS/SSL connection has been closed"))
            m_CloseAlert = true;
        onPeerClosed();
        return;
    }
    const bool proxy = viaProxy();
    switch (socketError) {
    case QAbstractSocket::ConnectionRefusedError:
        fail(proxy ? ProxyConnectionRefusedError : ConnectionRefusedError,
             proxy ? tr("Proxy connection refused") : tr("Connection refused"));
        break;
    case QAbstractSocket::HostNotFoundError:
        fail(proxy ? ProxyNotFoundError : HostNotFoundError,
             tr("Host %1 not found").arg(proxy ? m_Proxy.hostName() : url().host()));
        break;
    case QAbstractSocket::SocketTimeoutError:
        fail(proxy ? ProxyTimeoutError : TimeoutError, tr("Connection timed out"));
        break;
    case QAbstractSocket::SslHandshakeFailedError:
        fail(SslHandshakeFailedError,
             m_TlsErrors.isEmpty() ? m_Socket->errorString() : m_TlsErrors);
        break;
    default:
        fail(UnknownNetworkError, m_Socket->errorString());
        break;
    }
}

void BoundedHttpReply::onPeerClosed()
{
    // m_PeerClosed makes repeated disconnected and error signals count once.
    if (m_Ended || m_PeerClosed || retryOnFreshConnection())
        return;
    m_PeerClosed = true;
    // The TCP state is read through the duplicate descriptor, before forgetConnection closes it.
    m_ClosedInOrder = closedInOrder(m_WatchFd.get());
    forgetConnection();
    // Bytes still in the socket are parsed; pump calls endOfStream once the socket is empty.
    pump();
}

void BoundedHttpReply::onHeaderDeadline()
{
    // Acts only while the head is still incomplete; headEnded normally stops this timer first.
    if (!m_Ended && !m_Parser->headComplete())
        fail(TimeoutError, tr("No complete header block within %1 ms").arg(m_HeaderDeadlineMs));
}

void BoundedHttpReply::onTransferTimeout()
{
    // As Qt's transfer time-out: the reply is aborted.
    if (!m_Ended)
        fail(OperationCanceledError, tr("Operation canceled"));
}

qint64 BoundedHttpReply::bufferLimit() const
{
    // A smaller buffer size set by the reader narrows the limit. A size of 0 or a larger one gives
    // kReadBufferSize: 4096 gives 4096, 0 gives kReadBufferSize.
    const qint64 size = readBufferSize();
    return size > 0 ? std::min(size, NetworkLimits::kReadBufferSize)
                    : NetworkLimits::kReadBufferSize;
}

void BoundedHttpReply::schedulePump()
{
    // m_PumpQueued keeps at most one queued pump pending.
    if (m_PumpQueued || m_Ended)
        return;
    m_PumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_PumpQueued = false;
            pump();
        },
        Qt::QueuedConnection);
}

void BoundedHttpReply::pump()
{
    if (m_Ended || !m_Socket)
        return;
    // A pump entered again through a signal is sent to the event loop instead of nesting.
    if (m_Pumping) {
        schedulePump();
        return;
    }
    // A receiver of a signal emitted below may delete the reply. self then turns null and the
    // method returns without touching any member.
    QPointer<BoundedHttpReply> self(this);
    m_Pumping = true;
    const qint64 before = m_Parser->received();
    bool running = true;
    for (;;) {
        running = parse();
        if (!self)
            return;
        if (!running)
            break;
        // Reads at most what the parser has room for and at most 16 KiB at a time. With no room,
        // the bytes stay in the socket until readData frees space.
        const qint64 room = std::min(m_Parser->room(bufferLimit()), kReadChunk);
        if (room <= 0 || m_Socket->bytesAvailable() <= 0)
            break;
        const QByteArray chunk = m_Socket->read(room);
        if (chunk.isEmpty())
            break;
        m_Parser->feed(chunk.constData(), chunk.size());
        m_BytesIn += chunk.size();
        // Each chunk restarts the transfer timer, so it measures silence rather than total time; a
        // stopped timer is not restarted.
        if (m_TransferTimer->isActive())
            m_TransferTimer->start();
    }
    m_Pumping = false;
    const qint64 received = m_Parser->received();
    // readyRead and downloadProgress go out once per pump, and only when the parser counted new
    // bytes.
    if (received > before && !isFinished()) {
        emit readyRead();
        if (!self || isFinished())
            return;
        emit downloadProgress(received, m_Parser->contentLength());
        if (!self || isFinished())
            return;
    }
    // The end of a CONNECT reply is not the answer. Otherwise a parser that ended without failure
    // finishes the reply.
    if (m_Parser->ended() && m_Parser->failure() == HttpReplyParser::Failure::None
        && !m_Tunnelling) {
        finishOk();
        return;
    }
    // The end of the connection counts once everything before it has been parsed.
    if (running && m_PeerClosed && m_Socket->bytesAvailable() <= 0)
        endOfStream();
}

bool BoundedHttpReply::parse()
{
    for (;;) {
        // Loops because one batch of bytes can hold both the head and the whole body. True means
        // more bytes are needed; false means reading stops.
        switch (m_Parser->parse()) {
        case HttpReplyParser::Result::NeedMore:
            return true;
        case HttpReplyParser::Result::HeadEnded:
            if (m_Tunnelling)
                return tunnelEnded();
            if (!headEnded())
                return false;
            break;
        case HttpReplyParser::Result::Complete:
            completeBody();
            return false;
        case HttpReplyParser::Result::Failed:
            fail(ProtocolFailure, m_Parser->errorText());
            return false;
        }
    }
}

bool BoundedHttpReply::tunnelEnded()
{
    const int status = m_Parser->status();
    // Any status outside 2xx ends the request. 407 gives ProxyAuthenticationRequiredError and the
    // rest refusal: 403 gives ProxyConnectionRefusedError.
    if (status < 200 || status > 299) {
        fail(status == 407 ? ProxyAuthenticationRequiredError : ProxyConnectionRefusedError,
             tr("Proxy refused the tunnel to %1: %2 %3")
                 .arg(url().host())
                 .arg(status)
                 .arg(QString::fromLatin1(m_Parser->reason())));
        return false;
    }
    // The server speaks first only after the TLS handshake has begun.
    if (!m_Parser->takeUnparsed().isEmpty()) {
        fail(ProtocolFailure, tr("Proxy sent data before the tunnel was used"));
        return false;
    }
    m_Tunnelling = false;
    // A fresh parser reads the real reply inside the tunnel. The certificate is checked against
    // the target host, not the proxy.
    m_Parser = std::make_unique<HttpReplyParser>();
    m_Tls->setPeerVerifyName(url().host());
    m_Tls->startClientEncryption();
    return true;
}

bool BoundedHttpReply::headEnded()
{
    m_HeaderTimer->stop();
    const int status = m_Parser->status();
    for (const auto& header : m_Parser->headers())
        setRawHeader(header.first, header.second);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                 QString::fromLatin1(m_Parser->reason()));
    setAttribute(NetworkLimits::kHeaderBytesAttribute, m_Parser->headerBytes());
    const QByteArray location = m_Parser->header("Location");
    // A redirect is only reported as an attribute; this class does not follow it.
    if (status >= 300 && status < 400 && !location.isEmpty())
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));

    QPointer<BoundedHttpReply> self(this);
    emit metaDataChanged();
    // A receiver of metaDataChanged may delete or abort the reply; false then stops parsing.
    return self && !m_Ended;
}

void BoundedHttpReply::endOfStream()
{
    // A TLS connection that ends before encryption never carried an answer.
    if (m_Tls && !m_Encrypted && !m_Tunnelling) {
        // A server that cannot speak TLS 1.2 or later (or will not) often just closes.
        fail(SslHandshakeFailedError, m_TlsErrors.isEmpty()
                                          ? tr("Connection closed during the TLS handshake")
                                          : m_TlsErrors);
        return;
    }
    // Over TLS only the close alert ends a body that runs to the end of the connection: whatever
    // the connection does after it, and never without it (the end could be an attacker's).
    using Ending = HttpReplyParser::Ending;
    // Plain TCP follows the TCP state. TLS with a close alert is orderly whatever the TCP state,
    // and TLS that closed in order without the alert is WithoutCloseAlert. Anything else is Reset.
    Ending ending = m_ClosedInOrder ? Ending::Orderly : Ending::Reset;
    if (m_Tls && m_CloseAlert)
        ending = Ending::Orderly;
    else if (m_Tls && m_ClosedInOrder)
        ending = Ending::WithoutCloseAlert;
    // The parser decides whether this ending completes the body; any other result becomes a
    // failure below.
    if (m_Parser->endOfInput(ending) == HttpReplyParser::Result::Complete) {
        completeBody();
        finishOk();
        return;
    }
    // Before the answer has begun, a proxy that speaks for the server has let the request down.
    if (m_Tunnelling || (viaProxy() && !m_Tls && !m_Parser->headComplete()))
        fail(ProxyConnectionClosedError, tr("Proxy connection closed prematurely"));
    else
        fail(RemoteHostClosedError, m_Parser->errorText());
}

void BoundedHttpReply::completeBody()
{
    m_HeaderTimer->stop();
    m_TransferTimer->stop();
    // The timers stop as soon as the body is complete. The connection goes to the pool when it can
    // and is aborted otherwise, while the body stays readable from the parser.
    if (!keepConnection())
        dropConnection();
}

void BoundedHttpReply::finishOk()
{
    if (m_Ended)
        return;
    m_Ended = true;
    QPointer<BoundedHttpReply> self(this);
    const qint64 received = m_Parser->received();
    const qint64 total = m_Parser->contentLength();
    // With no known length, the total reported equals the bytes received.
    emit downloadProgress(received, total < 0 ? received : total);
    if (!self)
        return;
    const int status = m_Parser->status();
    // A status of 400 or above still delivers the head and body, but the error is set and
    // errorOccurred goes out before finished.
    if (status >= 400) {
        setError(errorForStatus(status),
                 tr("Error transferring %1 - server replied: %2")
                     .arg(url().toString(), QString::fromLatin1(m_Parser->reason())));
        emit errorOccurred(error());
        if (!self)
            return;
    }
    // finished comes last, and each emit is followed by a check that the reply still exists.
    setFinished(true);
    emit readChannelFinished();
    if (!self)
        return;
    emit finished();
}

void BoundedHttpReply::fail(NetworkError code, const QString& text)
{
    if (m_Ended)
        return;
    m_Ended = true;
    m_HeaderTimer->stop();
    m_TransferTimer->stop();
    dropConnection();
    // The error is set before the signals, so handlers see it.
    setError(code, text);
    QPointer<BoundedHttpReply> self(this);
    emit errorOccurred(code);
    if (!self)
        return;
    setFinished(true);
    emit finished();
}

void BoundedHttpReply::dropConnection()
{
    if (m_Socket) {
        m_Socket->disconnect(this);
        // Closed at once: nothing more is read, whatever is still on its way.
        m_Socket->abort();
    }
    forgetConnection();
}

void BoundedHttpReply::watchConnection()
{
    const qintptr fd = m_Socket->socketDescriptor();
    // The descriptor is duplicated once per connection, with close-on-exec. The copy lets
    // closedInOrder query the TCP state after Qt has reported the close.
    if (fd >= 0 && !m_WatchFd.valid())
        m_WatchFd.reset(::fcntl(int(fd), F_DUPFD_CLOEXEC, 0));
}

void BoundedHttpReply::forgetConnection()
{
    // Closes the duplicate. Also called when the connection moves to the pool or the peer has
    // closed.
    m_WatchFd.reset();
}

void BoundedHttpReply::abort()
{
    // Aborting a finished reply only releases its connection; its result stays.
    if (m_Ended) {
        dropConnection();
        return;
    }
    // The base close marks the device closed before fail reports the cancel.
    QNetworkReply::close();
    // What the caller has not read is dropped with the reply.
    m_Parser = std::make_unique<HttpReplyParser>();
    fail(OperationCanceledError, tr("Operation canceled"));
}

void BoundedHttpReply::close()
{
    // A finished reply stays readable, as Qt's do.
    if (m_Ended)
        return;
    abort();
}

qint64 BoundedHttpReply::bytesAvailable() const
{
    // Body bytes wait in the parser, not in QIODevice's buffer, so both are counted.
    return QNetworkReply::bytesAvailable() + m_Parser->bodyAvailable();
}

qint64 BoundedHttpReply::readData(char* data, qint64 maxSize)
{
    // -1 marks the end only once the reply has ended; 0 means more may come.
    if (m_Parser->bodyAvailable() <= 0)
        return m_Ended ? -1 : 0;
    // takeBody moves at most maxSize bytes out of the parser, freeing room that the pump scheduled
    // below refills.
    const qint64 n = m_Parser->takeBody(data, maxSize);
    // Room again: take more from the socket, outside the caller's read.
    if (!m_Ended && m_Parser->room(bufferLimit()) > 0)
        schedulePump();
    return n;
}
