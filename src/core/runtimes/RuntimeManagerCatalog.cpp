// The release catalogues of RuntimeManager: what can be installed, and how it relates to what is.
#include "core/runtimes/RuntimeManager.h"

#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "core/runtimes/NodeReleaseCatalog.h"
#include "core/runtimes/RuntimeFetch.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

namespace {

/// The real index is a few hundred kilobytes and the schedule a few; both limits leave room.
constexpr std::int64_t nodeIndexLimit = 16'000'000;
constexpr std::int64_t nodeScheduleLimit = 1'000'000;

template <typename T> struct Outcome
{
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> capture(std::function<QCoro::Task<T>(CancellationToken)> fetch,
                                CancellationToken cancel)
{
    Outcome<T> outcome;
    try {
        cancel.throwIfCancelled();
        outcome.value.emplace(co_await fetch(cancel));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

QString messageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return describeError(caught);
    }
    return {};
}

/// The PHP packages downloaded and verified before, as catalogue entries.
QCoro::Task<std::vector<ManagedPHPCatalog::Package>>
verifiedPHPPackages(QString root, PrebuiltPHPDownload::Configuration configuration)
{
    auto cachedLookup = [root, configuration] {
        return PrebuiltPHPDownload::cachedPackages(root, configuration);
    };
    const std::vector<PrebuiltPHPDownload::Package> cached =
        co_await runInBackground(std::move(cachedLookup));
    std::vector<ManagedPHPCatalog::Package> packages;
    for (const PrebuiltPHPDownload::Package &package : cached) {
        packages.push_back(
            {package.phpVersion,
             package.architecture == u"arm64" ? QStringLiteral("aarch64") : package.architecture,
             package.id});
    }
    co_return packages;
}

/// The Node.js releases the index and the support schedule list for this computer; throws the
/// sentence of why there are none.
NodeReleaseCatalog::Result nodeReleases(const Outcome<QByteArray> &index, const Outcome<QByteArray> &schedule)
{
    if (!index.value) {
        try {
            std::rethrow_exception(index.error);
        } catch (const NetworkTransportError &error) {
            // The network's own words alone ("Host … not found") do not say what was looked for.
            throw KIVError(QStringLiteral("KIV could not reach the Node.js download server (%1). Check the "
                                          "network connection and try Check for Updates again.")
                               .arg(error.description()));
        } catch (...) {
            throw KIVError(messageOf(std::current_exception()));
        }
    }
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    NodeReleaseCatalog::Result node =
        NodeReleaseCatalog::read(*index.value, schedule.value, today, RuntimeDownloadSources::nodePlatform());
    if (node.releases.empty()) {
        throw KIVError(QStringLiteral("No Node.js downloads are available for this computer."));
    }
    return node;
}

/// A preview offered to a stable installation is no update for it.
bool isPreviewFor(RuntimeFamily family, const QString &version)
{
    if (family == RuntimeFamily::php) {
        const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
        return parsed && parsed->stage != PHPRuntimeVersion::Stage::stable;
    }
    return version.contains(u'-');
}

} // namespace

const std::vector<RuntimeRelease> &RuntimeManager::releases(RuntimeFamily family) const
{
    switch (family) {
    case RuntimeFamily::php:
        return m_availablePHP;
    case RuntimeFamily::node:
        return m_availableNode;
    case RuntimeFamily::bun:
        break;
    }
    return m_availableBun;
}

std::vector<RuntimeRelease> RuntimeManager::availableUpdates(RuntimeFamily family) const
{
    std::vector<RuntimeRelease> result;
    for (const RuntimeRelease &release : releases(family)) {
        if (!release.isInstalled && release.isUpdate) {
            result.push_back(release);
        }
    }
    return result;
}

std::vector<RuntimeRelease> RuntimeManager::newVersions(RuntimeFamily family) const
{
    std::vector<RuntimeRelease> result;
    for (const RuntimeRelease &release : releases(family)) {
        if (!release.isInstalled && !release.isUpdate && release.isNewVersion) {
            result.push_back(release);
        }
    }
    return result;
}

std::optional<RuntimeRelease> RuntimeManager::update(const RuntimeInstallation &installation) const
{
    if (!installation.isManaged()) {
        return std::nullopt;
    }
    const RuntimeFamily family = installation.family;
    const QString line = RuntimeRelease::releaseLine(family, installation.version);
    for (const RuntimeRelease &release : availableUpdates(family)) {
        if (RuntimeRelease::releaseLine(family, release.version) != line) {
            continue;
        }
        if (isPreviewFor(family, release.version) && !isPreviewFor(family, installation.version)) {
            continue;
        }
        if (release.isPackageUpdate() && release.version != installation.version) {
            continue;
        }
        if (compareVersions(family, installation.version, release.version) > 0) {
            continue;
        }
        return release;
    }
    return std::nullopt;
}

RuntimeRelease RuntimeManager::classifiedPHPRelease(const RuntimeRelease &release) const
{
    return phpReleaseStatus(release, m_installations, m_context.root.path(), m_context.hasCurrentPHPRecipe);
}

RuntimeRelease RuntimeManager::phpReleaseStatus(const RuntimeRelease &release,
                                                const std::vector<RuntimeInstallation> &installations,
                                                const QString &root, const PHPRecipeCheck &hasCurrentRecipe)
{
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family == RuntimeFamily::php && installation.isManaged() &&
            installation.version == release.version) {
            const bool current =
                hasCurrentRecipe && hasCurrentRecipe(installation, root, release.publishedPackageID);
            return release.classified(installations, current);
        }
    }
    return release.classified(installations, false);
}

RuntimeRelease RuntimeManager::bunReleaseStatus(const RuntimeRelease &release,
                                                const std::vector<RuntimeInstallation> &installations,
                                                const std::map<QString, QString> &verifiedPackages)
{
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family != RuntimeFamily::bun || !installation.isManaged() ||
            installation.version != release.version) {
            continue;
        }
        const auto verified = verifiedPackages.find(installation.executablePath);
        if (verified == verifiedPackages.end() || !release.publishedPackageID) {
            break;
        }
        if (verified->second == *release.publishedPackageID) {
            return release.classified(installations, true);
        }
        // Installed packages are never replaced: the newer build is shown, the files stay.
        RuntimeRelease retained{RuntimeFamily::bun, release.version,
                                QStringLiteral("Installed version · newer package build available; existing "
                                               "files retained"),
                                release.installIdentifier};
        retained.publishedPackageID = release.publishedPackageID;
        retained.retainsExistingPackage = true;
        retained.isInstalled = true;
        return retained;
    }
    return release.classified(installations, false);
}

void RuntimeManager::updateInstalledFlags()
{
    const QString root = m_context.root.path();
    std::vector<RuntimeRelease> php;
    for (const RuntimeRelease &release : m_availablePHP) {
        php.push_back(phpReleaseStatus(release, m_installations, root, m_context.hasCurrentPHPRecipe));
    }
    std::vector<RuntimeRelease> node;
    for (const RuntimeRelease &release : m_availableNode) {
        const bool present = std::any_of(m_installations.begin(), m_installations.end(),
                                         [&release](const RuntimeInstallation &installation) {
                                             return installation.family == RuntimeFamily::node &&
                                                    installation.isManaged() &&
                                                    installation.version == release.version;
                                         });
        node.push_back(release.classified(m_installations, present));
    }
    std::vector<RuntimeRelease> bun;
    for (const RuntimeRelease &release : m_availableBun) {
        bun.push_back(bunReleaseStatus(release, m_installations, m_verifiedBunPackages));
    }
    setReleases(m_availablePHP, std::move(php));
    setReleases(m_availableNode, std::move(node));
    setReleases(m_availableBun, std::move(bun));
}

void RuntimeManager::setReleases(std::vector<RuntimeRelease> &list, std::vector<RuntimeRelease> releases)
{
    if (list == releases) {
        return;
    }
    list = std::move(releases);
    Q_EMIT changed();
}

std::optional<QDateTime> RuntimeManager::catalogUpdatedAt(RuntimeFamily family) const
{
    const auto found = m_familyCatalogUpdatedAt.find(family);
    return found == m_familyCatalogUpdatedAt.end() ? std::nullopt : std::optional(found->second);
}

std::optional<QString> RuntimeManager::catalogError(RuntimeFamily family) const
{
    const auto found = m_familyCatalogErrors.find(family);
    if (found == m_familyCatalogErrors.end()) {
        return std::nullopt;
    }
    return QStringLiteral("Could not refresh versions: ") + found->second;
}

void RuntimeManager::setCatalogState(std::optional<QDateTime> updatedAt, std::optional<QString> error)
{
    if (updatedAt == m_catalogUpdatedAt && error == m_catalogError) {
        return;
    }
    m_catalogUpdatedAt = std::move(updatedAt);
    m_catalogError = std::move(error);
    Q_EMIT changed();
}

RuntimeManager::CatalogFetchers RuntimeManager::catalogFetchers() const
{
    const RuntimeDownloadSources sources = m_context.downloads;
    CatalogFetchers fetchers;
    fetchers.php = [sources](CancellationToken cancel) {
        return ManagedPHPCatalog::fetch(sources.php, sources.session, std::nullopt, std::move(cancel));
    };
    fetchers.nodeIndex = [sources](CancellationToken cancel) {
        RuntimeFetch::Endpoint endpoint{
            sources.nodeDistribution,
            {.exactPaths = {QStringLiteral("/dist/index.json")}, .pathPrefixes = {}},
            nodeIndexLimit,
            QStringLiteral("Node.js")};
        return RuntimeFetch::data(sources.nodeIndexURL(), std::move(endpoint), sources.session,
                                  std::move(cancel));
    };
    fetchers.nodeSupport = [sources](CancellationToken cancel) {
        RuntimeFetch::Endpoint endpoint{
            sources.nodeSchedule,
            {.exactPaths = {QStringLiteral("/nodejs/Release/main/schedule.json")}, .pathPrefixes = {}},
            nodeScheduleLimit,
            QStringLiteral("Node.js")};
        return RuntimeFetch::data(sources.nodeScheduleURL(), std::move(endpoint), sources.session,
                                  std::move(cancel));
    };
    fetchers.bun =
        [sources](CancellationToken cancel) -> QCoro::Task<std::vector<PrebuiltBunDownload::Package>> {
        PrebuiltBunDownload::Catalog catalog =
            co_await PrebuiltBunDownload::fetch(sources.bun, sources.session, std::move(cancel));
        co_return std::move(catalog.manifest.packages);
    };
    return fetchers;
}

QCoro::Task<> RuntimeManager::refreshCatalog(CancellationToken cancel)
{
    return refreshCatalog(catalogFetchers(), std::move(cancel));
}

QCoro::Task<> RuntimeManager::refreshCatalog(CatalogFetchers fetchers, CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    if (m_isBusy) {
        co_return;
    }
    setBusy(true);
    setOperation(QStringLiteral("Checking available versions…"));
    setLastError(std::nullopt);
    m_familyCatalogErrors.clear();
    setCatalogState(m_catalogUpdatedAt, std::nullopt);

    // All four start before any is awaited, so they run at the same time.
    QCoro::Task<Outcome<std::vector<ManagedPHPCatalog::Package>>> phpTask = capture(fetchers.php, cancel);
    QCoro::Task<Outcome<QByteArray>> indexTask = capture(fetchers.nodeIndex, cancel);
    QCoro::Task<Outcome<QByteArray>> scheduleTask = capture(fetchers.nodeSupport, cancel);
    QCoro::Task<Outcome<std::vector<PrebuiltBunDownload::Package>>> bunTask = capture(fetchers.bun, cancel);
    const auto php = co_await std::move(phpTask);
    const auto index = co_await std::move(indexTask);
    const auto schedule = co_await std::move(scheduleTask);
    const auto bun = co_await std::move(bunTask);
    if (!self) {
        co_return;
    }
    if (cancel.isCancelled()) {
        setBusy(false);
        setOperation({});
        co_return;
    }

    QStringList errors;
    std::map<RuntimeFamily, QString> familyErrors;
    // PHP: a failed catalogue keeps the list, filled from verified downloads when it was empty.
    std::vector<RuntimeRelease> phpReleases;
    if (php.value) {
        phpReleases = ManagedPHPCatalog::latestReleases(*php.value);
    }
    if (!phpReleases.empty()) {
        m_availablePHP = std::move(phpReleases);
    } else {
        const QString failure =
            php.error ? messageOf(php.error)
                      : QStringLiteral("No complete PHP downloads are available for this computer.");
        QCoro::Task<std::vector<ManagedPHPCatalog::Package>> lookup =
            verifiedPHPPackages(m_context.root.path(), m_context.downloads.php);
        const std::vector<ManagedPHPCatalog::Package> packages = co_await std::move(lookup);
        if (!self) {
            co_return;
        }
        if (m_availablePHP.empty() && !packages.empty()) {
            m_availablePHP = ManagedPHPCatalog::latestReleases(packages);
        }
        familyErrors[RuntimeFamily::php] =
            failure + (packages.empty()
                           ? QString()
                           : QStringLiteral(" Previously verified downloads are still available."));
        errors << QStringLiteral("PHP: ") + familyErrors[RuntimeFamily::php];
    }
    try {
        NodeReleaseCatalog::Result node = nodeReleases(index, schedule);
        m_availableNode = std::move(node.releases);
        m_nodeAliases = std::move(node.aliases);
    } catch (const std::exception &error) {
        familyErrors[RuntimeFamily::node] = describeError(error);
        errors << QStringLiteral("Node.js: ") + familyErrors[RuntimeFamily::node];
    }
    if (!bun.value) {
        familyErrors[RuntimeFamily::bun] = messageOf(bun.error);
        errors << QStringLiteral("Bun: ") + familyErrors[RuntimeFamily::bun];
    } else if (!bun.value->empty()) {
        m_availableBun = PrebuiltBunDownload::releases(*bun.value);
    }
    finishCatalogRefresh(std::move(errors), std::move(familyErrors));
}

void RuntimeManager::finishCatalogRefresh(QStringList errors, std::map<RuntimeFamily, QString> familyErrors)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<QDateTime> updatedAt = m_catalogUpdatedAt;
    if (errors.isEmpty()) {
        updatedAt = now;
    }
    for (const RuntimeFamily family : allRuntimeFamilies) {
        if (!familyErrors.contains(family)) {
            m_familyCatalogUpdatedAt[family] = now;
        }
    }
    m_familyCatalogErrors = std::move(familyErrors);
    updateInstalledFlags();
    try {
        saveInventory();
    } catch (const std::exception &error) {
        errors << describeError(error);
    }
    std::optional<QString> message;
    if (!errors.isEmpty()) {
        message = QStringLiteral("Could not refresh versions: ") + errors.join(u'\n');
    }
    setCatalogState(updatedAt, message);
    setLastError(message);
    Q_EMIT changed(); // the lists were replaced above
    setBusy(false);
    setOperation({});
}

} // namespace kiv
