// A library preloaded into the optimised app while scripts/update-launch-order.sh traces its
// launch: it notes the code and read-only data the launch touches, which the layout should keep
// together. Callgrind sees the instructions run, but not the data they read: this sees both, in
// the program as it was linked.
//
// Each range given is taken away from the program (no access), so that the first touch of each of
// its pages faults; the handler writes where it was touched, gives the page back and lets the
// access run again. Code pages stay given back: the function first run on a page is what counts,
// and callgrind has seen the rest. A data page is taken away again right after the one instruction
// that read it (run as a single step), so that every datum read is noted, each eight bytes once,
// not just the first of its page.
//
//   KIV_LAUNCH_TRACE_PROGRAM  the program's own path (/proc/self/exe): any other program that
//                             inherits the preload (the app's children) is left alone
//   KIV_LAUNCH_TRACE_RANGES   "x:FROM-TO,r:FROM-TO,...": code (x) and read-only data (r), as
//                             link-time addresses in hexadecimal
//   KIV_LAUNCH_TRACE_OUT      the file to which each touch noted is appended as a line:
//                             "x 0xADDRESS" or "r 0xADDRESS", the link-time address touched
//
// A system call handed an address on a page taken away fails (EFAULT) instead of faulting:
// the trace is for laying out the program, never for running it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

struct Range
{
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    int access = 0;
    char kind = 0;
};

constexpr std::size_t maximumRanges = 16;
constexpr std::uintptr_t pageSize = 4096;

std::array<Range, maximumRanges> ranges;
std::size_t rangeCount = 0;
std::uintptr_t loadBias = 0;
int output = -1;

/// Eight-byte granules of the data ranges already noted, a bit each.
constexpr std::size_t granule = 8;
constexpr std::size_t maximumGranules = std::size_t{4} << 20U;
std::array<std::atomic<std::uint64_t>, maximumGranules / 64> notedGranules;
std::uintptr_t dataStart = UINTPTR_MAX;

/// The data pages this thread's instruction now reads (an access may cross into a second page),
/// taken away again once it has run.
thread_local std::array<std::uintptr_t, 4> openPages{};
thread_local std::size_t openPageCount = 0;

/// The processor's single-step flag in the saved flags register.
constexpr greg_t trapFlag = 0x100;

int findMainProgram(dl_phdr_info *info, std::size_t, void *)
{
    // The first object the loader reports is the program itself.
    loadBias = info->dlpi_addr;
    return 1;
}

/// Writes "K 0xHEX\n" with nothing but a system call: this runs in a signal handler.
void note(char kind, std::uintptr_t linkAddress)
{
    std::array<char, 32> line{};
    std::size_t length = 0;
    line[length++] = kind;
    line[length++] = ' ';
    line[length++] = '0';
    line[length++] = 'x';
    std::array<char, 16> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[linkAddress & 0xf];
        linkAddress >>= 4;
    } while (linkAddress != 0);
    while (count > 0) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(output, line.data(), length);
    errno = saved;
}

/// Whether the granule holding `address` (in a data range) is noted for the first time.
bool firstTouch(std::uintptr_t address)
{
    const std::size_t index = (address - dataStart) / granule;
    if (index >= maximumGranules) {
        return true;
    }
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    return (notedGranules[index / 64].fetch_or(bit) & bit) == 0;
}

void onFault(int sig, siginfo_t *info, void *context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (std::size_t i = 0; i < rangeCount; ++i) {
        if (address < ranges[i].from || address >= ranges[i].to) {
            continue;
        }
        const std::uintptr_t page = address & ~(pageSize - 1);
        if (ranges[i].kind == 'x') {
            note('x', address - loadBias);
        } else {
            if (firstTouch(address)) {
                note('r', address - loadBias);
            }
            if (openPageCount < openPages.size()) {
                openPages[openPageCount++] = page;
            }
            static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= trapFlag;
        }
        mprotect(reinterpret_cast<void *>(page), pageSize, ranges[i].access);
        return;
    }
    // A real fault: with the default action back, the access faults again and ends the program.
    signal(sig, SIG_DFL);
}

/// After the single step: the data pages it read are taken away again.
void onStep(int, siginfo_t *, void *context)
{
    for (std::size_t i = 0; i < openPageCount; ++i) {
        mprotect(reinterpret_cast<void *>(openPages[i]), pageSize, PROT_NONE);
    }
    openPageCount = 0;
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~trapFlag;
}

bool parseRanges(const char *text)
{
    while (*text != '\0' && rangeCount < maximumRanges) {
        Range range;
        range.kind = text[0];
        if ((range.kind != 'x' && range.kind != 'r') || text[1] != ':') {
            return false;
        }
        char *end = nullptr;
        const std::uintptr_t from = std::strtoull(text + 2, &end, 16);
        if (*end != '-') {
            return false;
        }
        const std::uintptr_t to = std::strtoull(end + 1, &end, 16);
        // Only whole pages of the range: a page it shares with a neighbour stays as it is.
        range.from = (loadBias + from + pageSize - 1) & ~(pageSize - 1);
        range.to = (loadBias + to) & ~(pageSize - 1);
        range.access = range.kind == 'x' ? PROT_READ | PROT_EXEC : PROT_READ;
        if (range.to > range.from) {
            ranges[rangeCount++] = range;
        }
        text = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') {
            return false;
        }
    }
    return true;
}

__attribute__((constructor)) void startTrace()
{
    const char *program = std::getenv("KIV_LAUNCH_TRACE_PROGRAM");
    const char *rangeText = std::getenv("KIV_LAUNCH_TRACE_RANGES");
    const char *outputPath = std::getenv("KIV_LAUNCH_TRACE_OUT");
    if (program == nullptr || rangeText == nullptr || outputPath == nullptr) {
        return;
    }
    std::array<char, 4096> self{};
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0 || std::strcmp(self.data(), program) != 0) {
        return;
    }
    // The app's children are not traced.
    unsetenv("LD_PRELOAD");
    dl_iterate_phdr(findMainProgram, nullptr);
    output = open(outputPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0 || !parseRanges(rangeText)) {
        return;
    }
    for (std::size_t i = 0; i < rangeCount; ++i) {
        if (ranges[i].kind == 'r') {
            dataStart = std::min(dataStart, ranges[i].from);
        }
    }
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    action.sa_sigaction = onStep;
    sigaction(SIGTRAP, &action, nullptr);
    for (std::size_t i = 0; i < rangeCount; ++i) {
        mprotect(reinterpret_cast<void *>(ranges[i].from), ranges[i].to - ranges[i].from, PROT_NONE);
    }
}

} // namespace
