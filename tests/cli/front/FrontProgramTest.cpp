#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "cli/front/CommandGrammar.h"
#include "controlwire/ControlClient.h"
#include "controlwire/ControlMessages.h"
#include "front/FrontFixture.h"
#include "front/OneShotServer.h"
#include "runtimerules/Sha256Hex.h"

using kiv::front::test::OneShotServer;
using kiv::front::test::TemporaryTree;

namespace {

struct Outcome
{
    int status = -1;
    std::string output;
    std::string errors;
};

std::string readAll(int descriptor)
{
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(descriptor, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(descriptor);
    return text;
}

/// Runs the front program in `folder` with `input` on its standard input. Output and errors go to
/// files so neither pipe can fill up while the other is read.
Outcome run(const std::string &program, const std::vector<std::string> &words, const std::string &folder,
            const std::vector<std::string> &environment, const std::string &input = {})
{
    TemporaryTree scratch;
    const std::string inputPath = scratch.write("in", input);
    const std::string outputPath = scratch.path("out");
    const std::string errorPath = scratch.path("err");
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &argument : argumentTexts) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = environment;
    std::vector<char *> envp;
    for (std::string &entry : environmentTexts) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(open(inputPath.c_str(), O_RDONLY), 0);
        dup2(open(outputPath.c_str(), O_WRONLY | O_CREAT, 0600), 1);
        dup2(open(errorPath.c_str(), O_WRONLY | O_CREAT, 0600), 2);
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.output = readAll(open(outputPath.c_str(), O_RDONLY));
    outcome.errors = readAll(open(errorPath.c_str(), O_RDONLY));
    return outcome;
}

std::string phpVersion()
{
    FILE *pipe = popen("/usr/bin/php8.2 -n -r 'echo PHP_VERSION;'", "r");
    char buffer[64] = {};
    const std::size_t count = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    return std::string(buffer, count);
}

/// A data root whose inventory lists Debian's php8.2, and a project below the tree.
class FrontProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (access("/usr/bin/php8.2", X_OK) != 0) {
            GTEST_SKIP() << "php8.2 is not installed";
        }
        version = phpVersion();
        root = tree.folder("data");
        tree.write(
            "data/runtime-inventory.json",
            R"({"installations":[{"executablePath":"\/usr\/bin\/php8.2","family":"php","isDefault":false,)"
            R"("source":"Debian","version":")" +
                version + R"("}],"nodeAliases":{}})");
        project = tree.folder("project/src");
        environment = {"PATH=/usr/bin:/bin", "HOME=" + tree.root(), "KIV_HOME=" + root};
    }

    Outcome kiv(const std::vector<std::string> &words, const std::string &input = {})
    {
        return run(KIV_FRONT_PROGRAM, words, project, environment, input);
    }

    TemporaryTree tree;
    std::string version;
    std::string root;
    std::string project;
    std::vector<std::string> environment;
};

} // namespace

TEST_F(FrontProgram, ReplacesItselfWithThePinnedPHP)
{
    tree.write("project/.php-version", "8.2\n");
    Outcome outcome = kiv({"php", "-r", "echo PHP_VERSION;"});
    EXPECT_EQ(outcome.output, version);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;

    EXPECT_EQ(kiv({"php", "-r", "exit(7);"}).status, 7);
    EXPECT_EQ(kiv({"php", "-r", "echo fgets(STDIN);"}, "hi\n").output, "hi\n");
    EXPECT_EQ(kiv({"php", "-r", "echo $argv[1], '|', getenv('KIV_HOME');", "--", "a b"}).output,
              "a b|" + root);

    outcome = kiv({"which", "php"});
    EXPECT_EQ(outcome.output,
              "/usr/bin/php8.2\nPHP " + version + " \u00B7 " + tree.path("project/.php-version") + "\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(FrontProgram, RefusesAPinThatIsNotInstalled)
{
    tree.write("project/.php-version", "8.1");
    const Outcome outcome = kiv({"php", "-r", "echo 1;"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors,
              "kiv: PHP 8.1 is pinned in " + tree.path("project/.php-version") +
                  ", but no matching version is installed. Install it in Runtimes or change the "
                  "pin. KIV did not fall back to a different version.\n");

    // Neither a terminal escape nor a C1 control nor a bidirectional override in a pin reaches
    // the terminal.
    tree.write("project/.php-version", "\x1b]0;x\x07\xC2\x9B"
                                       "31m\xE2\x80\xAE"
                                       "8.1");
    const std::string errors = kiv({"php", "-r", "echo 1;"}).errors;
    EXPECT_EQ(errors.find('\x1b'), std::string::npos);
    EXPECT_EQ(errors.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(errors.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_NE(errors.find("version ' ]0;x  31m 8.1' in"), std::string::npos) << errors;
}

TEST_F(FrontProgram, ReportsWhereTheVersionCameFrom)
{
    tree.write("data/sites.json",
               R"({"sites":[{"path":")" + tree.path("project") + R"(","phpVersion":"8.2"}]})");
    tree.write("project/.php-version", "8.1");
    EXPECT_EQ(kiv({"which", "php"}).output, "/usr/bin/php8.2\nPHP " + version + " \u00B7 KIV site pin\n");
    std::filesystem::remove(tree.path("data/sites.json"));
    std::filesystem::remove(tree.path("project/.php-version"));
    EXPECT_EQ(kiv({"which", "php"}).output, "/usr/bin/php8.2\nPHP " + version + " \u00B7 KIV default\n");
    for (const std::vector<std::string> &words : {std::vector<std::string>{"which"},
                                                  {"which", "php", "node"},
                                                  {"which", "python"},
                                                  {"which", "--help"}}) {
        const Outcome outcome = kiv(words);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.errors,
                  "kiv: Use kiv which php|node|npm|npx|composer|corepack|laravel|cpx|bun|bunx [--json].\n");
    }

    // With --json, the same answer and the same refusal as a reply on standard output.
    Outcome outcome = kiv({"which", "php", "--json"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
    kiv::front::ControlResponse reply;
    ASSERT_NO_THROW(reply = kiv::front::ControlResponse::fromJson(outcome.output)) << outcome.output;
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.message, "/usr/bin/php8.2\nPHP " + version + " \u00B7 KIV default");
    ASSERT_TRUE(reply.data.has_value());
    EXPECT_EQ(reply.data->find("executable")->text(), "/usr/bin/php8.2");
    outcome = kiv({"which", "python", "--json"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "");
    ASSERT_NO_THROW(reply = kiv::front::ControlResponse::fromJson(outcome.output)) << outcome.output;
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message,
              "Use kiv which php|node|npm|npx|composer|corepack|laravel|cpx|bun|bunx [--json].");
}

TEST_F(FrontProgram, RunsPHPWithXdebugForDebugAndCoverage)
{
    // PHP reports the start option "yes" as "1" and "no" as "".
    const std::string probe = "echo getenv('XDEBUG_MODE'), '|', ini_get('xdebug.start_with_request');";
    EXPECT_EQ(kiv({"debug", "-r", probe}).output, "debug,develop|1");
    EXPECT_EQ(kiv({"coverage", "-r", probe}).output, "coverage|");

    // Without Debian's ini files PHP loads no Xdebug, so the debugger's own copy is needed.
    environment.push_back("PHP_INI_SCAN_DIR=" + tree.folder("no-ini"));
    Outcome outcome = kiv({"debug", "-r", probe});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors,
              "kiv: Install Xdebug for PHP " + version +
                  " in KIV\u2019s Debugger before using kiv debug. The selected project runtime was "
                  "preserved.\n");
    const std::string key =
        kiv::front::sha256Hex(std::filesystem::canonical("/usr/bin/php8.2").string() + "\n" + version);
    const std::string extension = tree.folder("data/debug/extensions/" + key) + "/xdebug.so";
    std::filesystem::create_symlink("/usr/lib/php/20220829/xdebug.so", extension);
    outcome = kiv({"coverage", "-r", probe + " echo '|', phpversion('xdebug')[0];"});
    EXPECT_EQ(outcome.output, "coverage||3");
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

TEST_F(FrontProgram, HandsOtherCommandsToTheFullClient)
{
    // Alone in a folder the front program has no full client beside it nor in the internal
    // programs' folder of an installation, which shows the hand-off.
    const std::string alone = tree.folder("alone") + "/kiv";
    std::filesystem::copy_file(KIV_FRONT_PROGRAM, alone);
    chmod(alone.c_str(), 0755);
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"version"}, {"mcp"}, {"php", "update", "8.3"}, {"--version"}}) {
        const Outcome outcome = run(alone, words, project, environment);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.errors, "kiv: Could not run " + tree.path("libexec/kiv/kiv-cli-full") +
                                      ": No such file or directory\n");
    }
}

TEST_F(FrontProgram, SaysWhyTheManagedBunCheckCouldNotStart)
{
    const std::string bun = tree.write("data/runtimes/bun/1.1.30/bin/bun", "#!/bin/sh\necho ran\n", 0755);
    tree.write(
        "data/runtime-inventory.json",
        R"({"installations":[{"executablePath":")" + bun +
            R"(","family":"bun","isDefault":true,"source":"KIV","version":"1.1.30"}],"nodeAliases":{}})");
    const std::string alone = tree.folder("alone") + "/kiv";
    std::filesystem::copy_file(KIV_FRONT_PROGRAM, alone);
    chmod(alone.c_str(), 0755);
    Outcome outcome = run(alone, {"bun", "--version"}, project, environment);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "kiv: Could not run " + tree.path("libexec/kiv/kiv-cli-full") +
                                  ": No such file or directory\n");

    tree.write("alone/kiv-cli-full", "#!/bin/sh\nexit 0\n", 0644);
    outcome = run(alone, {"bun", "--version"}, project, environment);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors,
              "kiv: Could not run " + tree.path("alone/kiv-cli-full") + ": Permission denied\n");
    EXPECT_EQ(outcome.output, "");
}

TEST_F(FrontProgram, SendsManagementCommandsToTheRunningApp)
{
    Outcome outcome = kiv({"sites"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors,
              "kiv: Open KIV first. The command line connects to the running app so its process "
              "state stays consistent.\n");

    outcome = kiv({"site", "frob"});
    EXPECT_EQ(outcome.errors, "kiv: Unknown site command. Run kiv --help.\n");

    // A refusal that is the usage text keeps its lines.
    outcome = kiv({"--site", "blog"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "kiv: " + std::string(kiv::front::CommandGrammar::usageText) + "\n");

    // Help needs no app, wherever --help or -h stands, and help about a word is the same text.
    for (const std::vector<std::string> &words : {std::vector<std::string>{},
                                                  {"help"},
                                                  {"help", "site"},
                                                  {"-h"},
                                                  {"site", "-h"},
                                                  {"site", "start", "blog", "--help"},
                                                  {"php", "update", "--help"},
                                                  {"php", "update", "-h"}}) {
        SCOPED_TRACE(words.empty() ? std::string() : words.front() + " " + words.back());
        outcome = kiv(words);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, std::string(kiv::front::CommandGrammar::usageText) + "\n");
        EXPECT_EQ(outcome.errors, "");
    }
}

// Whatever fails before the app's reply, --json gets a reply with "ok" false on standard output, as
// the app's own failures are printed, and nothing on standard error.
TEST(FrontProgramReplies, AnswerInJsonWhateverFailsBeforeTheApp)
{
    TemporaryTree tree;
    const std::string root = tree.folder("data");
    const std::string alone = tree.folder("alone") + "/kiv";
    std::filesystem::copy_file(KIV_FRONT_PROGRAM, alone);
    chmod(alone.c_str(), 0755);
    const std::string tooLongRoot = tree.root() + "/" + std::string(120, 'd');
    const std::string unanswered = "no server";
    struct Case
    {
        const char *label;
        std::vector<std::string> words;
        /// What a server at the control socket answers; `unanswered`: no server listens.
        std::string reply;
        /// Empty: any sentence.
        std::string message;
        std::string program = KIV_FRONT_PROGRAM;
        std::string dataRoot = {};
    };
    const std::vector<Case> cases{
        {"no app", {"sites", "--json"}, unanswered, kiv::front::ControlClient::appNotRunning},
        {"missing word", {"site", "start", "--json"}, unanswered, "Missing site. Run kiv --help."},
        {"unknown option after the flag",
         {"sites", "--json", "--frob"},
         unanswered,
         "Unknown or incomplete option: --frob"},
        {"unknown option before the flag",
         {"sites", "--frob", "--json"},
         unanswered,
         "Unknown or incomplete option: --frob"},
        {"no command", {"--json"}, unanswered, kiv::front::CommandGrammar::usageText},
        {"socket path too long",
         {"sites", "--json"},
         unanswered,
         "KIV\u2019s control socket path is too long. Choose a shorter KIV_HOME path.",
         KIV_FRONT_PROGRAM,
         tooLongRoot},
        {"connection closed", {"sites", "--json"}, "", "KIV\u2019s command connection closed or timed out."},
        {"reply to another request",
         {"sites", "--json"},
         R"({"id":"OTHER","ok":false,"message":"Busy."})",
         "Busy."},
        {"not a reply", {"sites", "--json"}, "[1,", ""},
        {"request too large",
         {"site", "add", std::string(70000, 'x'), "--json"},
         "",
         "The command is too large."},
        {"full client refusal", {"version", "--json", "extra"}, unanswered, "Use kiv version [--json]."},
        {"full client missing",
         {"version", "--json"},
         unanswered,
         "Could not run " + tree.path("libexec/kiv/kiv-cli-full") + ": No such file or directory",
         alone},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.label);
        const std::string dataRoot = item.dataRoot.empty() ? root : item.dataRoot;
        unlink((root + "/control.sock").c_str());
        std::optional<OneShotServer> server;
        if (item.reply != unanswered) {
            server.emplace(root + "/control.sock", [&](const std::string &) { return item.reply; });
        }
        const Outcome outcome = run(item.program, item.words, tree.root(),
                                    {"PATH=/usr/bin:/bin", "HOME=" + tree.root(), "KIV_HOME=" + dataRoot});
        server.reset();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.errors, "");
        kiv::front::ControlResponse reply;
        ASSERT_NO_THROW(reply = kiv::front::ControlResponse::fromJson(outcome.output)) << outcome.output;
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.id.size(), 36u);
        if (item.message.empty()) {
            EXPECT_FALSE(reply.message.empty());
        } else {
            EXPECT_EQ(reply.message, item.message);
        }
    }

    // The reply to a request that was sent carries that request's identifier.
    std::string sent;
    {
        OneShotServer server(root + "/control.sock", [](const std::string &) { return std::string(); });
        const Outcome outcome = run(KIV_FRONT_PROGRAM, {"sites", "--json"}, tree.root(),
                                    {"PATH=/usr/bin:/bin", "HOME=" + tree.root(), "KIV_HOME=" + root});
        const kiv::front::ControlResponse reply = kiv::front::ControlResponse::fromJson(outcome.output);
        sent = server.received;
        EXPECT_NE(sent.find("\"id\":\"" + reply.id + "\""), std::string::npos) << sent;
    }

    // A --json that is an option's value asks for nothing: the failure stays a sentence.
    unlink((root + "/control.sock").c_str());
    const Outcome plain = run(KIV_FRONT_PROGRAM, {"site", "add", "blog", "--name", "--json"}, tree.root(),
                              {"PATH=/usr/bin:/bin", "HOME=" + tree.root(), "KIV_HOME=" + root});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.output, "");
    EXPECT_EQ(plain.errors, "kiv: " + std::string(kiv::front::ControlClient::appNotRunning) + "\n");
}

// The app's reply may quote what a project's files say: the terminal gets it without the bytes
// that would move its cursor, erase its line or set its title; --json gets the reply exactly.
TEST(FrontProgramReplies, ShowTheAppsWordsWithoutTheirControlBytes)
{
    TemporaryTree tree;
    const std::string root = tree.folder("data");
    const std::string message =
        "Unsupported project settings: \r\x1b[2KAdded blog.\x1b]0;T\x07\x1b[8m. Line two\nstays.";
    const auto answer = [&](const std::string &line) {
        const kiv::front::ControlRequest request = kiv::front::ControlRequest::fromJson(line);
        return kiv::front::ControlResponse{request.id, false, message, std::nullopt}.toJson();
    };
    const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + tree.root(),
                                               "KIV_HOME=" + root};
    {
        OneShotServer server(root + "/control.sock", answer);
        const Outcome outcome =
            run(KIV_FRONT_PROGRAM, {"site", "add", tree.root()}, tree.root(), environment);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output,
                  "Unsupported project settings:   [2KAdded blog. ]0;T  [8m. Line two\nstays.\n");
    }
    unlink((root + "/control.sock").c_str());
    {
        OneShotServer server(root + "/control.sock", answer);
        const Outcome outcome =
            run(KIV_FRONT_PROGRAM, {"site", "add", tree.root(), "--json"}, tree.root(), environment);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(kiv::front::ControlResponse::fromJson(outcome.output).message, message);
        EXPECT_NE(outcome.output.find("\\u001b[2K"), std::string::npos) << outcome.output;
    }
}

TEST_F(FrontProgram, NeverRunsAManagedBunThatItsSignedReceiptDoesNotProve)
{
    const std::string bun = tree.write("data/runtimes/bun/1.1.30/bin/bun",
                                       "#!/bin/sh\ntouch \"$KIV_HOME/bun-ran\"\necho ran\n", 0755);
    const auto listAs = [&](const std::string &version) {
        tree.write("data/runtime-inventory.json",
                   R"({"installations":[{"executablePath":")" + bun +
                       R"(","family":"bun","isDefault":true,"source":"KIV","version":")" + version +
                       R"("}],"nodeAliases":{}})");
    };
    const struct
    {
        const char *name;
        const char *receipt; // none: no receipt at all
        const char *version; // as the inventory lists it
    } cases[] = {
        {"no receipt", nullptr, "1.1.30"},
        {"a version the full client could read as an option", nullptr, "--help"},
        {"a catalogue no key signed", R"({"packageID":"bun-1.1.30-x64","signedManifest":"e30="})", "1.1.30"},
    };
    for (const auto &each : cases) {
        listAs(each.version);
        if (each.receipt != nullptr) {
            tree.write("data/runtimes/bun/1.1.30/receipt.json", each.receipt);
        }
        for (const std::vector<std::string> &words :
             {std::vector<std::string>{"bun", "--version"}, {"which", "bun"}}) {
            const Outcome outcome = kiv(words);
            EXPECT_EQ(outcome.status, 1) << each.name;
            EXPECT_EQ(outcome.output, "") << each.name;
            EXPECT_EQ(outcome.errors.rfind("kiv: ", 0), 0u) << each.name << ": " << outcome.errors;
            EXPECT_EQ(outcome.errors.find("kiv: ", 1), std::string::npos) << outcome.errors;
            EXPECT_FALSE(std::filesystem::exists(root + "/bun-ran")) << each.name;
        }
    }
}

// Every shared library the front program needs is loaded and relocated before each shim's
// program starts, so it needs the C library and the loader alone.
TEST_F(FrontProgram, NeedsOnlyTheCLibraryAndTheLoader)
{
    const Outcome outcome = run("/usr/bin/readelf", {"--dynamic", "--wide", KIV_FRONT_PROGRAM}, "/", {});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    std::vector<std::string> needed;
    const std::string marker = "Shared library: [";
    for (std::size_t at = outcome.output.find(marker); at != std::string::npos;
         at = outcome.output.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        needed.push_back(outcome.output.substr(start, outcome.output.find(']', start) - start));
    }
    ASSERT_FALSE(needed.empty()) << outcome.output;
    for (const std::string &library : needed) {
        EXPECT_TRUE(library == "libc.so.6" || library.rfind("ld-linux", 0) == 0) << library;
    }
}
