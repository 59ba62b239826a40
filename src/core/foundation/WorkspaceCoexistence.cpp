#include "core/foundation/WorkspaceCoexistence.h"

#include <mutex>

#include <QDir>
#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "platform/workspace/RunningApplications.h"

namespace kiv::WorkspaceCoexistence {

namespace {

std::mutex conflictSeenLock;
bool conflictSeen = false;

QString resolved(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? path : canonical);
}

/// Looks only at the folder, not at how it was chosen: a data root moved onto Marlo's folder
/// through an environment variable is shared just the same.
bool isSharedFolder(const QString &root, const QString &home)
{
    return resolved(root) == resolved(QDir(home).filePath(KIVIdentity::legacyDataDirectory));
}

} // namespace

Status status(const QString &root)
{
    if (!isSharedFolder(root, KIVPaths::home())) {
        return {};
    }
    const bool legacyIsRunning = RunningApplications::isRunning(KIVIdentity::legacyExecutableName);
    std::lock_guard lock(conflictSeenLock);
    conflictSeen = conflictSeen || legacyIsRunning;
    return Status{.legacyIsRunning = legacyIsRunning, .requiresRelaunch = conflictSeen};
}

Status status()
{
    return status(KIVPaths::root());
}

void require(const QString &root)
{
    if (status(root).requiresRelaunch) {
        throw KIVError(guidance);
    }
}

bool conflicts(const QString &root, const QString &home, const EnvironmentMap &environment,
               bool legacyIsRunning)
{
    Q_UNUSED(environment);
    return legacyIsRunning && isSharedFolder(root, home);
}

} // namespace kiv::WorkspaceCoexistence
