#pragma once

#include <QString>

#include "platform/servicemanagement/SystemdHelperUnits.h"
#include "platform/trust/SystemTrustStore.h"

namespace kiv::test {

/// The privileged road of the routing helper's set-up, inside `folder`: a pkexec stand-in that
/// appends its arguments to `folder`/pkexec-calls and runs the command as pkexec does for its
/// caller (with PKEXEC_UID), and the set-up program as tests build it, which does what
/// kiv-helper-setup does, but on the unit folder and systemctl of `location` and for
/// `helperProgram`. Sets the location's set-up program and elevation to them.
void installHelperSetupStandIn(const QString &folder, SystemdHelperUnits::Location &location,
                               const QString &helperProgram);

/// The same road for the machine-wide certificate store: the set-up program as tests build it
/// changes the certificate folder of `location` and runs its update tool. Sets the location's
/// set-up program and elevation to the stand-ins.
void installTrustSetupStandIn(const QString &folder, SystemTrustStore::Location &location);

} // namespace kiv::test
