#pragma once

namespace kiv {

/// Crash points for the tests that prove a crash in the middle of a long operation is repaired at
/// the next start. Only builds with the test suites read the environment; in any other build
/// `exitAt` does nothing.
namespace FaultInjection {

/// The exit status of a program ended at a crash point.
inline constexpr int exitStatus = 86;

/// Ends the program at once, as a SIGKILL would (no unwinding, no flushing, no clean-up), when
/// the environment variable KIV_TEST_EXIT_AT names `step`.
void exitAt(const char *step);

} // namespace FaultInjection
} // namespace kiv
