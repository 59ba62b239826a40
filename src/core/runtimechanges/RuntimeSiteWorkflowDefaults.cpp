// Changing which runtime is the default, and removing one, while sites run on them.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <exception>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

QCoro::Task<> RuntimeSiteWorkflow::makeDefault(RuntimeInstallation installation, CancellationToken cancel)
{
    requireIdle();
    QPointer<RuntimeSiteWorkflow> self(this);
    const BusyScope busy(this);
    const RuntimeFamily family = installation.family;
    std::vector<RunningSnapshot> snapshot = runningSnapshot(family);
    const std::optional<RuntimeInstallation> previousDefault = m_runtimes->defaultInstallation(family);
    std::vector<RestartAttempt> attempts;
    std::exception_ptr failure;
    try {
        m_runtimes->setDefault(installation);
        const std::optional<RuntimeInstallation> noForcing;
        co_await restartChangedSites(std::move(snapshot), family, noForcing, &attempts, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    if (!self) {
        throw CancellationError();
    }
    // A switch the user asked for is undone unconditionally: no other default can have been
    // chosen meanwhile, as every change waits for this one to end.
    const std::optional<QUuid> anyRevision;
    const QString note = co_await restore(previousDefault, attempts, family, anyRevision, cancel);
    if (!self || cancel.isCancelled()) {
        throw CancellationError();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &error) {
        throw KIVError(describeError(error) + note);
    }
}

QCoro::Task<> RuntimeSiteWorkflow::uninstall(RuntimeInstallation installation)
{
    requireIdle();
    const BusyScope busy(this);
    const RuntimeFamily family = installation.family;
    // No suspension until the removal itself: sites, states and pins are one consistent picture.
    const std::vector<Site> sites = m_sites->sites();
    for (const Site &site : sites) {
        if (!uses(family, site)) {
            continue;
        }
        const std::optional<RuntimeProjectPin> sitePin = pin(site, family);
        const SiteState::Phase phase = m_sites->state(site).phase();
        if (phase != SiteState::Phase::running && phase != SiteState::Phase::starting && !sitePin) {
            continue; // a stopped site that follows the default holds no runtime
        }
        const std::optional<RuntimeInstallation> resolved =
            m_runtimes->resolve(family, pinnedVersion(site, family), site.path);
        bool runsRecovered = false;
        if (const auto entry = m_recoveredExecutables.find(site.id); entry != m_recoveredExecutables.end()) {
            runsRecovered = entry->second.revision == m_sites->stopRevision(site) &&
                            entry->second.path == installation.executablePath;
        }
        if ((resolved && resolved->executablePath == installation.executablePath) || runsRecovered) {
            throw KIVError(site.name + QStringLiteral(" uses ") + title(family) + QLatin1Char(' ') +
                           installation.version +
                           QStringLiteral(". Choose another version for this site before removing it."));
        }
    }
    co_await m_runtimes->uninstall(installation);
}

} // namespace kiv
