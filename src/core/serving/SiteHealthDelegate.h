#pragma once

#include <QNetworkRequest>
#include <QUrl>

namespace kiv {

/// How readiness probes ask a freshly started server: they must see the server's own answer, so
/// a redirect is never followed but delivered as the final response (status 3xx and its headers).
/// Every probe of a site, a tunnel or a shared domain builds its requests here.
namespace SiteHealthDelegate {

/// A request for `url` that takes a redirect as the answer.
QNetworkRequest request(const QUrl &url);

} // namespace SiteHealthDelegate
} // namespace kiv
