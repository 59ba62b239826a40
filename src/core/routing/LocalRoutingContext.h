#pragma once

#include <QString>

#include "core/foundation/DataRoot.h"
#include "core/routing/LocalRoutingManager.h"
#include "platform/servicemanagement/SystemdHelperUnits.h"

namespace kiv {

/// The context the app runs its routing manager with: caddy and mkcert as `KIVPaths::executable`
/// finds them, the gateway certificate made under the local authority of the data root, the
/// standard ports, and the routing helper registered as systemd units that run `helperProgram`
/// for the current user and relay to this user's gateway, changed through the helper-setup program
/// beside `helperProgram` unless the location names another. The caller adds what it owns (the PHP
/// clean-ups) and tests replace the ports, the unit location and the inspected places.
namespace LocalRoutingContext {

LocalRoutingManager::Context
make(DataRoot root, QString helperProgram,
     SystemdHelperUnits::Location location = SystemdHelperUnits::systemLocation());

} // namespace LocalRoutingContext
} // namespace kiv
