#include "core/sharing/TunnelManager.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/StoredJson.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/sharing/TunnelReadinessMonitor.h"

namespace kiv {

namespace {

const QString installMessage = QStringLiteral("Install Cloudflare Tunnel from Tools to share sites.");

/// Saved lists are small, but a damaged or hostile file must not exhaust memory.
constexpr std::int64_t savedListLimit = 64 * 1024 * 1024;

template <typename Record> std::vector<Record> readSavedList(const QString &path)
{
    const nlohmann::json document =
        StoredJson::read(path, savedListLimit, QStringLiteral("The saved tunnel list"));
    if (!document.is_array()) {
        throw KIVError(QStringLiteral("The saved tunnel list is not a list."));
    }
    return document.get<std::vector<Record>>();
}

} // namespace

TunnelManager::TunnelManager(DataRoot root, std::optional<QString> cloudflaredExecutable,
                             CloudflareDomainDiscovery domainDiscovery, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_executableOverride(std::move(cloudflaredExecutable))
    , m_domainDiscovery(std::move(domainDiscovery))
{
    m_accountConnected = QFileInfo::exists(certificatePath());
    loadSavedTunnels();
    publishCachedDomain();
}

TunnelManager::~TunnelManager()
{
    for (const auto &[id, timer] : m_restartTasks) {
        delete timer;
    }
    for (const auto &[id, monitor] : m_healthTasks) {
        delete monitor;
    }
}

void TunnelManager::loadSavedTunnels()
{
    const QString named = cloudflareFolder() + QStringLiteral("/named-tunnels.json");
    if (QFileInfo::exists(named) || QFileInfo(named).isSymLink()) {
        try {
            m_namedTunnels = readSavedList<NamedTunnel>(named);
        } catch (...) {
            m_namedTunnels.clear();
            m_namedConfigurationDamaged = true;
            m_lastError =
                QStringLiteral("KIV could not read saved tunnel information. The file was preserved.");
        }
    }
    const QString remote = cloudflareFolder() + QStringLiteral("/remote-tunnels.json");
    if (QFileInfo::exists(remote) || QFileInfo(remote).isSymLink()) {
        try {
            m_remoteTunnels = readSavedList<RemoteTunnel>(remote);
        } catch (...) {
            m_remoteTunnels.clear();
            m_remoteConfigurationDamaged = true;
            m_lastError =
                QStringLiteral("KIV could not read saved remote tunnel information. The file was preserved.");
        }
    }
}

QString TunnelManager::cloudflareFolder() const
{
    return m_root.file(QStringLiteral("cloudflare"));
}

QString TunnelManager::certificatePath() const
{
    return m_root.file(QStringLiteral("cloudflare/cert.pem"));
}

QString TunnelManager::cloudflared() const
{
    std::optional<QString> candidate = m_executableOverride;
    if (!candidate) {
        candidate =
            KIVPaths::executable(QStringLiteral("cloudflared"), m_root.bin(), KIVPaths::processEnvironment());
    }
    if (!candidate || !QFileInfo(*candidate).isFile() || !KIVPaths::isExecutableFile(*candidate)) {
        throw KIVError(installMessage);
    }
    return *candidate;
}

bool TunnelManager::isInstalled() const
{
    try {
        cloudflared();
        return true;
    } catch (const KIVError &) {
        return false;
    }
}

int TunnelManager::activeCount() const
{
    return static_cast<int>(std::count_if(m_tunnels.begin(), m_tunnels.end(),
                                          [](const TunnelSession &s) { return s.state.isRunning(); }));
}

void TunnelManager::setLastError(std::optional<QString> error)
{
    if (m_lastError == error) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT changed();
}

TunnelSession *TunnelManager::session(const QUuid &id)
{
    const auto found = std::find_if(m_tunnels.begin(), m_tunnels.end(),
                                    [&id](const TunnelSession &s) { return s.id == id; });
    return found == m_tunnels.end() ? nullptr : &*found;
}

std::set<QString> TunnelManager::inheritedTunnelEnvironmentKeys() const
{
    std::set<QString> keys;
    for (const auto &[name, value] : currentEnvironment()) {
        if (name.startsWith(QLatin1String("TUNNEL_"))) {
            keys.insert(name);
        }
    }
    return keys;
}

QString TunnelManager::newLogPath(const QUuid &id) const
{
    return m_root.logs() + QStringLiteral("/tunnels/") + StoredJson::uuid(id) + QStringLiteral(".log");
}

void TunnelManager::markStopped(const QUuid &sessionID)
{
    TunnelSession *found = session(sessionID);
    if (!found) {
        return;
    }
    found->state = TunnelState::stopped();
    found->publicURL.reset();
    Q_EMIT changed();
}

void TunnelManager::stop(const QUuid &sessionID)
{
    if (const auto group = m_groupBySession.find(sessionID);
        group != m_groupBySession.end() && m_sharingGroups.contains(group->second)) {
        removeGroupRoute(sessionID, group->second);
        return;
    }
    if (m_sharingGroups.contains(sessionID)) {
        // A group runs under the connector named after its first route. That route already left
        // the group and is stopped; the connector now serves the other routes.
        return;
    }
    stopConnector(sessionID);
    markStopped(sessionID);
}

void TunnelManager::stopSite(const QUuid &siteID)
{
    m_startingSites.erase(siteID);
    const std::vector<TunnelSession> copy = m_tunnels;
    for (const TunnelSession &each : copy) {
        if (each.siteID == siteID && each.state.isActive()) {
            stop(each.id);
        }
    }
}

void TunnelManager::stopAll()
{
    m_startingSites.clear();
    std::vector<QUuid> groups;
    for (const auto &[id, group] : m_sharingGroups) {
        groups.push_back(id);
    }
    for (const QUuid &id : groups) {
        stopGroup(id);
    }
    const std::vector<TunnelSession> copy = m_tunnels;
    for (const TunnelSession &each : copy) {
        stop(each.id);
    }
}

QCoro::Task<> TunnelManager::cancelAndWait()
{
    QPointer<TunnelManager> self(this);
    // Pending relaunches are timers: stopping the groups deletes them, so there is nothing of
    // theirs left to wait for.
    stopAll();
    for (const auto &[id, cancel] : m_operations) {
        cancel.cancel();
    }
    while (self && !m_operations.empty()) {
        co_await NextSignal(this, &TunnelManager::accountCommandEnded, std::chrono::seconds(5));
    }
    while (SiteOwnedProcess::hasPendingStops()) {
        QCoro::Task<> pending = SiteOwnedProcess::waitForPendingStops();
        co_await std::move(pending);
    }
}

} // namespace kiv
