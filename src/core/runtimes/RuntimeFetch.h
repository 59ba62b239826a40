#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageOrigin.h"

namespace kiv {

/// The small documents of the runtime catalogues and installers (the Node.js release index and
/// schedule, checksum lists, Composer's version list, installer and digest), each fetched once
/// through the verified download with its own origin rule and size limit.
namespace RuntimeFetch {

struct Endpoint
{
    QUrl origin;                       ///< https origin the URL and every redirect must stay on
    PackageOrigin::AllowedPaths paths; ///< the paths this endpoint may reach there
    std::int64_t limit = 0;            ///< largest accepted body in bytes
    QString productName;               ///< "Node.js", "Composer"
};

/// The body of a 200 answer. A status other than 200, or an answer that is not HTTP, fails with
/// KIVError "The download server returned an error."; a refused URL or a body over the limit
/// with the verified download's own sentences; network failures pass through; CancellationError.
QCoro::Task<QByteArray> data(QUrl url, Endpoint endpoint, std::optional<NetworkSessionConfiguration> session,
                             CancellationToken cancel);

} // namespace RuntimeFetch
} // namespace kiv
