#pragma once

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// The guard that every operation starting new work checks first. KIV may share its data folder
/// with the sibling product Marlo, and only one of them may manage it at a time: once Marlo is
/// seen running on the shared folder, work is refused until KIV restarts.
namespace WorkspaceCoexistence {

struct Status
{
    /// The sibling app runs now and the data root is the shared folder.
    bool legacyIsRunning = false;
    /// Work must be refused until KIV is restarted after Marlo has quit.
    bool requiresRelaunch = false;

    friend auto operator<=>(const Status &, const Status &) = default;
};

inline const QString guidance = QStringLiteral("Quit Marlo, then reopen KIV to use your existing projects "
                                               "and databases. Both apps use the same data folder.");

/// The state for `root`. Seeing the sibling run on the shared folder sets a process-wide flag
/// that nothing clears. Never fails; callable from any thread.
Status status(const QString &root);
/// `status(KIVPaths::root())`.
Status status();

/// Throws KIVError with `guidance` when work must be refused.
void require(const QString &root);

/// The folder test alone, for callers that already know whether the sibling runs.
bool conflicts(const QString &root, const QString &home, const EnvironmentMap &environment,
               bool legacyIsRunning);

} // namespace WorkspaceCoexistence
} // namespace kiv
