#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/phpbuild/PHPBuildHosts.h"

namespace kiv {

/// Where the release build fetches from and keeps what it fetched.
struct PHPBuildDownloads
{
    QString root; ///< the build's private data root; the cache is `cache/php-build` below it
    PHPBuildHosts hosts = PHPBuildHosts::upstream();
    std::optional<NetworkSessionConfiguration> network; ///< none: a fresh default session
};

/// The one way the release build fetches a file: https from an allowed host, pinned by SHA-256,
/// size-limited, kept in a content-addressed cache.
namespace PHPBuildDownload {

/// The header fields of every request the release build sends: its own user agent, and the
/// bytes exactly as published (a compressed transfer would not be the file the digest pins).
std::vector<std::pair<QByteArray, QByteArray>> requestHeaders();

/// The cache file of a digest: `<root>/cache/php-build/<lower-case digest>.archive`.
QString cachePath(const QString &root, const QString &sha256);

/// Returns the cache file of `sha256`, fetching `url` only when no intact regular file of at most
/// `maximumBytes` is cached. Transient failures are tried again (at most 4 attempts, 1, 2 and 4
/// seconds apart). Bytes whose digest differs are dropped before anything is written. Throws
/// KIVError for an untrusted address or digest, an invalid limit and a digest mismatch, the
/// transfer's errors, CancellationError, and the platform's error for the cache folder or file.
QCoro::Task<QString> download(QUrl url, QString sha256, std::int64_t maximumBytes,
                              PHPBuildDownloads downloads, CancellationToken cancel);

/// Whether the cache holds an intact file for `sha256` of at most `maximumBytes`.
bool isCached(const QString &root, const QString &sha256, std::int64_t maximumBytes);

} // namespace PHPBuildDownload
} // namespace kiv
