#include "core/sites/SiteSharingPolicy.h"

#include <QStringList>

#include "core/foundation/CanonicalPath.h"
#include "core/sites/SiteDiscovery.h"
#include "core/sites/SiteDriverConfiguration.h"

namespace kiv::SiteSharingPolicy {

std::optional<QString> restriction(const Site &site)
{
    QStringList candidates{site.path, site.documentRoot()};
    try {
        if (const std::optional<SiteDriverConfiguration> configuration =
                SiteDriverConfiguration::read(site.path)) {
            candidates.append(site.path + QLatin1Char('/') + configuration->documentRoot);
        }
    } catch (const std::exception &) {
        // An unreadable driver file only removes its document root from the candidates.
    }
    QStringList tested;
    for (const QString &candidate : candidates) {
        const QString folder = canonicalPath(candidate);
        if (tested.contains(folder)) {
            continue;
        }
        tested.append(folder);
        if (SiteDiscovery::isPHPMyAdmin(folder)) {
            return QStringLiteral(
                "phpMyAdmin stays local to protect your databases. Open it from Sites on this "
                "computer.");
        }
    }
    return std::nullopt;
}

} // namespace kiv::SiteSharingPolicy
