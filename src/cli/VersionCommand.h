#pragma once

#include <string>

#include <QStringList>

#include "core/packages/trust/PackageSource.h"

namespace kiv {

/// `kiv version [--json]` and `kiv versions [--json]`: prints the version report of the data
/// root the command line uses; a version is authenticated by the catalogues of the host that data
/// root trusts (`build`, unless the app recorded another there: TrustedPackageOrigin). Reads
/// only; starts no program and uses no network. Throws KIVError for any other argument list.
void runVersionCommand(const QStringList &arguments, const PackageSource &build);

/// Whether the app serving the data root `root` (when one runs, as this user) runs a program
/// whose file an upgrade has replaced since it started. Sends it nothing.
bool runningAppWasReplaced(const std::string &root);

} // namespace kiv
