#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/sharing/CloudflareAccountCertificate.h"
#include "core/sharing/CloudflareDomain.h"

namespace kiv {

/// Finds the account's authorized domain with one zone look-up at the tunnel service's account
/// API, through an injectable transport. Copies are cheap and share nothing mutable.
class CloudflareDomainDiscovery
{
public:
    /// What the transport gives back: the body, the status and the URL that answered.
    struct Response
    {
        QByteArray body;
        int status = 0;
        QUrl url;
    };
    /// Sends one request; throws on transport failures (CancellationError when cancelled).
    using Transport = std::function<QCoro::Task<Response>(QNetworkRequest request, CancellationToken cancel)>;

    /// Without a transport, the default one (`request`) is used.
    explicit CloudflareDomainDiscovery(Transport transport = {}, CloudflareEndpoints endpoints = {});

    /// The default transport: a fresh session per request, no proxy, no cache or cookies,
    /// redirects refused, 15 seconds per request and 20 in all. `tls` replaces the system's
    /// trust and `proxy` the direct connection (tests play the account API on loopback).
    static QCoro::Task<Response> request(QNetworkRequest request, CancellationToken cancel,
                                         std::optional<QSslConfiguration> tls = std::nullopt,
                                         std::optional<QNetworkProxy> proxy = std::nullopt);

    /// The authorized domain. Throws CloudflareDomainError (authorization, response, unavailable)
    /// or CancellationError.
    QCoro::Task<CloudflareDomain> domain(CloudflareAccountCertificate certificate,
                                         CancellationToken cancel) const;

    const CloudflareEndpoints &endpoints() const { return m_endpoints; }

private:
    Transport m_transport;
    CloudflareEndpoints m_endpoints;
};

/// The last authorized domain per certificate, in `cloudflare/authorized-domain.json`.
namespace CloudflareDomainCache {

/// The cached domain of this certificate; none for any problem (missing, too large, another
/// certificate or zone, a name that is not public).
std::optional<CloudflareDomain> read(const QString &path, const CloudflareAccountCertificate &certificate);
/// Writes the cache (0600); failures are ignored.
void write(const QString &path, const QString &fingerprint, const CloudflareDomain &domain);

} // namespace CloudflareDomainCache
} // namespace kiv
