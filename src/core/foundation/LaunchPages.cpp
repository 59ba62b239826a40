#include "core/foundation/LaunchPages.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kiv::LaunchPages {

namespace {

/// One page's entry in the kernel's page map: present, and still the file's own page rather than a
/// private copy (the loader's relocations, a debugger's breakpoint, a tracer's probe, code another
/// library patched at run time). Only such a page faults back with the same bytes.
constexpr std::uint64_t presentPage = std::uint64_t{1} << 63;
constexpr std::uint64_t filePage = std::uint64_t{1} << 61;

struct Walk
{
    int pageMap = -1;
    std::uintptr_t page = 0;
    std::size_t released = 0;
};

/// Lets go of the runs of the files' own pages in [first, end).
void releaseRange(Walk &walk, std::uintptr_t first, std::uintptr_t end)
{
    const std::size_t count = (end - first) / walk.page;
    std::vector<std::uint64_t> entries(count);
    const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
    if (::pread(walk.pageMap, entries.data(), static_cast<std::size_t>(bytes),
                static_cast<off_t>(first / walk.page * sizeof(std::uint64_t))) != bytes) {
        return;
    }
    std::size_t run = 0;
    for (std::size_t index = 0; index <= count; ++index) {
        if (index < count && (entries[index] & presentPage) != 0 && (entries[index] & filePage) != 0) {
            continue;
        }
        if (index > run && ::madvise(reinterpret_cast<void *>(first + run * walk.page),
                                     (index - run) * walk.page, MADV_DONTNEED) == 0) {
            walk.released += (index - run) * walk.page;
        }
        run = index + 1;
    }
}

int releaseObject(dl_phdr_info *object, std::size_t, void *data)
{
    // The kernel's own page of entry points is no file's.
    if (std::strstr(object->dlpi_name, "linux-vdso") != nullptr) {
        return 0;
    }
    Walk &walk = *static_cast<Walk *>(data);
    for (ElfW(Half) index = 0; index < object->dlpi_phnum; ++index) {
        const ElfW(Phdr) &header = object->dlpi_phdr[index];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) {
            continue;
        }
        // Only the pages wholly inside the segment: a page it shares with a writable neighbour
        // holds that neighbour's data.
        const std::uintptr_t start = object->dlpi_addr + header.p_vaddr;
        const std::uintptr_t first = (start + walk.page - 1) / walk.page * walk.page;
        const std::uintptr_t end = (start + header.p_memsz) / walk.page * walk.page;
        if (end > first) {
            releaseRange(walk, first, end);
        }
    }
    return 0;
}

} // namespace

std::size_t release()
{
    Walk walk{.pageMap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC),
              .page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))};
    if (walk.pageMap < 0) {
        return 0; // without the page map no page can be told to be the file's own
    }
    // The loader's lock is held for the walk: no object is loaded or unloaded under it, so no range
    // can be another mapping's by the time it is let go.
    ::dl_iterate_phdr(releaseObject, &walk);
    ::close(walk.pageMap);
    return walk.released;
}

} // namespace kiv::LaunchPages
