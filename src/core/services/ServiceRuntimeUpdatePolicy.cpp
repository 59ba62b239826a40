#include "core/services/ServiceRuntimeUpdatePolicy.h"

#include <QRegularExpression>

#include "core/packages/services/PrebuiltServicePackage.h"

namespace kiv::ServiceRuntimeUpdatePolicy {

bool validSelection(const QString &version, ServiceKind kind)
{
    if (versions(kind).contains(version)) {
        return true;
    }
    if (kind == ServiceKind::minio) {
        try {
            return PrebuiltServiceDownload::compatibilityLine(version, kind) == version;
        } catch (const std::exception &) {
            return false;
        }
    }
    static const QRegularExpression major(QStringLiteral("^[0-9]{1,3}$"));
    static const QRegularExpression line(QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}$"));
    const bool majorOnly = kind == ServiceKind::postgresql || kind == ServiceKind::mailpit;
    return (majorOnly ? major : line).match(version).hasMatch();
}

} // namespace kiv::ServiceRuntimeUpdatePolicy
