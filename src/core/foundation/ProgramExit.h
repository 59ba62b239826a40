#pragma once

#include <chrono>

class QThreadPool;

namespace kiv::ProgramExit {

/// A network session's connection thread is quit and waited for when the session is deleted, but
/// the thread itself leaves the process a moment later, still releasing what it held (OpenSSL's
/// per-thread state among it). One still doing so when `main` returns runs beside the static
/// teardown and the exit handlers, which free the same state, and the program crashes at exit now
/// and then. Qt's shared thread pool would likewise end its threads inside the static teardown, and
/// an idle thread of any pool leaves the process on its own when its expiry time has passed, at
/// whatever moment that is.

/// Called last in `main`, while the application object still exists: deletes what was handed to
/// deleteLater, ends the threads of Qt's shared thread pool and of every `lifelongPool` once their
/// work is done, and waits until every network session's connection thread has left the process,
/// at most `limit` in all.
void settle(std::chrono::milliseconds limit = std::chrono::seconds(5));

/// A thread pool of the program's own, made for the life of the process (never deleted), of at
/// most `maximumThreads` threads that each end after `expiry` without work; `settle` ends them.
QThreadPool *lifelongPool(int maximumThreads, std::chrono::milliseconds expiry = std::chrono::seconds(30));

/// How many network sessions' connection threads this process still has.
int connectionThreadCount();

} // namespace kiv::ProgramExit
