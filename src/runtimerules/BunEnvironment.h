#pragma once

#include <string>
#include <vector>

#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// What KIV sets up around a Bun run: private folders per major version under the data root,
/// no loader variables or BUN_OPTIONS, no upgrade check, and no self-upgrade of a Bun that KIV
/// installed from its signed catalogue.
namespace BunEnvironment {

/// `<root>/bun-user/<major>`, the folder BUN_INSTALL names.
std::string userFolder(const std::string &root, const std::string &version);
/// `inherited` with Bun's folder variables set, BUN_DISABLE_UPGRADE_CHECK=1, and the loader
/// variables and BUN_OPTIONS removed. Creates nothing.
Environment environment(const std::string &root, const std::string &version, const Environment &inherited);
/// Creates (0700) and checks the five folders for an exact version "x.y.z". Throws FrontError.
void prepareDirectories(const std::string &root, const std::string &version);
/// The folder Bun treats as the project: the last `--cwd` among the leading options.
std::string projectDirectory(const std::vector<std::string> &arguments, const std::string &current);
/// Refuses `bun upgrade` for a managed Bun. Throws FrontError.
void validate(const std::vector<std::string> &arguments, Tool tool, bool managed);

} // namespace BunEnvironment
} // namespace kiv::front
