#include "app/views/sites/DatabaseServerChoice.h"

#include <algorithm>

#include "core/creators/PHPMyAdminInstaller.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

bool isMySQLFamily(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB;
}

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

QString DatabaseServerChoice::title() const
{
    const QString shownHost = host == QLatin1String("::1") ? QStringLiteral("[::1]") : host;
    return name + QStringLiteral(" · ") + shownHost + QLatin1Char(':') + QString::number(port);
}

std::vector<DatabaseServerChoice> DatabaseServerChoice::list(const ServiceManager &services,
                                                             const ExternalDatabaseManager &connections)
{
    std::vector<DatabaseServerChoice> choices;
    for (const ServiceInstance &instance : services.instances()) {
        if (isMySQLFamily(instance.kind)) {
            choices.push_back(
                {uuidText(instance.id), instance.name, QStringLiteral("127.0.0.1"), instance.port});
        }
    }
    for (const ExternalDatabaseConnection &connection : connections.connections()) {
        const bool loopback = connection.host == QLatin1String("127.0.0.1") ||
                              connection.host == QLatin1String("localhost") ||
                              connection.host == QLatin1String("::1");
        if (!isMySQLFamily(connection.kind) || connection.socketPath || !loopback) {
            continue;
        }
        const QString host =
            connection.host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : connection.host;
        const int port = static_cast<int>(connection.port);
        const bool listed =
            std::any_of(choices.begin(), choices.end(), [&](const DatabaseServerChoice &choice) {
                return choice.host == host && choice.port == port;
            });
        if (!listed) {
            choices.push_back({uuidText(connection.id), connection.name, host, port});
        }
    }
    return choices;
}

} // namespace kiv
