#include "core/runtimes/RuntimeFetch.h"

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"

namespace kiv::RuntimeFetch {

namespace {

const QString serverError = QStringLiteral("The download server returned an error.");

} // namespace

QCoro::Task<QByteArray> data(QUrl url, Endpoint endpoint, std::optional<NetworkSessionConfiguration> session,
                             CancellationToken cancel)
{
    RuntimeHTTPDownload::Sentences sentences = RuntimeHTTPDownload::productSentences(endpoint.productName);
    sentences.unexpectedResponse = serverError;
    RuntimeHTTPDownload::Request request{
        .url = std::move(url),
        .limit = endpoint.limit,
        .productName = endpoint.productName,
        .sentences = std::move(sentences),
        .configuration = std::move(session),
        .progress = {},
        .acceptsURL = [origin = endpoint.origin, paths = endpoint.paths](
                          const QUrl &target) { return PackageOrigin::allows(target, origin, paths); },
    };
    try {
        co_return co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    } catch (const RuntimeHTTPDownload::HTTPStatusError &) {
        throw KIVError(serverError);
    }
}

} // namespace kiv::RuntimeFetch
