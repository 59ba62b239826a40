#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// Whether a freshly started server really serves, beyond accepting connections on its port.
namespace ServiceReadiness {

/// Meilisearch and Typesense: their `/health` answer on 127.0.0.1, one GET with a 1-second
/// limit, no proxy and no redirect followed. Every other kind is ready at once. Never fails.
QCoro::Task<bool> isReady(ServiceInstance instance);

/// MySQL, MariaDB and PostgreSQL: "SELECT 1" through the kind's own client beside the server
/// program, signed in as the instance's management account. Every other kind is ready at once.
/// Never fails.
QCoro::Task<bool> isSQLReady(ServiceInstance instance, QString executable, DataRoot root);

/// One statement through the `psql` beside a PostgreSQL server, signed in as the instance's
/// management account over loopback, with no password or service file of the user's consulted.
ProcessRunner::Request postgresQuery(const ServiceInstance &instance, const QString &executable,
                                     const QString &database, const QString &sql);

/// The decision on a health answer: status 200, at most 4,095 bytes of JSON object with "ok"
/// true (Typesense) or "status" "available" (Meilisearch).
bool isHealthy(ServiceKind kind, int status, const QByteArray &body);

} // namespace ServiceReadiness
} // namespace kiv
