#pragma once

#include <cstdint>

namespace kiv {

/// Where a new site's ports are chosen: the first free HTTP port from `firstHTTP` to `lastHTTP`,
/// the first free HTTPS port from `firstHTTPS` to `lastHTTPS`.
struct SitePortRanges
{
    std::int64_t firstHTTP = 0;
    std::int64_t lastHTTP = 0;
    std::int64_t firstHTTPS = 0;
    std::int64_t lastHTTPS = 0;
    /// 8100 to 8999 and 9100 to 9999, the app's.
    static SitePortRanges standard();
};

} // namespace kiv
