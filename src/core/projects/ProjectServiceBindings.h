#pragma once

#include <map>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QUuid>

namespace kiv {

/// Which managed service instance each declared service of a site's project is bound to, so that
/// a later plan reuses the same instance and its data. Kept per site under the data root.
/// Valid only when `siteID` is the site it is read for and no instance is bound twice.
struct ProjectServiceBindings
{
    /// The most bytes a bindings file may hold.
    static constexpr std::int64_t largestFile = 65'536;

    QUuid siteID;
    /// Declaration id -> instance.
    std::map<QString, QUuid> instances;

    /// The file's text: sorted keys, pretty-printed, upper-case UUIDs; the same bytes for the
    /// same content, since reviews compare the file byte for byte.
    QByteArray encoded() const;
    /// True when two declarations name one instance.
    bool bindsAnInstanceTwice() const;

    friend bool operator==(const ProjectServiceBindings &, const ProjectServiceBindings &) = default;
};

/// "siteID" and "instances".
void to_json(nlohmann::json &json, const ProjectServiceBindings &bindings);
/// Requires both keys, ignores others; throws for a missing or mistyped value or a bad UUID.
void from_json(const nlohmann::json &json, ProjectServiceBindings &bindings);

} // namespace kiv
