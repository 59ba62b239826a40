#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/routing/LocalRoutingSystem.h"
#include "platform/servicemanagement/SystemdHelperUnits.h"

namespace kiv {

/// The status fields the routing manager publishes after a status refresh, computed from the
/// helper's registration, a snapshot of the machine and the end-to-end probes. The manager runs
/// the refresh (and drops results a newer run or refresh has overtaken); the values come from here.
struct LocalRoutingStatus
{
    bool helperEnabled = false;
    bool helperRegistered = false;
    bool recognizedExistingResolver = false;
    bool canReplaceRecognizedResolver = false;
    QString helperStatus = QStringLiteral("Not installed");
    QStringList preflightIssues;
    std::optional<QString> systemNotice;
    bool isSystemReady = false;
    bool needsHelperRepair = false;

    /// What the registration and the snapshot alone say. `helperBundled`: the helper program this
    /// build ships is there; `systemdRunning`: systemd is the service manager.
    static LocalRoutingStatus fromSnapshot(HelperServiceStatus status,
                                           const LocalRoutingSystem::Snapshot &snapshot,
                                           bool helperBundled = true, bool systemdRunning = true);

    /// Whether the path through the helper's ports is worth probing end to end: the gateway runs,
    /// the helper is enabled and its resolver record is in place.
    static bool needsEndToEndCheck(bool isRunning, HelperServiceStatus status,
                                   const LocalRoutingSystem::Snapshot &snapshot);

    struct Readiness
    {
        bool probesPassed = false; ///< the HTTP health and DNS probes through ports 80 and 53 both answered
        bool isRunning = false;    ///< the manager still runs the gateway
        bool gatewayAlive = false; ///< the gateway process of this refresh still runs
        bool stillEnabled = false; ///< the registration, read once more, is still enabled
        bool helperStartupInProgress = false;
    };

    /// Settles readiness, the need for a repair and the notice that goes with them.
    void finish(const Readiness &readiness, const LocalRoutingSystem::Snapshot &snapshot);

    /// The registration as the local-domains page names it.
    static QString helperStatusText(HelperServiceStatus status, bool helperBundled, bool systemdRunning);

    friend bool operator==(const LocalRoutingStatus &, const LocalRoutingStatus &) = default;
};

} // namespace kiv
