#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"

namespace kiv {

/// One package's description from the Composer package metadata service.
struct PackageMetadataRequest
{
    QUrl service;    ///< scheme and host of the metadata service
    QString package; ///< "vendor/name"
    std::int64_t limit = 0;
    QString productName; ///< what the download sentences call the package
    RuntimeHTTPDownload::Sentences sentences;
    std::optional<NetworkSessionConfiguration> session;
};

/// Fetches `/p2/<package>.json` in one attempt, accepting only the service's own host over HTTPS,
/// also after redirects: the answer decides which code Composer fetches next. Throws the download's
/// failures, and KIVError with `sentences.unexpectedResponse` for an unsuccessful HTTP status.
QCoro::Task<QByteArray> fetchPackageMetadata(PackageMetadataRequest request, CancellationToken cancel);

} // namespace kiv
