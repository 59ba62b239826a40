#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtimerules/ToolCommand.h"

namespace kiv::front {

/// `kiv debug` and `kiv coverage`: the project's PHP, never another one, with Xdebug 3 switched
/// on for step debugging or for coverage.
enum class PHPMode
{
    debug,
    coverage
};

std::optional<PHPMode> phpModeFromWord(std::string_view word);

namespace DebugCommand {

/// The resolved `php` command with Xdebug's options and XDEBUG_MODE added. Probes the PHP
/// (XDEBUG_MODE=off) to see whether it loads Xdebug 3 itself; otherwise loads the extension that
/// the debugger installed for exactly this runtime. Throws FrontError.
RuntimeCommand prepare(const RuntimeCommand &command, PHPMode mode, const std::string &root,
                       const std::string &home);

/// `<root>/debug/extensions/<sha256 of the resolved executable, "\n" and the version>/xdebug.so`
/// when it exists.
std::optional<std::string> installedExtension(const Installation &installation, const std::string &root);

} // namespace DebugCommand
} // namespace kiv::front
