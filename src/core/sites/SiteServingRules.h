#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QString>

#include "core/sites/Site.h"

namespace kiv {

/// The serving side's rules the registry applies before it stores a record: the response-header
/// policy and the loopback proxy target. They belong to site serving; the registry is handed
/// them so that it never decides on its own what a server will accept.
struct SiteServingRules
{
    /// The normalized header map, or a KIVError naming the first header the policy refuses.
    std::function<std::map<QString, QString>(const std::map<QString, QString> &headers)> normalizedHeaders;
    /// The absolute origin text a user's proxy target stands for, or a KIVError refusing it.
    std::function<QString(const QString &target)> proxyTargetURL;
    /// Throws the KIVError that keeps the proxy site's gateway configuration from being built.
    std::function<void(const Site &site)> checkProxyConfiguration;

    /// The rules of the serving side: the response-header policy and the loopback proxy target.
    static SiteServingRules standard();
};

/// A project's manifest as linking applies it: the name it declares and the record with its
/// settings applied (network settings left out).
struct LinkedProjectManifest
{
    QString name;
    Site applied;
};

/// Reads the manifest of the project `folder` and applies it to `record`; none when the folder
/// has no manifest. Throws KIVError when the manifest cannot be read or applied.
using ProjectManifestReader =
    std::function<std::optional<LinkedProjectManifest>(const QString &folder, const Site &record)>;

} // namespace kiv
