#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/completion/CompletionTable.h"
#include "cli/completion/ManualPage.h"
#include "cli/front/CommandGrammar.h"

using namespace kiv::front;

namespace {

struct Rendered
{
    std::string text;
    std::string warnings;
};

std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

/// The page as `man` shows it, in plain ASCII, with what groff warned about.
Rendered rendered(const std::string &page)
{
    char folder[] = "/tmp/kiv-manual-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    const std::string source = std::string(folder) + "/kiv.1";
    std::ofstream(source) << page;
    const std::string command =
        "groff -man -Tascii -ww -P-cbou '" + source + "' > '" + folder + "/out' 2> '" + folder + "/err'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    Rendered result{readFile(std::string(folder) + "/out"), readFile(std::string(folder) + "/err")};
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    return result;
}

/// The usage text with one more row after the site rows.
std::string usageWith(const std::string &row)
{
    std::string usage = CommandGrammar::usageText;
    const std::size_t after = usage.find("  kiv tasks");
    return usage.insert(after, row + "\n");
}

/// Runs of spaces as one, so a row compares whatever the page's fill did.
std::string collapsed(const std::string &text)
{
    std::string out;
    for (const char character : text) {
        if (character != ' ' || (!out.empty() && out.back() != ' ')) {
            out += character;
        }
    }
    return out;
}

} // namespace

TEST(ManualPage, ShowsEveryRowAndOptionOfTheGrammarUnderItsSections)
{
    const Rendered page = rendered(ManualPage::render(CommandGrammar::usageText, "1.2.3"));
    EXPECT_EQ(page.warnings, "");
    std::size_t previous = 0;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXIT STATUS",
                                "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"}) {
        const std::size_t found = page.text.find("\n" + std::string(section) + "\n");
        ASSERT_NE(found, std::string::npos) << section;
        EXPECT_GT(found, previous) << section << " is out of order";
        previous = found;
    }
    const std::string text = collapsed(page.text);
    std::istringstream usage(CommandGrammar::usageText);
    std::string line;
    while (std::getline(usage, line)) {
        if (line.rfind("  kiv ", 0) == 0) {
            EXPECT_NE(text.find("\n " + collapsed(line.substr(2)) + "\n"), std::string::npos) << line;
        }
    }
    for (const auto &command : CompletionTable::fromUsage(CommandGrammar::usageText).commands) {
        for (const std::string &option : command.second.options) {
            EXPECT_NE(text.find("\n " + option), std::string::npos) << option << " is not described";
        }
    }
    for (const char *variable : {"KIV_HOME", "NO_COLOR"}) {
        EXPECT_NE(text.find("\n " + std::string(variable) + "\n"), std::string::npos) << variable;
    }
    EXPECT_NE(page.text.find("KIV 1.2.3"), std::string::npos);
}

TEST(ManualPage, FollowsTheGrammarAndRefusesWhatItHasNoWordsFor)
{
    const Rendered page = rendered(ManualPage::render(usageWith("  kiv site frob SITE [--json]"), "1"));
    EXPECT_NE(collapsed(page.text).find("\n kiv site frob SITE [--json]\n"), std::string::npos);

    struct Case
    {
        const char *row;
        const char *named;
    };
    const Case cases[] = {
        {"  kiv zap", "kiv zap"},
        {"  kiv site frob SITE [--frob]", "--frob"},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.row);
        try {
            ManualPage::render(usageWith(item.row), "1");
            ADD_FAILURE() << "rendered";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find(item.named), std::string::npos) << error.what();
        }
    }
}
