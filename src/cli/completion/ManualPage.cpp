#include "cli/completion/ManualPage.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/front/CommandGrammar.h"

namespace kiv::front::ManualPage {

namespace {

struct Section
{
    const char *title;
    std::set<std::string> firstWords;
};

/// Where each row goes, by the word after `kiv`.
const std::vector<Section> &sections()
{
    static const std::vector<Section> table{
        {"Version report", {"version"}},
        {"Sites", {"sites", "site"}},
        {"Project tasks", {"tasks", "task"}},
        {"Sharing", {"shares", "share"}},
        {"Capture", {"capture"}},
        {"Runtimes", {"runtimes", "runtime", "php", "update"}},
        {"Services", {"services", "service"}},
        {"Runtime tools",
         {"php|node|npm|npx|composer|corepack|laravel|cpx|bun|bunx", "debug|coverage", "which"}},
        {"MCP server", {"mcp"}},
    };
    return table;
}

/// What each option of the rows does, with the placeholder its value is written as.
const std::map<std::string, std::pair<std::string, std::string>> &optionTexts()
{
    static const std::map<std::string, std::pair<std::string, std::string>> table{
        {"--json",
         {"", "Prints the whole reply as JSON on standard output, its keys sorted: \"ok\", \"message\" and, "
              "when the command returns some, \"data\". A command that fails before the app answers (the "
              "app is not running, the words are refused) prints a reply with \"ok\" false and the reason as "
              "\"message\" too."}},
        {"--name", {"NAME", "The name of the new site, proxy, service or clone."}},
        {"--port", {"PORT", "The port of the new service, or of the project task's server."}},
        {"--version", {"VERSION", "The engine version of the service to add or install."}},
        {"--file",
         {"PATH",
          "The project file to export to or import from, the file the capture bridge is written to, or "
          "a signed KIV runtime package to update PHP from."}},
        {"--site", {"SITE", "Only the tasks, shares or capture of this site."}},
        {"--source",
         {"SOURCE", "Which installation of the version becomes the default when several sources have it."}},
        {"--accept-dashboard",
         {"", "Also accepts the remote, unconstrained ingress a saved tunnel's dashboard configures."}},
        {"--to", {"EXACT_VERSION", "The exact PHP version to update to, on the same minor line."}},
        {"--check", {"", "Shows the reviewed update plan and changes nothing."}},
        {"--yes", {"", "Applies the reviewed update plan without asking."}},
    };
    return table;
}

struct Example
{
    std::vector<std::string> words;
    /// Shell text around the command; empty: the command alone.
    std::string line;
    const char *meaning;
};

const std::vector<Example> &examples()
{
    static const std::vector<Example> table{
        {{"site", "add", "~/KIV/hello", "--name", "hello"}, "", "Serves the folder as the site hello."},
        {{"site", "start", "hello"},
         "kiv site start hello && curl \"$(kiv site url hello)\"",
         "Starts the site and fetches its page: the start answers once the site does."},
        {{"service", "add", "redis", "--name", "cache"}, "", "Adds a Redis service named cache."},
        {{"runtime", "install", "php", "8.2"}, "", "Installs PHP 8.2 for KIV's sites and tools."},
        {{"sites", "--json"}, "kiv sites --json | jq '.data'", "Lists the sites for a script."},
        {{}, "kiv php artisan migrate", "Runs the project's pinned PHP in the current folder."},
    };
    return table;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::string line;
    std::istringstream stream(text);
    while (std::getline(stream, line)) {
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> tokens(const std::string &row)
{
    std::vector<std::string> result;
    std::string token;
    std::istringstream stream(row);
    while (stream >> token) {
        result.push_back(token);
    }
    return result;
}

/// Plain text made safe for roff: backslashes and dashes written as roff's own, a leading dot or
/// quote kept from being read as a request, and the typographic marks as roff names them.
std::string escaped(const std::string &text)
{
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (character == '\\') {
            out += "\\e";
        } else if (character == '-') {
            out += "\\-";
        } else if (text.compare(index, 3, "\u2014") == 0) {
            out += "\\(em";
            index += 2;
        } else if (text.compare(index, 3, "\u2019") == 0) {
            out += "\\(cq";
            index += 2;
        } else {
            out += character;
        }
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

bool isWordCharacter(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') ||
           character == '-';
}

bool isPlaceholderCharacter(char character)
{
    return (character >= 'A' && character <= 'Z') || character == '_';
}

/// A usage row with the words to type in bold and the placeholders in italics.
std::string formattedRow(const std::string &row)
{
    std::string out;
    std::size_t index = 0;
    while (index < row.size()) {
        const char character = row[index];
        std::size_t end = index;
        if (isWordCharacter(character)) {
            while (end < row.size() && isWordCharacter(row[end])) {
                ++end;
            }
            out += "\\fB" + escaped(row.substr(index, end - index)) + "\\fR";
        } else if (isPlaceholderCharacter(character)) {
            while (end < row.size() && isPlaceholderCharacter(row[end])) {
                ++end;
            }
            out += "\\fI" + escaped(row.substr(index, end - index)) + "\\fR";
        } else {
            end = index + 1;
            out += escaped(row.substr(index, 1));
        }
        index = end;
    }
    return out;
}

const Section &sectionOf(const std::string &row)
{
    const std::vector<std::string> words = tokens(row);
    const std::string first = words.size() > 1 ? words[1] : std::string();
    for (const Section &section : sections()) {
        if (section.firstWords.contains(first)) {
            return section;
        }
    }
    throw std::runtime_error("The manual page has no section for the usage row \"" + row + "\".");
}

/// The options a row names: "--to" from "[--to", "--json" from "[--json]".
std::vector<std::string> optionsOf(const std::string &row)
{
    std::vector<std::string> found;
    for (std::string token : tokens(row)) {
        token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '[' || c == ']'; }),
                    token.end());
        if (token.rfind("--", 0) == 0) {
            found.push_back(token);
        }
    }
    return found;
}

void checkExample(const Example &example)
{
    if (example.words.empty()) {
        return;
    }
    try {
        CommandGrammar::parse(example.words, "/home/user/project", "/home/user");
    } catch (const std::exception &error) {
        throw std::runtime_error("The manual page's example \"" + example.line +
                                 "\" is refused: " + error.what());
    }
}

} // namespace

std::string render(const std::string &usage, const std::string &version)
{
    const std::vector<std::string> all = lines(usage);
    std::vector<std::string> rows;
    std::vector<std::string> notes;
    for (std::size_t index = 1; index < all.size(); ++index) {
        const std::string &line = all[index];
        if (line.rfind("  kiv ", 0) == 0) {
            rows.push_back(line.substr(2));
        } else if (!line.empty()) {
            notes.push_back(line);
        }
    }
    if (all.empty() || rows.empty()) {
        throw std::runtime_error("The usage text has no command rows.");
    }

    std::ostringstream page;
    page << ".TH KIV 1 \"\" \"KIV " << escaped(version) << "\" \"User Commands\"\n"
         << ".SH NAME\n"
         << "kiv \\- manage KIV's sites, services and runtimes from a terminal\n"
         << ".SH SYNOPSIS\n"
         << ".nf\n"
         << "\\fBkiv\\fR \\fIGROUP\\fR [\\fIACTION\\fR] [\\fIARGUMENTS\\fR...] [\\fIOPTIONS\\fR]\n"
         << "\\fBkiv\\fR \\fITOOL\\fR [\\fIARGUMENTS\\fR...]\n"
         << "\\fBkiv\\fR \\fB\\-\\-help\\fR|\\fB\\-\\-version\\fR\n"
         << ".fi\n"
         << ".SH DESCRIPTION\n"
         << escaped(all.front()) << ".\n"
         << ".PP\n";
    for (const std::string &note : notes) {
        page << escaped(note) << "\n";
    }

    page << ".SH COMMANDS\n";
    std::set<std::string> options;
    const Section *current = nullptr;
    for (const std::string &row : rows) {
        const Section &section = sectionOf(row);
        if (&section != current) {
            if (current != nullptr) {
                page << ".fi\n";
            }
            page << ".SS " << section.title << "\n.nf\n";
            current = &section;
        }
        page << formattedRow(row) << "\n";
        for (const std::string &option : optionsOf(row)) {
            options.insert(option);
        }
    }
    page << ".fi\n";

    page << ".SH OPTIONS\n"
         << ".TP\n\\fB\\-\\-help\\fR, \\fB\\-h\\fR\n"
         << "Prints the usage text, wherever it stands among the words of a management command.\n"
         << ".TP\n\\fBkiv \\-\\-version\\fR\n"
         << "Prints the version of the command line; \\fBkiv version\\fR reports what is installed.\n";
    for (const std::string &option : options) {
        const auto text = optionTexts().find(option);
        if (text == optionTexts().end()) {
            throw std::runtime_error("The manual page does not describe the option " + option + ".");
        }
        page << ".TP\n\\fB" << escaped(option) << "\\fR";
        if (!text->second.first.empty()) {
            page << " \\fI" << escaped(text->second.first) << "\\fR";
        }
        page << "\n" << escaped(text->second.second) << "\n";
    }

    page << ".SH \"EXIT STATUS\"\n"
         << ".TP\n0\nThe command succeeded.\n"
         << ".TP\n1\n"
         << "The app answered that the command failed (its sentence on standard output), the words were "
            "refused, the app could not be reached, or the browser of \\fBkiv site open\\fR could not be "
            "started. A failure before the app answered is one line after \"kiv: \" on standard error; "
            "with \\fB\\-\\-json\\fR it is a JSON reply on standard output instead.\n"
         << ".PP\n"
         << "The runtime tools, \\fBdebug\\fR and \\fBcoverage\\fR replace \\fBkiv\\fR with the program "
            "they run, so their exit status is that program's.\n";

    page << ".SH ENVIRONMENT\n"
         << ".TP\n.B KIV_HOME\n"
         << "The data folder of the app to talk to and of the runtimes the tools run; a relative path "
            "counts from the working folder.\n"
         << ".TP\n.B MARLO_HOME\n"
         << "Read when \\fBKIV_HOME\\fR is not set: the data folder KIV shares with its companion app. "
            "Without either, the companion's \\fI~/.local/share/Marlo\\fR when it exists, else "
            "\\fI~/.local/share/KIV\\fR.\n"
         << ".TP\n.B HOME\n"
         << "Where a leading \\fI~\\fR of a path and the default data folder are.\n"
         << ".TP\n.B NO_COLOR\n"
         << "Needs no setting: \\fBkiv\\fR never writes colour or other terminal control sequences, and "
            "control characters in names it prints are shown as spaces.\n"
         << ".TP\n.B BROWSER\n"
         << "Honoured by \\fBxdg\\-open\\fR(1), which \\fBkiv site open\\fR runs.\n";

    page << ".SH FILES\n"
         << ".TP\n.I ~/.local/share/KIV/control.sock\n"
         << "The running app's control socket, which management commands connect to.\n"
         << ".TP\n.I ~/.local/share/KIV/runtime-inventory.json\n"
         << "The runtimes the app found; the runtime tools choose from it, also while the app is closed.\n"
         << ".TP\n.I ~/.local/share/KIV/sites.json\n"
         << "The sites, with the runtime each one is pinned to.\n"
         << ".TP\n.I ~/.local/share/KIV/bin/\n"
         << "\\fBkiv\\fR and the runtime tools' names, to put on \\fBPATH\\fR.\n"
         << ".TP\n.IR .php\\-version \", \" .nvmrc \", \" .node\\-version \", \" kiv.json\n"
         << "A project's own runtime pins, read from the working folder and the folders above it.\n";

    page << ".SH EXAMPLES\n";
    for (const Example &example : examples()) {
        checkExample(example);
        std::string line = example.line;
        if (line.empty()) {
            line = "kiv";
            for (const std::string &word : example.words) {
                line += " " + word;
            }
        }
        page << ".TP\n\\fB" << escaped(line) << "\\fR\n" << escaped(example.meaning) << "\n";
    }

    page << ".SH \"SEE ALSO\"\n"
         << "\\fBKIV\\fR(1), \\fBxdg\\-open\\fR(1)\n";
    return page.str();
}

} // namespace kiv::front::ManualPage
