#pragma once

#include <memory>
#include <optional>

#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/sites/SiteManager.h"

namespace kiv {

/// The contexts the app's managers are built with: the production wiring of every domain's
/// pluggable steps to the code that carries them out, from the package hosts of this build. (What
/// the window's pages are handed from the built managers is app/shell/AreaContexts.)
namespace ManagerWiring {

/// `session`: what the downloads go through; none: the system's trust store, no proxy.
RuntimeContext runtimes(const DataRoot &root, const PackageSources &sources,
                        const std::optional<NetworkSessionConfiguration> &session);
SiteManager::Context sites(const DataRoot &root, const PackageSources &sources, const SitePortRanges &ports);
std::unique_ptr<ServiceEngineSource>
serviceEngines(const DataRoot &root, const PackageSources &sources,
               const std::optional<NetworkSessionConfiguration> &session);
/// Local routing with the routing helper `helperProgram` registered as systemd units.
LocalRoutingManager::Context routing(const DataRoot &root, const QString &helperProgram);

} // namespace ManagerWiring
} // namespace kiv
