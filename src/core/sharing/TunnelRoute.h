#pragma once

#include <vector>

#include <QString>
#include <QUuid>
#include <nlohmann/json_fwd.hpp>

namespace kiv {

/// One public hostname of a saved tunnel and the local site it publishes.
struct TunnelRoute
{
    QUuid id;
    QUuid siteID;
    QString hostname; ///< normalized (lower case)

    friend bool operator==(const TunnelRoute &, const TunnelRoute &) = default;
};

/// A tunnel saved in the user's account, run with its private credentials file.
struct NamedTunnel
{
    QString id; ///< the tunnel's UUID text as the credentials gave it
    QString name;
    QString credentialsPath;
    std::vector<TunnelRoute> routes;

    friend bool operator==(const NamedTunnel &, const NamedTunnel &) = default;
};

/// A connector whose routing is managed in the tunnel service's dashboard, run with its token file.
struct RemoteTunnel
{
    QString id; ///< lower-case UUID text read from the token
    QString name;
    QString tokenFile;
    std::vector<TunnelRoute> routes;

    friend bool operator==(const RemoteTunnel &, const RemoteTunnel &) = default;
};

void to_json(nlohmann::json &json, const TunnelRoute &route);
/// All three keys are required; a missing key or another type throws.
void from_json(const nlohmann::json &json, TunnelRoute &route);
void to_json(nlohmann::json &json, const NamedTunnel &tunnel);
/// "routes" may be missing or null (no routes).
void from_json(const nlohmann::json &json, NamedTunnel &tunnel);
void to_json(nlohmann::json &json, const RemoteTunnel &tunnel);
/// All four keys are required.
void from_json(const nlohmann::json &json, RemoteTunnel &tunnel);

} // namespace kiv
