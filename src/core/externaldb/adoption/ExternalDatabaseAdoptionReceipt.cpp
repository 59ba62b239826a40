#include "core/externaldb/adoption/ExternalDatabaseAdoptionReceipt.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

QString ExternalDatabaseAdoptionReceipt::storePath(const DataRoot &root)
{
    return root.file(QStringLiteral("database-adoption.json"));
}

std::vector<ExternalDatabaseAdoptionReceipt>
ExternalDatabaseAdoptionReceipt::decodeStore(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.begin(), bytes.end())
        .at("adoptions")
        .get<std::vector<ExternalDatabaseAdoptionReceipt>>();
}

void to_json(nlohmann::json &json, const ExternalDatabaseAdoptionReceipt &receipt)
{
    json = nlohmann::json{{"adoptedAt", StoredJson::date(receipt.adoptedAt)},
                          {"endpointFingerprint", receipt.endpointFingerprint},
                          {"serviceID", StoredJson::uuid(receipt.serviceID)}};
}

void from_json(const nlohmann::json &json, ExternalDatabaseAdoptionReceipt &receipt)
{
    receipt.endpointFingerprint = json.at("endpointFingerprint").get<QString>();
    receipt.serviceID = StoredJson::uuidFrom(json.at("serviceID").get<QString>());
    receipt.adoptedAt = StoredJson::dateFrom(json.at("adoptedAt").get<double>());
}

} // namespace kiv
