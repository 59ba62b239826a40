#include "core/packages/php/ManagedPHPDownload.h"

#include <QUrlQuery>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"

namespace kiv::ManagedPHPDownload {

namespace {

const QString buildFolder = QStringLiteral("/v3/php-bin/common/");

bool isInsideBuildFolder(const QString &path)
{
    return path.startsWith(buildFolder) && !path.contains(QLatin1String(".."));
}

} // namespace

Hosts Hosts::from(const PackageSources &sources)
{
    return {.download = sources.staticPHPDownloadHost, .storage = sources.staticPHPStorageHost};
}

bool allowed(const QUrl &url, const Hosts &hosts)
{
    if (url.scheme() != QLatin1String("https") || !url.userName().isEmpty() || !url.password().isEmpty() ||
        (url.port() != -1 && url.port() != 443)) {
        return false;
    }
    const QString host = url.host();
    const QString path = url.path(QUrl::FullyDecoded);
    if (!host.isEmpty() && host == hosts.download) {
        if (path == QLatin1String("/down")) {
            // The redirect endpoint names the file it leads to in its query.
            const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
            if (items.size() != 1 || items.front().first != QLatin1String("path") ||
                items.front().second.isEmpty()) {
                return false;
            }
            QString target = items.front().second;
            if (!target.startsWith(QLatin1Char('/'))) {
                target.prepend(QLatin1Char('/'));
            }
            return isInsideBuildFolder(target);
        }
        return (path == QLatin1String("/v3/php-bin/common") || path.startsWith(buildFolder)) &&
               !path.contains(QLatin1String(".."));
    }
    if (!host.isEmpty() && host == hosts.storage) {
        return isInsideBuildFolder(path);
    }
    return false;
}

QCoro::Task<QByteArray> data(QUrl url, Hosts hosts, std::int64_t limit,
                             std::optional<NetworkSessionConfiguration> configuration,
                             CancellationToken cancel)
{
    if (!allowed(url, hosts)) {
        throw KIVError(QStringLiteral("PHP downloads must come from the trusted upstream."));
    }
    if (limit < 1) {
        throw KIVError(QStringLiteral("The PHP download size limit is invalid."));
    }
    cancel.throwIfCancelled();
    RuntimeHTTPDownload::Request request{
        .url = url,
        .limit = limit,
        .productName = QStringLiteral("PHP"),
        .configuration = std::move(configuration),
        .acceptsURL = [hosts](const QUrl &target) { return allowed(target, hosts); },
    };
    QByteArray bytes;
    try {
        bytes = co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    } catch (...) {
        cancel.rethrowUnlessCancelled();
    }
    cancel.throwIfCancelled();
    co_return bytes;
}

} // namespace kiv::ManagedPHPDownload
