#include "app/views/sites/PreviewRequestInterceptor.h"

namespace kiv {

PreviewRequestInterceptor::PreviewRequestInterceptor(QUrl origin)
    : m_origin(std::move(origin))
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

bool PreviewRequestInterceptor::admit(const QUrl &url)
{
    if (allows(url)) {
        return true;
    }
    m_refused << url;
    return false;
}

} // namespace kiv
