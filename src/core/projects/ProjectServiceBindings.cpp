#include "core/projects/ProjectServiceBindings.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

QByteArray ProjectServiceBindings::encoded() const
{
    return StoredJson::encode(nlohmann::json(*this));
}

bool ProjectServiceBindings::bindsAnInstanceTwice() const
{
    std::set<QUuid> seen;
    for (const auto &[declaration, instance] : instances) {
        if (!seen.insert(instance).second) {
            return true;
        }
    }
    return false;
}

void to_json(nlohmann::json &json, const ProjectServiceBindings &bindings)
{
    nlohmann::json instances = nlohmann::json::object();
    for (const auto &[declaration, instance] : bindings.instances) {
        instances[declaration.toStdString()] = StoredJson::uuid(instance).toStdString();
    }
    json = {{"siteID", StoredJson::uuid(bindings.siteID).toStdString()}, {"instances", std::move(instances)}};
}

void from_json(const nlohmann::json &json, ProjectServiceBindings &bindings)
{
    bindings.siteID = StoredJson::uuidFrom(QString::fromStdString(json.at("siteID").get<std::string>()));
    bindings.instances.clear();
    for (const auto &[declaration, instance] : json.at("instances").get<nlohmann::json::object_t>()) {
        bindings.instances[QString::fromStdString(declaration)] =
            StoredJson::uuidFrom(QString::fromStdString(instance.get<std::string>()));
    }
}

} // namespace kiv
