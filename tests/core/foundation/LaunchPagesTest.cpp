#include "core/foundation/LaunchPages.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// A table of addresses the loader relocated at the start (kept read-only after that) and a value
// the program changed: both are the process's own bytes, no longer the file's.
const char *const relocatedTable[] = {"first", "second"};
volatile int changedValue = 41;
// Constants over more than two pages, one of whose whole pages the test rewrites in place, as a
// debugger's breakpoint or a library patching its own code at run time does.
extern const char patchedConstants[3 * 4096];
const char patchedConstants[3 * 4096] = {'a'};

/// The resident kB of this program's code, from the kernel's account of its mappings.
std::size_t residentProgramCode()
{
    char program[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", program, sizeof program - 1) <= 0) {
        return 0;
    }
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inCode = false;
    std::size_t resident = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        if (range.find('-') != std::string::npos && permissions.size() == 4) {
            std::string offset, device, inode, path;
            fields >> offset >> device >> inode >> path;
            inCode = path == program && permissions[2] == 'x';
        } else if (inCode && range == "Rss:") {
            resident += std::strtoul(permissions.c_str(), nullptr, 10);
        }
    }
    return resident;
}

TEST(LaunchPages, LetsGoOfCodePagesAndKeepsTheProcesssOwnBytes)
{
    changedValue = changedValue + 1;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto *patched = reinterpret_cast<volatile char *>(
        (reinterpret_cast<std::uintptr_t>(patchedConstants) + page - 1) / page * page);
    ASSERT_EQ(::mprotect(const_cast<char *>(patched), page, PROT_READ | PROT_WRITE), 0);
    *patched = 'z';
    ASSERT_EQ(::mprotect(const_cast<char *>(patched), page, PROT_READ), 0);
    const std::size_t before = residentProgramCode();
    ASSERT_GT(before, 0U);

    EXPECT_GT(LaunchPages::release(), 0U);

    // What the program runs from here on faults back; the rest stays out.
    EXPECT_LT(residentProgramCode(), before);
    EXPECT_EQ(changedValue, 42);
    volatile std::size_t index = 1;
    EXPECT_STREQ(relocatedTable[index], "second");
    EXPECT_EQ(*patched, 'z') << "a page rewritten in place went back to the file's bytes";
}

} // namespace
} // namespace kiv
