#pragma once

#include <optional>

#include <QString>

namespace kiv {

struct RuntimeInstallation;
namespace PHPReleaseCompatibility {
struct Profile;
}

/// The compatibility profile a managed PHP runtime carries beside its programs, which states
/// what its build holds. Read anew on every call; never fails: an absent, oversized or damaged
/// file is no profile.
namespace PHPInstalledProfile {

std::optional<PHPReleaseCompatibility::Profile> read(const RuntimeInstallation &installation);
/// Whether the runtime's profile marks the shared module `module` ("spx") as one its build
/// cannot have.
bool lacksSharedModule(const RuntimeInstallation &installation, const QString &module);

} // namespace PHPInstalledProfile
} // namespace kiv
