// Saving a changed site record: the site's processes are stopped, the record saved and the site
// started again with it; a record that cannot start gives way to the previous one.
#include "app/model/AppSiteSettings.h"

#include <QPointer>

#include "app/model/OperationRunner.h"
#include "app/model/SiteOperationSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

using SiteOperationSupport::CertificatePair;
using SiteOperationSupport::SiteSteps;
using SiteOperationSupport::storedSite;

/// What one reconfiguration learnt before it saved: the record it replaced and how it found the
/// site's processes.
struct PreviousConfiguration
{
    Site record;
    bool wasRunning = false;
    /// Unchanged only while nobody else stopped the site.
    QUuid stopRevision;
};

/// Starts the record the reconfiguration replaced, when the site was running before and nothing
/// since says it should stay down: not a stop by someone else (unless it is the failed start of
/// the new record that moved the token), not an edit, not shut-down. Never throws: the error that
/// ended the reconfiguration is the one to report.
QCoro::Task<> restartPrevious(SiteSteps steps, PreviousConfiguration previous, bool afterFailedStart,
                              CancellationToken cancel)
{
    if (steps.isGone() || !previous.wasRunning || cancel.isCancelled() || steps.isShuttingDown()) {
        co_return;
    }
    SiteManager &sites = steps.sites();
    const bool stillOurs =
        sites.stopRevision(previous.record) == previous.stopRevision ||
        (afterFailedStart && sites.state(previous.record).phase() == SiteState::Phase::failed);
    if (!stillOurs || storedSite(sites, previous.record.id) != previous.record) {
        co_return;
    }
    try {
        co_await steps.startSite(previous.record, cancel);
    } catch (...) {
    }
}

/// The stop, save and start of one reconfiguration, with its way back when the new record fails.
QCoro::Task<> reconfigureStopped(SiteSteps steps, Site site, Site current, bool startIfStopped,
                                 CancellationToken cancel)
{
    steps.require();
    PreviousConfiguration previous{.record = current};
    if (steps.sites().state(current).isRunning()) {
        steps.sites().stop(current, true);
        previous.stopRevision = steps.sites().stopRevision(current);
        co_await SiteManager::waitForProcessCleanup();
        steps.require();
        previous.wasRunning = true;
    } else {
        // A site that is still starting is left alone; the registry refuses to save over it.
        previous.stopRevision = steps.sites().stopRevision(current);
    }
    SiteManager &sites = steps.sites();
    if (storedSite(sites, current.id) != current) {
        throw KIVError(
            QStringLiteral("This site changed while its processes were stopping. Review its current "
                           "settings and try again."));
    }
    const QString certificatePath = sites.certificatePath(site);
    const QString keyPath = sites.certificateKeyPath(site);
    const CertificatePair previousPair = CertificatePair::read(certificatePath, keyPath);

    std::exception_ptr failure;
    try {
        if (site.httpsEnabled) {
            co_await sites.enableHTTPS(site, cancel);
        } else {
            co_await sites.updateInBackground(site);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    steps.require();
    if (failure) {
        // The registry wrote nothing it did not take back itself.
        co_await restartPrevious(steps, previous, false, cancel);
        std::rethrow_exception(failure);
    }

    const std::optional<Site> updated = storedSite(sites, site.id);
    const bool shouldStart = previous.wasRunning || startIfStopped;
    if (!shouldStart || !updated || sites.stopRevision(*updated) != previous.stopRevision) {
        // Someone else stopped the site meanwhile: the saved record stays, unstarted.
        co_return;
    }
    try {
        co_await steps.startSite(*updated, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    if (!steps.isGone() && storedSite(steps.sites(), site.id) == updated) {
        // Only what this reconfiguration saved is undone; a later edit by someone else stays.
        if (site.httpsEnabled) {
            previousPair.restore(certificatePath, keyPath);
        }
        try {
            co_await steps.sites().updateInBackground(current);
        } catch (...) {
        }
    }
    co_await restartPrevious(steps, previous, true, cancel);
    std::rethrow_exception(failure);
}

} // namespace

AppSiteSettings::AppSiteSettings(OperationRunner &runner, SiteManager &sites, StartSite startSite,
                                 RunStep installWebTools)
    : m_runner(runner)
    , m_sites(sites)
    , m_startSite(std::move(startSite))
    , m_installWebTools(std::move(installWebTools))
{}

AppSiteSettings::~AppSiteSettings() = default;

SiteSteps AppSiteSettings::steps() const
{
    return SiteSteps(m_runner, m_sites, m_startSite, m_installWebTools);
}

QCoro::Task<bool> AppSiteSettings::reconfigureSite(Site site, std::optional<Site> expected,
                                                   bool startIfStopped)
{
    if (m_busySites.contains(site.id) || !storedSite(m_sites, site.id)) {
        co_return false;
    }
    QPointer<OperationRunner> runner(&m_runner);
    try {
        co_await reconfigure(std::move(site), std::move(expected), startIfStopped);
    } catch (...) {
        const ErrorReply reply = errorReply(std::current_exception());
        if (runner && reply.kind != ErrorKind::cancelled) {
            runner->setError(reply.sentence);
        }
        co_return false;
    }
    co_return true;
}

QCoro::Task<> AppSiteSettings::reconfigure(Site site, std::optional<Site> expected, bool startIfStopped)
{
    if (m_busySites.contains(site.id)) {
        throw KIVError(QStringLiteral("This site's settings are being changed. Try again when that ends."));
    }
    const std::optional<Site> stored = storedSite(m_sites, site.id);
    if (!stored) {
        throw KIVError(QStringLiteral("This site is no longer linked."));
    }
    const Site current = *stored;
    if (expected && current != *expected) {
        throw KIVError(
            QStringLiteral("This site changed while Site Settings was open. Close and reopen its settings to "
                           "review the current values."));
    }
    const SiteOperationSupport::BusySite busy(this, m_busySites, site.id);
    const SiteSteps siteSteps = steps();
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    RunStep operation = [siteSteps, site, current, startIfStopped](CancellationToken cancel) {
        return reconfigureStopped(siteSteps, site, current, startIfStopped, cancel);
    };
    co_await siteSteps.runner().runOperation(std::move(operation));
    siteSteps.require();
    // Recorded also while quitting: the change was made.
    siteSteps.runner().record(QStringLiteral("Updated ") + site.name, false);
}

} // namespace kiv
