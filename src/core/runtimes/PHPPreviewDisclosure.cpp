#include "core/runtimes/PHPPreviewDisclosure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/runtimes/PHPInstalledProfile.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::PHPPreviewDisclosure {

namespace {

bool isPHP86Preview(const QString &version)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed && parsed->isPrerelease() && parsed->major == 8 && parsed->minor == 6;
}

bool carriesProfile(const RuntimeInstallation &installation, const PHPReleaseCompatibility::Profile &expected)
{
    if (installation.family != RuntimeFamily::php || installation.source != managedRuntimeSource ||
        !isPHP86Preview(installation.version)) {
        return false;
    }
    const std::optional<PHPReleaseCompatibility::Profile> found = PHPInstalledProfile::read(installation);
    if (!found || *found != PHPReleaseCompatibility::profile(installation.version)) {
        return false;
    }
    // An intact profile of an earlier preview answers for a later one with the same profile.
    return found->schemaVersion == expected.schemaVersion && found->id == expected.id &&
           found->unsupportedBuiltInModules == expected.unsupportedBuiltInModules &&
           found->unsupportedSharedModules == expected.unsupportedSharedModules &&
           found->supportedSharedModules == expected.supportedSharedModules;
}

QString displayName(const QString &module)
{
    static const std::pair<const char *, const char *> names[] = {
        {"apcu", "APCu"},     {"imagick", "Imagick"},       {"imap", "IMAP"}, {"redis", "Redis"},
        {"sqlsrv", "SQLSRV"}, {"pdo_sqlsrv", "PDO_SQLSRV"}, {"spx", "SPX"},
    };
    for (const auto &[identifier, name] : names) {
        if (module == QLatin1String(identifier)) {
            return QString::fromLatin1(name);
        }
    }
    return module;
}

} // namespace

bool requiresConfirmation(const RuntimeRelease &release,
                          const std::vector<RuntimeInstallation> &installations)
{
    if (release.family != RuntimeFamily::php || !isPHP86Preview(release.version)) {
        return false;
    }
    const PHPReleaseCompatibility::Profile expected = PHPReleaseCompatibility::profile(release.version);
    for (const RuntimeInstallation &installation : installations) {
        if (carriesProfile(installation, expected)) {
            return false;
        }
    }
    return true;
}

QStringList unavailableNames(const QString &version)
{
    const PHPReleaseCompatibility::Profile profile = PHPReleaseCompatibility::profile(version);
    QStringList names;
    for (const QString &module : profile.unsupportedBuiltInModules + profile.unsupportedSharedModules) {
        names << displayName(module);
    }
    return names;
}

} // namespace kiv::PHPPreviewDisclosure
