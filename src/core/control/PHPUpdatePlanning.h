#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/control/PHPUpdatePlan.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

/// The rules of a PHP update plan that depend only on the installations and the sites: what the
/// runtime list becomes and which sites then run another PHP. No state.
namespace PHPUpdatePlanning {

/// A PHP site as the plan sees it.
struct PlannedSite
{
    QUuid id;
    QString name;
    std::optional<QString> pin; ///< the site's PHP version pin
    bool running = false;
};

/// The installations after installing `release` at `newPath`: unchanged when that executable is
/// already listed (always for a newer package of an installed version), else with the new
/// runtime added, as the only PHP default when `advancesDefault`.
std::vector<RuntimeInstallation> inventoryAfter(std::vector<RuntimeInstallation> installations,
                                                const RuntimeRelease &release, const QString &newPath,
                                                bool advancesDefault);

/// The sites whose PHP changes, in the given order: those that resolve to another executable
/// afterwards, and for a newer package of the source's version those that run the source
/// executable itself. A site whose pin resolves to nothing now, or afterwards, is left out.
/// Throws what resolving a pin against `after` throws.
std::vector<PHPUpdatePlan::SiteEffect> siteEffects(const std::vector<PlannedSite> &sites,
                                                   const std::vector<RuntimeInstallation> &installations,
                                                   const std::vector<RuntimeInstallation> &after,
                                                   const RuntimeRelease &release,
                                                   const RuntimeInstallation &source);

} // namespace PHPUpdatePlanning
} // namespace kiv
