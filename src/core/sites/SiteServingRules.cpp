#include "core/sites/SiteServingRules.h"

#include "core/serving/SiteProxyTarget.h"
#include "core/serving/SiteResponsePolicy.h"

namespace kiv {

SiteServingRules SiteServingRules::standard()
{
    return SiteServingRules{
        .normalizedHeaders =
            [](const std::map<QString, QString> &headers) {
                return SiteResponsePolicy::normalizedHeaders(headers);
            },
        .proxyTargetURL = [](const QString &target) { return SiteProxyTarget(target).url.toString(); },
        .checkProxyConfiguration =
            [](const Site &site) {
                SiteProxyTarget::configuration(site.proxyTarget, static_cast<int>(site.port),
                                               site.responseHeaders);
            },
    };
}

} // namespace kiv
