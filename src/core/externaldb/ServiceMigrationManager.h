#pragma once

#include <functional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/services/ServiceKind.h"

namespace kiv {

struct ExternalDatabaseAccountHandoff;
struct ServiceInstance;
namespace ExternalDatabaseClient {
struct VerifiedRuntime;
}

/// Moves the databases of a SQL service to a newer engine release by dump and restore into a new
/// service, leaving the source untouched.
class ServiceMigrationManager final
{
public:
    /// PostgreSQL, MySQL and MariaDB; no other kind can be migrated.
    static bool supports(ServiceKind kind);

    /// The release a database server program reports for "--version" (two or three numbers, any
    /// suffix left out). Throws KIVError when it reports none, the runner's error when it fails.
    static QCoro::Task<QString> release(QString program, CancellationToken cancel = {});

    /// The release in a server's version output, or an empty text.
    static QString releaseIn(const QString &output);

    // Engine bodies
    /// What the engine bodies need of the manager besides the servers they work on.
    struct EngineContext
    {
        DataRoot root; ///< the service registry's data root
        CancellationToken cancel;
        /// Publishes the manager's progress text; may be empty.
        std::function<void(const QString &)> progress;
    };
    /// Carries roles, memberships and every database of the running PostgreSQL `source` into the
    /// running, empty `target` with `runtime`'s clients, leaving one private dump per database in
    /// `recovery`, and proves each restored database by its tables and row counts. Only reads the
    /// source. Throws KIVError, the runner's error, a JSON error or CancellationError; what was
    /// created on the target stays there for the caller to discard.
    static QCoro::Task<> migratePostgres(ServiceInstance source, ServiceInstance target,
                                         ExternalDatabaseClient::VerifiedRuntime runtime, QString recovery,
                                         EngineContext context);
    /// The MySQL-family counterpart: one private dump "databases.sql" in `recovery` made with
    /// `sourceRuntime`, restored into `target`, compared by tables and row counts, then the accounts
    /// of `handoff` recreated and verified on `target`. Throws KIVError, HandoffError, a JSON error
    /// or CancellationError.
    static QCoro::Task<> migrateMySQL(ServiceInstance source, ServiceInstance target,
                                      ExternalDatabaseClient::VerifiedRuntime sourceRuntime,
                                      ExternalDatabaseClient::VerifiedRuntime targetRuntime, QString recovery,
                                      ExternalDatabaseAccountHandoff handoff, EngineContext context);
    /// Runs one SQL text with `runtime`'s psql against `database` of `item` as its management role
    /// on 127.0.0.1, without a password, and returns the output trimmed (tuples only, unaligned).
    static QCoro::Task<QString> pg(QString sql, QString database, ServiceInstance item,
                                   ExternalDatabaseClient::VerifiedRuntime runtime, CancellationToken cancel = {});
    /// Runs one SQL text with `runtime`'s MySQL-family client against `item`, signed in with the
    /// instance's management credentials under `root`, and returns the output trimmed.
    static QCoro::Task<QString> mysql(QString sql, ServiceInstance item,
                                      ExternalDatabaseClient::VerifiedRuntime runtime, DataRoot root,
                                      CancellationToken cancel = {});};

} // namespace kiv
