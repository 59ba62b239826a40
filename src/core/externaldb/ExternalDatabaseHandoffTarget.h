#pragma once

#include <functional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/services/ServiceInstance.h"

namespace kiv {

/// A running managed service that receives the accounts of another server: the instance, the data
/// root it lives under and the one way statements reach it.
struct ExternalDatabaseHandoffTarget
{
    /// Sends one SQL text (no terminator) and returns the server's output trimmed at both ends,
    /// one row per line without headers. When the server names an error number and state, the
    /// thrown error's text holds "database code <number>, SQLSTATE <state>" and nothing else of
    /// the server's words.
    using Query = std::function<QCoro::Task<QString>(QString sql)>;

    ServiceInstance instance;
    DataRoot root;
    Query query;

    /// A target whose statements run through the engine's client program at `client` ("mysql" or
    /// "mariadb" signing in with the instance's current management credentials, re-read for every
    /// statement; "psql" as the instance's management role without a password) over TCP.
    static ExternalDatabaseHandoffTarget managed(ServiceInstance instance, DataRoot root, QString client,
                                                 CancellationToken cancel = {});
};

} // namespace kiv
