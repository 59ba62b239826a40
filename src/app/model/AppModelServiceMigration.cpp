// Moving databases into new managed instances over the app's one service registry: the migration of
// SQL services to a newer engine release, and copies from servers outside KIV.
#include "app/model/AppModel.h"
#include "core/externaldb/ExternalDatabaseCopyManager.h"
#include "core/externaldb/ServiceMigrationManager.h"
#include "core/packages/services/PrebuiltServiceDownload.h"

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

} // namespace kiv
