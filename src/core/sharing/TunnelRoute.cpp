#include "core/sharing/TunnelRoute.h"

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

namespace {

QString requiredText(const nlohmann::json &json, const char *key)
{
    const nlohmann::json &value = json.at(key);
    if (!value.is_string()) {
        throw KIVError(QStringLiteral("The saved tunnel field %1 is not text.").arg(QLatin1String(key)));
    }
    return QString::fromStdString(value.get<std::string>());
}

std::vector<TunnelRoute> routesFrom(const nlohmann::json &value)
{
    if (!value.is_array()) {
        throw KIVError(QStringLiteral("The saved tunnel routes are not a list."));
    }
    return value.get<std::vector<TunnelRoute>>();
}

} // namespace

void to_json(nlohmann::json &json, const TunnelRoute &route)
{
    json = nlohmann::json{{"id", StoredJson::uuid(route.id).toStdString()},
                          {"siteID", StoredJson::uuid(route.siteID).toStdString()},
                          {"hostname", route.hostname.toStdString()}};
}

void from_json(const nlohmann::json &json, TunnelRoute &route)
{
    route.id = StoredJson::uuidFrom(requiredText(json, "id"));
    route.siteID = StoredJson::uuidFrom(requiredText(json, "siteID"));
    route.hostname = requiredText(json, "hostname");
}

void to_json(nlohmann::json &json, const NamedTunnel &tunnel)
{
    json = nlohmann::json{{"id", tunnel.id.toStdString()},
                          {"name", tunnel.name.toStdString()},
                          {"credentialsPath", tunnel.credentialsPath.toStdString()},
                          {"routes", tunnel.routes}};
}

void from_json(const nlohmann::json &json, NamedTunnel &tunnel)
{
    tunnel.credentialsPath = requiredText(json, "credentialsPath");
    tunnel.id = requiredText(json, "id");
    tunnel.name = requiredText(json, "name");
    const auto routes = json.find("routes");
    tunnel.routes =
        routes == json.end() || routes->is_null() ? std::vector<TunnelRoute>{} : routesFrom(*routes);
}

void to_json(nlohmann::json &json, const RemoteTunnel &tunnel)
{
    json = nlohmann::json{{"id", tunnel.id.toStdString()},
                          {"name", tunnel.name.toStdString()},
                          {"tokenFile", tunnel.tokenFile.toStdString()},
                          {"routes", tunnel.routes}};
}

void from_json(const nlohmann::json &json, RemoteTunnel &tunnel)
{
    tunnel.id = requiredText(json, "id");
    tunnel.name = requiredText(json, "name");
    tunnel.tokenFile = requiredText(json, "tokenFile");
    tunnel.routes = routesFrom(json.at("routes"));
}

} // namespace kiv
