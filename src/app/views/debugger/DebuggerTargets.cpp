#include "app/views/debugger/DebuggerTargets.h"

#include <algorithm>

#include "app/model/AppModel.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv::DebuggerTargets {

std::vector<Site> phpSites(AppModel &model)
{
    std::vector<Site> sites;
    for (const Site &candidate : model.sites().sites()) {
        if (candidate.kind == SiteKind::laravel || candidate.kind == SiteKind::php) {
            sites.push_back(candidate);
        }
    }
    return sites;
}

std::vector<RuntimeInstallation> phpRuntimes(AppModel &model)
{
    std::vector<RuntimeInstallation> found;
    for (const RuntimeInstallation &installation : model.runtimes().installations()) {
        if (installation.family == RuntimeFamily::php) {
            found.push_back(installation);
        }
    }
    return found;
}

std::optional<Site> chosenSite(AppModel &model, const std::optional<QUuid> &chosen)
{
    const std::vector<Site> sites = phpSites(model);
    for (const std::optional<QUuid> &wanted : {chosen, model.viewState().selectedSiteID()}) {
        if (!wanted) {
            continue;
        }
        const auto found = std::find_if(sites.begin(), sites.end(),
                                        [&](const Site &candidate) { return candidate.id == *wanted; });
        if (found != sites.end()) {
            return *found;
        }
    }
    return sites.empty() ? std::nullopt : std::optional(sites.front());
}

std::optional<RuntimeInstallation> phpRuntime(AppModel &model, const std::optional<QString> &id)
{
    if (!id) {
        return std::nullopt;
    }
    const std::vector<RuntimeInstallation> installed = phpRuntimes(model);
    const auto found =
        std::find_if(installed.begin(), installed.end(),
                     [&](const RuntimeInstallation &candidate) { return candidate.id() == *id; });
    return found == installed.end() ? std::nullopt : std::optional(*found);
}

} // namespace kiv::DebuggerTargets
