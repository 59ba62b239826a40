#include "core/runtimes/RuntimeSources.h"

#include <algorithm>

#include "core/software/RuntimeProject.h"

namespace kiv::RuntimeSources {

namespace {

std::vector<RuntimeInstallation> orderedWhere(const std::vector<RuntimeInstallation> &installations,
                                              RuntimeFamily family, bool managed)
{
    std::vector<RuntimeInstallation> kept;
    for (RuntimeInstallation &installation : RuntimeProject::orderedInstallations(installations, family)) {
        if (installation.isManaged() == managed) {
            kept.push_back(std::move(installation));
        }
    }
    return kept;
}

/// In the line of `external`, not older than it, and a pre-release only for a pre-release.
bool canReplace(const RuntimeInstallation &external, const QString &version)
{
    const RuntimeFamily family = external.family;
    return RuntimeRelease::releaseLine(family, version) ==
               RuntimeRelease::releaseLine(family, external.version) &&
           compareVersions(family, version, external.version) >= 0 &&
           (external.isPrerelease() || !isPrereleaseVersion(family, version));
}

} // namespace

std::vector<RuntimeInstallation> managedInstallations(const std::vector<RuntimeInstallation> &installations,
                                                      RuntimeFamily family)
{
    return orderedWhere(installations, family, true);
}

std::vector<RuntimeInstallation> externalInstallations(const std::vector<RuntimeInstallation> &installations,
                                                       RuntimeFamily family)
{
    return orderedWhere(installations, family, false);
}

std::optional<RuntimeInstallation> managedReplacement(const RuntimeInstallation &installation,
                                                      const std::vector<RuntimeInstallation> &installations)
{
    if (installation.isManaged()) {
        return std::nullopt;
    }
    for (RuntimeInstallation &managed : managedInstallations(installations, installation.family)) {
        if (canReplace(installation, managed.version)) {
            return std::move(managed);
        }
    }
    return std::nullopt;
}

std::optional<RuntimeRelease> downloadableReplacement(const RuntimeInstallation &installation,
                                                      const std::vector<RuntimeRelease> &releases)
{
    if (installation.isManaged()) {
        return std::nullopt;
    }
    std::vector<RuntimeRelease> collected;
    for (const RuntimeRelease &release : releases) {
        if (release.family == installation.family && !release.isInstalled &&
            canReplace(installation, release.version)) {
            collected.push_back(release);
        }
    }
    std::stable_sort(
        collected.begin(), collected.end(), [](const RuntimeRelease &first, const RuntimeRelease &second) {
            if (const auto order = compareVersions(first.family, first.version, second.version); order != 0) {
                return order > 0;
            }
            return first.id() < second.id();
        });
    if (collected.empty()) {
        return std::nullopt;
    }
    return collected.front();
}

std::optional<TransitionTarget> transitionTarget(const RuntimeInstallation &installation,
                                                 const std::vector<RuntimeInstallation> &installations,
                                                 const std::vector<RuntimeRelease> &releases)
{
    std::optional<RuntimeInstallation> managed = managedReplacement(installation, installations);
    std::optional<RuntimeRelease> release = downloadableReplacement(installation, releases);
    if (!release) {
        return managed ? std::optional<TransitionTarget>(std::move(*managed)) : std::nullopt;
    }
    if (!managed) {
        return TransitionTarget(std::move(*release));
    }
    const auto order = compareVersions(installation.family, release->version, managed->version);
    if (order > 0 || (order == 0 && release->isPackageUpdate())) {
        return TransitionTarget(std::move(*release));
    }
    return TransitionTarget(std::move(*managed));
}

} // namespace kiv::RuntimeSources
