#include "core/php/PHPConfigurationMetadata.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/packages/trust/JsonDecoding.h"

namespace kiv {

void to_json(nlohmann::json &json, const PHPConfigurationMetadata &metadata)
{
    json = nlohmann::json{
        {"schemaVersion", metadata.schemaVersion},
        {"executable", metadata.executable},
        {"version", metadata.version},
        {"sourceScans", nlohmann::json::array()},
        {"extensionDirectory", metadata.extensionDirectory},
    };
    for (const QString &scan : metadata.sourceScans) {
        json["sourceScans"].push_back(scan);
    }
    if (metadata.sourceINI) {
        json["sourceINI"] = *metadata.sourceINI;
    }
}

void from_json(const nlohmann::json &json, PHPConfigurationMetadata &metadata)
{
    metadata.schemaVersion = JsonDecoding::integer(json, "schemaVersion");
    metadata.executable = json.at("executable").get<QString>();
    metadata.version = json.at("version").get<QString>();
    metadata.sourceINI.reset();
    if (const auto found = json.find("sourceINI"); found != json.end() && !found->is_null()) {
        metadata.sourceINI = found->get<QString>();
    }
    metadata.sourceScans.clear();
    for (const nlohmann::json &scan : json.at("sourceScans")) {
        metadata.sourceScans << scan.get<QString>();
    }
    metadata.extensionDirectory = json.at("extensionDirectory").get<QString>();
}

} // namespace kiv
