#pragma once

#include "routing-helper/ResolvedBus.h"
#include "routing-helper/RouteLink.h"

namespace kiv::routing {

/// The route of `.test` names to 127.0.0.1 port 53 through systemd-resolved while the helper
/// runs: the helper's own link, and resolved's settings for it. Other names keep going where
/// they went before. Taken away again when this object goes away.
class TestDomainRoute
{
public:
    /// Makes the link and configures resolved on it; a failure leaves neither behind. Throws
    /// HelperError.
    static TestDomainRoute establish(ResolvedBus bus);

    TestDomainRoute(TestDomainRoute &&) noexcept = default;
    TestDomainRoute &operator=(TestDomainRoute &&) = delete;
    TestDomainRoute(const TestDomainRoute &) = delete;
    TestDomainRoute &operator=(const TestDomainRoute &) = delete;
    ~TestDomainRoute();

private:
    TestDomainRoute(ResolvedBus bus, RouteLink link);

    ResolvedBus m_bus;
    RouteLink m_link;
};

} // namespace kiv::routing
