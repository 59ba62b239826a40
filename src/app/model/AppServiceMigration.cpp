#include "app/model/AppServiceMigration.h"

#include "app/model/OperationRunner.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

namespace kiv {

AppServiceMigration::AppServiceMigration(OperationRunner &runner, ServiceManager &services,
                                         const PackageSources &sources)
    : m_runner(runner)
    , m_services(services)
    , m_sources(sources)
{
    const auto packages = m_sources.signedPackages.as<PrebuiltServiceDownload::Configuration>();
    m_migration = std::make_unique<ServiceMigrationManager>(&m_services, packages);
    // Before any service starts: a migration the app's last run cut short left its half-made
    // services on the list.
    m_migration->recoverInterruptedMigrations();
    m_databaseCopies = std::make_unique<ExternalDatabaseCopyManager>(&m_services, packages);
}

AppServiceMigration::~AppServiceMigration() = default;

std::unique_ptr<ExternalDatabaseCopyManager> AppServiceMigration::makeDatabaseCopier()
{
    return std::make_unique<ExternalDatabaseCopyManager>(
        &m_services, m_sources.signedPackages.as<PrebuiltServiceDownload::Configuration>());
}

ExternalDatabaseClient::Context AppServiceMigration::databaseClientContext() const
{
    return {m_services.root().path(), m_sources.signedPackages.as<PrebuiltServiceDownload::Configuration>(),
            ExternalDatabaseClient::SearchPlaces::standard()};
}

QCoro::Task<ServiceMigrationReview> AppServiceMigration::review(ServiceInstance source, QString version,
                                                                QString name, int port,
                                                                CancellationToken cancel)
{
    ServiceMigrationManager *migration = m_migration.get();
    // Named before the await: a closure made inside the awaited expression is destroyed twice by
    // this compiler.
    OperationRunner::TypedOperation<ServiceMigrationReview> step = [migration, source, version, name,
                                                                    port](CancellationToken token) {
        return migration->review(source, version, name, port, std::move(token));
    };
    co_return co_await m_runner.runOperation(std::move(step), std::move(cancel));
}

QCoro::Task<ServiceInstance> AppServiceMigration::migrate(ServiceMigrationReview review,
                                                          CancellationToken cancel)
{
    ServiceMigrationManager *migration = m_migration.get();
    OperationRunner::TypedOperation<ServiceInstance> step = [migration, review](CancellationToken token) {
        return migration->migrate(review, std::move(token));
    };
    co_return co_await m_runner.runOperation(std::move(step), std::move(cancel));
}

} // namespace kiv
