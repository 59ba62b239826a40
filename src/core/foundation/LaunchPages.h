#pragma once

#include <cstddef>

namespace kiv::LaunchPages {

/// Unmaps from this process the pages of its program and libraries' read-only segments (their
/// code, constants, symbol tables): a launch runs through far more of them than the idle program
/// ever touches again, and each stays resident until the kernel takes it back under pressure.
/// Only a page that is still the file's own, unchanged bytes is let go (the kernel's page map says
/// so), so it stays in the page cache and what the program runs next faults back from there,
/// without a read of the disk. Writable segments (data, relocated tables) are left alone, and so is
/// every private copy of a page: what the loader relocated, a debugger's breakpoint, a tracer's
/// probe, code a library patched while it ran.
/// Returns the bytes of the pages let go.
std::size_t release();

} // namespace kiv::LaunchPages
