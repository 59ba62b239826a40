// Writes the shell completion files of `kiv` into a folder, from the command grammar's rows:
// `kiv` (bash), `_kiv` (zsh) and `kiv.fish`.
#include <cstdio>
#include <fstream>
#include <string>

#include "cli/completion/CompletionScripts.h"
#include "cli/front/CommandGrammar.h"

namespace {

bool write(const std::string &path, const std::string &text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::fprintf(stderr, "kiv-completions: could not write %s.\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("Usage: kiv-completions FOLDER\n", stderr);
        return 64;
    }
    using namespace kiv::front;
    const CompletionTable table = CompletionTable::fromUsage(CommandGrammar::usageText);
    const std::string folder = argv[1];
    const bool written = write(folder + "/kiv", CompletionScripts::bash(table)) &&
                         write(folder + "/_kiv", CompletionScripts::zsh(table)) &&
                         write(folder + "/kiv.fish", CompletionScripts::fish(table));
    return written ? 0 : 1;
}
