#include "app/views/debugger/DebuggerTargets.h"

#include <algorithm>

#include "app/model/AppViewState.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv::DebuggerTargets {

std::vector<Site> phpSites(const SiteManager &sites)
{
    std::vector<Site> found;
    for (const Site &candidate : sites.sites()) {
        if (candidate.kind == SiteKind::laravel || candidate.kind == SiteKind::php) {
            found.push_back(candidate);
        }
    }
    return found;
}

std::vector<RuntimeInstallation> phpRuntimes(const RuntimeManager &runtimes)
{
    std::vector<RuntimeInstallation> found;
    for (const RuntimeInstallation &installation : runtimes.installations()) {
        if (installation.family == RuntimeFamily::php) {
            found.push_back(installation);
        }
    }
    return found;
}

std::optional<Site> chosenSite(const SiteManager &sites, const AppViewState &viewState,
                               const std::optional<QUuid> &chosen)
{
    const std::vector<Site> candidates = phpSites(sites);
    for (const std::optional<QUuid> &wanted : {chosen, viewState.selectedSiteID()}) {
        if (!wanted) {
            continue;
        }
        const auto found = std::find_if(candidates.begin(), candidates.end(),
                                        [&](const Site &candidate) { return candidate.id == *wanted; });
        if (found != candidates.end()) {
            return *found;
        }
    }
    return candidates.empty() ? std::nullopt : std::optional(candidates.front());
}

std::optional<RuntimeInstallation> phpRuntime(const RuntimeManager &runtimes,
                                              const std::optional<QString> &id)
{
    if (!id) {
        return std::nullopt;
    }
    const std::vector<RuntimeInstallation> installed = phpRuntimes(runtimes);
    const auto found =
        std::find_if(installed.begin(), installed.end(),
                     [&](const RuntimeInstallation &candidate) { return candidate.id() == *id; });
    return found == installed.end() ? std::nullopt : std::optional(*found);
}

} // namespace kiv::DebuggerTargets
