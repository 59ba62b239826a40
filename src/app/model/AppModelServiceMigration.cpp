// The migration of SQL services to a newer engine release, over the app's one service registry.
#include "app/model/AppModel.h"
#include "core/externaldb/ServiceMigrationManager.h"
#include "core/packages/services/PrebuiltServiceDownload.h"

namespace kiv {

void AppModel::createServiceMigration()
{
    m_serviceMigration = std::make_unique<ServiceMigrationManager>(
        m_services.get(), m_settings.sources.signedPackages.as<PrebuiltServiceDownload::Configuration>());
}

} // namespace kiv
