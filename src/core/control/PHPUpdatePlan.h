#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QUuid>

namespace kiv {

/// What a reviewed PHP update would do, as the app returns it for review: the versions, the
/// package, the effect on the global PHP default and on sites, and the confirmation value the
/// apply request must send back unchanged. A plain value with a fixed JSON form.
struct PHPUpdatePlan
{
    /// One site whose PHP changes with the update.
    struct SiteEffect
    {
        QUuid id;
        QString name;
        QString fromVersion;  ///< the PHP version the site resolves to now
        QString toVersion;    ///< the PHP version it resolves to afterwards
        bool restart = false; ///< the site runs and will be restarted

        friend bool operator==(const SiteEffect &, const SiteEffect &) = default;
    };

    QString source;      ///< the selector exactly as the request gave it
    QString fromVersion; ///< the installed PHP that is updated
    QString toVersion;   ///< the version of the chosen release
    QString packageID;   ///< the published package identifier of that release
    QString sourcePath;  ///< the executable of the installed PHP that is updated
    bool updateAvailable = false;
    bool packageUpdate = false;   ///< only the installed package of the same version is replaced
    bool advancesDefault = false; ///< the global PHP default moves to the new version
    std::vector<SiteEffect> affectedSites;
    std::optional<QString> localFile; ///< the local package file the update uses
    QString confirmation;             ///< 64 lower-case hexadecimal characters

    /// The summary the user reviews: one line when nothing would change, otherwise four lines
    /// (five with a local package file), without a final line break.
    QString text() const;

    friend bool operator==(const PHPUpdatePlan &, const PHPUpdatePlan &) = default;
};

/// The five keys "fromVersion", "id" (upper-case UUID text), "name", "restart", "toVersion".
void to_json(nlohmann::json &json, const PHPUpdatePlan::SiteEffect &effect);
/// Every key is required. Throws the JSON library's error or KIVError for an identifier that is
/// not a UUID.
void from_json(const nlohmann::json &json, PHPUpdatePlan::SiteEffect &effect);
/// One key per field; "localFile" only when present.
void to_json(nlohmann::json &json, const PHPUpdatePlan &plan);
/// Every key is required except "localFile". Throws the JSON library's error.
void from_json(const nlohmann::json &json, PHPUpdatePlan &plan);

} // namespace kiv
