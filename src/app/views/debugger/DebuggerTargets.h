#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

class AppViewState;
class RuntimeManager;
class SiteManager;

/// What the debugging pages (Xdebug and SPX) work on: the PHP sites and runtimes the managers
/// hold, and which of them a page shows.
namespace DebuggerTargets {

/// The PHP and Laravel sites, in the registry's order.
std::vector<Site> phpSites(const SiteManager &sites);
/// The installed PHP runtimes, in the inventory's order.
std::vector<RuntimeInstallation> phpRuntimes(const RuntimeManager &runtimes);
/// The site a page shows: the one it chose, else the window's selected site, else the first PHP
/// site; none only when there is no PHP site.
std::optional<Site> chosenSite(const SiteManager &sites, const AppViewState &viewState,
                               const std::optional<QUuid> &chosen);
/// The installed PHP runtime with `id`, if it is still installed.
std::optional<RuntimeInstallation> phpRuntime(const RuntimeManager &runtimes,
                                              const std::optional<QString> &id);

} // namespace DebuggerTargets
} // namespace kiv
