#pragma once

#include <cstdint>

namespace kiv {

/// Whether a TCP port on 127.0.0.1 is free, asked just before something is started on it.
namespace SitePort {

/// True when a listener could bind and listen on 127.0.0.1:`port` now (with address reuse, as
/// every server of ours binds). Ports below 1024 and above 65535 are never available and are not
/// probed. The answer is a snapshot: nothing is reserved. Any thread. The probe only binds, so a
/// server starting on the port meanwhile is never refused by it; a server that is starting is
/// not seen until it listens: wait for one with `acceptsConnections`.
bool isAvailable(std::int64_t port);

/// True when something listening on 127.0.0.1:`port` takes a connection now; the connection is
/// closed at once without a byte sent. Waits at most a few milliseconds. Any thread.
bool acceptsConnections(std::int64_t port);

} // namespace SitePort
} // namespace kiv
