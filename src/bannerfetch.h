#ifndef BANNERFETCH_H
#define BANNERFETCH_H
// The banner image for the window: from the banner cache when both its files are there,
// otherwise the banner lookup's image URL fetched over HTTP.  An image announced or counted above
// Banner::kMaxImageSize, a reply stalled for kBannerStallMs or one that takes longer than
// kBannerDeadlineMs is dropped: no `bannerFound` follows.  One image request at a time.

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

class BannerFetch : public QObject
{
    Q_OBJECT
public:
    // nam is used for the image request and must outlive the fetch.
    explicit BannerFetch(QNetworkAccessManager *nam, QObject *parent = nullptr);
    ~BannerFetch() override;

    // Emits the cached banner at once, or starts the lookup unless an image is on its way.
    void start();

signals:
    void bannerFound(QByteArray bannerImage, QString clickUrl);

private slots:
    void onBannerFound(const QString &bannerUrl, const QString &clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();
    void onBannerReadyRead();

private:
    void dropBannerReply();

    static constexpr int kBannerStallMs = 16000;
    static constexpr int kBannerDeadlineMs = 60000;

    QNetworkAccessManager *m_Nam = nullptr;
    QString m_ClickUrl;
    QNetworkReply *p_BannerReply = nullptr;
    QByteArray m_BannerBytes; // the image read so far
};

#endif // BANNERFETCH_H
