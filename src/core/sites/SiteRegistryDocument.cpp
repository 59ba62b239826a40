#include "core/sites/SiteRegistryDocument.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/sites/StoredFields.h"

namespace kiv {

namespace {

nlohmann::json pathArray(const std::set<QString> &paths)
{
    nlohmann::json array = nlohmann::json::array();
    for (const QString &path : paths) {
        array.push_back(path);
    }
    return array;
}

const nlohmann::json &requiredArray(const nlohmann::json &document, const char *key)
{
    const nlohmann::json *member = StoredFields::find(document, key);
    if (member == nullptr) {
        throw KIVError(QStringLiteral("The required key \u201c%1\u201d is missing.").arg(QLatin1String(key)));
    }
    if (!member->is_array()) {
        StoredFields::throwWrongType(key);
    }
    return *member;
}

} // namespace

nlohmann::json SiteRegistryDocument::toJson() const
{
    nlohmann::json document = nlohmann::json::object();
    nlohmann::json &siteArray = document["sites"] = nlohmann::json::array();
    for (const Site &site : sites) {
        siteArray.push_back(site);
    }
    nlohmann::json &parked = document["parkedDirectories"] = nlohmann::json::array();
    for (const QString &folder : parkedDirectories) {
        parked.push_back(StoredJson::folderURL(folder));
    }
    document["excludedPaths"] = pathArray(excludedPaths);
    document["automaticStartupDisabledFolders"] = pathArray(automaticStartupDisabledFolders);
    document["defaultProjectFolderConfigured"] = defaultProjectFolderConfigured;
    return document;
}

SiteRegistryDocument SiteRegistryDocument::fromJson(const nlohmann::json &document)
{
    if (!document.is_object()) {
        throw KIVError(QStringLiteral("The site registry is not a JSON object."));
    }
    SiteRegistryDocument decoded;
    const nlohmann::json &siteArray = requiredArray(document, "sites");
    decoded.sites.reserve(siteArray.size());
    for (const nlohmann::json &site : siteArray) {
        decoded.sites.push_back(site.get<Site>());
    }
    for (const nlohmann::json &folder : requiredArray(document, "parkedDirectories")) {
        if (!folder.is_string()) {
            StoredFields::throwWrongType("parkedDirectories");
        }
        decoded.parkedDirectories.append(
            StoredJson::pathFromFileURL(QString::fromStdString(folder.get_ref<const std::string &>())));
    }
    const QStringList excluded = StoredFields::strings(document, "excludedPaths");
    decoded.excludedPaths = std::set<QString>(excluded.begin(), excluded.end());
    const QStringList disabled = StoredFields::strings(document, "automaticStartupDisabledFolders");
    decoded.automaticStartupDisabledFolders = std::set<QString>(disabled.begin(), disabled.end());
    decoded.defaultProjectFolderConfigured =
        StoredFields::boolean(document, "defaultProjectFolderConfigured", false);
    return decoded;
}

} // namespace kiv
