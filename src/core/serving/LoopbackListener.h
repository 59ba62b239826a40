#pragma once

#include <cstdint>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

/// A TCP listener on 127.0.0.1, made as every server of a site is made (with address reuse).
struct LoopbackListener
{
    FileDescriptor socket; ///< open when listening
    bool socketCreated = false;
    int error = 0; ///< the system's error number of the step that failed

    /// Creates, binds and listens; `socketFlags` are added to the socket's type (SOCK_NONBLOCK).
    static LoopbackListener listen(std::uint16_t port, int backlog, int socketFlags = 0);
};

} // namespace kiv
