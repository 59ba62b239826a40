#pragma once

#include <optional>

#include <QString>

#include "core/software/RuntimeFamily.h"

namespace kiv {

/// The programs a terminal reaches through KIV's shims, in the order the shims are written.
enum class RuntimeTool
{
    php,
    node,
    npm,
    npx,
    composer,
    corepack,
    laravel,
    cpx,
    bun,
    bunx,
};

inline constexpr RuntimeTool allRuntimeTools[] = {
    RuntimeTool::php,      RuntimeTool::node,    RuntimeTool::npm, RuntimeTool::npx, RuntimeTool::composer,
    RuntimeTool::corepack, RuntimeTool::laravel, RuntimeTool::cpx, RuntimeTool::bun, RuntimeTool::bunx,
};

/// The tool's name, which is also its shim's file name ("php", "npx" ...).
QString rawValue(RuntimeTool tool);
/// Exact and case-sensitive; nothing for any other text.
std::optional<RuntimeTool> runtimeToolFromRawValue(const QString &rawValue);
/// The family whose runtime runs the tool (Composer, Laravel and CPX run on PHP).
RuntimeFamily family(RuntimeTool tool);

} // namespace kiv
