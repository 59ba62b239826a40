#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The acceptance check of a server that was upgraded on a private copy of its data: before the
/// copy becomes the data, the server must answer through its own client and, for PostgreSQL,
/// offer every installed extension version and load every native library the databases use.
namespace ServiceRuntimeMigrationVerification {

/// Succeeds when the upgraded server at `executable` may keep the data; throws KIVError (or the
/// client's failure) otherwise. Kinds other than MySQL, MariaDB and PostgreSQL pass at once.
QCoro::Task<> verify(ServiceInstance instance, QString executable, DataRoot root,
                     CancellationToken cancel = {});

/// The trimmed answer of one statement of PostgreSQL's `psql` beside `client`'s folder, run in
/// `database` over loopback as the instance's management user.
QCoro::Task<QString> execute(QString sql, QString database, ServiceInstance instance, QString client,
                             CancellationToken cancel = {});

} // namespace ServiceRuntimeMigrationVerification
} // namespace kiv
