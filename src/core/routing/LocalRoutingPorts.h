#pragma once

#include <cstdint>
#include <optional>

namespace kiv {

/// The loopback ports of local routing: the gateway's HTTP and HTTPS servers, the DNS server, and
/// the ports browsers use, which the routing helper relays to the loopback ones. The helper relays
/// exactly `standard()`, so the app uses no other set; tests choose free ports.
struct LocalRoutingPorts
{
    std::int64_t http = 15'800;
    std::int64_t https = 15'443;
    std::uint16_t dns = 15'353;
    std::int64_t exposedHTTP = 80;
    /// Written into the HTTP-to-HTTPS redirects unless it is 443.
    std::int64_t exposedHTTPS = 443;

    /// 15800, 15443, 15353, exposed on 80 and 443.
    static LocalRoutingPorts standard();
    /// An absent exposed port is the loopback port itself.
    static LocalRoutingPorts make(std::int64_t http, std::int64_t https, std::uint16_t dns,
                                  std::optional<std::int64_t> exposedHTTP = std::nullopt,
                                  std::optional<std::int64_t> exposedHTTPS = std::nullopt);

    /// HTTP and HTTPS within 1024 ... 65535, DNS at least 1024, all three different.
    bool areDistinctUnprivileged() const;

    friend bool operator==(const LocalRoutingPorts &, const LocalRoutingPorts &) = default;
};

} // namespace kiv
