#pragma once

#include <cstddef>

namespace kiv::LaunchPages {

/// Unmaps from this process the pages of its program and libraries' read-only segments (their
/// code, constants, symbol tables): a launch runs through far more of them than the idle program
/// ever touches again, and each stays resident until the kernel takes it back under pressure.
/// Those pages are the files' own, unchanged bytes, so they stay in the page cache and what the
/// program runs next faults back from there, without a read of the disk. Writable segments (data,
/// relocated tables) are left alone, and so is every object whose code the loader rewrote. Nothing
/// happens while a debugger traces the process: its breakpoints are private copies of code pages.
/// Returns the bytes of the ranges let go (mapped, not all of them resident).
std::size_t release();

} // namespace kiv::LaunchPages
