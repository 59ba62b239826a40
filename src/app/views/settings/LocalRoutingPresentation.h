#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "core/routing/LocalRoutingStatus.h"

namespace kiv {

/// What the local domains and HTTPS page shows for the routing manager's published status: the
/// status line, the buttons of the action row and the summary of the site addresses.
namespace LocalRoutingPresentation {

enum class Action
{
    restartRouting,
    repair,
    disable,
    approve,
    switchToKIV,
    enable,
};

struct ActionButton
{
    Action action;
    bool enabled = true;
    friend bool operator==(const ActionButton &, const ActionButton &) = default;
};

/// The button's title.
QString title(Action action);
/// The button's object name, by which tests and shortcuts find it.
QString objectName(Action action);

/// The "Status" line: readiness first, then the helper's need of a repair, the gateway, else the
/// manager's own text for the registration.
QString statusText(const LocalRoutingStatus &status, bool isRunning);

/// The buttons before the row's flexible space, from the leading edge ("Check Again" follows
/// always).
std::vector<ActionButton> actions(const LocalRoutingStatus &status);

/// The hint beside a recognised resolver of another tool that cannot be replaced yet.
bool showsHandoverHint(const LocalRoutingStatus &status);

/// The "Site addresses" text for these addresses: sorted, two shown, the rest counted.
QString siteAddresses(QStringList addresses);

} // namespace LocalRoutingPresentation
} // namespace kiv
