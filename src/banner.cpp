/*
 * Runs the banner lookup. A host lookup picks the server's first IPv4 address, one UDP request is
 * sent and timed, and datagrams are read until one from that address and port parses as two web
 * URLs; that reply is emitted once. The object's timer sends the request again after the first
 * silent interval and stops after the second. The static cache helpers read and write two files in
 * the temp folder, with each read capped in size. Test hooks in file-scope variables replace the
 * host, port and time-out for the next run.
 */
#include "banner.h"

#include "nofollowfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTimerEvent>
#include <QUrl>

const QString bannerServer = QStringLiteral("banner.voxtrel.net");

namespace {

// Size of the datagram buffer; readDatagram cuts anything longer, so parseReply sees at most this
// many bytes.
constexpr int kMaxReplySize = 1024;
const char kRequest[] = {0x01, 0x01};
// The cached image is the window's own JPEG of a banner; anything far larger is not ours.
constexpr qint64 kMaxCachedImageSize = 16 * 1024 * 1024;
// A link file larger than this reads as empty, so readCache fails.
constexpr qint64 kMaxCachedLinkSize = 64 * 1024;

// The test overrides, shared by every Banner. An empty host means the real server and port are
// used.
QString g_testHost;
quint16 g_testPort = 0;
int g_testTimeoutMs = 0;

int replyTimeout()
{
    // A test time-out of 0 or below falls back to kReplyTimeoutMs: for example, -1 gives 5000 ms.
    return g_testTimeoutMs > 0 ? g_testTimeoutMs : Banner::kReplyTimeoutMs;
}

// Whole content of a small file; empty when it is missing, unreadable or larger than `limit`.
QByteArray readSmallFile(const QString &path, qint64 limit)
{
    QFile file(path);
    // The size check rejects a file before reading it, and read(limit) takes at most limit bytes.
    // A file of exactly limit bytes is accepted.
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return QByteArray();
    return file.read(limit);
}

} // namespace

Banner::Banner(QObject *parent)
    : QObject(parent)
{
    qDebug() << "Creating Banner";
    m_socket = new QUdpSocket(this);
    // Port 0 lets the system pick the local port that replies come back to.
    m_socket->bind(0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
#ifdef VX_TEST_ENDPOINTS
    // Development builds carry the test key and may be pointed at a local banner service
    // ("host:port"), so that end-to-end runs never reach the real one.
    if (g_testHost.isEmpty()) {
        const QString local = QString::fromLocal8Bit(qgetenv("VX3_TEST_BANNER_SERVER"));
        // The split is at the last colon, so only the text after it is the port. With no colon, a
        // colon at position 0, or a port outside 1..65535, portOk or the range check fails and the
        // defaults stay.
        const int colon = local.lastIndexOf(QLatin1Char(':'));
        bool portOk = false;
        const uint port = colon > 0 ? local.mid(colon + 1).toUInt(&portOk) : 0;
        if (portOk && port > 0 && port < 65536)
            setServerForTesting(local.left(colon), quint16(port));
    }
#endif
    const QString host = g_testHost.isEmpty() ? bannerServer : g_testHost;
    // The port is chosen together with the host, so a test host always pairs with the test port.
    // onReadyRead matches sender ports against m_port.
    m_port = g_testHost.isEmpty() ? kServerPort : g_testPort;
    // The result arrives later in onResolved, called on this object.
    QHostInfo::lookupHost(host, this, &Banner::onResolved);
}

void Banner::onResolved(const QHostInfo &hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << hostInfo.error();
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty())
        return;
    m_address.clear();
    // Only the first IPv4 address is used. With none, the lookup ends here and no request goes
    // out.
    for (const QHostAddress &address : hostInfo.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (m_address.isNull())
        return;
    sendRequest();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_address;
    // The timer starts only after a write that succeeded. A failed write stops it, so no resend
    // follows.
    if (m_socket->writeDatagram(kRequest, sizeof kRequest, m_address, m_port) != -1) {
        m_timer.start(replyTimeout(), this);
    } else {
        qDebug() << "Failed to write to banner server";
        m_timer.stop();
    }
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_timer.timerId()) {
        // The post-increment makes the first time-out resend (0 <= 0) and the second one stop the
        // timer (1 <= 0 fails). At most two requests go out per lookup.
        if (m_timeouts++ <= 0)
            sendRequest();
        else
            m_timer.stop();
    }
    // Every timer event, ours or not, is passed on to the base class.
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    // m_done ends the loop once a reply has been emitted, even while datagrams are still queued.
    while (!m_done && m_socket->hasPendingDatagrams()) {
        char buffer[kMaxReplySize];
        QHostAddress sender;
        quint16 senderPort = 0;
        // A longer datagram is cut to the buffer's size.
        const qint64 length = m_socket->readDatagram(buffer, sizeof buffer, &sender, &senderPort);
        if (length < 0) {
            qDebug() << "Received no data from banner server";
            return;
        }
        // Only the server we asked may answer; anything else is dropped unseen.
        if (m_address.isNull() || senderPort != m_port
            || !sender.isEqual(m_address, QHostAddress::ConvertV4MappedToIPv4)) {
            qDebug() << "Ignoring datagram from" << sender << senderPort;
            continue;
        }
        // The timer stops on any datagram from the server, including one that then fails to parse.
        // After an invalid reply no resend follows.
        m_timer.stop();
        QString bannerUrl;
        QString clickUrl;
        if (parseReply(buffer, int(length), &bannerUrl, &clickUrl)) {
            // One banner per lookup: a later reply must not replace the one being fetched.
            m_done = true;
            // After the close, later datagrams are never read.
            m_socket->close();
            emit bannerFound(bannerUrl, clickUrl);
            return;
        }
    }
}

bool Banner::parseReply(const char *data, int length, QString *bannerUrl, QString *clickUrl)
{
    // Latin-1 maps each byte to one character, so the length is kept and no decoding can fail.
    const QString reply = QString::fromLatin1(data, length);
    qDebug() << "Reply from banner server:" << reply;
    const QStringList parts = reply.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
    // An empty click address is a banner that opens nothing when clicked.
    if (parts.size() == 2 && isWebUrl(QUrl(parts.at(0), QUrl::TolerantMode))
        && (parts.at(1).isEmpty() || isWebUrl(QUrl(parts.at(1), QUrl::TolerantMode)))) {
        *bannerUrl = parts.at(0);
        *clickUrl = parts.at(1);
        return true;
    }
    qDebug() << "invalid response:" << reply;
    return false;
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "banner had socketerror: " << socketError;
    // A socket error stops the resend timer; a datagram that still arrives is read as usual.
    m_timer.stop();
}

bool Banner::isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QString Banner::cacheImagePath()
{
    return QDir::tempPath() + QStringLiteral("/voxtrel_banner.jpg");
}

QString Banner::cacheLinkPath()
{
    return QDir::tempPath() + QStringLiteral("/voxtrel_banner.txt");
}

bool Banner::readCache(QByteArray *image, QString *clickUrl)
{
    const QByteArray imageData = readSmallFile(cacheImagePath(), kMaxCachedImageSize);
    // The link file holds percent-encoded UTF-8, which is decoded here before the URL check.
    const QString link = QString::fromUtf8(
        QByteArray::fromPercentEncoding(readSmallFile(cacheLinkPath(), kMaxCachedLinkSize)));
    // An empty image, or a link that is empty or not http or https, fails the whole read; the
    // outputs are then left untouched.
    if (imageData.isEmpty() || !isWebUrl(QUrl(link, QUrl::TolerantMode)))
        return false;
    if (image)
        *image = imageData;
    if (clickUrl)
        *clickUrl = link;
    return true;
}

bool Banner::writeCache(const QByteArray &image, const QString &clickUrl)
{
    // Both files are written even when the image write fails. The result is true only when both
    // writes succeed.
    const bool imageOk = NoFollowFile::writeFresh(cacheImagePath(), image);
    return NoFollowFile::writeFresh(cacheLinkPath(), QUrl::toPercentEncoding(clickUrl)) && imageOk;
}

void Banner::removeCache()
{
    // Each removal stands alone; a missing file does not stop the other removal.
    QFile::remove(cacheImagePath());
    QFile::remove(cacheLinkPath());
}

void Banner::setServerForTesting(const QString &host, quint16 port)
{
    // Takes effect at the next run(), which reads these values when it picks the host and port.
    g_testHost = host;
    g_testPort = port;
}

void Banner::setReplyTimeoutForTesting(int milliseconds)
{
    g_testTimeoutMs = milliseconds;
}
