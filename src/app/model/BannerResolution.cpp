#include "app/model/BannerResolution.h"

#include <QPointer>

#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv::BannerResolution {

OperationRunner::Resolution siteRuns(SiteManager &sites, QUuid site)
{
    return [manager = QPointer<SiteManager>(&sites), site] {
        if (!manager) {
            return false;
        }
        for (const Site &record : manager->sites()) {
            if (record.id == site) {
                return manager->state(record).phase() == SiteState::Phase::running;
            }
        }
        return false;
    };
}

OperationRunner::Resolution serviceRuns(ServiceManager &services, QUuid instance)
{
    return [manager = QPointer<ServiceManager>(&services), instance] {
        return manager && manager->status(instance).isRunning();
    };
}

} // namespace kiv::BannerResolution
