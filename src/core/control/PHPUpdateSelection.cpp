#include "core/control/PHPUpdateSelection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/control/PHPUpdateCommand.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

bool isPreview(const QString &version)
{
    return isPrereleaseVersion(RuntimeFamily::php, version);
}

/// Newest first: PHP versions by number, stage and stage number; a text that is no PHP version is
/// compared with runs of digits taken by value.
bool isNewer(const QString &first, const QString &second)
{
    const std::optional<PHPRuntimeVersion> a = PHPRuntimeVersion::parse(first);
    const std::optional<PHPRuntimeVersion> b = PHPRuntimeVersion::parse(second);
    if (a && b) {
        return *a > *b;
    }
    return compareNumericText(first, second) == std::strong_ordering::greater;
}

} // namespace

QString PHPUpdateSelection::managedExecutable(const QString &root, const QString &version)
{
    return standardizedPath(root + QStringLiteral("/runtimes/php/") + version + QStringLiteral("/bin/php"));
}

namespace {

/// The newest managed installation of the selector's line the selector names (the newest one
/// when it names only the line); throws unless it is the line's newest and KIV's own.
RuntimeInstallation chosenInstallation(const QString &selector,
                                       const std::vector<RuntimeInstallation> &installations,
                                       const QString &root)
{
    const QString line = PHPUpdateCommand::line(selector);
    std::vector<RuntimeInstallation> onLine;
    std::vector<RuntimeInstallation> managedOnLine;
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family == RuntimeFamily::php &&
            PHPUpdateCommand::line(installation.version) == line) {
            onLine.push_back(installation);
            if (installation.isManaged()) {
                managedOnLine.push_back(installation);
            }
        }
    }
    const std::vector<RuntimeInstallation> ordered =
        RuntimeProject::orderedInstallations(managedOnLine, RuntimeFamily::php);
    if (ordered.empty()) {
        throw KIVError(onLine.empty()
                           ? QStringLiteral("PHP %1 is not installed in KIV. Install it first.").arg(selector)
                           : QStringLiteral("PHP %1 is externally managed. Move it to KIV in the app before "
                                            "updating it.")
                                 .arg(selector));
    }
    const RuntimeInstallation &newest = ordered.front();
    const QString wanted = PHPRuntimeVersion::parse(selector) ? selector : newest.version;
    std::vector<RuntimeInstallation> matches;
    std::copy_if(
        managedOnLine.begin(), managedOnLine.end(), std::back_inserter(matches),
        [&wanted](const RuntimeInstallation &installation) { return installation.version == wanted; });
    if (matches.size() > 1) {
        throw KIVError(
            QStringLiteral("More than one managed PHP %1 was found. Resolve the duplicate installations "
                           "before updating.")
                .arg(selector));
    }
    if (matches.empty()) {
        throw KIVError(QStringLiteral("KIV-managed PHP %1 is not installed.").arg(selector));
    }
    const RuntimeInstallation chosen = matches.front();
    if (chosen.version != newest.version) {
        throw KIVError(
            QStringLiteral("PHP %1 is already installed on this line. Update that version instead of "
                           "an older retained patch.")
                .arg(newest.version));
    }
    if (PHPUpdateSelection::managedExecutable(root, chosen.version) !=
        standardizedPath(chosen.executablePath)) {
        throw KIVError(
            QStringLiteral("This PHP executable is not owned by KIV. Move it to KIV in the app first."));
    }
    return chosen;
}

/// The catalogue release the update goes to: the command's target, else the line's newest;
/// previews only for a preview installation.
RuntimeRelease pickedRelease(const PHPUpdateCommand &command, const RuntimeInstallation &chosen,
                             const std::vector<RuntimeRelease> &releases)
{
    const QString line = PHPUpdateCommand::line(command.source);
    const bool chosenIsPreview = isPreview(chosen.version);
    std::vector<RuntimeRelease> candidates;
    for (const RuntimeRelease &release : releases) {
        if (release.family == RuntimeFamily::php && PHPUpdateCommand::line(release.version) == line &&
            (!isPreview(release.version) || chosenIsPreview)) {
            candidates.push_back(release);
        }
    }
    RuntimeRelease picked;
    if (command.target) {
        if (isPreview(*command.target) && !chosenIsPreview) {
            throw KIVError(QStringLiteral(
                "Stable PHP cannot update to a preview. Install preview versions separately."));
        }
        const auto found =
            std::find_if(candidates.begin(), candidates.end(),
                         [&command](const RuntimeRelease &r) { return r.version == *command.target; });
        if (found == candidates.end()) {
            throw KIVError(
                QStringLiteral("PHP %1 is not available in KIV\u2019s signed catalog for this computer. No "
                               "other version was selected.")
                    .arg(*command.target));
        }
        picked = *found;
    } else {
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [](const RuntimeRelease &a, const RuntimeRelease &b) { return isNewer(a.version, b.version); });
        if (candidates.empty()) {
            throw KIVError(
                QStringLiteral("No compatible PHP %1 package is available for this computer.").arg(line));
        }
        picked = candidates.front();
    }
    const auto sameVersion =
        std::count_if(candidates.begin(), candidates.end(),
                      [&picked](const RuntimeRelease &r) { return r.version == picked.version; });
    if (sameVersion > 1) {
        throw KIVError(QStringLiteral(
            "The PHP catalog contains ambiguous packages for this version. Check for updates again later."));
    }
    return picked;
}

} // namespace

PHPUpdateSelection PHPUpdateSelection::resolve(const PHPUpdateCommand &command,
                                               const std::vector<RuntimeInstallation> &installations,
                                               const std::vector<RuntimeRelease> &releases,
                                               const QString &root)
{
    const RuntimeInstallation chosen = chosenInstallation(command.source, installations, root);
    RuntimeRelease picked = pickedRelease(command, chosen, releases);
    if (compareVersions(RuntimeFamily::php, picked.version, chosen.version) == std::strong_ordering::less) {
        throw KIVError(
            QStringLiteral("PHP update does not downgrade %1 to %2.").arg(chosen.version, picked.version));
    }
    if (!picked.publishedPackageID || picked.publishedPackageID->isEmpty()) {
        throw KIVError(QStringLiteral("The selected PHP package has no verified package identity."));
    }
    picked.isUpdate = !picked.isInstalled;
    picked.updateFromVersion = chosen.version;
    return PHPUpdateSelection{chosen, picked};
}

std::vector<RuntimeInstallation>
PHPUpdateSelection::confirmationInventory(const std::vector<RuntimeInstallation> &installations,
                                          const std::optional<QString> &ignoringNewPath)
{
    std::vector<RuntimeInstallation> kept;
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family != RuntimeFamily::php) {
            continue;
        }
        if (ignoringNewPath && installation.isManaged() && installation.executablePath == *ignoringNewPath) {
            continue;
        }
        kept.push_back(installation);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const RuntimeInstallation &a, const RuntimeInstallation &b) {
                         return a.executablePath.normalized(QString::NormalizationForm_C) <
                                b.executablePath.normalized(QString::NormalizationForm_C);
                     });
    return kept;
}

QString PHPUpdateSelection::digest(const nlohmann::json &record)
{
    return Sha256::hexDigest(StoredJson::encode(record, StoredJsonWriter::Layout::compact));
}

} // namespace kiv
