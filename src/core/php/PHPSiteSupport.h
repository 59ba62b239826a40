#pragma once

#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/sites/SitePHPSupport.h"

namespace kiv {

/// The PHP configuration code as the site start uses it: profiles, PHP-FPM, workspaces, pools,
/// the site's gateway document and the router script.
namespace PHPSiteSupport {

/// The pieces for `SiteManager::Context::php`, including SPX and the watch of saved IDE breakpoints
/// from the profiler code. `phpPackages` proves which runtimes are KIV's own packages.
SitePHPSupport make(PrebuiltPHPDownload::Configuration phpPackages);

} // namespace PHPSiteSupport
} // namespace kiv
