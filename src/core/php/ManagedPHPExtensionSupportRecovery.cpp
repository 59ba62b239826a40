// Putting a managed runtime's earlier engine back from its recovery folders.
#include "core/php/ManagedPHPExtensionSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::ManagedPHPExtensionSupport {

namespace {

/// The recovery folder that holds the engine folder `identity` names, or nothing.
std::optional<QString> recoveryEngine(const QString &runtimeDirectory, const DirectoryIdentity &identity)
{
    for (const QString &name : folderEntryNames(runtimeDirectory)) {
        if (!name.startsWith(previousEnginePrefix)) {
            continue;
        }
        const QString path = runtimeDirectory + QLatin1Char('/') + name;
        try {
            if (DirectoryIdentity::of(path) == identity) {
                return path;
            }
        } catch (const std::exception &) {
            // Not a real folder of this account: never an engine to put back.
        }
    }
    return std::nullopt;
}

} // namespace

EngineSnapshot EngineSnapshot::take(const RuntimeInstallation &runtime, const DataRoot &root)
{
    if (!runtime.isManaged()) {
        return {};
    }
    const QString directory = ownedDirectory(runtime, root);
    return {
        .directory = directory,
        .identity = DirectoryIdentity::of(directory + QStringLiteral("/bin")),
        .licenses = licenseState(directory + QStringLiteral("/licenses")),
    };
}

void EngineSnapshot::restore(const EngineSnapshot &later) const
{
    if (directory != later.directory) {
        throw KIVError(QStringLiteral("The PHP engine transaction belongs to another runtime."));
    }
    if (!directory || !identity || later.identity == identity) {
        return;
    }
    const QString engine = *directory + QStringLiteral("/bin");
    const QString notices = *directory + QStringLiteral("/licenses");
    if (DirectoryIdentity::of(engine) != later.identity || licenseState(notices) != later.licenses) {
        throw KIVError(QStringLiteral(
            "The PHP engine or licenses changed independently. Its newer files were preserved."));
    }
    const std::optional<QString> previousEngine = recoveryEngine(*directory, *identity);
    if (!previousEngine) {
        throw KIVError(QStringLiteral("The previous PHP engine could not be found for recovery."));
    }
    const bool noticesChanged = licenses != later.licenses;
    QString previousNotices;
    if (noticesChanged) {
        const QString name = previousEngine->sliced(previousEngine->lastIndexOf(QLatin1Char('/')) + 1);
        previousNotices =
            *directory + QLatin1Char('/') + previousLicensesPrefix + name.sliced(previousEnginePrefix.size());
        if (licenseState(previousNotices) != licenses) {
            throw KIVError(QStringLiteral("The previous PHP licenses could not be found for recovery."));
        }
        exchangeDirectories(notices, previousNotices);
    }
    try {
        FileCommit::exchange(*previousEngine, engine);
    } catch (...) {
        if (noticesChanged) {
            exchangeDirectories(notices, previousNotices);
        }
        throw;
    }
}

} // namespace kiv::ManagedPHPExtensionSupport
