#include "core/externaldb/ExternalDatabaseConnection.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

QString ExternalDatabaseConnection::registryPath(const DataRoot &root)
{
    return root.file(QStringLiteral("external-databases.json"));
}

std::vector<ExternalDatabaseConnection> ExternalDatabaseConnection::decodeList(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.begin(), bytes.end()).get<std::vector<ExternalDatabaseConnection>>();
}

void from_json(const nlohmann::json &json, ExternalDatabaseConnection &connection)
{
    connection.id = StoredJson::uuidFrom(json.at("id").get<QString>());
    connection.name = json.at("name").get<QString>();
    const std::optional<ServiceKind> kind = serviceKindFromRawValue(json.at("kind").get<QString>());
    if (!kind) {
        throw KIVError(QStringLiteral("The saved external database connection names an unknown kind."));
    }
    connection.kind = *kind;
    connection.port = json.at("port").get<int>();
}

} // namespace kiv
