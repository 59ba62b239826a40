// Installs and removals of managed runtimes: what RuntimeManager downloads and deletes.
#include "core/runtimes/RuntimeManager.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/runtimes/NodeRuntimeDownload.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

/// The folder two levels above an installation's executable: "<family folder>/<version>".
QString runtimeFolder(const RuntimeInstallation &installation)
{
    return parentPath(parentPath(standardizedPath(installation.executablePath)));
}

void removeQuietly(const QString &folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(folder).toStdString(), ignored);
}

bool hasDefault(const std::vector<RuntimeInstallation> &installations, RuntimeFamily family)
{
    return std::any_of(
        installations.begin(), installations.end(),
        [family](const RuntimeInstallation &entry) { return entry.family == family && entry.isDefault; });
}

/// The PHP package a cached kit stands for, with the static-PHP project's processor word.
ManagedPHPCatalog::Package packageOf(const PrebuiltPHPDownload::Kit &kit)
{
    const QString architecture =
        kit.package.architecture == u"arm64" ? QStringLiteral("aarch64") : kit.package.architecture;
    return {kit.package.phpVersion, architecture, kit.package.id};
}

QCoro::Task<std::optional<PrebuiltPHPDownload::Kit>>
cachedKit(QString version, QString root, PrebuiltPHPDownload::Configuration configuration)
{
    auto lookup = [version, root, configuration]() -> std::optional<PrebuiltPHPDownload::Kit> {
        try {
            return PrebuiltPHPDownload::cached(version, root, configuration);
        } catch (const std::exception &) {
            return std::nullopt; // a cache that cannot serve the version simply has no kit
        }
    };
    co_return co_await runInBackground(std::move(lookup));
}

} // namespace

void RuntimeManager::setOperation(const QString &text)
{
    if (text == m_operation) {
        return;
    }
    m_operation = text;
    Q_EMIT changed();
}

void RuntimeManager::setBusy(bool busy)
{
    if (busy == m_isBusy) {
        return;
    }
    m_isBusy = busy;
    Q_EMIT changed();
}

std::optional<CancellationToken> RuntimeManager::beginOperation(bool checkWorkspace)
{
    if (checkWorkspace) {
        try {
            WorkspaceCoexistence::require(m_context.root.path());
        } catch (const std::exception &error) {
            setLastError(describeError(error));
            return std::nullopt;
        }
    }
    if (m_isBusy || m_operationCancel) {
        return std::nullopt;
    }
    setBusy(true);
    const CancellationToken cancel;
    m_operationCancel = cancel;
    return cancel;
}

void RuntimeManager::endOperation()
{
    m_operationCancel.reset();
    setBusy(false);
    setOperation({});
    Q_EMIT operationEnded();
}

void RuntimeManager::setLastInstallWasCancelled(bool cancelled)
{
    if (cancelled == m_lastInstallWasCancelled) {
        return;
    }
    m_lastInstallWasCancelled = cancelled;
    Q_EMIT changed();
}

std::function<void(const QString &)> RuntimeManager::progressReporter()
{
    QPointer<RuntimeManager> self(this);
    return [self](const QString &text) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, text] {
                if (self) {
                    self->setOperation(text);
                }
            },
            Qt::AutoConnection);
    };
}

QCoro::Task<> RuntimeManager::install(RuntimeRelease release, bool phpOnlyRefresh, CancellationToken cancel,
                                      std::optional<PrebuiltPHPDownload::LocalSelection> localSelection)
{
    QPointer<RuntimeManager> self(this);
    const std::optional<CancellationToken> begun = beginOperation(true);
    if (!begun) {
        co_return;
    }
    const CancellationToken operationCancel = *begun;
    const CancellationToken::Registration forward =
        cancel.onCancel([operationCancel] { operationCancel.cancel(); });
    co_await performInstall(std::move(release), phpOnlyRefresh, std::move(localSelection), operationCancel);
    if (!self) {
        co_return;
    }
    endOperation();
}

QCoro::Task<>
RuntimeManager::performInstall(RuntimeRelease release, bool phpOnlyRefresh,
                               std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                               CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    setLastError(std::nullopt);
    setLastInstallWasCancelled(false);
    setOperation(QStringLiteral("Installing %1 %2…").arg(title(release.family), release.version));
    // Only one install runs at a time, so any staging folder still there was left by a killed one.
    NodeRuntimeDownload::sweepLeftovers(m_context.root);
    const bool phpOnly = release.family == RuntimeFamily::php && phpOnlyRefresh;
    try {
        if (!validVersion(release.version)) {
            throw KIVError(QStringLiteral("The runtime version is invalid."));
        }
        switch (release.family) {
        case RuntimeFamily::node:
            co_await NodeRuntimeDownload::install(release.version, m_context.root, m_context.downloads,
                                                  cancel);
            break;
        case RuntimeFamily::bun:
            co_await installBun(release, cancel);
            break;
        case RuntimeFamily::php: {
            QCoro::Task<bool> installing = installPHP(release, localSelection, phpOnly, cancel);
            const bool finished = co_await std::move(installing);
            if (finished) {
                co_return;
            }
            break;
        }
        }
        if (!self) {
            co_return;
        }
        co_await refreshAfterInstall(phpOnly);
        if (!self) {
            co_return;
        }
        if (!phpOnly) {
            adoptFirstDefault(release);
        }
    } catch (const CancellationError &error) {
        if (self) {
            recordInstallFailure(error, release, true);
        }
    } catch (const std::exception &error) {
        if (self) {
            recordInstallFailure(error, release, cancel.isCancelled());
        }
    }
    if (self) {
        setOperation({});
    }
}

QCoro::Task<> RuntimeManager::installBun(RuntimeRelease release, CancellationToken cancel)
{
    const auto report = progressReporter();
    PrebuiltBunDownload::Progress progress = [report](QString text) -> QCoro::Task<> {
        report(text);
        co_return;
    };
    co_await PrebuiltBunDownload::install(release.version, m_context.root.path(), release.publishedPackageID,
                                          m_context.downloads.bun, m_context.downloads.session,
                                          std::move(progress), cancel);
}

QCoro::Task<bool>
RuntimeManager::installPHP(RuntimeRelease release,
                           std::optional<PrebuiltPHPDownload::LocalSelection> localSelection, bool phpOnly,
                           CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const ManagedPHPCatalog::Package package = co_await resolvePHPPackage(release, localSelection, cancel);
    if (!self) {
        co_return true;
    }
    const auto installed =
        std::find_if(m_installations.begin(), m_installations.end(), [&](const RuntimeInstallation &entry) {
            return entry.family == RuntimeFamily::php && entry.isManaged() &&
                   entry.version == release.version;
        });
    if (installed != m_installations.end()) {
        if (!m_context.phpSteps.engine.isComplete()) {
            throw KIVError(QStringLiteral("PHP %1 is already installed, and this build cannot prepare its "
                                          "engine again.")
                               .arg(release.version));
        }
        const RuntimeInstallation runtime = *installed;
        co_await PHPEngineUpdate::run(m_context.phpSteps.engine, runtime, release.publishedPackageID,
                                      m_context.root.path(), m_context.runProgram, progressReporter(),
                                      cancel);
        if (!self) {
            co_return true;
        }
        co_await refreshAfterInstall(phpOnly);
        if (!self) {
            co_return true;
        }
        setOperation({});
        co_return true; // the same runtime stays where it was: no default changes
    }
    co_await installFreshPHP(release, package, localSelection, cancel);
    co_return false;
}

void RuntimeManager::adoptFirstDefault(const RuntimeRelease &release)
{
    if (isPrereleaseVersion(release.family, release.version) || hasDefault(m_installations, release.family)) {
        return;
    }
    for (const RuntimeInstallation &entry : m_installations) {
        if (entry.family == release.family && entry.version == release.version) {
            setDefault(entry);
            break;
        }
    }
}

QCoro::Task<> RuntimeManager::refreshAfterInstall(bool phpOnly)
{
    if (!phpOnly) {
        co_await refreshAfterMutation();
        co_return;
    }
    QPointer<RuntimeManager> self(this);
    co_await refreshPHPInventoryForUpdate();
    if (!self) {
        co_return;
    }
    // The runtime is installed either way: a file that could not be written is a warning in
    // `lastError`, not a failed install, and the next full refresh writes it again.
    try {
        saveInventory();
    } catch (const std::exception &error) {
        setLastError(describeError(error));
    }
}

void RuntimeManager::recordInstallFailure(const std::exception &error, const RuntimeRelease &release,
                                          bool cancelled)
{
    // A routine that noticed the cancel and failed in its own words still counts as cancelled.
    setLastInstallWasCancelled(cancelled);
    if (cancelled) {
        setLastError(std::nullopt);
        return;
    }
    const QString name = title(release.family) + QLatin1Char(' ') + release.version;
    setLastError(installDiskFailure(error, name).value_or(describeError(error)));
}

QCoro::Task<ManagedPHPCatalog::Package>
RuntimeManager::resolvePHPPackage(RuntimeRelease release,
                                  std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                  CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    if (!ManagedPHPCatalog::validIdentifier(release.installIdentifier, release.version)) {
        throw KIVError(QStringLiteral("Unsupported PHP package."));
    }
    const RuntimeDownloadSources sources = m_context.downloads;
    const QString root = m_context.root.path();
    std::optional<ManagedPHPCatalog::Package> package;
    std::optional<PrebuiltPHPDownload::Kit> kit = co_await cachedKit(release.version, root, sources.php);
    if (kit && (!release.publishedPackageID || kit->package.id == *release.publishedPackageID)) {
        package = packageOf(*kit);
    } else {
        QCoro::Task<ManagedPHPCatalog::Package> fetching = catalogPackage(release, localSelection, cancel);
        package = co_await std::move(fetching);
    }
    const std::optional<QString> packageID =
        release.publishedPackageID ? release.publishedPackageID : package->publishedPackageID;
    if (!packageID) {
        co_return *package; // the installer obtains the package by itself
    }

    cancel.throwIfCancelled();
    if (localSelection) {
        if (standardizedPath(localSelection->root) != standardizedPath(root) ||
            localSelection->version != release.version || localSelection->packageID != *packageID) {
            throw KIVError(QStringLiteral(
                "This local PHP update requested a different runtime package. Nothing was downloaded."));
        }
        auto lookup = [version = release.version, root, configuration = sources.php] {
            return PrebuiltPHPDownload::cached(version, root, configuration);
        };
        const PrebuiltPHPDownload::Kit selected = co_await runInBackground(std::move(lookup));
        if (selected.package.id != localSelection->packageID) {
            throw KIVError(
                QStringLiteral("The verified local PHP package changed. Review the update again."));
        }
        co_return *package;
    }
    kit = co_await cachedKit(release.version, root, sources.php);
    if (kit && kit->package.id == *packageID) {
        co_return *package;
    }
    if (self) {
        setOperation(QStringLiteral("Checking PHP %1 download…").arg(release.version));
    }
    const PrebuiltPHPDownload::Channel channel = isPrereleaseVersion(RuntimeFamily::php, release.version)
                                                     ? PrebuiltPHPDownload::Channel::preview
                                                     : PrebuiltPHPDownload::Channel::stable;
    PrebuiltPHPDownload::Catalog catalog =
        co_await PrebuiltPHPDownload::fetch(channel, sources.php, sources.session, std::nullopt, cancel);
    const PrebuiltPHPDownload::Package selected = PrebuiltPHPDownload::select(release.version, catalog);
    if (selected.id != *packageID) {
        throw KIVError(
            QStringLiteral("This PHP package changed since you checked for updates. Check for Updates "
                           "again before installing."));
    }
    if (!self) {
        throw CancellationError();
    }
    co_await PrebuiltPHPDownload::download(selected, std::move(catalog), root, sources.php, sources.session,
                                           progressReporter(), cancel);
    co_return *package;
}

QCoro::Task<ManagedPHPCatalog::Package>
RuntimeManager::catalogPackage(RuntimeRelease release,
                               std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                               CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const RuntimeDownloadSources sources = m_context.downloads;
    std::vector<ManagedPHPCatalog::Package> packages =
        co_await ManagedPHPCatalog::fetch(sources.php, sources.session, localSelection, cancel);
    if (!self) {
        throw CancellationError();
    }
    // Classified at once: an install that fails below must not leave the page showing
    // every installed version as a download.
    setReleases(m_availablePHP, ManagedPHPCatalog::latestReleases(packages));
    updateInstalledFlags();
    for (const ManagedPHPCatalog::Package &candidate : packages) {
        if (QStringLiteral("staticphp-") + candidate.version + u'-' + candidate.architecture ==
                release.installIdentifier &&
            candidate.version == release.version) {
            co_return candidate;
        }
    }
    throw KIVError(QStringLiteral("This PHP download is no longer available for this computer. Choose a "
                                  "version from the refreshed catalog."));
}

QCoro::Task<>
RuntimeManager::installFreshPHP(RuntimeRelease release, ManagedPHPCatalog::Package package,
                                std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const std::optional<RuntimeInstallation> previousDefault = defaultInstallation(RuntimeFamily::php);
    const std::optional<RuntimeInstallation> settingsSource =
        phpSettingsMigrationSource(release.version, m_installations, previousDefault);
    const RuntimeContext context = m_context;
    const QString root = context.root.path();
    const ManagedPHPInstaller::Sources sources{
        .configuration = context.downloads.php,
        .sessionConfiguration = context.downloads.session,
        .localSelection = std::move(localSelection),
    };
    const RuntimeInstallation installed =
        co_await ManagedPHPInstaller::install(std::move(package), root, progressReporter(), sources, cancel);
    try {
        if (context.prepareConfiguration) {
            co_await context.prepareConfiguration(installed.executablePath, root, cancel);
        }
        if (settingsSource && context.phpSteps.migrateSettings) {
            co_await context.phpSteps.migrateSettings(*settingsSource, installed, root, cancel);
        }
        if (settingsSource && context.phpSteps.migrateExtensions && self) {
            co_await context.phpSteps.migrateExtensions(*settingsSource, installed, root, progressReporter(),
                                                        cancel);
        }
        if (self) {
            setOperation(QStringLiteral("Enabling included PHP extensions…"));
        }
        if (context.phpSteps.enableBundledDefaults) {
            co_await context.phpSteps.enableBundledDefaults(installed, root, cancel);
        }
        cancel.throwIfCancelled();
    } catch (...) {
        // A runtime whose configuration never worked is not left for discovery to find.
        removeQuietly(runtimeFolder(installed));
        throw;
    }
}

std::optional<RuntimeInstallation>
RuntimeManager::phpSettingsMigrationSource(const QString &target,
                                           const std::vector<RuntimeInstallation> &installations,
                                           const std::optional<RuntimeInstallation> &previousDefault)
{
    const QString line = RuntimeRelease::releaseLine(RuntimeFamily::php, target);
    const bool targetIsPrerelease = isPrereleaseVersion(RuntimeFamily::php, target);
    const auto eligible = [&](const RuntimeInstallation &candidate) {
        return candidate.family == RuntimeFamily::php && candidate.isManaged() &&
               RuntimeRelease::releaseLine(RuntimeFamily::php, candidate.version) == line &&
               !(targetIsPrerelease && !isPrereleaseVersion(RuntimeFamily::php, candidate.version)) &&
               compareVersions(RuntimeFamily::php, candidate.version, target) < 0;
    };
    if (previousDefault && eligible(*previousDefault)) {
        return previousDefault;
    }
    for (const RuntimeInstallation &candidate :
         RuntimeProject::orderedInstallations(installations, RuntimeFamily::php)) {
        if (eligible(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

QCoro::Task<> RuntimeManager::uninstall(RuntimeInstallation installation)
{
    if (m_isBusy) {
        throw KIVError(QStringLiteral("Wait for the current runtime operation to finish."));
    }
    if (!installation.isManaged()) {
        throw KIVError(
            QStringLiteral("Homebrew and system runtimes are managed by their original installer. KIV "
                           "only removes its own downloads."));
    }
    const std::optional<RuntimeInstallation> familyDefault = defaultInstallation(installation.family);
    if (installation.isDefault ||
        (familyDefault && familyDefault->executablePath == installation.executablePath)) {
        throw KIVError(QStringLiteral("Choose another default version before removing this runtime."));
    }
    const QString folder = runtimeFolder(installation);
    const QString managed = standardizedPath(m_context.root.runtimeFamily(rawValue(installation.family)));
    if (parentPath(folder) != managed || folder == managed) {
        throw KIVError(QStringLiteral("The runtime is outside KIV’s managed directory."));
    }
    std::error_code error;
    std::filesystem::remove_all(QFile::encodeName(folder).toStdString(), error);
    if (error) {
        throwSystemError(error.value(), folder);
    }
    co_await refreshAfterMutation();
}

QCoro::Task<std::optional<QString>> RuntimeManager::phpConfiguration(RuntimeInstallation installation)
{
    if (installation.family != RuntimeFamily::php || !m_context.prepareConfiguration) {
        co_return std::nullopt;
    }
    QPointer<RuntimeManager> self(this);
    std::optional<QString> failure;
    QString profile;
    try {
        profile =
            co_await m_context.prepareConfiguration(installation.executablePath, m_context.root.path(), {});
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!self) {
        co_return std::nullopt;
    }
    if (failure) {
        setLastError(failure);
        co_return std::nullopt;
    }
    co_return profile + QStringLiteral("/php.ini");
}

QCoro::Task<QString> RuntimeManager::preparePHPProfile(QString executable, CancellationToken cancel)
{
    if (!m_context.prepareConfiguration) {
        throw KIVError(
            QStringLiteral("PHP settings cannot be changed: KIV's PHP configuration is not available."));
    }
    // Copied before the await: the context may not be touched again if the manager goes away.
    const RuntimeContext::ConfigurationPreparer prepare = m_context.prepareConfiguration;
    const QString root = m_context.root.path();
    co_return co_await prepare(std::move(executable), root, std::move(cancel));
}

void RuntimeManager::cancelOperation()
{
    if (m_operationCancel) {
        m_operationCancel->cancel();
    }
}

QCoro::Task<> RuntimeManager::cancelAndWait()
{
    QPointer<RuntimeManager> self(this);
    cancelOperation();
    while (self && m_operationCancel) {
        co_await NextSignal(this, &RuntimeManager::operationEnded);
    }
}

} // namespace kiv
