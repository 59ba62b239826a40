#pragma once

#include "core/sites/SitePHPSupport.h"

namespace kiv {

/// The PHP configuration code as the site start uses it: profiles, PHP-FPM, workspaces, pools,
/// the site's gateway document and the router script.
namespace PHPSiteSupport {

/// The pieces for `SiteManager::Context::php`, including SPX and the watch of saved IDE breakpoints
/// from the profiler code.
SitePHPSupport make();

} // namespace PHPSiteSupport
} // namespace kiv
