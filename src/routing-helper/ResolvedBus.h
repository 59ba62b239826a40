#pragma once

#include <optional>

struct sd_bus;

namespace kiv::routing {

/// The helper's connection to the system bus, to tell systemd-resolved where `.test` names go.
/// It changes only the settings of the link it is given; the global servers and every other link
/// stay as they are.
class ResolvedBus
{
public:
    /// A connection to the system bus; nothing when there is no bus to connect to.
    static std::optional<ResolvedBus> open();

    ResolvedBus(ResolvedBus &&other) noexcept;
    ResolvedBus &operator=(ResolvedBus &&) = delete;
    ResolvedBus(const ResolvedBus &) = delete;
    ResolvedBus &operator=(const ResolvedBus &) = delete;
    ~ResolvedBus();

    /// Whether systemd-resolved holds its name on the bus. Asking does not start it.
    bool resolvedRuns();
    /// Gives the link the name server 127.0.0.1 (port 53) for the routing-only domain `test`
    /// and keeps every other name off it (no default route, no multicast name protocols).
    /// Waits up to 5 s for resolved to learn of a link just made. Throws HelperError.
    void routeTestDomain(int linkIndex);
    /// Drops every setting of the link again; failures are ignored.
    void revertLink(int linkIndex) noexcept;

private:
    explicit ResolvedBus(sd_bus *bus);

    sd_bus *m_bus = nullptr;
};

} // namespace kiv::routing
