#include "core/packages/php/ManagedPHPCatalog.h"

#include <algorithm>
#include <exception>
#include <set>

#include "core/packages/php/ManagedPHPDownload.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeFamily.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ManagedPHPCatalog {

namespace {

using PrebuiltPHPDownload::Catalog;
using PrebuiltPHPDownload::Channel;

/// "8.4" for "8.4.12": the first two non-empty parts.
QString lineOf(const QString &version)
{
    return version.split(QLatin1Char('.'), Qt::SkipEmptyParts).mid(0, 2).join(QLatin1Char('.'));
}

bool isSupportedVersion(const std::optional<PHPRuntimeVersion> &version)
{
    return version && (version->major > 8 || (version->major == 8 && version->minor >= 2));
}

/// The preview catalogue, or nothing when it cannot be had: previews are optional.
QCoro::Task<std::optional<Catalog>>
previewIfAvailable(PrebuiltPHPDownload::Configuration configuration,
                   std::optional<NetworkSessionConfiguration> session,
                   std::optional<PrebuiltPHPDownload::LocalSelection> selection, CancellationToken cancel)
{
    try {
        co_return co_await PrebuiltPHPDownload::fetch(Channel::preview, std::move(configuration),
                                                      std::move(session), std::move(selection),
                                                      std::move(cancel));
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace

RuntimeRelease Package::release() const
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    const QString label = parsed && parsed->isPrerelease()
                              ? QStringLiteral("Preview · ") + *parsed->prereleaseLabel()
                              : QStringLiteral("KIV · PHP ") + lineOf(version);
    return RuntimeRelease{
        .family = RuntimeFamily::php,
        .version = version,
        .label = label,
        .installIdentifier = QStringLiteral("staticphp-") + version + QLatin1Char('-') + architecture,
        .publishedPackageID = publishedPackageID,
    };
}

QString architecture()
{
    const QString host = HostPlatform::current().architecture;
    return host == QLatin1String("arm64") ? QStringLiteral("aarch64") : host;
}

QUrl baseURL(const ManagedPHPDownload::Hosts &hosts)
{
    return QUrl(QStringLiteral("https://") + hosts.download + QStringLiteral("/v3/php-bin/common/"));
}

QCoro::Task<std::vector<Package>> fetch(PrebuiltPHPDownload::Configuration configuration,
                                        std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                        std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                        CancellationToken cancel)
{
    // The preview fetch has a token of its own, so that a failed stable fetch can end it.
    const CancellationToken previewCancel;
    const CancellationToken::Registration forwarding =
        cancel.onCancel([previewCancel] { previewCancel.cancel(); });
    // Both start at once: a task runs until it first waits.
    QCoro::Task<Catalog> stableTask = PrebuiltPHPDownload::fetch(
        Channel::stable, configuration, sessionConfiguration, localSelection, cancel);
    QCoro::Task<std::optional<Catalog>> previewTask =
        previewIfAvailable(configuration, sessionConfiguration, localSelection, previewCancel);

    std::optional<Catalog> stable;
    std::exception_ptr failure;
    try {
        stable = co_await std::move(stableTask);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        previewCancel.cancel();
        co_await std::move(previewTask);
        std::rethrow_exception(failure);
    }
    const std::optional<Catalog> preview = co_await std::move(previewTask);
    cancel.throwIfCancelled();

    std::vector<PrebuiltPHPDownload::Package> candidates = stable->manifest.packages;
    if (preview) {
        candidates.insert(candidates.end(), preview->manifest.packages.begin(),
                          preview->manifest.packages.end());
    }
    const HostPlatform &host = HostPlatform::current();
    std::vector<Package> packages;
    for (const PrebuiltPHPDownload::Package &candidate : candidates) {
        if (PrebuiltPHPDownload::compatible(candidate, host)) {
            packages.push_back(Package{
                .version = candidate.phpVersion,
                .architecture = architecture(),
                .publishedPackageID = candidate.id,
            });
        }
    }
    std::stable_sort(packages.begin(), packages.end(), [](const Package &first, const Package &second) {
        return compareVersions(RuntimeFamily::php, first.version, second.version) > 0;
    });
    co_return packages;
}

std::vector<RuntimeRelease> latestReleases(const std::vector<Package> &packages)
{
    std::vector<Package> sorted = packages;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Package &first, const Package &second) {
        const std::optional<PHPRuntimeVersion> a = PHPRuntimeVersion::parse(first.version);
        const std::optional<PHPRuntimeVersion> b = PHPRuntimeVersion::parse(second.version);
        // Within a line a stable build comes before every preview, however new the preview.
        if (a && b && a->major == b->major && a->minor == b->minor &&
            a->isPrerelease() != b->isPrerelease()) {
            return !a->isPrerelease();
        }
        return compareVersions(RuntimeFamily::php, first.version, second.version) > 0;
    });
    std::set<QString> seenLines;
    std::vector<RuntimeRelease> releases;
    for (const Package &package : sorted) {
        if (seenLines.insert(lineOf(package.version)).second) {
            releases.push_back(package.release());
        }
    }
    return releases;
}

bool validIdentifier(const QString &identifier, const QString &version)
{
    return isSupportedVersion(PHPRuntimeVersion::parse(version)) &&
           identifier == QStringLiteral("staticphp-") + version + QLatin1Char('-') + architecture();
}

} // namespace kiv::ManagedPHPCatalog
