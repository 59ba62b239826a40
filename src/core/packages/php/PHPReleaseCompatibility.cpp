#include "core/packages/php/PHPReleaseCompatibility.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/runtimes/PHPRuntimeVersion.h"

namespace kiv::PHPReleaseCompatibility {

namespace {

/// The 8.6 line ships previews without the modules that have not caught up with it yet.
bool isPHP86Preview(const QString &version)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed && parsed->major == 8 && parsed->minor == 6 && parsed->isPrerelease();
}

const char *const profileKeys[] = {
    "schemaVersion",          "id", "phpVersion", "unsupportedBuiltInModules", "unsupportedSharedModules",
    "supportedSharedModules",
};

} // namespace

std::map<QString, QString> moduleVersions(const QString &version)
{
    std::map<QString, QString> modules{
        {QStringLiteral("intl"), version},
        {QStringLiteral("sodium"), version},
        // Xdebug follows the line's text prefix, SPX the parsed preview test: 8.6.0 gets the
        // new Xdebug and keeps SPX.
        {QStringLiteral("xdebug"), version.startsWith(QLatin1StringView("8.6."))
                                       ? QStringLiteral("3.6.0alpha1")
                                       : QStringLiteral("3.5.3")},
    };
    if (!isPHP86Preview(version)) {
        modules.emplace(QStringLiteral("spx"), QStringLiteral("0.4.22"));
    }
    return modules;
}

std::set<QString> unavailableBuiltInModules(const QString &version)
{
    if (!isPHP86Preview(version)) {
        return {};
    }
    return {
        QStringLiteral("apcu"),  QStringLiteral("igbinary"), QStringLiteral("imagick"),
        QStringLiteral("imap"),  QStringLiteral("msgpack"),  QStringLiteral("pdo_sqlsrv"),
        QStringLiteral("redis"), QStringLiteral("sqlsrv"),
    };
}

Profile profile(const QString &version)
{
    const bool preview = isPHP86Preview(version);
    Profile result{
        .schemaVersion = 1,
        .id = preview ? QStringLiteral("php-8.6-preview-v1") : QStringLiteral("full-v1"),
        .phpVersion = version,
    };
    // Both sources are ordered sets, so the lists come out sorted ascending.
    for (const QString &name : unavailableBuiltInModules(version)) {
        result.unsupportedBuiltInModules.append(name);
    }
    if (preview) {
        result.unsupportedSharedModules.append(QStringLiteral("spx"));
    }
    for (const auto &[name, moduleVersion] : moduleVersions(version)) {
        result.supportedSharedModules.append(name);
    }
    return result;
}

void to_json(nlohmann::json &json, const Profile &profile)
{
    json = nlohmann::json{
        {"schemaVersion", profile.schemaVersion},
        {"id", profile.id},
        {"phpVersion", profile.phpVersion},
        {"unsupportedBuiltInModules", JsonDecoding::stringArray(profile.unsupportedBuiltInModules)},
        {"unsupportedSharedModules", JsonDecoding::stringArray(profile.unsupportedSharedModules)},
        {"supportedSharedModules", JsonDecoding::stringArray(profile.supportedSharedModules)},
    };
}

void from_json(const nlohmann::json &json, Profile &profile)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "a PHP runtime profile must be a JSON object", &json);
    }
    bool exactKeys = json.size() == std::size(profileKeys);
    for (const char *key : profileKeys) {
        exactKeys = exactKeys && json.contains(key);
    }
    if (!exactKeys) {
        JsonDecoding::throwDataCorrupted("Unknown or missing PHP runtime profile field.");
    }
    profile.schemaVersion = JsonDecoding::integer(json, "schemaVersion");
    profile.id = JsonDecoding::string(json, "id");
    profile.phpVersion = JsonDecoding::string(json, "phpVersion");
    profile.unsupportedBuiltInModules = JsonDecoding::strings(json, "unsupportedBuiltInModules");
    profile.unsupportedSharedModules = JsonDecoding::strings(json, "unsupportedSharedModules");
    profile.supportedSharedModules = JsonDecoding::strings(json, "supportedSharedModules");
}

} // namespace kiv::PHPReleaseCompatibility
