#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kiv::routing {

/// Runs `command` (an absolute program path and its arguments, no shell) with a clean
/// environment and standard input from /dev/null, killing it after `timeout`. An empty command
/// does nothing. A failure is logged, never thrown: the resolver file itself is in place either
/// way, and the resolver picks it up at its next start.
void reloadResolver(const std::vector<std::string> &command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace kiv::routing
