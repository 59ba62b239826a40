#pragma once

#include <map>
#include <set>
#include <string>

namespace kiv::front {

/// What a shell offers after `kiv`: the first words, and for each the second words and the
/// options its rows accept.
struct CompletionTable
{
    struct Command
    {
        std::set<std::string> actions;
        std::set<std::string> options;
        /// For an action whose next word is a site or a service: "sites" or "services", the
        /// command that lists their names.
        std::map<std::string, std::string> namedBy;
    };
    std::map<std::string, Command> commands;

    /// The table of the rows in a usage text ("  kiv site start|stop SITE [--json]" lines).
    static CompletionTable fromUsage(const std::string &usage);
};

} // namespace kiv::front
