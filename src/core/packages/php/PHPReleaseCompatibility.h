#pragma once

#include <map>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace kiv {

/// What a KIV PHP package of one version must offer beyond PHP itself. The values are fixed in
/// the program: whatever a package declares, in its catalogue entry or in its
/// "licenses/kiv-php-profile.json", must equal what is computed here.
namespace PHPReleaseCompatibility {

/// The compatibility profile of one PHP version. Decoding refuses any object whose keys are not
/// exactly the six fields; it does not judge the values (comparing with `profile()` does).
struct Profile
{
    qint64 schemaVersion = 1;
    QString id;
    QString phpVersion;
    QStringList unsupportedBuiltInModules;
    QStringList unsupportedSharedModules;
    QStringList supportedSharedModules;

    friend bool operator==(const Profile &, const Profile &) = default;
};

void to_json(nlohmann::json &json, const Profile &profile);
/// Throws the JSON reader's errors; a missing or unknown key gives a data error reading
/// "Unknown or missing PHP runtime profile field.".
void from_json(const nlohmann::json &json, Profile &profile);

/// Where a package keeps its profile, relative to the root of its tree.
inline const QString profileFilePath = QStringLiteral("licenses/kiv-php-profile.json");

/// Module name to the exact module version expected in a package of `version`.
std::map<QString, QString> moduleVersions(const QString &version);
/// Modules normally built in that a package of `version` cannot offer.
std::set<QString> unavailableBuiltInModules(const QString &version);
/// The whole profile of `version`; any text gets one (a text that is no PHP version gets the
/// full profile).
Profile profile(const QString &version);

} // namespace PHPReleaseCompatibility
} // namespace kiv
