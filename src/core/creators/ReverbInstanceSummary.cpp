#include "core/creators/ReverbInstanceSummary.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

QString ReverbInstanceSummary::registryPath(const DataRoot &root)
{
    return root.file(QStringLiteral("reverb/instances.json"));
}

QString ReverbInstanceSummary::hostsDirectory(const DataRoot &root)
{
    return root.file(QStringLiteral("reverb/hosts"));
}

std::vector<ReverbInstanceSummary> ReverbInstanceSummary::decodeList(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.begin(), bytes.end()).get<std::vector<ReverbInstanceSummary>>();
}

void from_json(const nlohmann::json &json, ReverbInstanceSummary &instance)
{
    instance.id = StoredJson::uuidFrom(json.at("id").get<QString>());
    instance.name = json.at("name").get<QString>();
    instance.port = json.at("port").get<std::int64_t>();
    instance.version = json.at("version").get<QString>();
    instance.phpVersion = json.at("php").at("version").get<QString>();
    const auto autoStart = json.find("autoStart");
    instance.autoStart = autoStart == json.end() || autoStart->is_null()
                             ? std::nullopt
                             : std::optional<bool>(autoStart->get<bool>());
}

} // namespace kiv
