#include "core/creators/PackageMetadata.h"

#include "core/foundation/KIVError.h"

namespace kiv {

QCoro::Task<QByteArray> fetchPackageMetadata(PackageMetadataRequest metadata, CancellationToken cancel)
{
    QUrl url = metadata.service;
    url.setPath(QStringLiteral("/p2/") + metadata.package + QStringLiteral(".json"));
    const QUrl origin = metadata.service;
    const QString unsuccessful = metadata.sentences.unexpectedResponse;
    RuntimeHTTPDownload::Request request{
        .url = url,
        .limit = metadata.limit,
        .productName = std::move(metadata.productName),
        .sentences = std::move(metadata.sentences),
        .configuration = std::move(metadata.session),
        .progress = {},
        .acceptsURL =
            [origin](const QUrl &candidate) {
                return candidate.scheme() == QStringLiteral("https") && candidate.host() == origin.host() &&
                       candidate.port(443) == origin.port(443) && candidate.userInfo().isEmpty();
            },
    };
    try {
        co_return co_await RuntimeHTTPDownload::singleAttempt(std::move(request), std::move(cancel));
    } catch (const HTTPStatusError &) {
        throw KIVError(unsuccessful);
    }
}

} // namespace kiv
