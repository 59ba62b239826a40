#pragma once

#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/runtimes/RuntimeContext.h"

namespace kiv {

/// What the runtime manager needs of the PHP configuration and extension code for the managed
/// PHP runtimes it installs and updates, built from that code. The program entry hands these to
/// the manager's context; the runtime code cannot include the PHP code itself.
namespace ManagedPHPRuntimeSteps {

/// Settings and extension carry-over, the included extensions, and the engine update
/// (snapshot and restore, kit activation, profile, PHP-FPM lookup). `sources` are the kit's
/// download sources.
RuntimeContext::PHPRuntimeSteps make(ManagedPHPInstaller::Sources sources);

/// Whether a managed runtime's extension-kit receipt is current (for the release's package).
bool hasCurrentRecipe(const RuntimeInstallation &installation, const QString &root,
                      const std::optional<QString> &packageID);

} // namespace ManagedPHPRuntimeSteps
} // namespace kiv
