/*
 * Asks the version service over HTTP on a downloader thread, parses the reply into a map from
 * channel name to a pair of version number and version text, emits update_available once and then
 * deletes itself. The test setters replace the service address and both timeouts for the whole
 * process. A timeout of zero or less, or an empty address, keeps the default. versionForChannel
 * looks up one channel's pair by the channel's index.
 */
#include "updatechecker.h"

#include "httpdownloader.h"
#include "networklimits.h"
#include "versionservice.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

#include <string>

namespace {

// A version service that sends nothing for this long (no header block, no body byte) is treated
// as unreachable.
constexpr int kDefaultTransferTimeoutMs = 16000;
// No version check takes longer than this, even with a server that keeps sending.
constexpr int kDefaultOverallTimeoutMs = 60000;

// Process-wide test overrides, read at each start.
QString g_testServiceUrl;
int g_testTransferTimeoutMs = 0;
int g_testOverallTimeoutMs = 0;

// Only the indexes 0 to 2 have names; any other gives an empty name, which versionForChannel turns
// into an empty pair.
QString channelName(int channel)
{
    switch (channel) {
    case 0:
        return QStringLiteral("stable");
    case 1:
        return QStringLiteral("beta");
    case 2:
        return QStringLiteral("alpha");
    default:
        return QString();
    }
}

} // namespace

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent)
{
}

// When start never ran the pointer is null, and deleting it does nothing.
UpdateChecker::~UpdateChecker()
{
    // The downloader's destructor ends its thread's event loop and waits for the thread.
    delete m_Downloader.data();
}

int UpdateChecker::transferTimeout()
{
    // After setTransferTimeoutForTesting(500) this gives 500; with 0 it gives 16000.
    return g_testTransferTimeoutMs > 0 ? g_testTransferTimeoutMs : kDefaultTransferTimeoutMs;
}

int UpdateChecker::overallTimeout()
{
    return g_testOverallTimeoutMs > 0 ? g_testOverallTimeoutMs : kDefaultOverallTimeoutMs;
}

void UpdateChecker::setOverallTimeoutForTesting(int milliseconds)
{
    g_testOverallTimeoutMs = milliseconds;
}

void UpdateChecker::setServiceUrlForTesting(const QString &url)
{
    g_testServiceUrl = url;
}

void UpdateChecker::setTransferTimeoutForTesting(int milliseconds)
{
    g_testTransferTimeoutMs = milliseconds;
}

void UpdateChecker::start()
{
    QString address = g_testServiceUrl;
    if (address.isEmpty()) {
        std::string url;
        getVersionServiceUrl(url);
        address = QString::fromUtf8(url.data(), int(url.size()));
    }
    // Tolerant mode takes the address as given and repairs common slips rather than rejecting it.
    QNetworkRequest request = NetworkLimits::request(QUrl(address, QUrl::TolerantMode));
    // The request's transfer timeout covers a silent connection; the downloader's overall timeout,
    // set before its thread starts, limits the whole check.
    request.setTransferTimeout(transferTimeout());

    auto *downloader = new HTTPDownloader(request);
    m_Downloader = downloader;
    downloader->setOverallTimeout(overallTimeout());
    connect(downloader, &HTTPDownloader::download_available, this,
            &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    const UpdateVersions versions = versionsFromReply(updateData);
    qDebug() << Q_FUNC_INFO << versions;
    emit update_available(versions);
    // The checker serves one check; its destructor then deletes the downloader.
    deleteLater();
}

UpdateVersions UpdateChecker::versionsFromReply(const QByteArray &updateData)
{
    UpdateVersions versions;
    VersionInfo info;
    // parseVersions needs a valid pointer even for an empty reply.
    static const unsigned char kNoData = 0;
    const auto *data = updateData.isEmpty()
                         ? &kNoData
                         : reinterpret_cast<const unsigned char *>(updateData.constData());
    // A reply that fails to parse, or one with no channels, gives an empty map.
    if (parseVersions(data, unsigned(updateData.size()), info) == ParseVersionsOk
        && !info.channelNames.empty()) {
        for (const std::string &name : info.channelNames) {
            const std::string &text = info.versionString(name);
            // For example, channel "beta" with number 42 is stored as "beta" mapped to ("42", its
            // version text).
            versions.insert(QString::fromUtf8(name.data(), int(name.size())),
                            qMakePair(QString::number(info.versionNumber(name)),
                                      QString::fromUtf8(text.data(), int(text.size()))));
        }
    }
    return versions;
}

QPair<QString, QString> UpdateChecker::versionForChannel(const UpdateVersions &versions,
                                                         int channel)
{
    const QString name = channelName(channel);
    if (name.isEmpty())
        return qMakePair(QString(), QString());
    // A channel name that the reply did not contain also gives an empty pair.
    return versions.value(name, qMakePair(QString(), QString()));
}
