#pragma once

#include <cstdint>

#include <QByteArray>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

/// One answer of the built-in static server: the status line and headers, then either a body in
/// memory or a stretch of an open file, which is sent from the file and never read whole.
struct SiteStaticResponse
{
    QByteArray head;     ///< status line, headers and the blank line
    QByteArray body;     ///< a body held in memory (folder listings)
    FileDescriptor file; ///< when open: the body is `length` bytes of it from `offset`
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

} // namespace kiv
