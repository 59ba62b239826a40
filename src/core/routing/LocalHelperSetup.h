#pragma once

#include <sys/types.h>

#include <functional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/routing/LocalHelperService.h"
#include "core/routing/LocalRoutingStatus.h"
#include "core/routing/LocalRoutingSystem.h"

namespace kiv {

/// Where the machine is inspected; tests point it at their own files and ports.
struct LocalHelperInspection
{
    QString resolverPath = LocalRoutingSystem::resolverPath;
    uid_t resolverOwner = 0;
    LocalRoutingSystem::ProbedPorts ports;
    QString resolverService = LocalRoutingSystem::resolverServicePath;
};

/// Registering, unregistering and repairing the routing helper on behalf of the routing manager,
/// which owns one of these and forwards its operations to it. It reads the machine again through
/// the manager's status refresh at every step, so that the published fields describe each
/// outcome. Main thread only; the manager outlives it.
class LocalHelperSetup
{
public:
    /// What the manager lends: its status refresh and published fields, and the flags this
    /// object sets.
    struct Manager
    {
        std::function<QCoro::Task<>()> refreshSystemStatus;
        std::function<LocalRoutingStatus()> status;
        std::function<bool()> usesStandardPorts;
        std::function<bool()> isRunning;
        std::function<void(bool)> setHelperStartupInProgress;
        std::function<void(QString)> setLastError;
    };

    using Inspection = LocalHelperInspection;

    LocalHelperSetup(QString dataRoot, LocalHelperService standard, LocalHelperService handover,
                     Manager manager, Inspection inspection = {}, LocalHelperRegistration::Sleep sleep = {});

    /// The registration in force: the hand-over one while it is accepted, else the standard one.
    QCoro::Task<HelperServiceStatus> status(CancellationToken cancel) const;

    /// Registers the helper (the hand-over definition with `replacingRecognizedResolver`) and
    /// waits up to 3 s for a freshly enabled helper to answer. Throws KIVError for the refusals
    /// of the preflight, HelperServiceError for the service manager's own, or CancellationError.
    QCoro::Task<> registerHelper(bool replacingRecognizedResolver, CancellationToken cancel);
    /// Removes the registration in force and waits until the helper has taken its resolver away.
    QCoro::Task<> unregisterHelper(CancellationToken cancel);
    /// Unregisters and registers again, retrying transient refusals; a second call while one
    /// runs returns at once.
    QCoro::Task<> repairHelper(CancellationToken cancel);
    /// The place where the user approves the helper: on Linux the administrator's approval of
    /// enabling the registered units again. Then reads the status anew.
    QCoro::Task<> openApprovalSettings(CancellationToken cancel);
    /// Once in the life of this object: repairs an enabled registration whose program can no
    /// longer start, when local domains do not work. `runningInApp` is false in the command-line
    /// tool, which never repairs. True when a repair was made.
    QCoro::Task<bool> repairFailedHelperRegistrationIfNeeded(bool runningInApp, CancellationToken cancel);

    bool isRepairInProgress() const { return m_repairInProgress; }
    bool automaticRepairChecked() const { return m_automaticRepairChecked; }

private:
    QCoro::Task<> registerHelper(bool replacing, bool retryingAfterRepair, CancellationToken cancel);
    QCoro::Task<> waitForStartup(const LocalHelperService &service, CancellationToken cancel);
    QCoro::Task<const LocalHelperService *> serviceInForce(CancellationToken cancel) const;
    bool ownsResolver() const;

    QString m_dataRoot;
    LocalHelperService m_standard;
    LocalHelperService m_handover;
    Manager m_manager;
    Inspection m_inspection;
    LocalHelperRegistration::Sleep m_sleep;
    bool m_repairInProgress = false;
    bool m_automaticRepairChecked = false;
};

} // namespace kiv
