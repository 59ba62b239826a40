#include "core/creators/ReverbInstance.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

QString ReverbInstance::registryPath(const DataRoot &root)
{
    return root.file(QStringLiteral("reverb/instances.json"));
}

QString ReverbInstance::hostsDirectory(const DataRoot &root)
{
    return root.file(QStringLiteral("reverb/hosts"));
}

std::vector<ReverbInstance> ReverbInstance::decodeList(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.begin(), bytes.end()).get<std::vector<ReverbInstance>>();
}

void from_json(const nlohmann::json &json, ReverbInstance &instance)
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
