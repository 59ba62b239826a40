// The shared steps of every runtime change: admission, the snapshot of the running sites, the
// restart of the sites whose runtime changed and the roll-back after a failure.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <QFileInfo>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

RuntimeSiteWorkflow::BusyScope::BusyScope(RuntimeSiteWorkflow *workflow)
    : m_workflow(workflow)
{
    m_workflow->setBusy(true);
}

RuntimeSiteWorkflow::BusyScope::~BusyScope()
{
    if (m_workflow) {
        m_workflow->setBusy(false);
    }
}

RuntimeSiteWorkflow::RestartingScope::RestartingScope(RuntimeSiteWorkflow *workflow, QUuid site)
    : m_workflow(workflow)
    , m_site(site)
{
    m_workflow->setRestarting(m_site, true);
}

RuntimeSiteWorkflow::RestartingScope::~RestartingScope()
{
    if (m_workflow) {
        m_workflow->setRestarting(m_site, false);
    }
}

RuntimeSiteWorkflow::RuntimeSiteWorkflow(SiteManager *sites, RuntimeManager *runtimes, QObject *parent)
    : QObject(parent)
    , m_sites(sites)
    , m_runtimes(runtimes)
{}

RuntimeSiteWorkflow::~RuntimeSiteWorkflow() = default;

void RuntimeSiteWorkflow::requireIdle() const
{
    if (m_isBusy || m_runtimes->isBusy()) {
        throw KIVError(QStringLiteral("Wait for the current runtime operation to finish."));
    }
}

std::optional<RuntimeProjectPin> RuntimeSiteWorkflow::pin(const Site &site, RuntimeFamily family)
{
    return RuntimeProject::pin(family, site.path, pinnedVersion(site, family), false);
}

bool RuntimeSiteWorkflow::uses(RuntimeFamily family, const Site &site)
{
    switch (family) {
    case RuntimeFamily::php:
        return site.kind == SiteKind::php || site.kind == SiteKind::laravel;
    case RuntimeFamily::node:
        return site.kind == SiteKind::node;
    case RuntimeFamily::bun:
        return false;
    }
    return false;
}

std::optional<QString> RuntimeSiteWorkflow::pinnedVersion(const Site &site, RuntimeFamily family)
{
    return family == RuntimeFamily::php ? site.phpVersion : site.nodeVersion;
}

std::vector<RuntimeSiteWorkflow::RunningSnapshot> RuntimeSiteWorkflow::runningSnapshot(RuntimeFamily family)
{
    std::vector<Site> running;
    for (const Site &site : m_sites->sites()) {
        if (uses(family, site) && m_sites->state(site).isRunning()) {
            running.push_back(site);
        }
    }
    std::vector<RunningSnapshot> snapshots;
    for (const Site &site : running) {
        const QUuid revision = m_sites->stopRevision(site);
        const auto recovered = m_recoveredExecutables.find(site.id);
        if (recovered != m_recoveredExecutables.end() && recovered->second.revision == revision) {
            // Brought back by an earlier roll-back: it runs what it ran before, whatever its pin
            // resolves to now.
            snapshots.push_back(RunningSnapshot{site, recovered->second.path, revision});
            continue;
        }
        m_recoveredExecutables.erase(site.id);
        const std::optional<RuntimeInstallation> installation =
            m_runtimes->resolve(family, pinnedVersion(site, family), site.path);
        if (!installation) {
            throw KIVError(
                QStringLiteral("The runtime for ") + site.name +
                QStringLiteral(" could not be resolved. Refresh runtimes before changing versions."));
        }
        snapshots.push_back(RunningSnapshot{site, installation->executablePath, revision});
    }
    return snapshots;
}

const Site *RuntimeSiteWorkflow::currentSite(const QUuid &id) const
{
    for (const Site &site : m_sites->sites()) {
        if (site.id == id) {
            return &site;
        }
    }
    return nullptr;
}

std::optional<QString>
RuntimeSiteWorkflow::restartTarget(const Site &site, const RunningSnapshot &snapshot, RuntimeFamily family,
                                   const std::optional<RuntimeInstallation> &forcing) const
{
    if (forcing) {
        // The installation changed in place: its path is the same, so only where the site runs
        // tells whether it must restart.
        const std::optional<RuntimeInstallation> resolved =
            m_runtimes->resolve(family, site.phpVersion, site.path);
        if (!resolved || canonicalPath(resolved->executablePath) != canonicalPath(forcing->executablePath)) {
            return std::nullopt;
        }
        return forcing->executablePath;
    }
    if (!uses(family, site)) {
        return std::nullopt;
    }
    const std::optional<RuntimeInstallation> resolved = RuntimeProject::resolve(
        m_runtimes->installations(), family, pin(site, family), m_runtimes->nodeAliases());
    if (!resolved || canonicalPath(resolved->executablePath) == canonicalPath(snapshot.executablePath)) {
        return std::nullopt;
    }
    return resolved->executablePath;
}

QCoro::Task<> RuntimeSiteWorkflow::restartChangedSites(std::vector<RunningSnapshot> snapshots,
                                                       RuntimeFamily family,
                                                       std::optional<RuntimeInstallation> forcing,
                                                       std::vector<RestartAttempt> *attempts,
                                                       CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    QStringList failures;
    for (const RunningSnapshot &snapshot : snapshots) {
        cancel.throwIfCancelled();
        const Site *found = currentSite(snapshot.site.id);
        if (found == nullptr) {
            continue;
        }
        const Site site = *found;
        // Edited, stopped or restarted by someone else since the snapshot: not ours to restart.
        if (site != snapshot.site || !m_sites->state(site).isRunning() ||
            m_sites->stopRevision(site) != snapshot.stopRevision) {
            continue;
        }
        std::optional<std::size_t> attempt;
        try {
            const std::optional<QString> target = restartTarget(site, snapshot, family, forcing);
            if (!target) {
                continue;
            }
            const RestartingScope restarting(this, site.id);
            m_sites->stopProcesses(site, false, false);
            const QUuid stopped = m_sites->stopRevision(site);
            attempts->push_back(RestartAttempt{snapshot, stopped});
            attempt = attempts->size() - 1;
            co_await SiteManager::waitForProcessCleanup();
            if (!self) {
                throw CancellationError();
            }
            cancel.throwIfCancelled();
            const Site *after = currentSite(site.id);
            if (after == nullptr || *after != site || m_sites->stopRevision(*after) != stopped) {
                continue; // the user stopped or edited it meanwhile: it stays as they left it
            }
            SiteStartOptions options;
            if (family == RuntimeFamily::php) {
                options.phpExecutable = *target;
            } else {
                options.nodeExecutable = *target;
            }
            options.expectedStopRevision = stopped;
            co_await m_sites->start(site, std::move(options), cancel);
            if (!self) {
                throw CancellationError();
            }
            m_recoveredExecutables.erase(site.id);
        } catch (const CancellationError &) {
            if (!self) {
                throw;
            }
            if (!cancel.isCancelled()) {
                continue; // the start was abandoned because someone stopped the site
            }
            if (attempt && m_sites->state(site).phase() == SiteState::Phase::failed) {
                (*attempts)[*attempt].revision = m_sites->stopRevision(site);
            }
            throw CancellationError();
        } catch (const std::exception &error) {
            if (!self) {
                throw CancellationError();
            }
            // A failed start stopped the site again, which renewed its revision; the roll-back
            // must still recognise it as the one the workflow stopped.
            if (attempt && m_sites->state(site).phase() == SiteState::Phase::failed) {
                (*attempts)[*attempt].revision = m_sites->stopRevision(site);
            }
            if (cancel.isCancelled()) {
                throw CancellationError();
            }
            failures << snapshot.site.name + QStringLiteral(": ") + describeError(error);
        }
    }
    if (!failures.isEmpty()) {
        throw KIVError(QStringLiteral("Could not start the selected runtime:\n") +
                       failures.join(QLatin1Char('\n')));
    }
}

QCoro::Task<QString> RuntimeSiteWorkflow::restore(std::optional<RuntimeInstallation> previousDefault,
                                                  std::vector<RestartAttempt> attempts, RuntimeFamily family,
                                                  std::optional<QUuid> expectedDefaultRevision,
                                                  CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    QStringList notes;
    QStringList failures;
    if (previousDefault) {
        const std::optional<RuntimeInstallation> current = m_runtimes->defaultInstallation(family);
        const bool unchanged = current && current->executablePath == previousDefault->executablePath;
        // A default someone else chose after the change stays in place.
        const bool ours = !expectedDefaultRevision ||
                          m_runtimes->defaultSelectionRevision(family) == expectedDefaultRevision;
        if (!unchanged && ours) {
            try {
                m_runtimes->setDefault(*previousDefault);
                notes << QStringLiteral("The previous default was restored.");
            } catch (const std::exception &error) {
                failures << QStringLiteral("Could not restore the previous default: ") + describeError(error);
            }
        }
    }
    if (cancel.isCancelled()) {
        co_return QString();
    }
    int recovered = 0;
    for (auto attempt = attempts.rbegin(); attempt != attempts.rend(); ++attempt) {
        const QString name = attempt->previous.site.name;
        try {
            const RestartAttempt current = *attempt;
            const bool started = co_await recover(current, family, cancel);
            if (!self) {
                co_return QString();
            }
            if (started) {
                ++recovered;
            }
        } catch (const CancellationError &) {
            if (!self) {
                co_return QString();
            }
            if (cancel.isCancelled()) {
                break;
            }
        } catch (const std::exception &error) {
            if (!self) {
                co_return QString();
            }
            failures << name + QStringLiteral(" could not recover: ") + describeError(error);
        }
    }
    if (recovered == 1) {
        notes << QStringLiteral("The site is running again on the previous runtime.");
    } else if (recovered > 1) {
        notes << QString::number(recovered) +
                     QStringLiteral(" sites are running again on the previous runtime.");
    }
    const QStringList lines = notes + failures;
    if (lines.isEmpty()) {
        co_return QString();
    }
    co_return QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
}

QCoro::Task<bool> RuntimeSiteWorkflow::recover(RestartAttempt attempt, RuntimeFamily family,
                                               CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    const Site &previous = attempt.previous.site;
    const Site *found = currentSite(previous.id);
    if (found == nullptr || *found != previous) {
        co_return false;
    }
    const Site site = *found;
    if (m_sites->stopRevision(site) != attempt.revision) {
        co_return false; // someone stopped or started it since the workflow did
    }
    const SiteState::Phase phase = m_sites->state(site).phase();
    if (phase == SiteState::Phase::starting) {
        co_return false;
    }
    const QFileInfo executable(attempt.previous.executablePath);
    if (!executable.isFile() || !executable.isExecutable()) {
        throw KIVError(QStringLiteral("The previous runtime is no longer available."));
    }
    const RestartingScope restarting(this, site.id);
    if (phase == SiteState::Phase::running) {
        m_sites->stopProcesses(site, false, false);
    }
    const QUuid stopped = m_sites->stopRevision(site);
    co_await SiteManager::waitForProcessCleanup();
    if (!self) {
        throw CancellationError();
    }
    cancel.throwIfCancelled();
    const Site *after = currentSite(site.id);
    if (after == nullptr || *after != previous || m_sites->stopRevision(*after) != stopped) {
        co_return false;
    }
    SiteStartOptions options;
    if (family == RuntimeFamily::php) {
        options.phpExecutable = attempt.previous.executablePath;
    } else {
        options.nodeExecutable = attempt.previous.executablePath;
    }
    options.expectedStopRevision = stopped;
    co_await m_sites->start(previous, std::move(options), cancel);
    if (!self) {
        throw CancellationError();
    }
    m_recoveredExecutables.insert_or_assign(
        site.id, RecoveredExecutable{attempt.previous.executablePath, m_sites->stopRevision(site)});
    co_return true;
}

void RuntimeSiteWorkflow::setBusy(bool busy)
{
    if (m_isBusy == busy) {
        return;
    }
    m_isBusy = busy;
    Q_EMIT busyChanged();
}

void RuntimeSiteWorkflow::setRestarting(const QUuid &site, bool restarting)
{
    const bool changed =
        restarting ? m_restartingSiteIDs.insert(site).second : m_restartingSiteIDs.erase(site) > 0;
    if (changed) {
        Q_EMIT restartingSiteIDsChanged();
    }
}

} // namespace kiv
