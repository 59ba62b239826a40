#include "core/serving/SiteHealthDelegate.h"

namespace kiv::SiteHealthDelegate {

QNetworkRequest request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

} // namespace kiv::SiteHealthDelegate
