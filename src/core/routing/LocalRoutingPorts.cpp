#include "core/routing/LocalRoutingPorts.h"

namespace kiv {

namespace {

bool isUnprivileged(std::int64_t port)
{
    return port >= 1024 && port <= 65'535;
}

} // namespace

LocalRoutingPorts LocalRoutingPorts::standard()
{
    return LocalRoutingPorts{};
}

LocalRoutingPorts LocalRoutingPorts::make(std::int64_t http, std::int64_t https, std::uint16_t dns,
                                          std::optional<std::int64_t> exposedHTTP,
                                          std::optional<std::int64_t> exposedHTTPS)
{
    return LocalRoutingPorts{
        .http = http,
        .https = https,
        .dns = dns,
        .exposedHTTP = exposedHTTP.value_or(http),
        .exposedHTTPS = exposedHTTPS.value_or(https),
    };
}

bool LocalRoutingPorts::areDistinctUnprivileged() const
{
    return isUnprivileged(http) && isUnprivileged(https) && dns >= 1024 && http != https && http != dns &&
           https != dns;
}

} // namespace kiv
