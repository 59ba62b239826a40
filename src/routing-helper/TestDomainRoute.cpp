#include "routing-helper/TestDomainRoute.h"

#include <utility>

namespace kiv::routing {

TestDomainRoute TestDomainRoute::establish(ResolvedBus bus)
{
    RouteLink link = RouteLink::create();
    try {
        bus.routeTestDomain(link.index());
    } catch (...) {
        bus.revertLink(link.index());
        throw; // the link is deleted on the way out
    }
    return TestDomainRoute(std::move(bus), std::move(link));
}

TestDomainRoute::TestDomainRoute(ResolvedBus bus, RouteLink link)
    : m_bus(std::move(bus))
    , m_link(std::move(link))
{}

TestDomainRoute::~TestDomainRoute()
{
    // Reverting first makes resolved drop the settings at once; deleting the link alone would
    // leave them until resolved notices the link is gone.
    if (m_link.index() != 0) {
        m_bus.revertLink(m_link.index());
    }
}

} // namespace kiv::routing
