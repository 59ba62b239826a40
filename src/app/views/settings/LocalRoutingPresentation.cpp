#include "app/views/settings/LocalRoutingPresentation.h"

#include <algorithm>

namespace kiv::LocalRoutingPresentation {

QString title(Action action)
{
    switch (action) {
    case Action::restartRouting:
        return QStringLiteral("Restart Routing");
    case Action::repair:
        return QStringLiteral("Repair Local Domains…");
    case Action::disable:
        return QStringLiteral("Disable Local Domains…");
    case Action::approve:
        return QStringLiteral("Allow as Administrator…");
    case Action::switchToKIV:
        return QStringLiteral("Switch to KIV…");
    case Action::enable:
        return QStringLiteral("Enable Local Domains…");
    }
    return {};
}

QString objectName(Action action)
{
    switch (action) {
    case Action::restartRouting:
        return QStringLiteral("restartRouting");
    case Action::repair:
        return QStringLiteral("repairLocalDomains");
    case Action::disable:
        return QStringLiteral("disableLocalDomains");
    case Action::approve:
        return QStringLiteral("approveLocalDomains");
    case Action::switchToKIV:
        return QStringLiteral("switchLocalDomains");
    case Action::enable:
        return QStringLiteral("enableLocalDomains");
    }
    return {};
}

QString statusText(const LocalRoutingStatus &status, bool isRunning)
{
    if (status.isSystemReady) {
        return QStringLiteral("Ready");
    }
    if (status.helperEnabled && status.needsHelperRepair) {
        return QStringLiteral("Helper needs repair");
    }
    if (status.helperEnabled && isRunning) {
        return QStringLiteral("Gateway running · Local domains unavailable");
    }
    if (status.helperEnabled) {
        return QStringLiteral("Gateway stopped");
    }
    return status.helperStatus;
}

std::vector<ActionButton> actions(const LocalRoutingStatus &status)
{
    if (status.helperRegistered && status.helperEnabled) {
        return {{status.needsHelperRepair ? Action::repair : Action::restartRouting}, {Action::disable}};
    }
    if (status.helperRegistered) {
        return {{Action::approve}, {Action::disable}};
    }
    if (status.recognizedExistingResolver) {
        return {{Action::switchToKIV, status.canReplaceRecognizedResolver}};
    }
    return {{Action::enable, status.preflightIssues.isEmpty()}};
}

bool showsHandoverHint(const LocalRoutingStatus &status)
{
    return status.recognizedExistingResolver && !status.canReplaceRecognizedResolver &&
           !status.helperRegistered;
}

QString siteAddresses(QStringList addresses)
{
    if (addresses.isEmpty()) {
        return QStringLiteral("Your sites use .test domains");
    }
    // Plain text order: by code units, not by the locale.
    std::sort(addresses.begin(), addresses.end());
    if (addresses.size() <= 2) {
        return addresses.join(QStringLiteral(", "));
    }
    return addresses.mid(0, 2).join(QStringLiteral(", ")) + QStringLiteral(", +") +
           QString::number(addresses.size() - 2) + QStringLiteral(" more");
}

} // namespace kiv::LocalRoutingPresentation
