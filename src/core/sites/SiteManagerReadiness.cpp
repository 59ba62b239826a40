// The readiness probe: a site counts as started once its own server answers HTTP.
#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <chrono>

#include <QUrl>

#include <qcoro/qcorotimer.h>

#include "core/foundation/KIVError.h"
#include "core/serving/LoopbackHead.h"
#include "core/serving/PortListenerOwner.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv {

namespace {

constexpr int probeAttempts = 80;
constexpr auto probePause = std::chrono::milliseconds(250);
/// How long one request waits for the server's status line.
constexpr auto requestLimit = std::chrono::milliseconds(750);

bool isPHPKind(SiteKind kind)
{
    return kind == SiteKind::laravel || kind == SiteKind::php;
}

bool countsAsReady(SiteKind kind, int status)
{
    if (isPHPKind(kind)) {
        return status == 204;
    }
    if (kind == SiteKind::proxy) {
        return status != 502 && status != 503 && status != 504;
    }
    return true;
}

} // namespace

bool SiteManager::listensForSite(const Site &site) const
{
    std::vector<pid_t> processes;
    if (site.kind == SiteKind::staticSite) {
        processes.push_back(::getpid()); // served by this process itself
    } else if (const auto found = m_processes.find(site.id); found != m_processes.end()) {
        processes = found->second->processTree();
    }
    // When the kernel cannot tell, the answer is taken as it is.
    return PortListenerOwner::isHeldBy(static_cast<std::uint16_t>(site.port), processes).value_or(true);
}

QCoro::Task<> SiteManager::waitForHTTP(Site site, QUuid generation, CancellationToken cancel)
{
    // The site's own server on its loopback port, which the site's origin names.
    const QByteArray path = isPHPKind(site.kind) && m_context.php.healthPath
                                ? QUrl(m_context.php.healthPath(site)).toEncoded()
                                : QByteArray("/");
    for (int attempt = 0;; ++attempt) {
        if (const std::optional<QString> failure = state(site).error()) {
            throw KIVError(*failure); // the real cause, reported while we waited
        }
        checkGeneration(site.id, generation, cancel);
        const std::optional<int> status =
            co_await LoopbackHead::status(static_cast<std::uint16_t>(site.port), path, requestLimit);
        if (status && countsAsReady(site.kind, *status)) {
            // Only a PHP site's answer names the site itself; any other answer may come from a
            // program that took the port meanwhile (a dev server that moved to the next free
            // port leaves this one to whoever takes it).
            if (!isPHPKind(site.kind) && !listensForSite(site)) {
                throw KIVError(portTakenMessage(site.port));
            }
            co_return;
        }
        co_await QCoro::sleepFor(probePause);
        cancel.throwIfCancelled();
        if (attempt == probeAttempts - 1) {
            throw KIVError(QStringLiteral("The server did not respond on port %1. Open its log to check "
                                          "dependencies and startup errors.")
                               .arg(site.port));
        }
    }
}

} // namespace kiv
