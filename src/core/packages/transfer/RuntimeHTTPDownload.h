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
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"

namespace kiv {

/// The verified download of one resource into memory that every catalogue, checksum, listing
/// and small archive goes through: every URL it reaches passes the caller's origin check, only
/// status 200 is taken, and the body never exceeds the caller's limit. Integrity checks of the
/// bytes (signatures, digests) are the caller's.
namespace RuntimeHTTPDownload {

using HTTPStatusError = kiv::HTTPStatusError;

/// The refusals a download reports, written for what it fetches.
struct Sentences
{
    QString refusedOrigin;      ///< the first URL fails the allow-list
    QString invalidLimit;       ///< the limit is below one byte
    QString tooLarge;           ///< the body passes the limit
    QString unexpectedResponse; ///< not HTTP, or a response URL off the allow-list
};

/// The sentences of a "<productName> download": "PHP downloads must come from the trusted
/// upstream." and so on.
Sentences productSentences(const QString &productName);

struct Request
{
    QUrl url;
    std::int64_t limit = 0; ///< largest accepted body in bytes; also bounds memory use
    QString productName;    ///< the word messages use: "PHP", "Bun" ...
    /// The refusals' own sentences when the download is not a "<productName> download".
    std::optional<Sentences> sentences;
    std::optional<NetworkSessionConfiguration> configuration; ///< none: a fresh default session
    /// Given the body bytes received so far, at most every 0.15 s; the first chunk always.
    std::function<void(std::int64_t receivedBytes)> progress;
    /// The caller's allow-list: the first URL, every redirect target and the final response's
    /// URL must pass it.
    std::function<bool(const QUrl &)> acceptsURL;
    /// Extra request headers, sent again with every redirect that is followed.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
};

/// One GET, no retry. Throws KIVError for a refused URL, an invalid limit, a body over the
/// limit or an unexpected response; HTTPStatusError for a status other than 200 (a redirect off
/// the trusted origin is not followed and ends as its own 3xx status); NetworkTransportError for
/// a failure of the network; CancellationError when `cancel` fires. Nothing is sent when the URL
/// is refused, the limit is invalid or the token was already cancelled.
QCoro::Task<QByteArray> singleAttempt(Request request, CancellationToken cancel);

/// A signed catalogue's envelope: one `singleAttempt`, where a failure while `cancel` fires counts
/// as the cancellation. The bytes are not verified here.
QCoro::Task<QByteArray> catalogueEnvelope(Request request, CancellationToken cancel);

/// Up to `attempts` single attempts (at least 1), repeating only transient failures with the
/// pauses of DownloadRetry.
QCoro::Task<QByteArray> data(Request request, int attempts, CancellationToken cancel);

} // namespace RuntimeHTTPDownload
} // namespace kiv
