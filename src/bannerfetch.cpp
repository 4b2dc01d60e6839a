#include "bannerfetch.h"

#include "banner.h"
#include "networklimits.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

BannerFetch::BannerFetch(QNetworkAccessManager *nam, QObject *parent)
    : QObject(parent)
    , m_Nam(nam)
{
}

BannerFetch::~BannerFetch()
{
    if (p_BannerReply) {
        disconnect(p_BannerReply, nullptr, this, nullptr);
        delete p_BannerReply;
        p_BannerReply = nullptr;
    }
}

void BannerFetch::start()
{
    QByteArray image;
    QString clickUrl;
    if (Banner::readCache(&image, &clickUrl)) {
        emit bannerFound(image, clickUrl);
        return;
    }
    if (p_BannerReply)
        return;
    Banner *banner = new Banner(this);
    connect(banner, &Banner::bannerFound, this, &BannerFetch::onBannerFound);
    banner->run();
}

void BannerFetch::onBannerFound(const QString &bannerUrl, const QString &clickUrl)
{
    // One image request at a time: a late second answer must not replace the one in flight.
    if (p_BannerReply)
        return;
    const QUrl url(bannerUrl, QUrl::TolerantMode);
    if (!url.isValid() || !Banner::isWebUrl(url))
        return;
    m_ClickUrl = clickUrl;
    m_BannerBytes.clear();
    QNetworkRequest request = NetworkLimits::request(url);
    // Headers or bytes that do not come for this long end the request.
    request.setTransferTimeout(kBannerStallMs);
    QNetworkReply *reply = m_Nam->get(request);
    p_BannerReply = reply;
    NetworkLimits::limit(reply);
    // However steadily a server trickles, the image is given up after the deadline.
    QTimer::singleShot(kBannerDeadlineMs, reply, [this, reply] {
        if (p_BannerReply == reply)
            dropBannerReply();
    });
    connect(p_BannerReply, &QNetworkReply::finished, this, &BannerFetch::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this,
            &BannerFetch::onBannermetaDataChanged);
    connect(p_BannerReply, &QNetworkReply::readyRead, this, &BannerFetch::onBannerReadyRead);
}

void BannerFetch::onBannermetaDataChanged()
{
    if (!p_BannerReply)
        return;
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    if ((length.isValid() && length.toLongLong() > Banner::kMaxImageSize)
        || !NetworkLimits::refusal(p_BannerReply).isEmpty())
        dropBannerReply();
}

void BannerFetch::onBannerReadyRead()
{
    // Read as it arrives, so that the reply's bounded buffer never fills; a reply without
    // Content-Length is held to the same cap.
    while (p_BannerReply && p_BannerReply->bytesAvailable() > 0) {
        const qint64 room = Banner::kMaxImageSize + 1 - m_BannerBytes.size();
        const QByteArray chunk = p_BannerReply->read(qMin(p_BannerReply->bytesAvailable(), room));
        if (chunk.isEmpty())
            return;
        m_BannerBytes += chunk;
        if (m_BannerBytes.size() > Banner::kMaxImageSize)
            dropBannerReply();
    }
}

void BannerFetch::onBannerDownloadFinished()
{
    if (!p_BannerReply)
        return;
    onBannerReadyRead();
    if (!p_BannerReply)
        return;
    const QByteArray bytes = m_BannerBytes;
    m_BannerBytes.clear();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    emit bannerFound(bytes, m_ClickUrl);
}

void BannerFetch::dropBannerReply()
{
    disconnect(p_BannerReply, nullptr, this, nullptr);
    p_BannerReply->abort();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    m_BannerBytes.clear();
}
