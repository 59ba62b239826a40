#include "core/serving/SitePHPSupport.h"

namespace kiv {

QString sitePHPHealthPath(const QUuid &site)
{
    return QStringLiteral("/__kiv_health_") + site.toString(QUuid::WithoutBraces).toLower();
}

} // namespace kiv
