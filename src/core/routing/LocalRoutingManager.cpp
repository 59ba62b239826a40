#include "core/routing/LocalRoutingManager.h"

#include <sys/stat.h>

#include <QFile>
#include <QPointer>

#include "core/foundation/KIVPaths.h"
#include "core/routing/GatewayConfiguration.h"
#include "core/routing/GatewayHealthProbe.h"
#include "core/routing/GatewayProgram.h"
#include "core/routing/LocalRoutingPaths.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv {

LocalRoutingManager::LocalRoutingManager(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
    , m_healthToken(LocalRoutingPaths::uuidText(QUuid::createUuid()))
{
    if (m_context.helper) {
        LocalHelperSetup::Manager lent{
            .refreshSystemStatus = [this] { return refreshSystemStatus(); },
            .status = [this] { return m_systemStatus; },
            .usesStandardPorts = [this] { return m_context.ports == LocalRoutingPorts::standard(); },
            .isRunning = [this] { return m_isRunning; },
            .setHelperStartupInProgress = [this](bool inProgress) { m_helperStartupInProgress = inProgress; },
            .setLastError = [this](QString error) { setLastError(std::move(error)); },
        };
        m_helperSetup = std::make_unique<LocalHelperSetup>(
            m_context.root.path(), m_context.helper->standard, m_context.helper->handover, std::move(lent),
            m_context.helper->inspection, m_context.helper->sleep);
    }
}

LocalRoutingManager::~LocalRoutingManager()
{
    m_lifetime.cancel();
    // Releasing the gateway stops it; the DNS server stops with its member.
    m_gateway.reset();
}

void LocalRoutingManager::setOnUnexpectedExit(std::function<void(std::int32_t)> onUnexpectedExit)
{
    m_onUnexpectedExit = std::move(onUnexpectedExit);
}

void LocalRoutingManager::setSystemStatus(const SystemStatus &status)
{
    if (m_systemStatus == status) {
        return;
    }
    m_systemStatus = status;
    Q_EMIT changed();
}

QString LocalRoutingManager::preferredHostname(const Site &site) const
{
    const auto recorded = m_routeNames.find(site.id);
    return recorded != m_routeNames.end() ? recorded->second : site.preferredHostname();
}

std::optional<QUrl> LocalRoutingManager::displayURL(const Site &site) const
{
    if (!m_systemStatus.isSystemReady) {
        return std::nullopt;
    }
    const QString scheme = site.httpsEnabled ? QStringLiteral("https") : QStringLiteral("http");
    const QUrl url(scheme + QStringLiteral("://") + preferredHostname(site), QUrl::StrictMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    return url;
}

QString LocalRoutingManager::logPath() const
{
    return LocalRoutingPaths::gatewayLog(m_context.root);
}

QString LocalRoutingManager::adminAddress() const
{
    const QString socket = m_adminDirectory ? *m_adminDirectory + QStringLiteral("/admin.sock")
                                            : LocalRoutingPaths::fallbackAdminSocket(m_context.root);
    // The gateway takes "unix/" followed by an absolute path, so two slashes follow "unix".
    return QStringLiteral("unix/") + socket;
}

QString LocalRoutingManager::healthName() const
{
    return m_healthToken.toLower() + QStringLiteral(".kiv.test");
}

QCoro::Task<bool> LocalRoutingManager::probe(std::int64_t port)
{
    if (m_context.healthProbe) {
        co_return co_await m_context.healthProbe(port, m_healthToken);
    }
    co_return co_await GatewayHealthProbe::probe(port, m_healthToken);
}

void LocalRoutingManager::followSites(std::vector<Site> sites, std::set<QUuid> runningIDs)
{
    m_followedSites = SiteList{std::move(sites), std::move(runningIDs)};
    if (!m_isFollowing) {
        m_isFollowing = true;
        // Kept here rather than handed to QCoro::connect: connect awaits the temporary Task by
        // reference, which is gone once the work suspends. The work catches its own errors.
        m_following.emplace(runFollowedUpdates());
    }
}

QCoro::Task<> LocalRoutingManager::runFollowedUpdates()
{
    while (m_followedSites) {
        SiteList next = std::move(*m_followedSites);
        m_followedSites.reset();
        try {
            if (m_isWanted && !m_isRunning) {
                co_await start(std::move(next.sites), std::move(next.runningIDs));
            } else {
                co_await update(std::move(next.sites), std::move(next.runningIDs));
            }
        } catch (const std::exception &) {
            // The sentence is in lastError already; the next change tries again.
        }
    }
    m_isFollowing = false;
}

std::optional<std::int32_t> LocalRoutingManager::gatewayProcessId() const
{
    return m_gateway ? m_gateway->processId() : std::nullopt;
}

void LocalRoutingManager::gatewayExited(const std::weak_ptr<SiteOwnedProcess> &process, std::int32_t status)
{
    const std::shared_ptr<SiteOwnedProcess> exited = process.lock();
    if (!exited || exited != m_gateway) {
        return; // a gateway that was already replaced or stopped cannot clear the current state
    }
    m_gateway.reset();
    m_dns.stop();
    setRunning(false);
    setSystemReady(false);
    setLastError(QStringLiteral("KIV’s gateway exited with status ") + QString::number(status) +
                 QStringLiteral(". Open its routing log for details."));
    if (m_onUnexpectedExit) {
        m_onUnexpectedExit(status);
    }
}

void LocalRoutingManager::launchGateway(const QString &caddy)
{
    // The exit report may come while the object is being dropped; it is deleted only back in the
    // event loop, after its own callback has returned.
    std::shared_ptr<SiteOwnedProcess> process(new SiteOwnedProcess, [](SiteOwnedProcess *gateway) {
        gateway->stop();
        gateway->deleteLater();
    });
    process->setRecordFolder(m_context.root.gatewayProcesses());
    m_gateway = process;
    QPointer<LocalRoutingManager> self(this);
    const std::weak_ptr<SiteOwnedProcess> weakProcess = process;
    process->setOnExit([self, weakProcess](std::int32_t status) {
        if (self) {
            self->gatewayExited(weakProcess, status);
        }
    });
    process->start(GatewayProgram::runLaunch(caddy, m_context.root));
}

QString LocalRoutingManager::findExecutable(const QString &name) const
{
    const std::optional<QString> found =
        m_context.findExecutable ? m_context.findExecutable(name) : KIVPaths::executable(name);
    return found.value_or(QString());
}

QSet<QString> LocalRoutingManager::dnsHosts() const
{
    QSet<QString> hosts(m_dnsNames.begin(), m_dnsNames.end());
    hosts.insert(healthName());
    return hosts;
}

QString LocalRoutingManager::certificateStamp(const std::vector<Site> &sites,
                                              const std::set<QUuid> &runningIDs) const
{
    QString stamp;
    for (const QString &path : GatewayConfiguration::loadedFiles(sites, runningIDs, m_context.root)) {
        struct stat info = {};
        stamp += path;
        if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
            stamp += QStringLiteral(" %1 %2 %3.%4 %5;")
                         .arg(info.st_dev)
                         .arg(info.st_ino)
                         .arg(info.st_mtim.tv_sec)
                         .arg(info.st_mtim.tv_nsec)
                         .arg(info.st_size);
        } else {
            stamp += QStringLiteral(" missing;");
        }
    }
    return stamp;
}

void LocalRoutingManager::setRunning(bool running)
{
    if (m_isRunning != running) {
        m_isRunning = running;
        Q_EMIT changed();
    }
}

void LocalRoutingManager::setBusy(bool busy)
{
    if (m_isBusy != busy) {
        m_isBusy = busy;
        Q_EMIT changed();
    }
}

void LocalRoutingManager::setLastError(std::optional<QString> error)
{
    if (m_lastError != error) {
        m_lastError = std::move(error);
        Q_EMIT changed();
    }
}

void LocalRoutingManager::setSystemReady(bool ready)
{
    if (m_systemStatus.isSystemReady != ready) {
        m_systemStatus.isSystemReady = ready;
        Q_EMIT changed();
    }
}

} // namespace kiv
