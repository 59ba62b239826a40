#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controlwire/ControlValue.h"

namespace kiv {

/// One tool an agent can call: a named wrapper around one control command, with the string
/// arguments that command takes.
struct MCPTool
{
    std::string name;
    std::string command;
    std::string description;
    /// Argument name and its description, in the order they are documented.
    std::vector<std::pair<std::string, std::string>> properties;
    /// The arguments a call must give; each one is among `properties`.
    std::vector<std::string> required;
    bool readOnly = false;

    /// Whether `argument` is among the tool's properties.
    bool declares(const std::string &argument) const;
    /// The tool's entry of `tools/list`: name, description, input schema and annotations.
    front::ControlValue specification() const;
};

} // namespace kiv
