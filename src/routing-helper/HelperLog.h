#pragma once

#include <string_view>

namespace kiv::routing {

/// Writes one line to standard error (the journal, under systemd) in a single write, so that
/// lines of concurrent relay workers never interleave.
void logLine(std::string_view line);

} // namespace kiv::routing
