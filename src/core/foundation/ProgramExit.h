#pragma once

#include <chrono>

class QThreadPool;

namespace kiv::ProgramExit {

/// OpenSSL frees its global state in an exit handler that assumes every other thread has ended. Qt
/// detaches its threads: one that was waited for (a network session's connection thread, a test
/// server's thread) still releases its own OpenSSL state a moment later, as it leaves the process,
/// and when that runs beside the exit handler both free the same blocks ("double free or
/// corruption" at exit, now and then, under load). Qt's shared thread pool would likewise end its
/// threads inside the static teardown, and an idle thread of any pool leaves the process on its own
/// when its expiry time has passed, at whatever moment that is.

/// Called first in `main`, before anything uses OpenSSL: OpenSSL's state is left to the end of
/// the process instead of being freed by an exit handler while threads may still be releasing
/// theirs. OpenSSL is not loaded for it: it is told the moment the library is loaded, by this
/// program (already, when it links OpenSSL), by a module or by Qt's TLS back end, which load it
/// with `dlopen`, before any of them can call it. Nothing happens where OpenSSL is never loaded.
void prepare();

/// Called last in `main`, while the application object still exists: deletes what was handed to
/// deleteLater (a network session quits its connection thread and waits for it), and ends the
/// threads of Qt's shared thread pool and of every `lifelongPool` once their work is done, at most
/// `limit` in all.
void settle(std::chrono::milliseconds limit = std::chrono::seconds(5));

/// A thread pool of the program's own, made for the life of the process (never deleted), of at
/// most `maximumThreads` threads that each end after `expiry` without work; `settle` ends them.
QThreadPool *lifelongPool(int maximumThreads, std::chrono::milliseconds expiry = std::chrono::seconds(30));

} // namespace kiv::ProgramExit
