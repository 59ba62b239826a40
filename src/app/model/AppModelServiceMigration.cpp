// Moving databases into new managed instances over the app's one service registry: the migration of
// SQL services to a newer engine release, and copies from servers outside KIV.
#include "app/model/AppModel.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

namespace kiv {

void AppModel::createServiceMigration()
{
    const auto packages = m_settings.sources.signedPackages.as<PrebuiltServiceDownload::Configuration>();
    m_serviceMigration = std::make_unique<ServiceMigrationManager>(m_services.get(), packages);
    // Before any service starts: a migration the app's last run cut short left its half-made
    // services on the list.
    m_serviceMigration->recoverInterruptedMigrations();
    m_databaseCopies = std::make_unique<ExternalDatabaseCopyManager>(m_services.get(), packages);
}

std::unique_ptr<ExternalDatabaseCopyManager> AppModel::makeDatabaseCopier()
{
    return std::make_unique<ExternalDatabaseCopyManager>(
        m_services.get(), m_settings.sources.signedPackages.as<PrebuiltServiceDownload::Configuration>());
}

ExternalDatabaseClient::Context AppModel::databaseClientContext() const
{
    return {m_services->root().path(),
            m_settings.sources.signedPackages.as<PrebuiltServiceDownload::Configuration>(),
            ExternalDatabaseClient::SearchPlaces::standard()};
}

} // namespace kiv
