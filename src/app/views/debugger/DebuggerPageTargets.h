#pragma once

#include <optional>
#include <vector>

#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

class AppViewState;
class PhpTargetPicker;
class RuntimeManager;
class SiteManager;

/// What a debugging page (Xdebug or SPX) works on, from what its picker holds: the PHP sites and
/// runtimes there are, the site it shows and the runtime in effect. Holds no state of its own.
class DebuggerPageTargets
{
public:
    /// Where the runtime comes from when nothing is picked and no site is shown.
    enum class RuntimeFallback
    {
        defaultRuntime,          ///< the default PHP, if any
        defaultOrFirstInstalled, ///< the default PHP, else the first installed one
    };

    /// The managers, the view state and `picker` outlive this.
    DebuggerPageTargets(const SiteManager &sites, const RuntimeManager &runtimes,
                        const AppViewState &viewState, const PhpTargetPicker &picker,
                        RuntimeFallback fallback);

    std::vector<Site> phpSites() const;
    std::vector<RuntimeInstallation> runtimes() const;
    /// The site picked, else the sites page's selection, else the first PHP site.
    std::optional<Site> site() const;
    /// The runtime picked, else the one the site resolves to (none when its pin cannot be
    /// satisfied), else the fallback.
    std::optional<RuntimeInstallation> runtime() const;

private:
    const SiteManager &m_sites;
    const RuntimeManager &m_runtimes;
    const AppViewState &m_viewState;
    const PhpTargetPicker &m_picker;
    RuntimeFallback m_fallback;
};

} // namespace kiv
