#pragma once

#include <chrono>

namespace kiv::ProgramExit {

/// A network session's connection thread is quit and waited for when the session is deleted, but
/// the thread itself leaves the process a moment later, still releasing what it held (OpenSSL's
/// per-thread state among it). One still doing so when `main` returns runs beside the static
/// teardown and the exit handlers, which free the same state, and the program crashes at exit now
/// and then. Qt's shared thread pool would likewise end its threads inside the static teardown.

/// Called last in `main`, while the application object still exists: deletes what was handed to
/// deleteLater, ends the threads of Qt's shared thread pool once their work is done, and waits
/// until every network session's connection thread has left the process, at most `limit` in all.
void settle(std::chrono::milliseconds limit = std::chrono::seconds(5));

/// How many network sessions' connection threads this process still has.
int connectionThreadCount();

} // namespace kiv::ProgramExit
