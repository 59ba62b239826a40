#pragma once

#include <string>

#include <netinet/in.h>

namespace kiv::routing {

/// The network link of the helper's own that systemd-resolved attaches the `.test` name server
/// to. resolved uses a link's servers only while the link is up, has carrier and holds an
/// address of global scope, so the link is one end of a virtual Ethernet pair (a driver every
/// kernel of the distribution has, unlike the dummy driver) with both ends up and a link-local
/// /32 address on this end: no route to any network comes with it. The pair is made through
/// rtnetlink and deleted again when this object goes away.
class RouteLink
{
public:
    /// The link's name and its peer's; reserved for the helper.
    static constexpr const char *name = "kiv-test";
    static constexpr const char *peerName = "kiv-test-peer";

    /// Makes the pair. A pair of these names left by a helper that did not end cleanly is
    /// deleted first. Throws HelperError.
    static RouteLink create();

    RouteLink(RouteLink &&other) noexcept;
    RouteLink &operator=(RouteLink &&) = delete;
    RouteLink(const RouteLink &) = delete;
    RouteLink &operator=(const RouteLink &) = delete;
    /// Deletes the pair (deleting one end takes the other with it).
    ~RouteLink();

    int index() const { return m_index; }

private:
    explicit RouteLink(int index);

    int m_index = 0;
};

} // namespace kiv::routing
