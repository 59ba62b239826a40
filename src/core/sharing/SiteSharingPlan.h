#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/sharing/TunnelRoute.h"

namespace kiv {

struct Site;

/// Suggestions and checks for sharing a site under the account's own domain: tunnel names,
/// subdomains, public hostnames and route lists. Pure: reads no state, writes nothing.
namespace SiteSharingPlan {

/// "kiv-<slug>-<first 8 of the id>", at most 55 characters, always a valid tunnel name.
QString suggestedTunnelName(const Site &site);
/// The site's name folded to plain letters and slugged; "site" when nothing is left.
QString suggestedSubdomain(const Site &site);
/// The text normalized as a public hostname. Throws KIVError.
QString hostname(const QString &text);
/// The public hostname for a typed subdomain or full hostname under `domain`. Throws KIVError.
QString hostname(const QString &subdomain, const QString &domain);
/// The part of `hostname` before ".<domain>", empty for the domain itself, none outside it.
std::optional<QString> subdomain(const QString &hostname, const QString &domain);
/// `routes` with the site's hostname added, or its existing route renormalized. Throws KIVError.
std::vector<TunnelRoute> adding(const QUuid &siteID, const QString &hostname,
                                std::vector<TunnelRoute> routes);

} // namespace SiteSharingPlan
} // namespace kiv
