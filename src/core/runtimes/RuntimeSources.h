#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

/// Tells the runtimes KIV manages from those it only found, and finds what an external runtime
/// can be switched to: a managed runtime of its release line, or a catalogue release of that line.
/// Pure functions.
namespace RuntimeSources {

/// Switch to an installed managed runtime, or download a release and switch to it.
using TransitionTarget = std::variant<RuntimeInstallation, RuntimeRelease>;

/// The family's managed installations in preference order.
std::vector<RuntimeInstallation> managedInstallations(const std::vector<RuntimeInstallation> &installations,
                                                      RuntimeFamily family);
/// The family's external installations in preference order.
std::vector<RuntimeInstallation> externalInstallations(const std::vector<RuntimeInstallation> &installations,
                                                       RuntimeFamily family);

/// For an external installation: the newest managed installation of its line that is not older
/// and, unless the installation is itself a pre-release, not a pre-release. Nothing for a
/// managed installation.
std::optional<RuntimeInstallation> managedReplacement(const RuntimeInstallation &installation,
                                                      const std::vector<RuntimeInstallation> &installations);
/// For an external installation: the newest release of its line that is not installed, not older
/// and passes the same pre-release rule; between equal versions the smaller id.
std::optional<RuntimeRelease> downloadableReplacement(const RuntimeInstallation &installation,
                                                      const std::vector<RuntimeRelease> &releases);
/// The managed replacement, unless the downloadable one is newer or a new build of the same
/// version. Nothing for a managed installation.
std::optional<TransitionTarget> transitionTarget(const RuntimeInstallation &installation,
                                                 const std::vector<RuntimeInstallation> &installations,
                                                 const std::vector<RuntimeRelease> &releases);

} // namespace RuntimeSources
} // namespace kiv
