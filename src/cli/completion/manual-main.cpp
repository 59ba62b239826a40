// Writes the manual page of `kiv` from the command grammar's usage rows.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "cli/completion/ManualPage.h"
#include "cli/front/CommandGrammar.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("Usage: kiv-manual-page FILE VERSION\n", stderr);
        return 64;
    }
    std::string page;
    try {
        page = kiv::front::ManualPage::render(kiv::front::CommandGrammar::usageText, argv[2]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kiv-manual-page: %s\n", error.what());
        return 1;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << page;
    file.close();
    if (!file) {
        std::fprintf(stderr, "kiv-manual-page: could not write %s.\n", argv[1]);
        return 1;
    }
    return 0;
}
