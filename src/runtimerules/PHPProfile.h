#pragma once

#include <optional>
#include <string>

#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// The variables that make a PHP read its private KIV configuration profile, or nothing when the
/// executable has no profile. Refuses a profile that belongs to another executable or whose
/// folders were replaced, so no PHP runs with a damaged profile. Throws FrontError.
std::optional<Environment> phpProfileEnvironment(const std::string &executable, const std::string &root);

} // namespace kiv::front
