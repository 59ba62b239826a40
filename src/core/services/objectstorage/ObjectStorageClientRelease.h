#pragma once

#include <set>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

/// Where the object-storage client comes from and which builds of it KIV may run. The release
/// feed is unsigned, so a build runs only when its digest is also one pinned in the build
/// settings: the feed can point at a newer release, never at a program nobody vetted.
struct ObjectStorageClientRelease
{
    QString feedHost;
    QString downloadHost;
    /// Lower-case hexadecimal SHA-256 digests of the builds that may be installed.
    std::set<QString> pinnedDigests;

    /// The object-storage client's hosts and pinned digests of `sources`.
    static ObjectStorageClientRelease from(const PackageSources &sources);

    /// "https://<feed host>/repos/minio/mc/releases/latest".
    QUrl feedURL() const;
};

/// The one door through which the client's feed and download are fetched: https only, to the
/// release's two hosts, every redirect checked, the body bounded.
class ObjectStorageClientSource
{
public:
    virtual ~ObjectStorageClientSource() = default;

    struct Response
    {
        int statusCode = 0;
        QByteArray body;
    };

    /// Fetches `url` whole. A body over `largest` bytes ends the transfer with a KIVError naming
    /// `what`; network failures pass on.
    virtual QCoro::Task<Response> fetch(QUrl url, qint64 largest, QByteArray userAgent, int timeoutSeconds,
                                        CancellationToken cancel) = 0;
};

/// The real source, over the verified HTTP transfer.
class HTTPObjectStorageClientSource final : public ObjectStorageClientSource
{
public:
    HTTPObjectStorageClientSource(ObjectStorageClientRelease release,
                                  std::optional<NetworkSessionConfiguration> session = std::nullopt);
    QCoro::Task<Response> fetch(QUrl url, qint64 largest, QByteArray userAgent, int timeoutSeconds,
                                CancellationToken cancel) override;

private:
    ObjectStorageClientRelease m_release;
    std::optional<NetworkSessionConfiguration> m_session;
};

} // namespace kiv
