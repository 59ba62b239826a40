#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cli/completion/CompletionScripts.h"
#include "cli/completion/CompletionTable.h"
#include "cli/front/CommandGrammar.h"
#include "controlwire/ControlMessages.h"
#include "front/FrontFixture.h"
#include "front/OneShotServer.h"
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

// A site's or a service's name comes from the running app through the real `kiv`; without an app
// there is nothing to offer and nothing is said.
TEST(CompletionScripts, EveryShellCompletesTheNamesTheRunningAppLists)
{
    kiv::front::test::TemporaryTree tree;
    const std::string root = tree.folder("data");
    const std::string programs = tree.folder("bin");
    ASSERT_EQ(symlink(KIV_FRONT_PROGRAM, (programs + "/kiv").c_str()), 0);
    const std::string environment =
        "env PATH=" + programs + ":/usr/bin:/bin HOME=" + tree.root() + " KIV_HOME=" + root + " ";
    const auto listing = [](const std::string &lines) {
        return [lines](const std::string &line) {
            return ControlResponse{ControlRequest::fromJson(line).id, true, lines, std::nullopt}.toJson();
        };
    };
    const std::string sites =
        "blog\tRunning\thttp://localhost:8100\nshop front\tStopped\thttp://localhost:8101";
    const std::string services = "cache\tRunning\tredis://127.0.0.1:6379";
    const std::string bash = "bash -c 'source \"$0\"; COMP_WORDS=(%s); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                             "_kiv; printf \"%%s\\n\" \"${COMPREPLY[@]}\"'";
    const auto bashOffers = [&](const std::string &typed) {
        char command[512];
        std::snprintf(command, sizeof command, bash.c_str(), typed.c_str());
        return shellOutput(CompletionScripts::bash(grammarTable()), environment + command);
    };
    struct Case
    {
        const char *label;
        std::string typed;
        std::string listed;
        std::string offered;
    };
    const std::vector<Case> cases{
        {"sites", "kiv site start \"\"", sites, "blog\nshop front\n"},
        {"a site begun", "kiv site logs sh", sites, "shop front\n"},
        {"services", "kiv service restart c", services, "cache\n"},
    };
    // A script that never asks leaves the app waiting: one more connection lets it go.
    const auto release = [&] {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = ControlSocket::address(root + "/control.sock");
        ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        ::close(socket);
        unlink((root + "/control.sock").c_str());
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.label);
        kiv::front::test::OneShotServer app(root + "/control.sock", listing(test.listed));
        EXPECT_EQ(bashOffers(test.typed), test.offered);
        release();
    }
    EXPECT_EQ(bashOffers("kiv site start \"\""), "\n") << "no app, no names";
    {
        kiv::front::test::OneShotServer app(root + "/control.sock", listing(sites));
        EXPECT_EQ(
            shellOutput(CompletionScripts::fish(grammarTable()),
                        environment + "fish --no-config -c 'source $argv[1]; complete -C\"kiv site stop \"'"),
            "blog\nshop front\n");
        release();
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
