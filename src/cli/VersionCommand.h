#pragma once

#include <optional>
#include <string>

#include <QStringList>

#include "core/packages/trust/PackageSource.h"

namespace kiv {

/// `kiv version [--json]` and `kiv versions [--json]`: prints the version report of the data
/// root the command line uses; a version is authenticated by the catalogues of the host that data
/// root trusts (`build`, unless the app recorded another there: TrustedPackageOrigin). Reads
/// only; starts no program and uses no network. Throws KIVError for any other argument list.
void runVersionCommand(const QStringList &arguments, const PackageSource &build);

/// When the app serving the data root `root` (when one runs, as this user) runs a program whose
/// file has been replaced since it started, what to say of it: an update only when the program
/// now installed is a newer build than the one running (each asked with --version). Sends the app
/// nothing.
std::optional<std::string> runningAppReplacement(const std::string &root);

} // namespace kiv
