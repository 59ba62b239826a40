#include "routing-helper/ActivatedSockets.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

#include "routing-helper/HelperError.h"

namespace kiv::routing {

namespace {

constexpr const char *socketUnavailable = "A required systemd loopback socket is unavailable.";

} // namespace

ActivatedSockets ActivatedSockets::take()
{
    char **names = nullptr;
    const int count = ::sd_listen_fds_with_names(1, &names);
    if (count < 0) {
        throw HelperError(socketUnavailable, -count);
    }
    ActivatedSockets sockets;
    for (int index = 0; index < count; ++index) {
        sockets.m_byName[names[index]].push_back(SD_LISTEN_FDS_START + index);
        std::free(names[index]);
    }
    std::free(names);
    return sockets;
}

int ActivatedSockets::only(const std::string &name) const
{
    const auto found = m_byName.find(name);
    if (found == m_byName.end() || found->second.size() != 1) {
        throw HelperError(socketUnavailable, 0);
    }
    return found->second.front();
}

} // namespace kiv::routing
