#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "core/serving/SiteResponsePolicy.h"

namespace kiv {

/// The upstream of a proxy site: a loopback HTTP or HTTPS origin that the user entered, checked
/// and turned into what the site's own gateway process dials. Never an external host or a DNS
/// alias, never credentials, a path, a query or a fragment.
struct SiteProxyTarget
{
    /// Checks `text` and builds the target. Throws KIVError with the sentence for the fault:
    /// malformed or not an origin, a port outside 1-65535, a host that is not loopback.
    explicit SiteProxyTarget(const QString &text);

    QUrl url;            ///< the origin as entered; its text is what a site stores
    QString dialAddress; ///< "127.0.0.1:3000", "[::1]:5173"; the scheme's port when none is given
    std::optional<QString> tlsServerName; ///< the host as written (no brackets), for https only

    /// The gateway document (JSON) that runs a proxy site: one plain-HTTP listener on
    /// 127.0.0.1:`port` that sets the site's response headers and relays everything to the
    /// target, with no admin endpoint and no automatic HTTPS. Throws KIVError when there is no
    /// target, the target is refused, the target is the listener itself, or a header is refused.
    static QByteArray configuration(const std::optional<QString> &proxyTarget, int port,
                                    const ResponseHeaders &responseHeaders);

    friend bool operator==(const SiteProxyTarget &, const SiteProxyTarget &) = default;
};

} // namespace kiv
