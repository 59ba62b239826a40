#pragma once

#include <map>
#include <string>
#include <vector>

namespace kiv::routing {

/// The listening sockets that systemd handed over at start (LISTEN_FDS, LISTEN_PID and
/// LISTEN_FDNAMES), grouped by name. The variables are removed from the environment so that
/// no child sees them.
class ActivatedSockets
{
public:
    /// Takes the sockets; throws HelperError when systemd's variables cannot be read.
    static ActivatedSockets take();

    /// The one descriptor under `name`; throws HelperError unless exactly one exists.
    int only(const std::string &name) const;

private:
    std::map<std::string, std::vector<int>> m_byName;
};

} // namespace kiv::routing
