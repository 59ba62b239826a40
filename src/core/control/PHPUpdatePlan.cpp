#include "core/control/PHPUpdatePlan.h"

#include <nlohmann/json.hpp>

#include <QStringList>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

QString PHPUpdatePlan::text() const
{
    if (!updateAvailable) {
        return QStringLiteral("PHP %1 is already current for this request.").arg(fromVersion);
    }
    QStringList lines;
    lines << (packageUpdate ? QStringLiteral("PHP %1: update its KIV package").arg(fromVersion)
                            : QStringLiteral("PHP %1 \u2192 %2").arg(fromVersion, toVersion));
    if (localFile) {
        lines << QStringLiteral("Local package: ") + *localFile;
    }
    lines << (advancesDefault ? QStringLiteral("The global PHP default follows this patch update.")
                              : QStringLiteral("The global PHP default stays unchanged."));
    QStringList restarted;
    for (const SiteEffect &effect : affectedSites) {
        if (effect.restart) {
            restarted << effect.name;
        }
    }
    lines << (restarted.isEmpty() ? QStringLiteral("No running sites need a restart.")
                                  : QStringLiteral("Restart PHP for: ") +
                                        restarted.join(QStringLiteral(", ")) + QLatin1Char('.'));
    lines << QStringLiteral("Exact project pins and other PHP lines stay unchanged.");
    return lines.join(QLatin1Char('\n'));
}

void to_json(nlohmann::json &json, const PHPUpdatePlan::SiteEffect &effect)
{
    json = nlohmann::json{
        {"id", StoredJson::uuid(effect.id)}, {"name", effect.name},       {"fromVersion", effect.fromVersion},
        {"toVersion", effect.toVersion},     {"restart", effect.restart},
    };
}

void from_json(const nlohmann::json &json, PHPUpdatePlan::SiteEffect &effect)
{
    effect.id = StoredJson::uuidFrom(json.at("id").get<QString>());
    effect.name = json.at("name").get<QString>();
    effect.fromVersion = json.at("fromVersion").get<QString>();
    effect.toVersion = json.at("toVersion").get<QString>();
    effect.restart = json.at("restart").get<bool>();
}

void to_json(nlohmann::json &json, const PHPUpdatePlan &plan)
{
    json = nlohmann::json{
        {"source", plan.source},
        {"fromVersion", plan.fromVersion},
        {"toVersion", plan.toVersion},
        {"packageID", plan.packageID},
        {"sourcePath", plan.sourcePath},
        {"updateAvailable", plan.updateAvailable},
        {"packageUpdate", plan.packageUpdate},
        {"advancesDefault", plan.advancesDefault},
        {"affectedSites", plan.affectedSites},
        {"confirmation", plan.confirmation},
    };
    if (plan.localFile) {
        json["localFile"] = *plan.localFile;
    }
}

void from_json(const nlohmann::json &json, PHPUpdatePlan &plan)
{
    plan.source = json.at("source").get<QString>();
    plan.fromVersion = json.at("fromVersion").get<QString>();
    plan.toVersion = json.at("toVersion").get<QString>();
    plan.packageID = json.at("packageID").get<QString>();
    plan.sourcePath = json.at("sourcePath").get<QString>();
    plan.updateAvailable = json.at("updateAvailable").get<bool>();
    plan.packageUpdate = json.at("packageUpdate").get<bool>();
    plan.advancesDefault = json.at("advancesDefault").get<bool>();
    plan.affectedSites = json.at("affectedSites").get<std::vector<PHPUpdatePlan::SiteEffect>>();
    plan.localFile = json.contains("localFile") ? std::optional<QString>(json.at("localFile").get<QString>())
                                                : std::nullopt;
    plan.confirmation = json.at("confirmation").get<QString>();
}

} // namespace kiv
