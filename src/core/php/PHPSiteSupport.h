#pragma once

#include "core/sites/SitePHPSupport.h"

namespace kiv {

/// The PHP configuration code as the site start uses it: profiles, PHP-FPM, workspaces, pools,
/// the site's gateway document and the router script.
namespace PHPSiteSupport {

/// The pieces for `SiteManager::Context::php`. SPX and the breakpoint watch stay empty until the
/// profiler code provides them; a site that asks for them then fails with their sentences.
SitePHPSupport make();

} // namespace PHPSiteSupport
} // namespace kiv
