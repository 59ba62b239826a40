#include "core/routing/LocalRoutingPaths.h"

#include "core/foundation/DataRoot.h"

namespace kiv::LocalRoutingPaths {

QString folder(const DataRoot &root)
{
    return root.file(QStringLiteral("routing"));
}

QString gatewayDocument(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/gateway.json"));
}

QString candidateDocument(const DataRoot &root, const QUuid &candidate)
{
    return root.file(QStringLiteral("routing/gateway-") + uuidText(candidate) + QStringLiteral(".json"));
}

QString gatewayLog(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/gateway.log"));
}

QString certificate(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/certificate.pem"));
}

QString key(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/key.pem"));
}

QString gatewayData(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/data"));
}

QString gatewayConfig(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/config"));
}

QString fallbackAdminSocket(const DataRoot &root)
{
    return root.file(QStringLiteral("routing/admin.sock"));
}

QString siteCertificate(const DataRoot &root, const QUuid &site)
{
    return root.file(QStringLiteral("certificates/") + uuidText(site) + QStringLiteral("/certificate.pem"));
}

QString siteKey(const DataRoot &root, const QUuid &site)
{
    return root.file(QStringLiteral("certificates/") + uuidText(site) + QStringLiteral("/key.pem"));
}

QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace kiv::LocalRoutingPaths
