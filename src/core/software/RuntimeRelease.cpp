#include "core/software/RuntimeRelease.h"

#include <QStringList>

#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

QString RuntimeRelease::releaseLine(RuntimeFamily family, const QString &version)
{
    const QStringList pieces = version.split(u'.', Qt::SkipEmptyParts);
    const qsizetype kept = family == RuntimeFamily::php ? 2 : 1;
    return pieces.mid(0, kept).join(u'.');
}

QString RuntimeRelease::id() const
{
    return rawValue(family) + u'-' + installIdentifier;
}

bool RuntimeRelease::isPrerelease() const
{
    return isPrereleaseVersion(family, version);
}

std::optional<QString> RuntimeRelease::prereleaseLabel() const
{
    if (family != RuntimeFamily::php) {
        return std::nullopt;
    }
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed ? parsed->prereleaseLabel() : std::nullopt;
}

bool RuntimeRelease::isEndOfLife() const
{
    return family == RuntimeFamily::node && label == QLatin1StringView("End of life");
}

QString RuntimeRelease::actionTitle() const
{
    if (isInstalled) {
        return QStringLiteral("Installed");
    }
    if (isUpdate) {
        return QStringLiteral("Update");
    }
    return family == RuntimeFamily::php ? QStringLiteral("Download") : QStringLiteral("Install");
}

RuntimeRelease RuntimeRelease::classified(const std::vector<RuntimeInstallation> &installations,
                                          bool exactInstallationIsCurrent) const
{
    RuntimeRelease result = *this;
    result.isInstalled = exactInstallationIsCurrent;
    result.isUpdate = false;
    result.isNewVersion = false;
    result.updateFromVersion.reset();
    if (exactInstallationIsCurrent) {
        return result;
    }
    const std::vector<RuntimeInstallation> ordered =
        RuntimeProject::orderedInstallations(installations, family);
    const QString line = releaseLine(family, version);
    for (const RuntimeInstallation &member : ordered) {
        if (!member.isManaged() || releaseLine(family, member.version) != line) {
            continue;
        }
        const bool previewForStable =
            isPrereleaseVersion(family, version) && !isPrereleaseVersion(family, member.version);
        if (!previewForStable && compareVersions(family, member.version, version) <= 0) {
            result.isUpdate = true;
            result.updateFromVersion = member.version;
        }
        return result;
    }
    result.isNewVersion =
        !ordered.empty() && compareNumericText(releaseLine(family, ordered.front().version), line) < 0;
    return result;
}

} // namespace kiv
