#include "core/control/ManagedUpdatePreferences.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

bool ManagedUpdatePreferences::isDue(const QDateTime &now) const
{
    if (!automatic) {
        return false;
    }
    return !lastAutomaticAttempt || lastAutomaticAttempt->secsTo(now) >= interval;
}

std::optional<QDateTime> ManagedUpdatePreferences::nextAutomaticCheck() const
{
    if (!automatic) {
        return std::nullopt;
    }
    if (!lastAutomaticAttempt) {
        return QDateTime::currentDateTimeUtc();
    }
    return lastAutomaticAttempt->addSecs(interval);
}

QString ManagedUpdatePreferences::runtimeID(RuntimeFamily family, const QString &version)
{
    return QStringLiteral("runtime:") + rawValue(family) + QLatin1Char(':') +
           RuntimeRelease::releaseLine(family, version);
}

void to_json(nlohmann::json &json, const ManagedUpdatePreferences &preferences)
{
    json = nlohmann::json{{"automatic", preferences.automatic}, {"excluded", nlohmann::json::array()}};
    for (const QString &identifier : preferences.excluded) {
        json["excluded"].push_back(identifier);
    }
    if (preferences.lastAutomaticAttempt) {
        json["lastAutomaticAttempt"] = StoredJson::date(*preferences.lastAutomaticAttempt);
    }
}

void from_json(const nlohmann::json &json, ManagedUpdatePreferences &preferences)
{
    preferences.automatic = json.at("automatic").get<bool>();
    const std::vector<QString> excluded = json.at("excluded").get<std::vector<QString>>();
    preferences.excluded = std::set<QString>(excluded.begin(), excluded.end());
    preferences.lastAutomaticAttempt.reset();
    // Written as null by some writers; it means no attempt, as a missing key does.
    if (json.contains("lastAutomaticAttempt") && !json.at("lastAutomaticAttempt").is_null()) {
        preferences.lastAutomaticAttempt =
            StoredJson::dateFrom(json.at("lastAutomaticAttempt").get<double>());
    }
}

} // namespace kiv
