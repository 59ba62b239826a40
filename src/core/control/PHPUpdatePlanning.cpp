#include "core/control/PHPUpdatePlanning.h"

#include <algorithm>
#include <map>

#include "core/foundation/KIVError.h"
#include "core/software/RuntimeProject.h"

namespace kiv::PHPUpdatePlanning {

std::vector<RuntimeInstallation> inventoryAfter(std::vector<RuntimeInstallation> installations,
                                                const RuntimeRelease &release, const QString &newPath,
                                                bool advancesDefault)
{
    const bool listed =
        std::any_of(installations.begin(), installations.end(), [&](const RuntimeInstallation &entry) {
            return entry.family == RuntimeFamily::php && entry.executablePath == newPath;
        });
    if (listed) {
        return installations;
    }
    if (advancesDefault) {
        for (RuntimeInstallation &entry : installations) {
            if (entry.family == RuntimeFamily::php) {
                entry.isDefault = false;
            }
        }
    }
    installations.push_back(RuntimeInstallation::make(RuntimeFamily::php, release.version, newPath,
                                                      managedRuntimeSource, advancesDefault));
    return installations;
}

std::vector<PHPUpdatePlan::SiteEffect> siteEffects(const std::vector<PlannedSite> &sites,
                                                   const std::vector<RuntimeInstallation> &installations,
                                                   const std::vector<RuntimeInstallation> &after,
                                                   const RuntimeRelease &release,
                                                   const RuntimeInstallation &source)
{
    const std::map<QString, QString> noAliases;
    std::vector<PHPUpdatePlan::SiteEffect> effects;
    for (const PlannedSite &site : sites) {
        std::optional<RuntimeProjectPin> pin;
        if (site.pin) {
            pin = RuntimeProjectPin{*site.pin, std::nullopt};
        }
        std::optional<RuntimeInstallation> current;
        try {
            current = RuntimeProject::resolve(installations, RuntimeFamily::php, pin, noAliases);
        } catch (const KIVError &) {
            continue; // nothing satisfies its pin now, so the update cannot change what it runs
        }
        if (!current) {
            continue;
        }
        const std::optional<RuntimeInstallation> updated =
            RuntimeProject::resolve(after, RuntimeFamily::php, pin, noAliases);
        if (!updated) {
            continue;
        }
        const bool replacesItsExecutable =
            release.version == source.version && current->executablePath == source.executablePath;
        if (updated->executablePath != current->executablePath || replacesItsExecutable) {
            effects.push_back(PHPUpdatePlan::SiteEffect{site.id, site.name, current->version,
                                                        updated->version, site.running});
        }
    }
    return effects;
}

} // namespace kiv::PHPUpdatePlanning
