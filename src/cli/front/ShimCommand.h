#pragma once

#include <string>

#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// The command a shim runs, built from `<root>/runtime-inventory.json` as the app last left it;
/// a managed Bun is proven by the full client before it may run. Throws FrontError, first when
/// the inventory is missing.
RuntimeCommand buildShimCommand(Tool tool, const std::string &directory, const std::string &root,
                                const Environment &environment);

} // namespace kiv::front
