#include "core/sharing/TunnelReadinessMonitor.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

#include "core/serving/SiteHealthDelegate.h"

namespace kiv {

namespace {

constexpr int requestTimeoutMilliseconds = 2'000;

} // namespace

TunnelReadinessMonitor::TunnelReadinessMonitor(QUrl url, std::chrono::milliseconds interval,
                                               std::function<void(bool)> onAnswer, QObject *parent)
    : QObject(parent)
    , m_url(std::move(url))
    , m_interval(interval)
    , m_onAnswer(std::move(onAnswer))
    , m_client(new QNetworkAccessManager(this))
    , m_pause(new QTimer(this))
{
    m_client->setProxy(QNetworkProxy::NoProxy);
    m_pause->setSingleShot(true);
    connect(m_pause, &QTimer::timeout, this, [this] { ask(); });
    // The first request goes out at once, but from the event loop: the caller is still inside
    // the connector's output report.
    QTimer::singleShot(0, this, [this] { ask(); });
}

TunnelReadinessMonitor::~TunnelReadinessMonitor()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void TunnelReadinessMonitor::ask()
{
    QNetworkRequest request = SiteHealthDelegate::request(m_url);
    request.setTransferTimeout(requestTimeoutMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    m_reply = m_client->get(request);
    connect(m_reply, &QNetworkReply::finished, this, [this] { answered(); });
}

void TunnelReadinessMonitor::answered()
{
    QNetworkReply *reply = std::exchange(m_reply, nullptr);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    reply->deleteLater();
    const bool ready = status.isValid() && status.toInt() == 200;
    m_pause->start(m_interval);
    // Last: the report may destroy this monitor.
    m_onAnswer(ready);
}

} // namespace kiv
