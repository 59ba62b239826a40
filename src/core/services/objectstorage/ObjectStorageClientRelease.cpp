#include "core/services/objectstorage/ObjectStorageClientRelease.h"

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"

namespace kiv {

ObjectStorageClientRelease ObjectStorageClientRelease::from(const PackageSources &sources)
{
    return ObjectStorageClientRelease{sources.objectStorageClientFeedHost,
                                      sources.objectStorageClientDownloadHost,
                                      sources.objectStorageClientDigests};
}

QUrl ObjectStorageClientRelease::feedURL() const
{
    return QUrl(QStringLiteral("https://") + feedHost + QStringLiteral("/repos/minio/mc/releases/latest"));
}

HTTPObjectStorageClientSource::HTTPObjectStorageClientSource(
    ObjectStorageClientRelease release, std::optional<NetworkSessionConfiguration> session)
    : m_release(std::move(release))
    , m_session(std::move(session))
{}

QCoro::Task<ObjectStorageClientSource::Response>
HTTPObjectStorageClientSource::fetch(QUrl url, qint64 largest, QByteArray userAgent, int timeoutSeconds,
                                     CancellationToken cancel)
{
    const QString feedHost = m_release.feedHost;
    const QString downloadHost = m_release.downloadHost;
    TrustedHTTPTransfer::Settings settings;
    settings.acceptsURL = [feedHost, downloadHost](const QUrl &target) {
        return target.scheme() == u"https" && (target.host() == feedHost || target.host() == downloadHost);
    };
    settings.session = m_session;
    settings.resourceTimeout = std::chrono::seconds(timeoutSeconds);
    if (!userAgent.isEmpty()) {
        settings.headers.emplace_back("User-Agent", userAgent);
    }
    auto response = std::make_shared<Response>();
    TrustedHTTPTransfer::Hooks hooks;
    hooks.redirectRefused = [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {
        throw KIVError(QStringLiteral("The MinIO Client download failed."));
    };
    hooks.responseArrived = [response, largest](const TrustedHTTPTransfer::ResponseHead &head) {
        response->statusCode = head.isHTTP ? head.statusCode : 0;
        if (head.announcedLength > largest) {
            response->statusCode = -1;
        }
    };
    hooks.bodyArrived = [response, largest](QByteArrayView chunk) {
        // Past the limit the rest is dropped; the caller refuses the answer by its status.
        if (response->statusCode == -1 || response->body.size() + chunk.size() > largest) {
            response->statusCode = -1;
            response->body.clear();
            return;
        }
        response->body.append(chunk);
    };
    co_await TrustedHTTPTransfer::run(url, std::move(settings), std::move(hooks), cancel);
    co_return *response;
}

} // namespace kiv
