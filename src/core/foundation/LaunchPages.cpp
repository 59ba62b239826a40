#include "core/foundation/LaunchPages.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kiv::LaunchPages {

namespace {

bool isTraced()
{
    std::FILE *status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return true; // unknown: leave the pages as they are
    }
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            int tracer = 0;
            traced = std::sscanf(line + 10, "%d", &tracer) != 1 || tracer != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

/// Whether the loader wrote into the object's read-only segments to relocate them: their pages are
/// then private copies, which letting go would turn back into the file's unrelocated bytes.
bool hasTextRelocations(const dl_phdr_info &object)
{
    for (ElfW(Half) index = 0; index < object.dlpi_phnum; ++index) {
        const ElfW(Phdr) &header = object.dlpi_phdr[index];
        if (header.p_type != PT_DYNAMIC) {
            continue;
        }
        for (const auto *entry = reinterpret_cast<const ElfW(Dyn) *>(object.dlpi_addr + header.p_vaddr);
             entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL ||
                (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) {
                return true;
            }
        }
    }
    return false;
}

int releaseObject(dl_phdr_info *object, std::size_t, void *released)
{
    // The kernel's own page of entry points is no file's.
    if (std::strstr(object->dlpi_name, "linux-vdso") != nullptr || hasTextRelocations(*object)) {
        return 0;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (ElfW(Half) index = 0; index < object->dlpi_phnum; ++index) {
        const ElfW(Phdr) &header = object->dlpi_phdr[index];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) {
            continue;
        }
        // Only the pages wholly inside the segment: a page it shares with a writable neighbour
        // holds that neighbour's data.
        const std::uintptr_t start = object->dlpi_addr + header.p_vaddr;
        const std::uintptr_t first = (start + page - 1) / page * page;
        const std::uintptr_t end = (start + header.p_memsz) / page * page;
        if (end > first && ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED) == 0) {
            *static_cast<std::size_t *>(released) += end - first;
        }
    }
    return 0;
}

} // namespace

std::size_t release()
{
    if (isTraced()) {
        return 0;
    }
    std::size_t released = 0;
    // The loader's lock is held for the walk: no object is loaded or unloaded under it, so no range
    // can be another mapping's by the time it is let go.
    ::dl_iterate_phdr(releaseObject, &released);
    return released;
}

} // namespace kiv::LaunchPages
