#include "core/serving/SitePort.h"

#include "core/serving/LoopbackListener.h"

namespace kiv::SitePort {

bool isAvailable(std::int64_t port)
{
    if (port < 1024 || port > 65'535) {
        return false;
    }
    // The probe's socket closes as the listener goes out of scope: nothing is reserved.
    return LoopbackListener::listen(static_cast<std::uint16_t>(port), 1).socket.isOpen();
}

} // namespace kiv::SitePort
