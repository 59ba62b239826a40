#include "core/sites/SitePortRanges.h"

namespace kiv {

SitePortRanges SitePortRanges::standard()
{
    return {.firstHTTP = 8100, .lastHTTP = 8999, .firstHTTPS = 9100, .lastHTTPS = 9999};
}

} // namespace kiv
