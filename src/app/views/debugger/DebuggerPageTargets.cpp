#include "app/views/debugger/DebuggerPageTargets.h"

#include "app/support/PhpTargetPicker.h"
#include "app/views/debugger/DebuggerTargets.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

DebuggerPageTargets::DebuggerPageTargets(const SiteManager &sites, const RuntimeManager &runtimes,
                                         const AppViewState &viewState, const PhpTargetPicker &picker,
                                         RuntimeFallback fallback)
    : m_sites(sites)
    , m_runtimes(runtimes)
    , m_viewState(viewState)
    , m_picker(picker)
    , m_fallback(fallback)
{}

std::vector<Site> DebuggerPageTargets::phpSites() const
{
    return DebuggerTargets::phpSites(m_sites);
}

std::vector<RuntimeInstallation> DebuggerPageTargets::runtimes() const
{
    return DebuggerTargets::phpRuntimes(m_runtimes);
}

std::optional<Site> DebuggerPageTargets::site() const
{
    return DebuggerTargets::chosenSite(m_sites, m_viewState, m_picker.chosenSite());
}

std::optional<RuntimeInstallation> DebuggerPageTargets::runtime() const
{
    if (std::optional<RuntimeInstallation> chosen =
            DebuggerTargets::phpRuntime(m_runtimes, m_picker.chosenRuntime())) {
        return chosen;
    }
    if (const std::optional<Site> current = site()) {
        try {
            return m_runtimes.resolve(RuntimeFamily::php, current->phpVersion, current->path);
        } catch (const KIVError &) {
            // A pin that cannot be satisfied leaves the page without a runtime, as the site would be.
            return std::nullopt;
        }
    }
    std::optional<RuntimeInstallation> fallback = m_runtimes.defaultInstallation(RuntimeFamily::php);
    if (fallback || m_fallback == RuntimeFallback::defaultRuntime) {
        return fallback;
    }
    const std::vector<RuntimeInstallation> installed = runtimes();
    return installed.empty() ? std::nullopt : std::optional(installed.front());
}

} // namespace kiv
