// The reviewed PHP update: a plan the user reviews, whose confirmation binds everything the update
// touches, and an apply that acts only when that situation is still exactly the reviewed one.
#include "core/control/ControlRequestText.h"
#include "core/control/ControlRouter.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "core/control/ControlValueEncoding.h"
#include "core/control/PHPUpdatePlanning.h"
#include "core/control/PHPUpdateState.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

const QString busySentence = QStringLiteral("Wait for the current runtime operation to finish.");

/// The managed installation `release` becomes, as the runtime list will show it.
QString installedPath(const DataRoot &root, const QString &version)
{
    return PHPUpdateSelection::managedExecutable(root.path(), version);
}

/// The selection's release as a catalogue would list it for a verified local package.
RuntimeRelease localRelease(const PrebuiltPHPDownload::Package &package)
{
    const ManagedPHPCatalog::Package build{
        .version = package.phpVersion,
        .architecture =
            package.architecture == QLatin1String("arm64") ? QStringLiteral("aarch64") : package.architecture,
        .publishedPackageID = package.id,
    };
    return build.release();
}

} // namespace

QString ControlRouter::phpUpdateStateDigest(const RuntimeInstallation &source,
                                            const std::optional<QString> &ignoringPath,
                                            bool includeExecutableIdentity)
{
    if (!m_sites || !m_runtimes) {
        throw KIVError(shuttingDownMessage());
    }
    return PHPUpdateState::capture(*m_sites, *m_runtimes, source, ignoringPath, includeExecutableIdentity)
        .digest();
}

QCoro::Task<std::vector<RuntimeRelease>> ControlRouter::productionPHPCatalog()
{
    if (!m_runtimes) {
        throw KIVError(shuttingDownMessage());
    }
    const RuntimeDownloadSources sources = m_runtimes->downloadSources();
    const CancellationToken neverCancelled;
    const std::vector<ManagedPHPCatalog::Package> packages =
        co_await ManagedPHPCatalog::fetch(sources.php, sources.session, std::nullopt, neverCancelled);
    std::vector<RuntimeRelease> releases;
    for (const ManagedPHPCatalog::Package &package : packages) {
        releases.push_back(package.release());
    }
    co_return releases;
}

namespace {

/// The plan of updating the selected PHP, bound by its confirmation to the reviewed release, the
/// state it was reviewed in and the local package, if any.
PHPUpdatePlan describedPlan(const PHPUpdateCommand &command, const PHPUpdateSelection &selection,
                            const PHPUpdateState &state,
                            const std::vector<RuntimeInstallation> &installations,
                            const std::optional<RuntimeInstallation> &currentDefault, const DataRoot &root,
                            const std::optional<PrebuiltPHPLocalBundle::Verified> &local)
{
    const RuntimeRelease &release = selection.release;
    nlohmann::json review{
        {"source", command.source},
        {"version", release.version},
        {"packageID", release.publishedPackageID.value_or(QString())},
        {"installed", release.isInstalled},
        {"state", state.json},
    };
    if (command.target) {
        review["target"] = *command.target;
    }
    if (local) {
        review["localPath"] = local->path;
        review["localDigest"] = local->digest;
    }

    PHPUpdatePlan plan;
    plan.source = command.source;
    plan.fromVersion = selection.source.version;
    plan.toVersion = release.version;
    plan.packageID = release.publishedPackageID.value_or(QString());
    plan.sourcePath = selection.source.executablePath;
    plan.updateAvailable = !release.isInstalled;
    plan.packageUpdate = plan.updateAvailable && release.version == selection.source.version;
    plan.advancesDefault = RuntimeSiteWorkflow::shouldAdvanceDefault(release, currentDefault);
    if (local) {
        plan.localFile = local->path;
    }
    if (plan.updateAvailable) {
        const std::vector<RuntimeInstallation> after = PHPUpdatePlanning::inventoryAfter(
            installations, release, installedPath(root, release.version), plan.advancesDefault);
        plan.affectedSites =
            PHPUpdatePlanning::siteEffects(state.sites, installations, after, release, selection.source);
    }
    plan.confirmation = PHPUpdateSelection::digest(review);
    return plan;
}

} // namespace

QCoro::Task<ControlRouter::PlannedPHPUpdate>
ControlRouter::phpUpdatePlan(PHPUpdateCommand command, std::optional<PrebuiltPHPLocalBundle::Verified> local,
                             CancellationToken cancel)
{
    QPointer<ControlRouter> self(this);
    if (!m_runtimes || !m_sites || !m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    co_await m_runtimes->refreshPHPInventoryForUpdate(cancel);
    std::vector<RuntimeRelease> releases;
    PHPUpdateCommand effective = command;
    if (!local) {
        if (!phpUpdateCatalog) {
            throw KIVError(QStringLiteral("No PHP catalogue is available."));
        }
        releases = co_await phpUpdateCatalog();
    } else {
        const QString packageLine = PHPUpdateCommand::line(local->package.phpVersion);
        const QString sourceLine = PHPUpdateCommand::line(command.source);
        if (packageLine != sourceLine) {
            throw KIVError(
                QStringLiteral("The local package contains PHP %1, which does not match the selected "
                               "PHP %2 line.")
                    .arg(local->package.phpVersion, sourceLine));
        }
        releases.push_back(localRelease(local->package));
        effective = PHPUpdateCommand::validated(command.source, local->package.phpVersion, std::nullopt);
    }
    if (!self || !m_runtimes || !m_sites || !m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    cancel.throwIfCancelled();
    // Checked after the suspensions: an operation that began while the catalogue loaded counts.
    if (m_runtimeWorkflow->isBusy() || m_runtimes->isBusy()) {
        throw KIVError(busySentence);
    }
    for (RuntimeRelease &release : releases) {
        release = m_runtimes->classifiedPHPRelease(release);
    }
    const std::vector<RuntimeInstallation> installations = m_runtimes->installations();
    const DataRoot &root = m_runtimes->root();
    const PHPUpdateSelection selection =
        PHPUpdateSelection::resolve(effective, installations, releases, root.path());
    ManagedPHPExtensionSupport::ownedDirectory(selection.source, root);
    const bool hasDefault =
        std::any_of(installations.begin(), installations.end(), [](const RuntimeInstallation &entry) {
            return entry.family == RuntimeFamily::php && entry.isDefault;
        });
    if (!hasDefault) {
        throw KIVError(
            QStringLiteral("Select a global PHP default in KIV before updating. No default was changed."));
    }
    const PHPUpdateState state =
        PHPUpdateState::capture(*m_sites, *m_runtimes, selection.source, std::nullopt, true);
    PHPUpdatePlan plan = describedPlan(command, selection, state, installations,
                                       m_runtimes->defaultInstallation(RuntimeFamily::php), root, local);
    PlannedPHPUpdate planned{std::move(plan), selection};
    co_return planned;
}

QCoro::Task<front::ControlResponse> ControlRouter::handlePHPUpdate(front::ControlRequest request,
                                                                   CancellationToken cancel)
{
    const bool isApply = request.command == "runtimes.php-update";
    std::set<std::string> allowed{"source", "target", "file"};
    if (isApply) {
        allowed.insert("confirmation");
    }
    for (const auto &[name, value] : request.arguments) {
        if (!allowed.contains(name)) {
            throw KIVError(QStringLiteral("Unexpected PHP update arguments."));
        }
    }
    const QString source = required(QStringLiteral("source"), request);
    const PHPUpdateCommand command = PHPUpdateCommand::validated(source, requestArgument(request, "target"),
                                                                 requestArgument(request, "file"));
    if (!m_runtimes || !m_sites || !m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    if (m_pendingPHPUpdate || m_runtimeWorkflow->isBusy() || m_runtimes->isBusy()) {
        throw KIVError(busySentence);
    }
    m_pendingPHPUpdate = true;
    PendingPHPUpdate pending(this);
    co_return co_await runPHPUpdate(std::move(request), command, isApply, cancel);
}

QCoro::Task<front::ControlResponse> ControlRouter::runPHPUpdate(front::ControlRequest request,
                                                                PHPUpdateCommand command, bool isApply,
                                                                CancellationToken cancel)
{
    QPointer<ControlRouter> self(this);
    const PrebuiltPHPDownload::Configuration configuration = m_runtimes->downloadSources().php;
    const std::optional<NetworkSessionConfiguration> session = m_runtimes->downloadSources().session;
    const QString root = m_runtimes->root().path();
    std::optional<PrebuiltPHPLocalBundle::Verified> local;
    if (command.file) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        local = co_await PrebuiltPHPLocalBundle::read(*command.file, configuration, now, cancel);
    }
    const PlannedPHPUpdate reviewed = co_await phpUpdatePlan(command, local, cancel);
    if (!self) {
        throw KIVError(shuttingDownMessage());
    }
    const front::ControlValue planData = encodeControlValue(nlohmann::json(reviewed.plan));
    if (!isApply) {
        co_return response(request, reviewed.plan.text(), planData);
    }
    const auto confirmation = request.arguments.find("confirmation");
    if (confirmation == request.arguments.end() ||
        QString::fromStdString(confirmation->second) != reviewed.plan.confirmation) {
        throw KIVError(
            QStringLiteral("The PHP update plan changed after it was reviewed. Run the command again to "
                           "review the current version and affected sites. Nothing was updated."));
    }
    if (!reviewed.plan.updateAvailable) {
        co_return response(request, reviewed.plan.text(), planData);
    }

    if (local) {
        co_await PrebuiltPHPDownload::importLocal(local->package, local->signedData, local->archive, root,
                                                  configuration, cancel);
    } else {
        co_await preparePHPPackage(reviewed.selection.release, reviewed.plan.packageID, configuration,
                                   session, root, cancel);
    }
    if (!self || !m_runtimes || !m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }

    const PlannedPHPUpdate current = co_await phpUpdatePlan(command, local, cancel);
    if (!self || !m_runtimes || !m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    if (current.plan.confirmation != reviewed.plan.confirmation) {
        throw KIVError(
            QStringLiteral("The PHP update plan changed while downloading. The verified download is "
                           "cached; run the command again to review it. No sites were restarted."));
    }
    QCoro::Task<> installing = installPlannedPHP(current.selection, local, root, cancel);
    co_await std::move(installing);
    const QString message =
        reviewed.plan.packageUpdate
            ? QStringLiteral("Updated the KIV package for PHP %1.").arg(reviewed.plan.toVersion)
            : QStringLiteral("Updated PHP %1 to %2.").arg(reviewed.plan.fromVersion, reviewed.plan.toVersion);
    co_return response(request, message, planData);
}

QCoro::Task<> ControlRouter::installPlannedPHP(PHPUpdateSelection chosen,
                                               std::optional<PrebuiltPHPLocalBundle::Verified> local,
                                               QString root, CancellationToken cancel)
{
    QPointer<ControlRouter> self(this);
    const RuntimeInstallation sourceInstallation = chosen.source;
    const RuntimeRelease release = chosen.release;
    const bool packageUpdate = sourceInstallation.version == release.version;
    const QString reference = phpUpdateStateDigest(sourceInstallation, std::nullopt, !packageUpdate);
    const std::optional<QString> newPath =
        packageUpdate ? std::nullopt
                      : std::optional<QString>(installedPath(m_runtimes->root(), release.version));
    // Runs on the main thread just before the new runtime becomes active.
    const RuntimeSiteWorkflow::ActivationCheck unchanged = [self, sourceInstallation, newPath, packageUpdate,
                                                            reference] {
        if (!self || self->phpUpdateStateDigest(sourceInstallation, newPath, !packageUpdate) != reference) {
            throw KIVError(
                QStringLiteral("PHP settings or sites changed during installation. The download was "
                               "retained, but KIV did not change the default or restart sites. Review "
                               "the update again."));
        }
    };
    if (local) {
        // The install takes exactly the imported package from the cache and reaches no network.
        const PrebuiltPHPDownload::LocalSelection selection{root, local->package.phpVersion,
                                                            local->package.id};
        const RunStep installLocal = [this, release, selection](CancellationToken token) {
            return installLocalPHP(release, selection, std::move(token));
        };
        co_await m_runtimeWorkflow->install(release, true, unchanged, installLocal, cancel);
    } else {
        co_await m_runtimeWorkflow->installReviewed(release, true, unchanged, cancel);
    }
}

QCoro::Task<> ControlRouter::preparePHPPackage(RuntimeRelease release, QString packageID,
                                               PrebuiltPHPDownload::Configuration configuration,
                                               std::optional<NetworkSessionConfiguration> session,
                                               QString root, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    auto lookup = [version = release.version, root, configuration]() -> std::optional<QString> {
        try {
            return PrebuiltPHPDownload::cached(version, root, configuration).package.id;
        } catch (...) {
            return std::nullopt; // no usable cache entry: download it
        }
    };
    const std::optional<QString> cachedID = co_await runInBackground(std::move(lookup));
    if (cachedID == packageID) {
        co_return;
    }
    const PrebuiltPHPDownload::Channel channel = isPrereleaseVersion(RuntimeFamily::php, release.version)
                                                     ? PrebuiltPHPDownload::Channel::preview
                                                     : PrebuiltPHPDownload::Channel::stable;
    const PrebuiltPHPDownload::Catalog catalog =
        co_await PrebuiltPHPDownload::fetch(channel, configuration, session, std::nullopt, cancel);
    const PrebuiltPHPDownload::Package package = PrebuiltPHPDownload::select(release.version, catalog);
    if (package.id != packageID) {
        throw KIVError(
            QStringLiteral("This PHP package changed since you checked for updates. Check for Updates "
                           "again before installing."));
    }
    const PrebuiltPHPDownload::Progress ignoreProgress = [](const QString &) {};
    co_await PrebuiltPHPDownload::download(package, catalog, root, configuration, session, ignoreProgress,
                                           cancel);
}

QCoro::Task<> ControlRouter::installLocalPHP(RuntimeRelease release,
                                             PrebuiltPHPDownload::LocalSelection selection,
                                             CancellationToken cancel)
{
    QPointer<RuntimeManager> runtimes(m_runtimes);
    if (!runtimes) {
        throw KIVError(shuttingDownMessage());
    }
    co_await runtimes->install(std::move(release), true, cancel, std::move(selection));
    if (!runtimes) {
        throw CancellationError();
    }
    // The manager reports its outcome in its state, never by throwing.
    if (runtimes->lastInstallWasCancelled()) {
        throw CancellationError();
    }
    if (const std::optional<QString> &error = runtimes->lastError()) {
        throw KIVError(*error);
    }
}

ControlRouter::PendingPHPUpdate::PendingPHPUpdate(ControlRouter *router)
    : m_router(router)
{}

ControlRouter::PendingPHPUpdate::~PendingPHPUpdate()
{
    if (m_router) {
        m_router->m_pendingPHPUpdate = false;
    }
}

} // namespace kiv
