#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/routing/LocalRoutingSystem.h"
#include "platform/servicemanagement/SystemdHelperUnits.h"

namespace kiv {

/// One registration of the routing helper with status polling and bounded retries: a
/// registration call can fail although the service manager goes on to accept it, and right after
/// a repair removed the helper, systemd may refuse it for a moment.
namespace LocalHelperRegistration {

using Attempt = std::function<QCoro::Task<>()>;
using StatusRead = std::function<QCoro::Task<HelperServiceStatus>()>;
using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

inline constexpr int pollsAfterFailure = 4;
inline constexpr auto pollInterval = std::chrono::milliseconds(100);
inline constexpr int largestRetryCount = 5;
inline constexpr auto retryStep = std::chrono::milliseconds(250);

/// Runs `attempt` and returns the status read after it. When it fails, the status is read at
/// once and four more times 100 ms apart, and an accepted status is returned instead of the
/// error. With `retryingAfterRepair`, a transient error is retried up to five times after
/// back-offs of 250 ms to 1,250 ms. Otherwise the error of the latest attempt is rethrown as it
/// is; a cancellation always wins.
QCoro::Task<HelperServiceStatus> registerWithRetries(bool retryingAfterRepair, Attempt attempt,
                                                     StatusRead status, Sleep sleep,
                                                     CancellationToken cancel);

/// A refusal that a moment later may not recur: systemd's generic failure (status 1).
bool isTransientRemovalError(std::exception_ptr error);

/// Why the helper may not be registered now, checked in this order: a registration is already in
/// force, the routing ports are not the standard set, the snapshot (taken with the ports probed)
/// has issues, or a hand-over was asked for without a recognized resolver to hand over. None when
/// nothing stands in the way.
std::optional<QString> registrationRefusal(bool helperRegistered, bool usesStandardPorts,
                                           const LocalRoutingSystem::Snapshot &snapshot,
                                           bool replacingRecognizedResolver);

/// Thrown when the helper has stopped but its resolver record is still there after unregistering.
QString resolverLeftMessage();

/// The default sleep: a pause that ends early with CancellationError.
Sleep cancellableSleep(CancellationToken cancel);

} // namespace LocalHelperRegistration
} // namespace kiv
