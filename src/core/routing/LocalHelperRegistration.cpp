#include "core/routing/LocalHelperRegistration.h"

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/routing/LocalHelperService.h"

namespace kiv::LocalHelperRegistration {

namespace {

QCoro::Task<> pauseThenCheck(Sleep sleep, std::chrono::milliseconds duration, CancellationToken cancel)
{
    co_await sleep(duration);
    cancel.throwIfCancelled();
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration, CancellationToken cancel)
{
    // Short steps, so that a cancellation is noticed within 50 ms.
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        cancel.throwIfCancelled();
        // The clock may pass the end between the test above and here; a negative pause would start
        // no timer and never end.
        const auto left = std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        co_await QCoro::sleepFor(std::min(left, std::chrono::milliseconds(50)));
    }
    cancel.throwIfCancelled();
}

} // namespace

std::optional<QString> registrationRefusal(bool helperRegistered, bool usesStandardPorts,
                                           const LocalRoutingSystem::Snapshot &snapshot,
                                           bool replacingRecognizedResolver)
{
    if (helperRegistered) {
        return QStringLiteral(
            "KIV’s helper is already registered. Enable it as an administrator, or disable it "
            "before changing local-domain setup.");
    }
    if (!usesStandardPorts) {
        return QStringLiteral("The system helper requires KIV’s standard routing ports.");
    }
    const QStringList issues = snapshot.issues(replacingRecognizedResolver);
    if (!issues.isEmpty()) {
        return issues.join(QStringLiteral("\n\n"));
    }
    if (replacingRecognizedResolver && !snapshot.recognizesResolver) {
        return QStringLiteral("The existing resolver is not a protected localhost configuration that KIV can "
                              "safely transfer.");
    }
    return std::nullopt;
}

QString resolverLeftMessage()
{
    return QStringLiteral(
               "The helper stopped, but its resolver has not been removed yet. The existing file was left "
               "intact; review %1 before removing it.")
        .arg(LocalRoutingSystem::resolverPath);
}

Sleep cancellableSleep(CancellationToken cancel)
{
    return [cancel](std::chrono::milliseconds duration) { return sleepFor(duration, cancel); };
}

bool isTransientRemovalError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HelperServiceError &refusal) {
        return refusal.status() == 1;
    } catch (...) {
        return false;
    }
}

QCoro::Task<HelperServiceStatus> registerWithRetries(bool retryingAfterRepair, Attempt attempt,
                                                     StatusRead status, Sleep sleep, CancellationToken cancel)
{
    int retries = 0;
    cancel.throwIfCancelled();
    for (;;) {
        std::exception_ptr failure;
        try {
            co_await attempt();
            co_return co_await status();
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        cancel.throwIfCancelled();
        HelperServiceStatus current = co_await status();
        if (isAcceptedStatus(current)) {
            co_return current;
        }
        for (int poll = 0; poll < pollsAfterFailure; ++poll) {
            co_await pauseThenCheck(sleep, pollInterval, cancel);
            current = co_await status();
            if (isAcceptedStatus(current)) {
                co_return current;
            }
        }
        if (!retryingAfterRepair || retries >= largestRetryCount || !isTransientRemovalError(failure)) {
            std::rethrow_exception(failure);
        }
        co_await pauseThenCheck(sleep, retryStep * (retries + 1), cancel);
        ++retries;
        current = co_await status();
        if (isAcceptedStatus(current)) {
            co_return current;
        }
    }
}

} // namespace kiv::LocalHelperRegistration
