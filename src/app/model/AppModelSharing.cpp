// Sharing in the app model: the tunnel manager follows the sites it publishes.
#include "app/model/AppModel.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

void AppModel::wireSharing()
{
    connect(m_sites.get(), &SiteManager::siteStopped, this, [this](const Site &site) { m_tunnels->stopSite(site.id); });
    connect(m_tunnels.get(), &TunnelManager::changed, this, [this] { Q_EMIT changed(); });
    connect(m_tunnels.get(), &TunnelManager::sessionFailed, this,
            [this](const QString &siteName, const QString &message) {
                record(QStringLiteral("Sharing · %1: %2").arg(siteName, message), true);
            });
}

} // namespace kiv
