#pragma once

#include <string>
#include <vector>

#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// Runs a short probe program without standard input and returns its standard output. Fails
/// like the app's process runner: the tail of its error output (or "The command exited with
/// status N.") for a non-zero exit, and a stop after `timeoutSeconds`. Throws FrontError.
std::string runProbe(const std::string &executable, const std::vector<std::string> &arguments,
                     const Environment &environment, int timeoutSeconds);

} // namespace kiv::front
