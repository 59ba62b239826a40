#include "cli/completion/CompletionScripts.h"

#include <map>
#include <set>

namespace kiv::front::CompletionScripts {

namespace {

const char header[] = "# Generated from kiv's command grammar when KIV is built.\n";

std::string joined(const std::set<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::set<std::string> firstWords(const CompletionTable &table)
{
    std::set<std::string> words{"--help"};
    for (const auto &[group, command] : table.commands) {
        words.insert(group);
    }
    return words;
}

/// One `case` arm per command whose chosen words are not empty: `site) words="add park" ;;`.
/// zsh keeps the command line in `words`, so its script names the variable otherwise.
template <typename Words>
std::string caseArms(const CompletionTable &table, Words words, const std::string &variable = "words")
{
    std::string text;
    for (const auto &[group, command] : table.commands) {
        const std::set<std::string> chosen = words(command);
        if (!chosen.empty()) {
            text += "        " + group + ") " + variable + "=\"" + joined(chosen) + "\" ;;\n";
        }
    }
    return text;
}

/// One `case` arm per list of names: `"site start"|"site stop") names=sites ;;`.
std::string nameArms(const CompletionTable &table, const std::string &variable)
{
    std::map<std::string, std::string> patterns;
    for (const auto &[group, command] : table.commands) {
        for (const auto &[action, list] : command.namedBy) {
            std::string &pattern = patterns[list];
            pattern += (pattern.empty() ? "\"" : "|\"") + group + " " + action + "\"";
        }
    }
    std::string text;
    for (const auto &[list, pattern] : patterns) {
        text += "        " + pattern + ") " + variable + "=" + list + " ;;\n";
    }
    return text;
}

const auto actionsOf = [](const CompletionTable::Command &command) { return command.actions; };
const auto optionsOf = [](const CompletionTable::Command &command) { return command.options; };

} // namespace

std::string bash(const CompletionTable &table)
{
    return std::string(header) +
           "_kiv()\n"
           "{\n"
           "    local current=\"${COMP_WORDS[COMP_CWORD]}\" words=\"\" names=\"\"\n"
           "    COMPREPLY=()\n"
           "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
           "        words=\"" +
           joined(firstWords(table)) +
           "\"\n"
           "    elif [ \"${current#--}\" != \"$current\" ]; then\n"
           "        case \"${COMP_WORDS[1]}\" in\n" +
           caseArms(table, optionsOf) +
           "        esac\n"
           "    elif [ \"$COMP_CWORD\" -eq 2 ]; then\n"
           "        case \"${COMP_WORDS[1]}\" in\n" +
           caseArms(table, actionsOf) +
           "        esac\n"
           "    elif [ \"$COMP_CWORD\" -eq 3 ]; then\n"
           "        case \"${COMP_WORDS[1]} ${COMP_WORDS[2]}\" in\n" +
           nameArms(table, "names") +
           "        esac\n"
           "    fi\n"
           "    if [ -n \"$names\" ]; then\n"
           "        # The names the running app lists, one a line before a tab; none while it does not run.\n"
           "        local IFS=$'\\n'\n"
           "        mapfile -t COMPREPLY < <(compgen -W \"$(\"${COMP_WORDS[0]}\" \"$names\" 2>/dev/null | "
           "cut -f1)\" -- "
           "\"$current\")\n"
           "    elif [ -n \"$words\" ]; then\n"
           "        mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$current\")\n"
           "    fi\n"
           "}\n"
           "complete -o default -F _kiv kiv\n";
}

std::string zsh(const CompletionTable &table)
{
    return "#compdef kiv\n" + std::string(header) +
           "local words_=\"\" names_=\"\"\n"
           "if (( CURRENT == 2 )); then\n"
           "    words_=\"" +
           joined(firstWords(table)) +
           "\"\n"
           "elif [[ $PREFIX == --* ]]; then\n"
           "    case $words[2] in\n" +
           caseArms(table, optionsOf, "words_") +
           "    esac\n"
           "elif (( CURRENT == 3 )); then\n"
           "    case $words[2] in\n" +
           caseArms(table, actionsOf, "words_") +
           "    esac\n"
           "elif (( CURRENT == 4 )); then\n"
           "    case \"$words[2] $words[3]\" in\n" +
           nameArms(table, "names_") +
           "    esac\n"
           "fi\n"
           "if [[ -n $names_ ]]; then\n"
           "    compadd -- ${(f)\"$($words[1] $names_ 2>/dev/null | cut -f1)\"}\n"
           "elif [[ -n $words_ ]]; then\n"
           "    compadd -- ${=words_}\n"
           "else\n"
           "    _files\n"
           "fi\n";
}

std::string fish(const CompletionTable &table)
{
    std::string text = std::string(header) + "complete -c kiv -f -n __fish_use_subcommand -a '" +
                       joined(firstWords(table)) + "'\n";
    for (const auto &[group, command] : table.commands) {
        const std::string seen = "__fish_seen_subcommand_from " + group;
        if (!command.actions.empty()) {
            text += "complete -c kiv -f -n '" + seen + "; and test (count (commandline -opc)) -eq 2' -a '" +
                    joined(command.actions) + "'\n";
        }
        for (const std::string &option : command.options) {
            text += "complete -c kiv -n '" + seen + "' -l " + option.substr(2) + "\n";
        }
        std::map<std::string, std::set<std::string>> named;
        for (const auto &[action, list] : command.namedBy) {
            named[list].insert(action);
        }
        for (const auto &[list, actions] : named) {
            text += "complete -c kiv -f -n 'test (count (commandline -opc)) -eq 3; and test (commandline "
                    "-opc)[2] = " +
                    group + "; and contains -- (commandline -opc)[3] " + joined(actions) + "' -a '(kiv " +
                    list + " 2>/dev/null | cut -f1)'\n";
        }
    }
    return text;
}

} // namespace kiv::front::CompletionScripts
