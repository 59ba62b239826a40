#include "core/services/registry/ServiceDiagnosticsReport.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"

namespace kiv {

QStringList ServiceDiagnosticsReport::excludedCategories()
{
    return {QStringLiteral("Service names and identifiers"),
            QStringLiteral("File paths"),
            QStringLiteral("Logs and error text"),
            QStringLiteral("Configuration and credentials"),
            QStringLiteral("Database contents"),
            QStringLiteral("Environment variables")};
}

void to_json(nlohmann::json &json, const ServiceDiagnosticsReport::Instance &instance)
{
    json = nlohmann::json{{"kind", rawValue(instance.kind)},
                          {"version", instance.version},
                          {"ports", instance.ports},
                          {"state", instance.state},
                          {"automaticallyStarts", instance.automaticallyStarts},
                          {"executableAvailable", instance.executableAvailable},
                          {"dataDirectoryPresent", instance.dataDirectoryPresent},
                          {"logPresent", instance.logPresent}};
}

void from_json(const nlohmann::json &json, ServiceDiagnosticsReport::Instance &instance)
{
    const std::optional<ServiceKind> kind = serviceKindFromRawValue(json.at("kind").get<QString>());
    if (!kind) {
        throw KIVError(QStringLiteral("The diagnostics report names an unknown service kind."));
    }
    instance.kind = *kind;
    instance.version = json.at("version").get<QString>();
    instance.ports = json.at("ports").get<std::vector<int>>();
    instance.state = json.at("state").get<QString>();
    instance.automaticallyStarts = json.at("automaticallyStarts").get<bool>();
    instance.executableAvailable = json.at("executableAvailable").get<bool>();
    instance.dataDirectoryPresent = json.at("dataDirectoryPresent").get<bool>();
    instance.logPresent = json.at("logPresent").get<bool>();
}

void to_json(nlohmann::json &json, const ServiceDiagnosticsReport &report)
{
    QStringList excluded = report.excluded;
    json =
        nlohmann::json{{"schemaVersion", report.schemaVersion},
                       {"generatedAt", report.generatedAt.toUTC().toString(Qt::ISODate)},
                       {"macOSVersion", report.macOSVersion},
                       {"architecture", report.architecture},
                       {"instances", report.instances},
                       {"excluded", nlohmann::json(std::vector<QString>(excluded.begin(), excluded.end()))}};
}

void from_json(const nlohmann::json &json, ServiceDiagnosticsReport &report)
{
    report.schemaVersion = json.at("schemaVersion").get<int>();
    report.generatedAt = QDateTime::fromString(json.at("generatedAt").get<QString>(), Qt::ISODate);
    report.macOSVersion = json.at("macOSVersion").get<QString>();
    report.architecture = json.at("architecture").get<QString>();
    report.instances = json.at("instances").get<std::vector<ServiceDiagnosticsReport::Instance>>();
    const std::vector<QString> excluded = json.at("excluded").get<std::vector<QString>>();
    report.excluded = QStringList(excluded.begin(), excluded.end());
}

} // namespace kiv
