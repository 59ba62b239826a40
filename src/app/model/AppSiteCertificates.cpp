// HTTPS for a site: turning it on or off, importing the user's certificate and renewing the one of
// the local authority. Each stops a running site, has the registry do the certificate work, and
// starts the site again; a failure puts back what the operation changed and nothing else.
#include "app/model/AppSiteSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "app/model/OperationRunner.h"
#include "app/model/SiteOperationSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

using SiteOperationSupport::CertificatePair;
using SiteOperationSupport::SiteSteps;
using SiteOperationSupport::storedSite;

const QString changedWhilePreparing =
    QStringLiteral("This site's settings changed while preparing its certificate. Try again.");
const QString changedWhileStopping =
    QStringLiteral("This site's settings changed while its processes were stopping. Try again.");

/// The operations act on the record their page read; an edit made elsewhere since is never
/// overwritten.
void requireStored(const SiteManager &sites, const Site &site, const QString &message)
{
    if (storedSite(sites, site.id) != site) {
        throw KIVError(message);
    }
}

/// Stops the site when it runs and waits until its processes are gone; true when it ran.
QCoro::Task<bool> stopIfRunning(SiteSteps steps, Site site)
{
    steps.require();
    if (!steps.sites().state(site).isRunning()) {
        co_return false;
    }
    steps.sites().stop(site, true);
    co_await SiteManager::waitForProcessCleanup();
    steps.require();
    co_return true;
}

/// Starts the site's record as stored now; a site removed meanwhile is left alone.
QCoro::Task<> startStored(SiteSteps steps, QUuid id, CancellationToken cancel)
{
    steps.require();
    const std::optional<Site> stored = storedSite(steps.sites(), id);
    if (!stored) {
        co_return;
    }
    co_await steps.startSite(*stored, cancel);
}

QCoro::Task<> startIgnoringFailure(SiteSteps steps, Site site, CancellationToken cancel)
{
    if (steps.isGone()) {
        co_return;
    }
    try {
        co_await steps.startSite(site, cancel);
    } catch (...) {
    }
}

QCoro::Task<> switchHTTPS(SiteSteps steps, bool enabled, Site site, CancellationToken cancel)
{
    steps.require();
    requireStored(steps.sites(), site,
                  QStringLiteral("This site changed while its page was open. Review its current settings and "
                                 "try again."));
    if (enabled) {
        co_await steps.installWebToolsIfNeeded(cancel);
        steps.require();
        requireStored(steps.sites(), site, changedWhilePreparing);
    }
    const bool wasRunning = co_await stopIfRunning(steps, site);
    requireStored(steps.sites(), site, changedWhileStopping);

    SiteManager &sites = steps.sites();
    const QString certificatePath = sites.certificatePath(site);
    const QString keyPath = sites.certificateKeyPath(site);
    // The registry replaces the pair in one step once the new one is ready; this copy is only
    // for putting it back when what follows the switch fails.
    const CertificatePair previousPair = CertificatePair::read(certificatePath, keyPath);
    std::optional<Site> saved;
    std::exception_ptr failure;
    try {
        if (enabled) {
            co_await sites.enableHTTPS(site, cancel);
            steps.require();
            saved = storedSite(sites, site.id);
            if (site.certificateSource == SiteCertificateSource::generated) {
                co_await sites.trustLocalCertificates(cancel);
                steps.require();
            }
        } else {
            // The certificate files and their source stay for the next time HTTPS is turned on.
            Site plain = site;
            plain.httpsEnabled = false;
            co_await sites.updateInBackground(plain);
            steps.require();
            saved = storedSite(sites, site.id);
        }
        if (wasRunning) {
            co_await startStored(steps, site.id, cancel);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    steps.require();
    if (saved && storedSite(sites, site.id) == saved) {
        if (enabled) {
            previousPair.restore(certificatePath, keyPath);
        }
        try {
            co_await sites.updateInBackground(site);
        } catch (...) {
        }
        if (steps.isGone()) {
            std::rethrow_exception(failure);
        }
    }
    if (wasRunning && storedSite(sites, site.id) == site) {
        co_await startIgnoringFailure(steps, site, cancel);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> installCertificate(SiteSteps steps, Site site, QString certificate, QString key,
                                 CancellationToken cancel)
{
    steps.require();
    co_await steps.installWebToolsIfNeeded(cancel);
    const bool wasRunning = co_await stopIfRunning(steps, site);
    std::exception_ptr failure;
    try {
        co_await steps.sites().importCertificate(site, certificate, key, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    steps.require();
    if (failure) {
        if (wasRunning) {
            co_await startIgnoringFailure(steps, site, cancel);
        }
        std::rethrow_exception(failure);
    }
    // A start that fails keeps the imported pair: the pair passed every check, the start did not.
    if (wasRunning) {
        co_await startStored(steps, site.id, cancel);
    }
}

/// Copies the pair as it was into a folder of its own below the site's certificate folder, so
/// the user can go back to it by importing it. Throws the file system's error.
void backUp(const CertificatePair &pair, const QString &certificatePath)
{
    const QString folder = KIVPaths::ensureDirectory(
        QFileInfo(certificatePath)
            .dir()
            .filePath(QStringLiteral("previous/") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
    pair.write(folder + QStringLiteral("/certificate.pem"), folder + QStringLiteral("/key.pem"));
}

QCoro::Task<> renewGenerated(SiteSteps steps, Site site, CancellationToken cancel)
{
    steps.require();
    co_await steps.installWebToolsIfNeeded(cancel);
    steps.require();
    requireStored(steps.sites(), site, changedWhilePreparing);
    SiteManager &sites = steps.sites();
    const bool wasRunning = sites.state(site).isRunning();
    const QString certificatePath = sites.certificatePath(site);
    const QString keyPath = sites.certificateKeyPath(site);
    const CertificatePair previousPair = CertificatePair::read(certificatePath, keyPath);
    if (previousPair.isComplete()) {
        // Made before the stop: a backup that cannot be written leaves the site running.
        backUp(previousPair, certificatePath);
    }
    if (wasRunning) {
        co_await stopIfRunning(steps, site);
    }

    std::optional<Site> renewed;
    std::exception_ptr failure;
    try {
        requireStored(sites, site, changedWhileStopping);
        co_await sites.generateCertificate(site, cancel);
        steps.require();
        renewed = storedSite(sites, site.id);
        co_await sites.trustLocalCertificates(cancel);
        steps.require();
        cancel.throwIfCancelled();
        if (wasRunning) {
            co_await startStored(steps, site.id, cancel);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    steps.require();
    if (renewed && storedSite(sites, site.id) == renewed) {
        previousPair.restore(certificatePath, keyPath);
        try {
            co_await sites.updateInBackground(site);
        } catch (...) {
        }
        if (steps.isGone()) {
            std::rethrow_exception(failure);
        }
    }
    if (wasRunning && !cancel.isCancelled() && !steps.isShuttingDown() &&
        storedSite(sites, site.id) == site) {
        co_await startIgnoringFailure(steps, site, cancel);
    }
    std::rethrow_exception(failure);
}

} // namespace

QCoro::Task<> AppSiteSettings::setHTTPS(bool enabled, Site site)
{
    if (m_busySites.contains(site.id)) {
        co_return;
    }
    const SiteOperationSupport::BusySite busy(this, m_busySites, site.id);
    const QString title =
        enabled ? QStringLiteral("Secured ") + site.name : QStringLiteral("Disabled HTTPS for ") + site.name;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    RunStep operation = [siteSteps = steps(), enabled, site](CancellationToken cancel) {
        return switchHTTPS(siteSteps, enabled, site, cancel);
    };
    co_await m_runner.perform(title, std::move(operation));
}

QCoro::Task<bool> AppSiteSettings::importCertificate(Site site, QString certificate, QString key)
{
    if (m_busySites.contains(site.id)) {
        co_return false;
    }
    const SiteOperationSupport::BusySite busy(this, m_busySites, site.id);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    RunStep operation = [siteSteps = steps(), site, certificate, key](CancellationToken cancel) {
        return installCertificate(siteSteps, site, certificate, key, cancel);
    };
    const bool imported = co_await SiteOperationSupport::runReported(
        steps(), QStringLiteral("Imported certificate for ") + site.name, std::move(operation));
    co_return imported;
}

QCoro::Task<bool> AppSiteSettings::renewCertificate(Site site)
{
    if (m_busySites.contains(site.id)) {
        co_return false;
    }
    if (SiteOperationSupport::storedSite(m_sites, site.id) != site) {
        m_runner.setError(
            QStringLiteral("This site changed while the certificate window was open. Reopen it to review the "
                           "current settings."));
        co_return false;
    }
    const SiteOperationSupport::BusySite busy(this, m_busySites, site.id);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    RunStep operation = [siteSteps = steps(), site](CancellationToken cancel) {
        return renewGenerated(siteSteps, site, cancel);
    };
    const bool renewed = co_await SiteOperationSupport::runReported(
        steps(), QStringLiteral("Renewed local certificate for ") + site.name, std::move(operation));
    co_return renewed;
}

} // namespace kiv
