// The runtimes, the tools inside them and Composer.
#include "core/versionreport/VersionReportReader.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QRegularExpression>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/routing/VersionInventoryFile.h"
#include "core/runtimes/ComposerUpdates.h"
#include "core/runtimes/RuntimeProjectInventory.h"
#include "core/software/RuntimeRelease.h"
#include "runtimerules/SharedFileLimits.h"

namespace kiv {

namespace {

constexpr auto largestInventory = static_cast<std::int64_t>(front::SharedFileLimits::runtimeInventory);
constexpr std::int64_t largestPHPReceipt = 64'000'000;
constexpr std::int64_t largestBunReceipt = 4'194'304;
constexpr std::int64_t largestNodeHeader = 65'536;
constexpr std::int64_t largestPackageMetadata = 4'194'304;
constexpr std::int64_t largestComposer = 16'777'216;

const QString managed = QStringLiteral("managed");
const QString external = QStringLiteral("external");
const QString unavailable = QStringLiteral("unavailable");
const QString authenticated = QStringLiteral("authenticated-receipt");

template <typename Record> Record parsed(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.begin(), bytes.end()).get<Record>();
}

/// The version a package.json names; both of its members are optional.
std::optional<QString> packageVersion(const QByteArray &bytes)
{
    const nlohmann::json metadata = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!metadata.is_object()) {
        throw KIVError(QStringLiteral("The package metadata is not an object."));
    }
    const auto text = [&metadata](const char *key) -> std::optional<QString> {
        const auto found = metadata.find(key);
        return found == metadata.end() || found->is_null() ? std::nullopt
                                                           : std::optional(found->get<QString>());
    };
    text("name"); // a name that is not text makes the whole file unreadable
    return text("version");
}

/// Composer's own version constant, found in the program's source text without running it.
std::optional<QString> composerVersion(const QString &path)
{
    try {
        const QString program =
            QString::fromUtf8(VersionInventoryFile::read(canonicalPath(path), largestComposer));
        static const QRegularExpression pattern(QStringLiteral(
            R"(namespace Composer;[\s\S]{0,4000}class Composer\b[\s\S]{0,2000}const VERSION\s*=\s*['"]([^'"]+))"));
        const QRegularExpressionMatch match = pattern.match(program);
        return match.hasMatch() ? VersionReportReader::acceptable(match.captured(1)) : std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

void VersionReportReader::runtimes()
{
    std::optional<RuntimeProjectInventory> inventory;
    decode(m_root.runtimeInventory(), largestInventory,
           [&inventory](const QByteArray &bytes) { inventory = RuntimeProjectInventory::decode(bytes); });
    std::vector<RuntimeInstallation> installations;
    if (inventory) {
        installations = inventory->installations;
    }

    // Installs the inventory does not know yet still show, from their folders.
    std::set<QString> known;
    for (const RuntimeInstallation &installation : installations) {
        known.insert(canonicalPath(installation.executablePath));
    }
    for (const RuntimeFamily family : allRuntimeFamilies) {
        for (const QString &folder : directories(m_root.runtimeFamily(rawValue(family)))) {
            const QString executable = folder + QStringLiteral("/bin/") + rawValue(family);
            if (entryExists(executable) && known.insert(canonicalPath(executable)).second) {
                installations.push_back(
                    RuntimeInstallation::make(family, QString(), executable, managedRuntimeSource));
            }
        }
    }
    std::stable_sort(installations.begin(), installations.end(),
                     [](const RuntimeInstallation &a, const RuntimeInstallation &b) {
                         return a.executablePath < b.executablePath;
                     });

    std::set<QString> seen;
    for (const RuntimeInstallation &installation : installations) {
        const QString resolved = canonicalPath(installation.executablePath);
        if (!seen.insert(resolved).second) {
            continue; // the same program recorded twice, or reached through a link
        }
        const RuntimeFamily family = installation.family;
        const bool isManaged =
            installation.isManaged() &&
            resolved.startsWith(canonicalPath(m_root.runtimeFamily(rawValue(family))) + u'/');
        Component row{
            .category = QStringLiteral("runtime"),
            .kind = rawValue(family),
            .name = title(family),
            .version = acceptable(installation.version),
            .source = isManaged ? managed : external,
            .isDefault = installation.isDefault,
            .availability = isExecutableFile(installation.executablePath) ? QStringLiteral("installed")
                                                                          : QStringLiteral("missing"),
        };
        if (row.version) {
            row.compatibilityLine = RuntimeRelease::releaseLine(family, *row.version);
        }
        const QString installFolder = parentPath(parentPath(standardizedPath(installation.executablePath)));
        if (isManaged) {
            switch (family) {
            case RuntimeFamily::php:
                phpReceipt(installFolder, row);
                break;
            case RuntimeFamily::bun:
                bunReceipt(installFolder, row);
                break;
            case RuntimeFamily::node:
                nodeVersionHeader(installFolder, row);
                break;
            }
        }
        if (!row.version) {
            row.versionSource = QStringLiteral("unknown");
        }
        m_components.push_back(row);
        if (family == RuntimeFamily::node) {
            nodeTools(installFolder, row);
        }
    }
    composer(inventory ? inventory->composerPath : std::nullopt);
}

void VersionReportReader::phpReceipt(const QString &installFolder, Component &row)
{
    std::optional<ManagedPHPKit::Receipt> receipt;
    if (!decode(installFolder + QStringLiteral("/bin/marlo-extensions.json"), largestPHPReceipt,
                [&receipt](const QByteArray &bytes) { receipt = parsed<ManagedPHPKit::Receipt>(bytes); })) {
        return;
    }
    std::optional<PrebuiltPHPDownload::Package> package;
    try {
        if (receipt->signedManifest && receipt->packageID) {
            // An expired catalogue still proves what was installed from it.
            const PrebuiltPHPDownload::Manifest manifest = PrebuiltPHPDownload::verify(
                *receipt->signedManifest, m_sources.php, QDateTime::currentDateTimeUtc(), false);
            const auto entry = std::find_if(manifest.packages.begin(), manifest.packages.end(),
                                            [&receipt](const PrebuiltPHPDownload::Package &candidate) {
                                                return candidate.id == *receipt->packageID;
                                            });
            if (entry != manifest.packages.end() && entry->phpVersion == receipt->version &&
                entry->files == receipt->files) {
                package = *entry;
            }
        }
    } catch (const std::exception &) {
        package.reset();
    }
    if (!package) {
        row.availability = unavailable;
        warn(QStringLiteral("PHP %1 has an invalid installed receipt.")
                 .arg(row.version.value_or(QStringLiteral("unknown"))));
        return;
    }
    const QString line = RuntimeRelease::releaseLine(RuntimeFamily::php, package->phpVersion);
    row.version = package->phpVersion;
    row.packageID = receipt->packageID;
    row.versionSource = authenticated;
    row.compatibilityLine = line;
    for (const auto &[module, moduleVersion] : package->modules) {
        m_components.push_back(Component{
            .category = QStringLiteral("tool"),
            .kind = module,
            .name = QStringLiteral("%1 (PHP %2)").arg(module, package->phpVersion),
            .version = moduleVersion,
            .source = QStringLiteral("bundled"),
            .availability = row.availability,
            .versionSource = authenticated,
            .compatibilityLine = line,
            .packageID = receipt->packageID,
        });
    }
}

void VersionReportReader::bunReceipt(const QString &installFolder, Component &row)
{
    std::optional<PrebuiltBunDownload::Receipt> receipt;
    if (!decode(
            installFolder + QStringLiteral("/receipt.json"), largestBunReceipt,
            [&receipt](const QByteArray &bytes) { receipt = parsed<PrebuiltBunDownload::Receipt>(bytes); })) {
        return;
    }
    std::optional<PrebuiltBunDownload::Package> package;
    try {
        const PrebuiltBunDownload::Manifest manifest = PrebuiltBunDownload::verify(
            receipt->signedManifest, m_sources.bun, QDateTime::currentDateTimeUtc(), false);
        const auto entry = std::find_if(manifest.packages.begin(), manifest.packages.end(),
                                        [&receipt](const PrebuiltBunDownload::Package &candidate) {
                                            return candidate.id == receipt->packageID;
                                        });
        if (entry != manifest.packages.end()) {
            package = *entry;
        }
    } catch (const std::exception &) {
        package.reset();
    }
    if (!package) {
        row.availability = unavailable;
        warn(QStringLiteral("Bun has an invalid installed receipt."));
        return;
    }
    row.version = package->version;
    row.packageID = receipt->packageID;
    row.versionSource = authenticated;
}

void VersionReportReader::nodeVersionHeader(const QString &installFolder, Component &row)
{
    QString header;
    try {
        header = QString::fromUtf8(
            data(installFolder + QStringLiteral("/include/node/node_version.h"), largestNodeHeader));
    } catch (const std::exception &) {
        return; // the inventory's version stands
    }
    QStringList numbers;
    for (const char *part : {"MAJOR", "MINOR", "PATCH"}) {
        const QRegularExpression pattern(
            QStringLiteral(R"(^#define NODE_%1_VERSION\s+([0-9]+)\s*$)").arg(QLatin1String(part)),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = pattern.match(header);
        if (match.hasMatch()) {
            numbers << match.captured(1);
        }
    }
    if (numbers.size() == 3) {
        row.version = numbers.join(u'.');
        row.compatibilityLine = numbers.first();
    }
}

void VersionReportReader::nodeTools(const QString &installFolder, const Component &runtime)
{
    for (const QString &tool : {QStringLiteral("npm"), QStringLiteral("corepack")}) {
        const QString metadata =
            installFolder + QStringLiteral("/lib/node_modules/") + tool + QStringLiteral("/package.json");
        if (!entryExists(metadata)) {
            continue;
        }
        std::optional<QString> version;
        decode(metadata, largestPackageMetadata,
               [&version](const QByteArray &bytes) { version = acceptable(packageVersion(bytes)); });
        m_components.push_back(Component{
            .category = QStringLiteral("tool"),
            .kind = tool,
            .name = QStringLiteral("%1 (Node.js %2)")
                        .arg(tool, runtime.version.value_or(QStringLiteral("unknown"))),
            .version = version,
            .source = runtime.source == managed ? QStringLiteral("bundled") : external,
            .isDefault = runtime.isDefault,
            .availability = runtime.availability,
            .versionSource = version ? QStringLiteral("metadata") : QStringLiteral("unknown"),
        });
    }
}

void VersionReportReader::composer(const std::optional<QString> &recordedPath)
{
    const QString path =
        recordedPath ? standardizedPath(*recordedPath) : m_root.bin() + QStringLiteral("/composer");
    const bool exists = entryExists(path);
    if (!exists && !recordedPath) {
        return;
    }
    const std::optional<QString> version = composerVersion(path);
    m_components.push_back(Component{
        .category = QStringLiteral("tool"),
        .kind = QStringLiteral("composer"),
        .name = QStringLiteral("Composer"),
        .version = version,
        .source = ComposerUpdates::isManaged(path, m_root.bin()) ? managed : external,
        .availability = exists ? QStringLiteral("installed") : QStringLiteral("missing"),
        .versionSource = version ? QStringLiteral("metadata") : QStringLiteral("unknown"),
    });
    if (!version) {
        warn(QStringLiteral(
            "Composer is recorded, but its version metadata is unavailable without executing it."));
    }
}

} // namespace kiv
