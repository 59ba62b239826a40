// A test program's start as the test main makes it: holds the machine-wide locks its CTest lock
// names, writes its pid to <file> once it holds them, then works for <seconds>.
//   kiv-machine-lock-probe <seconds> [<file>]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "support/LoopbackPorts.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: kiv-machine-lock-probe <seconds> [<file>]\n");
        return 2;
    }
    kiv::test::holdMachineLocks();
    if (argc > 2) {
        // Written whole before it is named, so a reader never sees a part of it.
        const std::string file = argv[2];
        const std::string partial = file + ".partial";
        std::FILE *out = std::fopen(partial.c_str(), "w");
        if (out == nullptr || std::fprintf(out, "%d\n", static_cast<int>(::getpid())) < 0 ||
            std::fclose(out) != 0 || std::rename(partial.c_str(), file.c_str()) != 0) {
            std::perror(partial.c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[1])));
    return 0;
}
