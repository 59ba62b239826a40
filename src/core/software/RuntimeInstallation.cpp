#include "core/software/RuntimeInstallation.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

RuntimeInstallation RuntimeInstallation::make(RuntimeFamily family, QString version, QString executablePath,
                                              QString source, bool isDefault)
{
    return {family, std::move(version), std::move(executablePath), normalizedRuntimeSource(source),
            isDefault};
}

QString normalizedRuntimeSource(const QString &source)
{
    return source == QLatin1StringView("Marlo") ? managedRuntimeSource : source;
}

bool isValidRuntimeVersion(const QString &version)
{
    if (PHPRuntimeVersion::parse(version)) {
        return true;
    }
    // \z rather than $: a version followed by a line break is no version.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9.]+)?\\z"));
    return pattern.match(version).hasMatch();
}

void to_json(nlohmann::json &json, const RuntimeInstallation &installation)
{
    json = nlohmann::json{
        {"family", rawValue(installation.family)},       {"version", installation.version},
        {"executablePath", installation.executablePath}, {"source", installation.source},
        {"isDefault", installation.isDefault},
    };
}

void from_json(const nlohmann::json &json, RuntimeInstallation &installation)
{
    const QString familyText = json.at("family").get<QString>();
    const std::optional<RuntimeFamily> family = runtimeFamilyFromRawValue(familyText);
    if (!family) {
        throw KIVError(QStringLiteral("“%1” is not a runtime family.").arg(familyText));
    }
    const auto isDefault = json.find("isDefault");
    installation =
        RuntimeInstallation::make(*family, json.at("version").get<QString>(),
                                  json.at("executablePath").get<QString>(), json.at("source").get<QString>(),
                                  isDefault != json.end() && !isDefault->is_null() && isDefault->get<bool>());
}

} // namespace kiv
