#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

#include "core/projects/ProjectManifestChange.h"

namespace kiv {

struct Site;

/// A project's local network preferences: its `.test` host name, aliases, HTTP port and local
/// HTTPS. Every field is optional; an absent one is no preference, so applying leaves the site's
/// value alone and comparing shows no row for it.
struct ProjectNetworkConfiguration
{
    std::optional<QString> hostname;
    std::optional<QStringList> aliases;
    std::optional<std::int64_t> httpPort;
    std::optional<bool> httpsEnabled;
    std::optional<std::int64_t> httpsPort;

    /// The site's present settings; `httpsPort` only when the site has one.
    static ProjectNetworkConfiguration fromSite(const Site &site);

    /// Throws KIVError with the first rule that fails.
    void validate() const;
    /// The site with these preferences applied and its names normalized. Throws KIVError.
    Site applying(const Site &site) const;
    /// The rows of present fields whose text differs from the site's.
    std::vector<ProjectManifestChange> changes(const Site &site) const;

    friend bool operator==(const ProjectNetworkConfiguration &,
                           const ProjectNetworkConfiguration &) = default;
};

/// Only the fields that are present.
void to_json(nlohmann::json &json, const ProjectNetworkConfiguration &network);
/// Refuses keys other than the five (KIVError) before reading any value, reads them
/// (ProjectDecodingError for a value of another JSON type), then validates.
void from_json(const nlohmann::json &json, ProjectNetworkConfiguration &network);

} // namespace kiv
