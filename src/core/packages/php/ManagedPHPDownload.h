#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

/// The guarded download of the static-PHP project's prebuilt PHP archives: one file into memory,
/// only from the project's download host (or the storage host behind it) below its build folder
/// "/v3/php-bin/common/". No state.
namespace ManagedPHPDownload {

/// The project's two hosts.
struct Hosts
{
    QString download; ///< serves the build folder and the "/down" redirect endpoint
    QString storage;  ///< where downloads may be redirected to

    static Hosts from(const PackageSources &sources);
};

/// Whether `url` may be fetched: https, no user or password, no port but 443, one of the two
/// hosts, and a path (or, for the download host's "/down" redirect endpoint, a single "path"
/// query item) inside the build folder without "..".
bool allowed(const QUrl &url, const Hosts &hosts);

/// One GET of `url`, refused before anything is sent when `allowed` refuses it or `limit` is
/// below 1; every redirect and the final response must pass `allowed` too. No retry, nothing
/// written. `configuration` none: a fresh default session. Throws KIVError, HTTPStatusError,
/// NetworkTransportError and CancellationError.
QCoro::Task<QByteArray> data(QUrl url, Hosts hosts, std::int64_t limit,
                             std::optional<NetworkSessionConfiguration> configuration,
                             CancellationToken cancel);

} // namespace ManagedPHPDownload
} // namespace kiv
