#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/completion/CompletionScripts.h"
#include "cli/completion/CompletionTable.h"
#include "cli/front/CommandGrammar.h"
#include "runtimerules/FrontError.h"

using namespace kiv::front;

namespace {

const CompletionTable &grammarTable()
{
    static const CompletionTable table = CompletionTable::fromUsage(CommandGrammar::usageText);
    return table;
}

/// A shell's standard output for a command, with the script written to a private file first.
std::string shellOutput(const std::string &script, const std::string &command)
{
    char folder[] = "/tmp/kiv-completion-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/kiv";
    std::ofstream(path) << script;
    std::string output;
    FILE *pipe = popen((command + " '" + path + "'").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, count);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::remove(path.c_str());
    rmdir(folder);
    return output;
}

/// What bash offers for the words typed so far, the last being the word being completed.
std::string bashOffers(const std::string &typed)
{
    const std::string script = CompletionScripts::bash(grammarTable());
    return shellOutput(script, "bash -c 'source \"$0\"; COMP_WORDS=(" + typed +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _kiv; echo \"${COMPREPLY[*]}\"'");
}

} // namespace

TEST(CompletionTable, ReadsCommandsActionsAndOptionsFromUsageRows)
{
    const CompletionTable table =
        CompletionTable::fromUsage("Heading line\n"
                                   "  kiv site start|stop SITE [--json]\n"
                                   "  kiv site add PATH [--name NAME]\n"
                                   "  kiv php|node [ARGUMENTS...]\n"
                                   "  kiv update php VERSION [--to X | --file PATH]\n"
                                   "Footer mentioning kiv mcp\n");
    ASSERT_EQ(table.commands.size(), 4u);
    EXPECT_EQ(table.commands.at("site").actions, (std::set<std::string>{"add", "start", "stop"}));
    EXPECT_EQ(table.commands.at("site").options, (std::set<std::string>{"--json", "--name"}));
    EXPECT_TRUE(table.commands.at("node").actions.empty());
    EXPECT_EQ(table.commands.at("update").actions, std::set<std::string>{"php"});
    EXPECT_EQ(table.commands.at("update").options, (std::set<std::string>{"--file", "--to"}));
}

// Every second word a completion offers is one the grammar knows: a renamed action cannot leave a
// completion behind that the command line then refuses as unknown.
TEST(CompletionTable, OffersOnlyActionsTheGrammarAccepts)
{
    // The front program answers these before the management grammar: `which` itself, and the
    // PHP update in the full client.
    const std::set<std::pair<std::string, std::string>> answeredElsewhere{{"php", "update"},
                                                                          {"update", "php"}};
    for (const auto &[group, command] : grammarTable().commands) {
        for (const std::string &action : command.actions) {
            if (group == "which" || answeredElsewhere.count({group, action})) {
                continue;
            }
            std::string refusal = "accepted";
            try {
                CommandGrammar::parse({group, action}, "/work", "/home/ada");
            } catch (const FrontError &error) {
                refusal = error.what();
            }
            EXPECT_EQ(refusal.find("Unknown"), std::string::npos)
                << group << ' ' << action << ": " << refusal;
        }
    }
    EXPECT_TRUE(grammarTable().commands.count("mcp"));
    EXPECT_TRUE(grammarTable().commands.at("service").options.count("--port"));
}

TEST(CompletionScripts, BashCompletesCommandsActionsAndOptions)
{
    struct Case
    {
        std::string typed;
        std::string offered;
    };
    const std::vector<Case> cases{
        {"kiv si", "site sites"},
        {"kiv site st", "start stop"},
        {"kiv service add redis --p", "--port"},
        {"kiv runtime inst", "install"},
        // A runtime command's arguments are the runtime's own: the shell's file names apply.
        {"kiv node sc", ""},
        {"kiv site start blog ", ""},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(bashOffers(test.typed + (test.typed.back() == ' ' ? "\"\"" : "")), test.offered + "\n")
            << test.typed;
    }
}

TEST(CompletionScripts, FishCompletesCommandsAndActions)
{
    const std::string script = CompletionScripts::fish(grammarTable());
    EXPECT_EQ(shellOutput(script, "fish --no-config -c 'source $argv[1]; complete -C\"kiv site st\"'"),
              "start\nstop\n");
    EXPECT_EQ(shellOutput(script, "fish --no-config -c 'source $argv[1]; complete -C\"kiv servi\"'"),
              "service\nservices\n");
}

TEST(CompletionScripts, ZshScriptIsValidZsh)
{
    const std::string script = CompletionScripts::zsh(grammarTable());
    EXPECT_EQ(script.rfind("#compdef kiv\n", 0), 0u);
    shellOutput(script, "zsh --no-rcs -n");
}
