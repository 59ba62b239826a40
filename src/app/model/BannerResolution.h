#pragma once

#include <QUuid>

#include "app/model/OperationRunner.h"

namespace kiv {

class ServiceManager;
class SiteManager;

/// The resolutions of a failed start for `OperationRunner::perform`: the banner's failure goes
/// once the site or service runs, whichever road started it.
namespace BannerResolution {

/// True once the site `site` runs; false once `sites` is gone.
OperationRunner::Resolution siteRuns(SiteManager &sites, QUuid site);
/// True once the service instance `instance` runs; false once `services` is gone.
OperationRunner::Resolution serviceRuns(ServiceManager &services, QUuid instance);

} // namespace BannerResolution

} // namespace kiv
