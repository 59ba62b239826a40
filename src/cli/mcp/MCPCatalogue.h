#pragma once

#include <string_view>
#include <vector>

#include "cli/mcp/MCPTool.h"

namespace kiv {

/// The fixed list of tools the MCP server offers, built once and never changed.
namespace MCPCatalogue {

/// Every tool, in the order `tools/list` gives them.
const std::vector<MCPTool> &tools();
/// The tool of exactly this name (letter case counts), or null.
const MCPTool *find(std::string_view name);
/// Commands that delete something the user made.
bool isDestructive(std::string_view command);
/// Commands that reach beyond this machine: downloads and public sharing.
bool isOpenWorld(std::string_view command);

} // namespace MCPCatalogue
} // namespace kiv
