#pragma once

#include <QString>

#include "platform/servicemanagement/SystemdHelperUnits.h"

namespace kiv::test {

/// The privileged road of the routing helper's set-up, inside `folder`: a pkexec stand-in that
/// appends its arguments to `folder`/pkexec-calls and runs the command as pkexec does for its
/// caller (with PKEXEC_UID), and the set-up program as tests build it, which does what
/// kiv-helper-setup does, but on the unit folder and systemctl of `location` and for
/// `helperProgram`. Sets the location's set-up program and elevation to them.
void installHelperSetupStandIn(const QString &folder, SystemdHelperUnits::Location &location,
                               const QString &helperProgram);

} // namespace kiv::test
