// The start pipeline: the checks before anything changes, the start generation that ties later
// work to one start, the dispatch by kind, the shared tail and the failure rule.
#include "core/sites/SiteManager.h"

#include <chrono>

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/SiteFolderWatch.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"
#include "core/sites/SiteDriverConfiguration.h"

namespace kiv {

QCoro::Task<> SiteManager::start(Site given, SiteStartOptions options, CancellationToken cancel)
{
    // Everything up to the state `starting` runs without a suspension point, so two starts of
    // one site can never both get past the state test.
    coexistenceGuard();
    cancel.throwIfCancelled();
    const Site *stored = registered(given.id);
    if (stored == nullptr) {
        throw KIVError(QStringLiteral("Link this site before starting it."));
    }
    if (options.expectedStopRevision && *options.expectedStopRevision != stopRevision(*stored)) {
        throw CancellationError();
    }
    if (options.automatically) {
        if (!canStartAutomatically(*stored)) {
            throw CancellationError();
        }
    } else {
        m_manuallyStoppedSiteIDs.erase(stored->id);
    }
    Site site = SiteDiscovery::normalizedHostnames(*stored);
    site.responseHeaders = m_context.serving.normalizedHeaders(site.responseHeaders);
    const SiteState::Phase phase = state(site).phase();
    if (phase == SiteState::Phase::running) {
        co_return;
    }
    if (phase == SiteState::Phase::starting) {
        // Returning now would tell the caller the site runs while it cannot answer yet.
        co_await awaitStartUnderWay(site.id, std::move(cancel));
        co_return;
    }
    if (site.kind != SiteKind::proxy) {
        if (const std::optional<SiteDriverConfiguration> driverFile =
                SiteDriverConfiguration::read(site.path)) {
            site.kind = driverFile->kind;
            site.customDocumentRoot = driverFile->documentRoot;
            site.frontController = driverFile->frontController;
            site.spaFallback = driverFile->spaFallback;
        }
    }
    // What the driver file says is saved with the start, checked now while nothing can come
    // between the state test and the state `starting`.
    std::optional<Site> adopted;
    if (site != *stored) {
        settleFinishedSave();
        adopted = updatedRecord(site);
        requireSavable();
    }

    const QUuid generation = QUuid::createUuid();
    const auto earlierGeneration = m_generations.find(site.id);
    const std::optional<QUuid> previousGeneration =
        earlierGeneration == m_generations.end() ? std::nullopt : std::optional(earlierGeneration->second);
    const SiteState previousState = state(site);
    m_generations[site.id] = generation;
    setState(site.id, SiteState::starting());
    if (adopted) {
        QPointer<SiteManager> self(this);
        std::exception_ptr failure;
        bool alive = false;
        try {
            // The record changes after the state, so the state's report still shows the durable
            // record; the new one is reported once it is written.
            alive = co_await storeInBackground(*adopted);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The start never began: the site is left as it was, unless a stop came meanwhile.
            if (self && isCurrent(site.id, generation)) {
                if (previousGeneration) {
                    m_generations[site.id] = *previousGeneration;
                } else {
                    m_generations.erase(site.id);
                }
                setState(site.id, previousState);
            }
            std::rethrow_exception(failure);
        }
        if (!alive) {
            throw CancellationError();
        }
    }
    try {
        checkGeneration(site.id, generation, cancel);
        co_await runStart(site, std::move(options), generation, cancel);
    } catch (const std::exception &error) {
        if (isCurrent(site.id, generation)) {
            const QString message = describeError(error);
            stopProcesses(site, false, true);
            setState(site.id, SiteState::failed(message));
            setLastError(message);
        }
        throw;
    }
}

QCoro::Task<> SiteManager::awaitStartUnderWay(QUuid siteId, CancellationToken cancel)
{
    QPointer<SiteManager> self(this);
    // The limit only bounds how late a cancellation is noticed; every change of state wakes the wait.
    constexpr std::chrono::milliseconds cancellationCheck(250);
    for (;;) {
        co_await NextSignal(this, &SiteManager::changed, cancellationCheck);
        if (!self) {
            throw CancellationError();
        }
        cancel.throwIfCancelled();
        const Site *stored = registered(siteId);
        if (stored == nullptr) {
            throw CancellationError();
        }
        const SiteState now = state(*stored);
        switch (now.phase()) {
        case SiteState::Phase::starting:
            continue;
        case SiteState::Phase::running:
            co_return;
        case SiteState::Phase::failed:
            throw KIVError(now.error().value_or(QString()));
        case SiteState::Phase::stopped:
            throw CancellationError();
        }
    }
}

QCoro::Task<> SiteManager::runStart(Site site, SiteStartOptions options, QUuid generation,
                                    CancellationToken cancel)
{
    validate(site);
    // Taken before any server runs: whatever stands at these paths later must be these folders.
    std::vector<SiteFolderWatch::Folder> folders = startedFolders(site);
    std::map<QString, SiteDriver> drivers = m_discoveredDrivers;
    const QString key = resolvedPath(site);
    if (const std::optional<SiteDriver> driver = site.driver()) {
        drivers.insert_or_assign(key, *driver);
    } else {
        drivers.erase(key);
    }
    setDiscoveredDrivers(std::move(drivers));
    // What a KIV that died left running for this site holds its ports: it goes first.
    co_await OwnedProcessRecord::stopLeftovers(m_context.root.siteProcesses(site.id));
    checkGeneration(site.id, generation, cancel);
    if (!SitePort::isAvailable(site.port)) {
        throw KIVError(portTakenMessage(site.port));
    }

    co_await runKindBranch(site, std::move(options), generation, cancel);

    if (site.httpsEnabled) {
        co_await startHTTPSProxy(site, generation, cancel);
    }
    checkGeneration(site.id, generation, cancel);
    watchProjectFolder(site, generation, std::move(folders));
    setState(site.id, SiteState::running());
    setLastError(std::nullopt);
    Q_EMIT runningSitesChanged();
}

QCoro::Task<> SiteManager::runKindBranch(Site site, SiteStartOptions options, QUuid generation,
                                         CancellationToken cancel)
{
    switch (site.kind) {
    case SiteKind::laravel:
    case SiteKind::php: {
        const std::optional<QString> php =
            options.phpExecutable ? options.phpExecutable : KIVPaths::executable(QStringLiteral("php"));
        if (!php) {
            throw KIVError(QStringLiteral("Install PHP in Runtimes, then start this site."));
        }
        co_await startPHPSite(site, *php, std::move(options), generation, cancel);
        break;
    }
    case SiteKind::node: {
        const std::optional<QString> node =
            options.nodeExecutable ? options.nodeExecutable : KIVPaths::executable(QStringLiteral("node"));
        if (!node) {
            throw KIVError(QStringLiteral("Install Node.js in Runtimes, then start this site."));
        }
        co_await startNodeSite(site, *node, std::move(options.environment), generation, cancel);
        break;
    }
    case SiteKind::staticSite:
        startStaticSite(site, generation);
        break;
    case SiteKind::proxy:
        co_await startProxySite(site, generation, cancel);
        break;
    }
    co_await waitForHTTP(site, generation, cancel);
}

QString SiteManager::portTakenMessage(std::int64_t port)
{
    return QStringLiteral("Port %1 is already in use. Choose another port in Site Settings.").arg(port);
}

bool SiteManager::isCurrent(const QUuid &site, const QUuid &generation) const
{
    const auto found = m_generations.find(site);
    return found != m_generations.end() && found->second == generation;
}

void SiteManager::checkGeneration(const QUuid &site, const QUuid &generation,
                                  const CancellationToken &cancel) const
{
    coexistenceGuard();
    cancel.throwIfCancelled();
    if (!isCurrent(site, generation)) {
        throw CancellationError();
    }
}

SiteOwnedProcess *SiteManager::keepProcess(std::map<QUuid, SiteOwnedProcess *> &table, const QUuid &site)
{
    removeProcess(table, site);
    auto *process = new SiteOwnedProcess(this);
    process->setRecordFolder(m_context.root.siteProcesses(site));
    table[site] = process;
    return process;
}

void SiteManager::removeProcess(std::map<QUuid, SiteOwnedProcess *> &table, const QUuid &site)
{
    const auto found = table.find(site);
    if (found == table.end()) {
        return;
    }
    SiteOwnedProcess *process = found->second;
    table.erase(found);
    process->stop();
    // Later, from the event loop: the caller may be inside this process's own exit report.
    process->deleteLater();
}

std::function<void(const QString &)> SiteManager::failureReport(const Site &site, const QUuid &generation)
{
    QPointer<SiteManager> self(this);
    return [self, site, generation](const QString &message) {
        if (self) {
            self->failSite(site, generation, message);
        }
    };
}

SiteOwnedProcess *SiteManager::makeProcess(const Site &site, const QUuid &generation)
{
    SiteOwnedProcess *process = keepProcess(m_processes, site.id);
    process->setOnExit(SiteLaunchSupport::exitHandler(SiteLaunchSupport::SiteProcessRole::server, this,
                                                      process, failureReport(site, generation)));
    return process;
}

void SiteManager::failSite(const Site &site, const QUuid &generation, const QString &message)
{
    if (!isCurrent(site.id, generation)) {
        return; // an earlier instance, or one already stopped: the exit was expected
    }
    stopProcesses(site, false, true);
    setState(site.id, SiteState::failed(message));
    setLastError(message);
}

namespace {

QString movedFolderMessage(const QString &folder)
{
    return QStringLiteral(
               "The project folder %1 was moved or deleted. Put it back, then start the site again.")
        .arg(folder);
}

} // namespace

std::vector<SiteFolderWatch::Folder> SiteManager::startedFolders(const Site &site)
{
    if (site.kind == SiteKind::proxy) {
        return {}; // its folder is KIV's own, not a project
    }
    const std::optional<SiteFolderWatch::Identity> project = SiteFolderWatch::identify(site.path, false);
    if (!project) {
        throw KIVError(movedFolderMessage(site.path));
    }
    std::vector<SiteFolderWatch::Folder> folders{{site.path, *project, false}};
    const QString documentRoot = site.documentRoot();
    // A document root that is missing fails the start with its own sentence.
    if (documentRoot != site.path) {
        if (const std::optional<SiteFolderWatch::Identity> root =
                SiteFolderWatch::identify(documentRoot, true)) {
            folders.push_back({documentRoot, *root, true});
        }
    }
    return folders;
}

void SiteManager::watchProjectFolder(const Site &site, const QUuid &generation,
                                     std::vector<SiteFolderWatch::Folder> folders)
{
    if (folders.empty()) {
        return;
    }
    const std::function<void(const QString &)> report = failureReport(site, generation);
    const QString folder = site.path;
    m_folderWatches[site.id] = new SiteFolderWatch(
        std::move(folders), [report, folder] { report(movedFolderMessage(folder)); }, this);
}

const Site *SiteManager::registered(const QUuid &site) const
{
    for (const Site &record : m_registry.sites) {
        if (record.id == site) {
            return &record;
        }
    }
    return nullptr;
}

} // namespace kiv
