#include "app/views/sites/PreviewRequestInterceptor.h"

#include <QWebEngineUrlRequestInfo>

namespace kiv {

PreviewRequestInterceptor::PreviewRequestInterceptor(QUrl origin, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent)
    , m_origin(std::move(origin))
{}

void PreviewRequestInterceptor::setOrigin(QUrl origin)
{
    m_origin = std::move(origin);
}

bool PreviewRequestInterceptor::allows(const QUrl &url) const
{
    if (url.scheme() == QLatin1String("data")) {
        return true;
    }
    return url.scheme() == m_origin.scheme() &&
           url.host().compare(m_origin.host(), Qt::CaseInsensitive) == 0 &&
           url.port(url.scheme() == QLatin1String("https") ? 443 : 80) ==
               m_origin.port(m_origin.scheme() == QLatin1String("https") ? 443 : 80);
}

void PreviewRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (!allows(info.requestUrl())) {
        m_refused << info.requestUrl();
        info.block(true);
    }
}

} // namespace kiv
