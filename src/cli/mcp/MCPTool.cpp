#include "cli/mcp/MCPTool.h"

#include <algorithm>

#include "cli/mcp/MCPCatalogue.h"

namespace kiv {

bool MCPTool::declares(const std::string &argument) const
{
    return std::any_of(properties.begin(), properties.end(),
                       [&](const auto &property) { return property.first == argument; });
}

front::ControlValue MCPTool::specification() const
{
    using front::ControlValue;
    ControlValue schemaProperties = ControlValue::object();
    for (const auto &[argument, text] : properties) {
        schemaProperties.set(argument, ControlValue::object({{"type", "string"}, {"description", text}}));
    }
    ControlValue requiredNames = ControlValue::array();
    for (const std::string &argument : required) {
        requiredNames.append(argument);
    }
    return ControlValue::object({
        {"name", name},
        {"description", description},
        {"inputSchema", ControlValue::object({{"type", "object"},
                                              {"properties", std::move(schemaProperties)},
                                              {"required", std::move(requiredNames)},
                                              {"additionalProperties", false}})},
        {"annotations", ControlValue::object({{"readOnlyHint", readOnly},
                                              {"destructiveHint", MCPCatalogue::isDestructive(command)},
                                              {"openWorldHint", MCPCatalogue::isOpenWorld(command)}})},
    });
}

} // namespace kiv
