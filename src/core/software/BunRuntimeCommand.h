#pragma once

#include <set>

#include <QString>

namespace kiv {

/// How KIV runs a managed Bun program.
namespace BunRuntimeCommand {

/// The environment variables removed when a Bun program is probed, read afresh from the current
/// environment on every call: every variable named "DYLD_…", the dynamic loader's library
/// injection ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT") and "BUN_OPTIONS", any of which would
/// make the probed program load or run something other than what was verified.
std::set<QString> probeRemovingEnvironment();

} // namespace BunRuntimeCommand
} // namespace kiv
