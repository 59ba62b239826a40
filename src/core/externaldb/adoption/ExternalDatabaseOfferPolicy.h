#pragma once

#include <vector>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"

namespace kiv::ExternalDatabaseOfferPolicy {

/// Whether a found server is worth offering without being asked: it runs, or its data folder
/// holds databases of the user's beside the engine's own. A system package that was installed
/// and never used is neither, and stays for the wizard's own list. Blocking (a loopback connect
/// and a folder listing); never throws.
bool isWorthOffering(const ExternalDatabaseConnection &candidate);

/// The user's databases in a stopped server's data folder: true when one is there, false when
/// none is or the folder cannot be read.
bool holdsUserDatabases(ServiceKind kind, const QString &dataDirectory);

/// `candidates` without those not worth offering, in their order.
std::vector<ExternalDatabaseConnection> worthOffering(std::vector<ExternalDatabaseConnection> candidates);

} // namespace kiv::ExternalDatabaseOfferPolicy
