#pragma once

#include <set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QStringList>

#include "core/sites/Site.h"

namespace kiv {

/// The content of `sites.json`: sites, parked folders (canonical paths here, `file:///path/`
/// URLs in the file), excluded folders, folders whose sites do not start automatically, and
/// whether the default projects folder was set up.
struct SiteRegistryDocument
{
    std::vector<Site> sites;
    QStringList parkedDirectories;
    std::set<QString> excludedPaths;
    std::set<QString> automaticStartupDisabledFolders;
    bool defaultProjectFolderConfigured = false;

    nlohmann::json toJson() const;
    /// `sites` and `parkedDirectories` are required; the other keys default when absent. Folder
    /// paths come back as written (not canonical). Throws KIVError.
    static SiteRegistryDocument fromJson(const nlohmann::json &document);

    friend bool operator==(const SiteRegistryDocument &, const SiteRegistryDocument &) = default;
};

} // namespace kiv
