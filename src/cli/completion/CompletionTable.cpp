#include "cli/completion/CompletionTable.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kiv::front {

namespace {

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

/// A word typed as it stands ("start", "composer-install"); placeholders are upper case.
bool isLiteral(const std::string &word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') ||
               character == '-';
    });
}

/// "start|stop|open" when every alternative is a literal word; nothing for "SITE" or "[--json]".
std::vector<std::string> literals(const std::string &token)
{
    const std::vector<std::string> alternatives = split(token, '|');
    const bool literal = !alternatives.empty() &&
                         std::all_of(alternatives.begin(), alternatives.end(), isLiteral) &&
                         token.front() != '-';
    return literal ? alternatives : std::vector<std::string>{};
}

/// The options named in a row's tokens: "--to" from "[--to", "--file" from "--file".
void addOptions(const std::vector<std::string> &tokens, std::set<std::string> &options)
{
    for (std::string token : tokens) {
        token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '[' || c == ']'; }),
                    token.end());
        if (token.rfind("--", 0) == 0 && isLiteral(token.substr(2))) {
            options.insert(token);
        }
    }
}

} // namespace

CompletionTable CompletionTable::fromUsage(const std::string &usage)
{
    CompletionTable table;
    for (const std::string &line : split(usage, '\n')) {
        if (line.rfind("  kiv ", 0) != 0) {
            continue;
        }
        const std::vector<std::string> tokens = split(line.substr(6), ' ');
        const std::vector<std::string> groups = literals(tokens.at(0));
        const std::vector<std::string> actions =
            tokens.size() > 1 ? literals(tokens[1]) : std::vector<std::string>{};
        const std::string subject = tokens.size() > 2 ? tokens[2] : std::string();
        const std::string list = subject == "SITE" ? "sites" : subject == "SERVICE" ? "services" : "";
        for (const std::string &group : groups) {
            Command &command = table.commands[group];
            command.actions.insert(actions.begin(), actions.end());
            addOptions(tokens, command.options);
            for (const std::string &action : actions) {
                if (!list.empty()) {
                    command.namedBy.emplace(action, list);
                }
            }
        }
    }
    return table;
}

} // namespace kiv::front
