#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"

namespace kiv {

/// The download of one service-engine archive (up to 2 GiB) straight to a file: every hop stays
/// on the trusted origin, the transfer stops as soon as it passes the size the signed catalogue
/// announces, the finished file has exactly that size, and progress is reported at most every
/// 0.15 s. Integrity of the bytes (the digest) is the caller's to check.
namespace ServiceArtifactDownload {

inline constexpr std::int64_t largestArchive = 2'147'483'648;

struct Request
{
    QUrl url;
    QString title; ///< what is downloaded, as messages name it: the service kind's title
    std::optional<std::int64_t> expectedSize; ///< exact size in bytes, from the signed catalogue
    std::optional<NetworkSessionConfiguration> configuration; ///< none: a fresh default session
    /// The origin check of the first URL, every redirect and the final response. Required: with
    /// none, every URL is refused.
    std::function<bool(const QUrl &)> acceptsURL;
    /// Called on the thread that awaits the download.
    std::function<void(const ServiceInstallationProgress &)> progress;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    /// Where the file is made; empty: the temporary folder. A folder on the disk the archive is
    /// unpacked to keeps a large archive out of a memory-backed /tmp.
    QString directory;
};

struct Download
{
    QString file; ///< "KIV-Service-Download-<UUID>" in the request's folder; the caller owns it
    QUrl url;     ///< of the final response
    int statusCode = 0;
};

/// Whether `url` may be used for this download (see Request::acceptsURL).
bool allows(const Request &request, const QUrl &url);

/// Downloads the request's URL to a new file (mode 0600). Throws KIVError for a refused URL or
/// size, a redirect off the origin, more bytes than expected, a response other than 200 and a
/// file of the wrong size; NetworkTransportError for a failure of the network; the platform's
/// error when the file cannot be written; CancellationError when `cancel` fires. No file is left
/// behind when it throws.
QCoro::Task<Download> download(Request request, CancellationToken cancel);

} // namespace ServiceArtifactDownload
} // namespace kiv
