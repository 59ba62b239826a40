#include "core/runtimes/RuntimeVersionLine.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/runtimes/RuntimeSources.h"

namespace kiv {

namespace {

/// Newest line first.
struct NewerLineFirst
{
    bool operator()(const QString &first, const QString &second) const
    {
        return compareNumericText(first, second) > 0;
    }
};

/// The release of a line to offer before any other: for PHP a stable release before a preview,
/// then the greater version, then the smaller id.
bool offeredBefore(RuntimeFamily family, const RuntimeRelease &first, const RuntimeRelease &second)
{
    if (family == RuntimeFamily::php) {
        const bool firstPreview = isPrereleaseVersion(family, first.version);
        const bool secondPreview = isPrereleaseVersion(family, second.version);
        if (firstPreview != secondPreview) {
            return secondPreview;
        }
    }
    const auto order = compareVersions(family, first.version, second.version);
    if (order != 0) {
        return order > 0;
    }
    return first.id() < second.id();
}

std::optional<RuntimeRelease> releaseToOffer(RuntimeFamily family, std::vector<RuntimeRelease> releases,
                                             const std::vector<RuntimeInstallation> &lineInstallations,
                                             const std::vector<RuntimeInstallation> &managed)
{
    if (releases.empty()) {
        return std::nullopt;
    }
    std::stable_sort(releases.begin(), releases.end(),
                     [family](const RuntimeRelease &first, const RuntimeRelease &second) {
                         return offeredBefore(family, first, second);
                     });
    const RuntimeRelease &candidate = releases.front();
    if (!lineInstallations.empty() &&
        compareVersions(family, lineInstallations.front().version, candidate.version) > 0) {
        return std::nullopt;
    }
    const bool installedExactly =
        candidate.isInstalled && std::any_of(lineInstallations.begin(), lineInstallations.end(),
                                             [&candidate](const RuntimeInstallation &installation) {
                                                 return installation.version == candidate.version;
                                             });
    return candidate.classified(managed, installedExactly);
}

} // namespace

QString RuntimeVersionLine::id() const
{
    return rawValue(family) + u'-' + lineLabel;
}

const RuntimeInstallation *RuntimeVersionLine::primaryInstallation() const
{
    return installed.empty() ? nullptr : &installed.front();
}

std::vector<RuntimeInstallation> RuntimeVersionLine::olderInstallations() const
{
    return installed.size() <= 1 ? std::vector<RuntimeInstallation>{}
                                 : std::vector<RuntimeInstallation>(installed.begin() + 1, installed.end());
}

const RuntimeInstallation *RuntimeVersionLine::defaultInstallation() const
{
    const auto found =
        std::find_if(installed.begin(), installed.end(),
                     [](const RuntimeInstallation &installation) { return installation.isDefault; });
    return found == installed.end() ? nullptr : &*found;
}

std::optional<RuntimeRelease> RuntimeVersionLine::actionRelease() const
{
    return availableRelease && !availableRelease->isInstalled ? availableRelease : std::nullopt;
}

std::vector<RuntimeVersionLine>
RuntimeVersionLine::make(RuntimeFamily family, const std::vector<RuntimeInstallation> &installations,
                         const std::vector<RuntimeRelease> &releases)
{
    const std::vector<RuntimeInstallation> managed =
        RuntimeSources::managedInstallations(installations, family);
    std::map<QString, std::vector<RuntimeInstallation>, NewerLineFirst> installedByLine;
    std::map<QString, std::vector<RuntimeRelease>, NewerLineFirst> releasesByLine;
    for (const RuntimeInstallation &installation : managed) {
        installedByLine[RuntimeRelease::releaseLine(family, installation.version)].push_back(installation);
    }
    for (const RuntimeRelease &release : releases) {
        if (release.family == family) {
            releasesByLine[RuntimeRelease::releaseLine(family, release.version)].push_back(release);
        }
    }
    std::set<QString, NewerLineFirst> lines;
    for (const auto &[line, group] : installedByLine) {
        lines.insert(line);
    }
    for (const auto &[line, group] : releasesByLine) {
        lines.insert(line);
    }

    std::vector<RuntimeVersionLine> result;
    for (const QString &line : lines) {
        RuntimeVersionLine entry{.family = family, .lineLabel = line};
        if (const auto found = installedByLine.find(line); found != installedByLine.end()) {
            entry.installed = found->second;
        }
        if (const auto found = releasesByLine.find(line); found != releasesByLine.end()) {
            entry.availableRelease = releaseToOffer(family, found->second, entry.installed, managed);
        }
        result.push_back(std::move(entry));
    }
    return result;
}

} // namespace kiv
