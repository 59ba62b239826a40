#include "core/routing/LocalHelperSetup.h"

#include <chrono>
#include <exception>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/WorkspaceCoexistence.h"

namespace kiv {

namespace {

using std::chrono::milliseconds;

constexpr auto startupWait = std::chrono::seconds(3);
constexpr int resolverRemovalChecks = 50;
constexpr int portReleaseSnapshots = 20;
constexpr auto checkInterval = milliseconds(100);

} // namespace

LocalHelperSetup::LocalHelperSetup(QString dataRoot, LocalHelperService standard, LocalHelperService handover,
                                   Manager manager, Inspection inspection,
                                   LocalHelperRegistration::Sleep sleep)
    : m_dataRoot(std::move(dataRoot))
    , m_standard(std::move(standard))
    , m_handover(std::move(handover))
    , m_manager(std::move(manager))
    , m_inspection(std::move(inspection))
    , m_sleep(std::move(sleep))
{
    if (!m_sleep) {
        m_sleep = [](milliseconds duration) -> QCoro::Task<> {
            return LocalHelperRegistration::cancellableSleep(CancellationToken())(duration);
        };
    }
}

bool LocalHelperSetup::ownsResolver() const
{
    return LocalRoutingSystem::ownsResolver(m_inspection.resolverPath, m_inspection.resolverOwner);
}

QCoro::Task<const LocalHelperService *> LocalHelperSetup::serviceInForce(CancellationToken cancel) const
{
    const HelperServiceStatus handover = co_await m_handover.status(cancel);
    co_return isAcceptedStatus(handover) ? &m_handover : &m_standard;
}

QCoro::Task<HelperServiceStatus> LocalHelperSetup::status(CancellationToken cancel) const
{
    const LocalHelperService *service = co_await serviceInForce(cancel);
    co_return co_await service->status(cancel);
}

QCoro::Task<> LocalHelperSetup::registerHelper(bool replacingRecognizedResolver, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_dataRoot);
    co_await registerHelper(replacingRecognizedResolver, false, cancel);
}

QCoro::Task<> LocalHelperSetup::registerHelper(bool replacing, bool retryingAfterRepair,
                                               CancellationToken cancel)
{
    co_await m_manager.refreshSystemStatus();
    cancel.throwIfCancelled();
    const LocalRoutingSystem::Snapshot snapshot =
        co_await LocalRoutingSystem::snapshot(false, m_inspection.resolverPath, m_inspection.resolverOwner,
                                              m_inspection.ports, m_inspection.resolverService);
    if (const std::optional<QString> refusal = LocalHelperRegistration::registrationRefusal(
            m_manager.status().helperRegistered, m_manager.usesStandardPorts(), snapshot, replacing)) {
        throw KIVError(*refusal);
    }
    cancel.throwIfCancelled();
    const LocalHelperService &service = replacing ? m_handover : m_standard;
    HelperServiceStatus registered = HelperServiceStatus::notRegistered;
    std::exception_ptr failure;
    try {
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        LocalHelperRegistration::Attempt attempt = [&service, cancel] {
            return service.registerUnits(cancel);
        };
        LocalHelperRegistration::StatusRead status = [&service, cancel] { return service.status(cancel); };
        registered = co_await LocalHelperRegistration::registerWithRetries(
            retryingAfterRepair, std::move(attempt), std::move(status), m_sleep, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The page must show the registration as the service manager now sees it.
        m_manager.setHelperStartupInProgress(false);
        co_await m_manager.refreshSystemStatus();
        std::rethrow_exception(failure);
    }
    if (registered != HelperServiceStatus::enabled) {
        m_manager.setHelperStartupInProgress(false);
        co_await m_manager.refreshSystemStatus();
        co_return; // an administrator still has to enable it
    }
    co_await waitForStartup(service, cancel);
}

QCoro::Task<> LocalHelperSetup::waitForStartup(const LocalHelperService &service, CancellationToken cancel)
{
    m_manager.setHelperStartupInProgress(true);
    const auto deadline = std::chrono::steady_clock::now() + startupWait;
    std::exception_ptr failure;
    try {
        for (;;) {
            cancel.throwIfCancelled();
            co_await m_manager.refreshSystemStatus();
            const bool stillEnabled = co_await service.status(cancel) == HelperServiceStatus::enabled;
            if (!stillEnabled || m_manager.status().isSystemReady ||
                (!m_manager.isRunning() && ownsResolver())) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            co_await m_sleep(checkInterval);
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
        cancel.throwIfCancelled();
    } catch (...) {
        // A cancellation, or a status read that failed (a `systemctl show` past its time limit).
        failure = std::current_exception();
    }
    // Whatever ended the wait, the page must stop showing the helper as starting: a flag left
    // set would hide the repair notice from every later refresh.
    m_manager.setHelperStartupInProgress(false);
    co_await m_manager.refreshSystemStatus();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> LocalHelperSetup::unregisterHelper(CancellationToken cancel)
{
    const LocalHelperService *service = co_await serviceInForce(cancel);
    co_await service->unregisterUnits(cancel);
    // systemd stops the helper, which takes its own resolver away on the way out.
    for (int check = 0; check < resolverRemovalChecks && ownsResolver(); ++check) {
        co_await m_sleep(checkInterval);
        cancel.throwIfCancelled();
    }
    co_await m_manager.refreshSystemStatus();
    if (ownsResolver()) {
        throw KIVError(LocalHelperRegistration::resolverLeftMessage());
    }
}

QCoro::Task<> LocalHelperSetup::repairHelper(CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_dataRoot);
    if (m_repairInProgress) {
        co_return;
    }
    m_repairInProgress = true;
    struct Reset
    {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_repairInProgress};

    co_await m_manager.refreshSystemStatus();
    if (!m_manager.status().helperEnabled) {
        throw KIVError(QStringLiteral("Enable KIV’s local-domain helper as an administrator first."));
    }
    co_await unregisterHelper(cancel);
    for (int snapshot = 0; snapshot < portReleaseSnapshots; ++snapshot) {
        const LocalRoutingSystem::Snapshot found = co_await LocalRoutingSystem::snapshot(
            false, m_inspection.resolverPath, m_inspection.resolverOwner, m_inspection.ports,
            m_inspection.resolverService);
        if (found.occupiedPorts.isEmpty()) {
            break;
        }
        co_await m_sleep(checkInterval);
        cancel.throwIfCancelled();
    }
    co_await m_manager.refreshSystemStatus();
    co_await registerHelper(m_manager.status().recognizedExistingResolver, true, cancel);
}

QCoro::Task<> LocalHelperSetup::openApprovalSettings(CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_dataRoot);
    const LocalHelperService *service = co_await serviceInForce(cancel);
    const HelperServiceStatus current = co_await service->status(cancel);
    if (current == HelperServiceStatus::notRegistered) {
        co_await registerHelper(false, false, cancel);
        co_return;
    }
    co_await service->approveUnits(cancel);
    co_await m_manager.refreshSystemStatus();
}

QCoro::Task<bool> LocalHelperSetup::repairFailedHelperRegistrationIfNeeded(bool runningInApp,
                                                                           CancellationToken cancel)
{
    const LocalRoutingStatus current = m_manager.status();
    if (!current.helperEnabled || current.isSystemReady || m_automaticRepairChecked || !runningInApp) {
        co_return false;
    }
    m_automaticRepairChecked = true;
    bool stale = false;
    try {
        const bool handoverEnabled = co_await m_handover.status(cancel) == HelperServiceStatus::enabled;
        stale = co_await (handoverEnabled ? m_handover : m_standard).isStale(cancel);
    } catch (const std::exception &) {
        co_return false;
    }
    if (!stale || cancel.isCancelled()) {
        co_return false;
    }
    try {
        co_await repairHelper(cancel);
        co_return true;
    } catch (const CancellationError &) {
        co_return false;
    } catch (const std::exception &error) {
        m_manager.setLastError(QStringLiteral("KIV could not repair its local-domain helper. ") +
                               describeError(error));
        co_return false;
    }
}

} // namespace kiv
