#include "core/routing/LocalRoutingStatus.h"

namespace kiv {

QString LocalRoutingStatus::helperStatusText(HelperServiceStatus status, bool helperBundled,
                                             bool systemdRunning)
{
    if (!systemdRunning) {
        // The helper takes its privileged ports from systemd's socket activation and cannot
        // run without it, so there is nothing the user could start by hand.
        return QStringLiteral(
            "Not available: local domains need systemd, which does not run on this machine.");
    }
    switch (status) {
    case HelperServiceStatus::enabled:
        return QStringLiteral("Enabled");
    case HelperServiceStatus::requiresApproval:
        return QStringLiteral("Needs administrator approval");
    case HelperServiceStatus::notFound:
        return helperBundled ? QStringLiteral("Not installed") : QStringLiteral("Helper is not bundled");
    case HelperServiceStatus::notRegistered:
        break;
    }
    return QStringLiteral("Not installed");
}

LocalRoutingStatus LocalRoutingStatus::fromSnapshot(HelperServiceStatus status,
                                                    const LocalRoutingSystem::Snapshot &snapshot,
                                                    bool helperBundled, bool systemdRunning)
{
    LocalRoutingStatus result;
    result.helperEnabled = status == HelperServiceStatus::enabled;
    result.helperRegistered = isAcceptedStatus(status);
    result.recognizedExistingResolver = snapshot.recognizesResolver;
    result.canReplaceRecognizedResolver =
        result.recognizedExistingResolver && !result.helperRegistered && snapshot.occupiedPorts.isEmpty();
    result.helperStatus = helperStatusText(status, helperBundled, systemdRunning);
    result.preflightIssues = snapshot.issues(false);
    result.systemNotice = snapshot.notice(result.helperEnabled);
    return result;
}

bool LocalRoutingStatus::needsEndToEndCheck(bool isRunning, HelperServiceStatus status,
                                            const LocalRoutingSystem::Snapshot &snapshot)
{
    return isRunning && status == HelperServiceStatus::enabled && snapshot.ownsResolver;
}

void LocalRoutingStatus::finish(const Readiness &readiness, const LocalRoutingSystem::Snapshot &snapshot)
{
    isSystemReady =
        readiness.probesPassed && readiness.isRunning && readiness.gatewayAlive && readiness.stillEnabled;
    // Without systemd-resolved the helper routes nothing by design; a repair would not change that.
    needsHelperRepair = helperEnabled && !readiness.helperStartupInProgress &&
                        snapshot.resolverServiceRunning &&
                        (!snapshot.ownsResolver || (readiness.isRunning && !isSystemReady));
    if (needsHelperRepair) {
        systemNotice = LocalRoutingSystem::repairNotice;
    } else if (readiness.helperStartupInProgress && helperEnabled && !isSystemReady) {
        helperStatus = QStringLiteral("Starting");
        systemNotice = LocalRoutingSystem::startingNotice;
    }
}

} // namespace kiv
