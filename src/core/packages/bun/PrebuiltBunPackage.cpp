#include "core/packages/bun/PrebuiltBunPackage.h"

#include <algorithm>
#include <set>

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/trust/CatalogueFields.h"
#include "core/packages/trust/CatalogueManifest.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeRelease.h"

namespace kiv::PrebuiltBunDownload {

namespace {

constexpr std::int64_t largestArchive = 256'000'000;
constexpr std::int64_t largestSourceArchive = 2'000'000'000;
constexpr std::size_t smallestFileCount = 2;
constexpr std::size_t largestFileCount = 4'096;

const QString invalidPackageMessage =
    QStringLiteral("KIV's Bun catalog contains an invalid or unsupported package.");

// Whole-text patterns: a trailing line break never passes for the end of the text.
const QRegularExpression &versionPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+")));
    return pattern;
}

bool isPackageArchitecture(const QString &architecture)
{
    return architecture == QLatin1StringView("x86_64") || architecture == QLatin1StringView("arm64");
}

bool passesArchiveRule(const Archive &archive, QLatin1StringView prefix, std::int64_t maximum)
{
    return safePath(archive.path) && archive.path.startsWith(prefix) &&
           archive.path.endsWith(QLatin1StringView(".tar.gz")) && CatalogueFields::isDigest(archive.sha256) &&
           archive.size > 0 && archive.size <= maximum;
}

bool passesPackageRule(const Package &package)
{
    if (!CatalogueFields::isPackageID(package.id) || package.recipe != 1 || !validVersion(package.version)) {
        return false;
    }
    if (package.version.split(u'.', Qt::SkipEmptyParts).constFirst() != package.compatibilityLine) {
        return false;
    }
    if (!isPackageArchitecture(package.architecture) ||
        !CatalogueFields::isMinimumSystemVersion(package.minimumMacOS) ||
        package.executable != QLatin1StringView("bin/bun")) {
        return false;
    }
    if (!passesArchiveRule(package.archive, QLatin1StringView("releases/bun/"), largestArchive) ||
        !passesArchiveRule(package.sourceArchive, QLatin1StringView("releases/bun-source/"),
                           largestSourceArchive)) {
        return false;
    }
    // The count is bounded before any path is examined.
    if (package.files.size() < smallestFileCount || package.files.size() > largestFileCount ||
        !package.files.contains(QStringLiteral("bin/bun"))) {
        return false;
    }
    const auto licence = package.files.lower_bound(QStringLiteral("licenses/"));
    if (licence == package.files.end() || !licence->first.startsWith(QLatin1StringView("licenses/"))) {
        return false;
    }
    return std::all_of(package.files.begin(), package.files.end(), [](const auto &entry) {
        return safePath(entry.first) && entry.first != QLatin1StringView("receipt.json") &&
               CatalogueFields::isDigest(entry.second);
    });
}

} // namespace

void to_json(nlohmann::json &json, const Package &package)
{
    json = nlohmann::json{
        {"id", package.id},
        {"recipe", package.recipe},
        {"version", package.version},
        {"compatibilityLine", package.compatibilityLine},
        {"architecture", package.architecture},
        {"minimumMacOS", package.minimumMacOS},
        {"executable", package.executable},
        {"archive", package.archive},
        {"sourceArchive", package.sourceArchive},
        {"files", JsonDecoding::stringObject(package.files)},
    };
}

void from_json(const nlohmann::json &json, Package &package)
{
    package.id = JsonDecoding::string(json, "id");
    package.recipe = JsonDecoding::integer(json, "recipe");
    package.version = JsonDecoding::string(json, "version");
    package.compatibilityLine = JsonDecoding::string(json, "compatibilityLine");
    package.architecture = JsonDecoding::string(json, "architecture");
    package.minimumMacOS = JsonDecoding::string(json, "minimumMacOS");
    package.executable = JsonDecoding::string(json, "executable");
    package.archive = json.at("archive").get<Archive>();
    package.sourceArchive = json.at("sourceArchive").get<Archive>();
    package.files = JsonDecoding::stringMap(json, "files");
}

void to_json(nlohmann::json &json, const Manifest &manifest)
{
    CatalogueManifest::toJson(json, manifest);
}

void from_json(const nlohmann::json &json, Manifest &manifest)
{
    CatalogueManifest::fromJson(json, manifest);
}

void validate(const Package &package)
{
    if (!passesPackageRule(package)) {
        throw KIVError(invalidPackageMessage);
    }
}

bool validVersion(const QString &version)
{
    return CatalogueFields::matchesWhole(versionPattern(), version);
}

bool compatible(const Package &package, const QString &architecture, const QString &osVersion)
{
    return CatalogueFields::runsOn(package.architecture, package.minimumMacOS, architecture, osVersion);
}

bool compatible(const Package &package, const HostPlatform &host)
{
    return CatalogueFields::runsOn(package.architecture, package.minimumMacOS, host);
}

std::vector<RuntimeRelease> releases(const std::vector<Package> &packages, const HostPlatform &host)
{
    std::vector<const Package *> runnable;
    for (const Package &package : packages) {
        if (compatible(package, host)) {
            runnable.push_back(&package);
        }
    }
    std::stable_sort(runnable.begin(), runnable.end(), [](const Package *first, const Package *second) {
        return compareNumericText(first->version, second->version) > 0;
    });
    std::vector<RuntimeRelease> result;
    std::set<QString> lines;
    for (const Package *package : runnable) {
        if (!lines.insert(package->compatibilityLine).second) {
            continue;
        }
        result.push_back(RuntimeRelease{
            .family = RuntimeFamily::bun,
            .version = package->version,
            .label = QStringLiteral("Stable · signed KIV download"),
            .installIdentifier = package->version,
            .publishedPackageID = package->id,
        });
    }
    return result;
}

Package select(const QString &version, const Catalog &catalog, const HostPlatform &host)
{
    for (const Package &package : catalog.manifest.packages) {
        if (package.version == version && compatible(package, host)) {
            return package;
        }
    }
    throw KIVError(QStringLiteral(
        "This Bun version is not published for this computer. Choose a supported signed download."));
}

} // namespace kiv::PrebuiltBunDownload
