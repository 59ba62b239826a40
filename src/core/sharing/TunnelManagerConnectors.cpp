// The connectors: one tunnel-client process each, watched through its output, its readiness
// address and its exit, and failed when it does not connect in time.
#include <QPointer>
#include <QTimer>

#include "core/foundation/PerceivedText.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sharing/TunnelReadinessMonitor.h"

namespace kiv {

namespace {

constexpr qsizetype exitOutputTail = 1'800;

const QString notConnectedMessage = QStringLiteral(
    "Cloudflare has not established a connection. Check your network and the tunnel log, then try again.");

} // namespace

void TunnelManager::launch(const QString &binary, const QStringList &arguments, const TunnelSession &session,
                           const QString &directory)
{
    WorkspaceCoexistence::require(m_root.path());
    const QUuid connector = session.id;
    auto *process = new SiteOwnedProcess(this);
    if (const auto old = m_processes.find(connector); old != m_processes.end()) {
        old->second->stop();
        old->second->deleteLater();
    }
    m_processes[connector] = process;
    QPointer<TunnelManager> self(this);
    QPointer<SiteOwnedProcess> weakProcess(process);
    process->setOnOutput([self, weakProcess, connector, session](const QString &chunk) {
        if (self && weakProcess) {
            self->handleOutput(connector, weakProcess, session, chunk);
        }
    });
    process->setOnExit([self, weakProcess, connector](std::int32_t status) {
        if (!self || !weakProcess) {
            return;
        }
        const auto registered = self->m_processes.find(connector);
        if (registered == self->m_processes.end() || registered->second != weakProcess) {
            return;
        }
        const QString output = weakProcess->output().right(exitOutputTail);
        self->fail(connector, QStringLiteral("Cloudflare Tunnel exited (%1). %2").arg(status).arg(output));
    });
    SiteOwnedProcess::Launch launch{
        .executable = binary,
        .arguments = arguments,
        .directory = directory,
        .environment = {},
        .removingEnvironment = inheritedTunnelEnvironmentKeys(),
        .logPath = session.logPath,
    };
    process->start(launch);
    QTimer::singleShot(connectionDeadline, this, [this, weakProcess, connector] {
        const auto registered = m_processes.find(connector);
        if (!weakProcess || registered == m_processes.end() || registered->second != weakProcess) {
            return;
        }
        if (m_connectedSessions.contains(connector)) {
            return;
        }
        for (const QUuid &id : sessionIDs(connector)) {
            const TunnelSession *found = this->session(id);
            if (found && found->state.phase() == TunnelState::Phase::starting) {
                fail(connector, notConnectedMessage);
                return;
            }
        }
    });
}

void TunnelManager::handleOutput(const QUuid &connector, SiteOwnedProcess *process,
                                 const TunnelSession &owner, const QString &chunk)
{
    const auto registered = m_processes.find(connector);
    if (registered == m_processes.end() || registered->second != process) {
        return;
    }
    if (owner.kind == TunnelKind::quick) {
        if (const std::optional<QUrl> address = TunnelConfiguration::quickURL(chunk)) {
            m_discoveredURLs[owner.id] = *address;
        }
    }
    if (const std::optional<QUrl> readiness = TunnelConfiguration::readinessURL(chunk)) {
        if (!m_healthTasks.contains(connector)) {
            monitorReadiness(connector, *readiness);
        }
        return;
    }
    if (chunk.contains(QLatin1String("Registered tunnel connection"))) {
        updateConnectorState(connector, TunnelState::running());
        if (allSessionsHaveAddresses(connector)) {
            m_connectedSessions.insert(connector);
        }
        setLastError(std::nullopt);
    }
}

void TunnelManager::monitorReadiness(const QUuid &connector, const QUrl &url)
{
    m_healthTasks[connector] = new TunnelReadinessMonitor(
        url, readinessInterval, [this, connector](bool ready) { readinessAnswered(connector, ready); }, this);
}

void TunnelManager::readinessAnswered(const QUuid &connector, bool ready)
{
    if (!m_processes.contains(connector)) {
        return;
    }
    if (!ready) {
        updateConnectorState(connector, TunnelState::starting());
        return;
    }
    updateConnectorState(connector, TunnelState::running());
    if (allSessionsHaveAddresses(connector)) {
        m_connectedSessions.insert(connector);
    }
}

bool TunnelManager::allSessionsHaveAddresses(const QUuid &connector) const
{
    const std::vector<QUuid> ids = sessionIDs(connector);
    return std::all_of(ids.begin(), ids.end(),
                       [this](const QUuid &id) { return m_discoveredURLs.contains(id); });
}

void TunnelManager::updateConnectorState(const QUuid &connector, const TunnelState &state)
{
    bool changedAny = false;
    for (const QUuid &id : sessionIDs(connector)) {
        TunnelSession *found = session(id);
        if (!found) {
            continue;
        }
        const auto address = m_discoveredURLs.find(id);
        TunnelState next = state;
        if (state.isRunning() && address == m_discoveredURLs.end()) {
            next = TunnelState::starting();
        }
        std::optional<QUrl> url;
        if (state.isRunning() && address != m_discoveredURLs.end()) {
            url = address->second;
        }
        if (found->state != next || found->publicURL != url) {
            found->state = next;
            found->publicURL = url;
            changedAny = true;
        }
    }
    if (changedAny) {
        Q_EMIT changed();
    }
}

void TunnelManager::fail(const QUuid &connector, const QString &failure)
{
    // The tunnel client's output runs over many lines; a share's state is one line wherever it is
    // shown (`kiv shares` prints one record a line).
    const QString message = PerceivedText::singleLine(failure);
    const std::vector<QUuid> ids = sessionIDs(connector);
    if (m_sharingGroups.contains(connector)) {
        stopGroup(connector);
    } else {
        stopConnector(connector);
    }
    QStringList failedSites;
    for (const QUuid &id : ids) {
        m_discoveredURLs.erase(id);
        if (TunnelSession *found = session(id)) {
            found->state = TunnelState::failed(message);
            found->publicURL.reset();
            failedSites << found->siteName;
        }
    }
    m_lastError = message;
    Q_EMIT changed();
    for (const QString &siteName : failedSites) {
        Q_EMIT sessionFailed(siteName, message);
    }
}

void TunnelManager::stopConnector(const QUuid &connector)
{
    if (const auto monitor = m_healthTasks.find(connector); monitor != m_healthTasks.end()) {
        TunnelReadinessMonitor *stopped = monitor->second;
        m_healthTasks.erase(monitor);
        // Later: the monitor may be reporting the answer that led here.
        stopped->deleteLater();
    }
    if (const auto process = m_processes.find(connector); process != m_processes.end()) {
        SiteOwnedProcess *stopped = process->second;
        m_processes.erase(process);
        stopped->stop();
        // Later, from the event loop: the caller may be inside this process's own exit report.
        stopped->deleteLater();
    }
    m_connectedSessions.erase(connector);
    if (!m_sharingGroups.contains(connector)) {
        m_discoveredURLs.erase(connector);
    }
}

std::vector<QUuid> TunnelManager::sessionIDs(const QUuid &connector) const
{
    if (const auto group = m_sharingGroups.find(connector); group != m_sharingGroups.end()) {
        std::vector<QUuid> ids;
        for (const GroupOrigin &origin : group->second.origins) {
            ids.push_back(origin.sessionID);
        }
        return ids;
    }
    return {connector};
}

} // namespace kiv
