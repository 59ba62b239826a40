// The per-site HTTPS proxy: caddy terminating TLS with the site's own pair on its HTTPS port and
// relaying to the site's plain port.
#include "core/sites/SiteManager.h"

#include <chrono>

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/serving/SiteHTTPSProxy.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"
#include "core/sites/SiteGateway.h"

namespace kiv {

namespace {

constexpr int listenChecks = 40;
constexpr auto listenCheckPause = std::chrono::milliseconds(100);

} // namespace

QCoro::Task<> SiteManager::startHTTPSProxy(Site site, QUuid generation, CancellationToken cancel)
{
    const std::optional<QString> caddy = KIVPaths::executable(QStringLiteral("caddy"));
    if (!caddy || !site.httpsPort) {
        throw KIVError(QStringLiteral("Install Caddy from Tools, then enable HTTPS again."));
    }
    const std::int64_t httpsPort = *site.httpsPort;
    if (!SitePort::isAvailable(httpsPort)) {
        throw KIVError(QStringLiteral("HTTPS port %1 is already in use.").arg(httpsPort));
    }
    const QString certificate = certificatePath(site);
    const QString key = certificateKeyPath(site);
    if (!entryExists(certificate) || !entryExists(key)) {
        throw KIVError(
            QStringLiteral("The local certificate is missing. Enable HTTPS again to recreate it."));
    }
    if (site.certificateSource == SiteCertificateSource::custom) {
        co_await SiteCertificates::validate(certificate, key, site.hostnames(), true, cancel);
        checkGeneration(site.id, generation, cancel);
    }
    const QString folder = KIVPaths::ensureDirectory(m_context.root.siteFolder(site.id));
    const QString document = folder + QStringLiteral("/caddy.json");
    FileCommit::writeAtomically(
        document,
        guardedGatewayDocument(site, SiteHTTPSProxy::configuration(httpsPort, site.port, certificate, key)),
        0600);

    SiteOwnedProcess *proxy = keepProcess(m_proxies, site.id);
    proxy->setOnExit(SiteLaunchSupport::exitHandler(SiteLaunchSupport::SiteProcessRole::httpsProxy, this,
                                                    proxy, failureReport(site, generation)));
    proxy->start(SiteGateway::launch(m_context.root, *caddy, document, logPath(site)));
    const QPointer<SiteOwnedProcess> running(proxy);

    for (int check = 0; check < listenChecks; ++check) {
        if (const std::optional<QString> failure = state(site).error()) {
            throw KIVError(*failure);
        }
        checkGeneration(site.id, generation, cancel);
        // Only whether the port is taken while our proxy runs: no request goes through it.
        if (!SitePort::isAvailable(httpsPort) && running && running->isRunning()) {
            co_return;
        }
        co_await QCoro::sleepFor(listenCheckPause);
        cancel.throwIfCancelled();
    }
    throw KIVError(QStringLiteral("The HTTPS proxy did not start. Check the site log."));
}

} // namespace kiv
