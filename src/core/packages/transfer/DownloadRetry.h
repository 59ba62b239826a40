#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// When and how often a failed download is tried again. Only failures that a later attempt can
/// cure count: a busy or failing server (408, 429, 500, 502, 503, 504), a time-out and a lost
/// connection. Everything else, a refused origin or size above all, ends at once.
namespace DownloadRetry {

bool isTransient(const std::exception_ptr &error);

/// The pause after failed attempt `attempt` (1-based): 1 s, 2 s, 4 s ...
std::chrono::milliseconds delayAfter(int attempt);

/// Waits `delay`; ends early with CancellationError when `cancel` fires.
QCoro::Task<> pause(std::chrono::milliseconds delay, CancellationToken cancel);

/// Runs `attempt` up to `attempts` times, pausing between tries, while it fails transiently.
/// The last failure, or the first that is not transient, is rethrown unchanged. `attempt` must
/// not be a capturing coroutine lambda: let it call a coroutine function instead.
QCoro::Task<> retrying(int attempts, std::function<QCoro::Task<>()> attempt, CancellationToken cancel);

} // namespace DownloadRetry
} // namespace kiv
