#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"

#include <QRegularExpression>

#include "core/packages/services/PrebuiltServicePackage.h"

namespace kiv::ServiceRuntimeUpdatePolicy {

bool validSelection(const QString &version, ServiceKind kind)
{
    if (versions(kind).contains(version)) {
        return true;
    }
    if (kind == ServiceKind::minio) {
        try {
            return PrebuiltServiceDownload::compatibilityLine(version, kind) == version;
        } catch (const std::exception &) {
            return false;
        }
    }
    // Anchored at the true end: "$" alone would also accept a final line feed.
    static const QRegularExpression major(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,3}")));
    static const QRegularExpression line(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,3}\\.[0-9]{1,3}")));
    const bool majorOnly = kind == ServiceKind::postgresql || kind == ServiceKind::mailpit;
    return (majorOnly ? major : line).match(version).hasMatch();
}

} // namespace kiv::ServiceRuntimeUpdatePolicy

namespace kiv::ServiceRuntimeUpdatePolicy {

using PrebuiltServiceDownload::Package;

namespace {

bool newerFirst(const QString &first, const QString &second)
{
    return PrebuiltServiceDownload::compareVersions(first, second) == std::weak_ordering::greater;
}

} // namespace

std::map<ServiceKind, QStringList> versionChoices(const PrebuiltServiceDownload::Manifest &manifest,
                                                  const HostPlatform &host)
{
    std::map<ServiceKind, QStringList> lines;
    std::map<ServiceKind, bool> hasDefault;
    for (const Package &package : manifest.packages) {
        if (!PrebuiltServiceDownload::compatible(package, host)) {
            continue;
        }
        QStringList &kindLines = lines[package.kind];
        if (!kindLines.contains(package.compatibilityLine)) {
            kindLines << package.compatibilityLine;
        }
        hasDefault[package.kind] =
            hasDefault[package.kind] || package.aliases.contains(QStringLiteral("Default"));
    }
    for (auto &[kind, kindLines] : lines) {
        std::stable_sort(kindLines.begin(), kindLines.end(), newerFirst);
        if (hasDefault[kind]) {
            kindLines.prepend(QStringLiteral("Default"));
        }
    }
    return lines;
}

std::optional<Package> candidate(const ServiceRuntimeBinding &binding,
                                 const PrebuiltServiceDownload::Manifest &manifest, const HostPlatform &host)
{
    if (!binding.packageID) {
        return std::nullopt;
    }
    const bool acceptsPrerelease = binding.version.contains(u'-');
    std::vector<Package> kept;
    for (const Package &package : manifest.packages) {
        if (package.kind == binding.kind && package.compatibilityLine == binding.compatibilityLine &&
            PrebuiltServiceDownload::compatible(package, host) &&
            PrebuiltServiceDownload::compareVersions(package.version, binding.version) !=
                std::weak_ordering::less &&
            (acceptsPrerelease || !package.version.contains(u'-'))) {
            kept.push_back(package);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Package &a, const Package &b) { return newerFirst(a.version, b.version); });
    if (kept.empty() || kept.front().id == *binding.packageID) {
        return std::nullopt;
    }
    const auto newest = std::count_if(kept.begin(), kept.end(), [&](const Package &package) {
        return PrebuiltServiceDownload::compareVersions(package.version, kept.front().version) ==
               std::weak_ordering::equivalent;
    });
    return newest == 1 ? std::optional<Package>(kept.front()) : std::nullopt;
}

} // namespace kiv::ServiceRuntimeUpdatePolicy
