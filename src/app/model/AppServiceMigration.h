#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

class ExternalDatabaseCopyManager;
class OperationRunner;
class ServiceManager;
class ServiceMigrationManager;
struct ServiceInstance;
struct ServiceMigrationReview;
namespace ExternalDatabaseClient {
struct Context;
}

/// Moving databases into new managed instances over the app's one service registry: the migration
/// of SQL services to a newer engine release, and copies from servers outside KIV. Owned by the
/// app's model; made before any service starts, as it takes the migrations the last run cut short
/// off the list.
class AppServiceMigration final
{
public:
    /// `runner` and `services` outlive this; `sources` names the host of the engine downloads.
    AppServiceMigration(OperationRunner &runner, ServiceManager &services, const PackageSources &sources);
    ~AppServiceMigration();
    AppServiceMigration(const AppServiceMigration &) = delete;
    AppServiceMigration &operator=(const AppServiceMigration &) = delete;

    /// The migration in progress and its progress text.
    ServiceMigrationManager &migration() { return *m_migration; }
    ExternalDatabaseCopyManager &databaseCopies() { return *m_databaseCopies; }
    /// A copy manager of its own over the app's service registry and package host, for a sheet or
    /// an import run to own, so that its progress is that copy's alone.
    std::unique_ptr<ExternalDatabaseCopyManager> makeDatabaseCopier();
    /// What client runs against other tools' servers need: the service runtimes and their host.
    ExternalDatabaseClient::Context databaseClientContext() const;

    /// The migration's review of `source` moving to `version` as `name` on `port`, run through the
    /// runner. Throws the review's refusal or CancellationError.
    QCoro::Task<ServiceMigrationReview> review(ServiceInstance source, QString version, QString name,
                                               int port, CancellationToken cancel);
    /// Creates the migrated service `review` describes, run through the runner. Throws the
    /// migration's failure or CancellationError.
    QCoro::Task<ServiceInstance> migrate(ServiceMigrationReview review, CancellationToken cancel);

private:
    OperationRunner &m_runner;
    ServiceManager &m_services;
    PackageSources m_sources;
    std::unique_ptr<ServiceMigrationManager> m_migration;
    std::unique_ptr<ExternalDatabaseCopyManager> m_databaseCopies;
};

} // namespace kiv
