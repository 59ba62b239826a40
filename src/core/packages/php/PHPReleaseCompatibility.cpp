#include "core/packages/php/PHPReleaseCompatibility.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::PHPReleaseCompatibility {

namespace {

/// The 8.6 line ships previews without the modules that have not caught up with it yet.
bool isPHP86Preview(const QString &version)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed && parsed->major == 8 && parsed->minor == 6 && parsed->isPrerelease();
}

struct DebianModule
{
    QString name;
    QString reportedName;
    QString version; ///< %1 stands for the PHP version
    int priority;
    bool zend;
};

/// Debian's PHP 8.2 modules as Debian's PHP reports them once loaded in this order.
const std::vector<DebianModule> &debianModules()
{
    static const std::vector<DebianModule> modules{
#include "core/packages/php/DebianPHPModules.inc"
    };
    return modules;
}

/// What Debian ships in PHP's common package, which every Debian PHP has.
bool isInDebianCommonPackage(const QString &name)
{
    static const std::set<QString> common{
        QStringLiteral("calendar"), QStringLiteral("ctype"),     QStringLiteral("exif"),
        QStringLiteral("ffi"),      QStringLiteral("fileinfo"),  QStringLiteral("ftp"),
        QStringLiteral("gettext"),  QStringLiteral("iconv"),     QStringLiteral("pdo"),
        QStringLiteral("phar"),     QStringLiteral("posix"),     QStringLiteral("shmop"),
        QStringLiteral("sockets"),  QStringLiteral("sysvmsg"),   QStringLiteral("sysvsem"),
        QStringLiteral("sysvshm"),  QStringLiteral("tokenizer"),
    };
    return common.contains(name);
}

/// Debian never builds SPX; sodium is built into its PHP.
const QString debianUnbuiltModule = QStringLiteral("spx");

const char *const profileKeys[] = {
    "schemaVersion",          "id", "phpVersion", "unsupportedBuiltInModules", "unsupportedSharedModules",
    "supportedSharedModules",
};

} // namespace

Build buildOf(const std::optional<Profile> &declared)
{
    return declared && declared->id == debianProfileID ? Build::debian : Build::release;
}

bool isOptionalDebianModule(const QString &name)
{
    return !isInDebianCommonPackage(name) &&
           std::any_of(debianModules().begin(), debianModules().end(),
                       [&name](const DebianModule &module) { return module.name == name; });
}

std::set<QString> leftOutModules(const std::optional<Profile> &declared)
{
    std::set<QString> leftOut;
    if (buildOf(declared) != Build::debian) {
        return leftOut;
    }
    for (const QString &name : declared->unsupportedSharedModules) {
        if (name != debianUnbuiltModule) {
            leftOut.insert(name);
        }
    }
    return leftOut;
}

std::map<QString, QString> moduleVersions(const QString &version, Build build,
                                          const std::set<QString> &leftOut)
{
    if (build == Build::debian) {
        std::map<QString, QString> modules;
        for (const DebianModule &module : debianModules()) {
            if (leftOut.contains(module.name)) {
                continue;
            }
            modules.emplace(module.name, QString(module.version).replace(QLatin1StringView("%1"), version));
        }
        return modules;
    }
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

Profile profile(const QString &version, Build build, const std::set<QString> &leftOut)
{
    if (build == Build::debian) {
        Profile result{
            .schemaVersion = 1,
            .id = debianProfileID,
            .phpVersion = version,
        };
        std::set<QString> unsupported = leftOut;
        unsupported.insert(debianUnbuiltModule);
        for (const QString &name : unsupported) {
            result.unsupportedSharedModules.append(name);
        }
        for (const auto &[name, moduleVersion] : moduleVersions(version, build, leftOut)) {
            result.supportedSharedModules.append(name);
        }
        return result;
    }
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

std::vector<ModuleLoad> loadOrder(const QString &version, Build build, const std::set<QString> &leftOut)
{
    std::vector<ModuleLoad> order;
    if (build == Build::debian) {
        std::vector<DebianModule> modules;
        std::copy_if(debianModules().begin(), debianModules().end(), std::back_inserter(modules),
                     [&leftOut](const DebianModule &module) { return !leftOut.contains(module.name); });
        std::stable_sort(modules.begin(), modules.end(),
                         [](const DebianModule &left, const DebianModule &right) {
                             return std::tie(left.priority, left.name) < std::tie(right.priority, right.name);
                         });
        for (const DebianModule &module : modules) {
            order.push_back({.name = module.name, .reportedName = module.reportedName, .zend = module.zend});
        }
        return order;
    }
    for (const auto &[name, moduleVersion] : moduleVersions(version)) {
        order.push_back({.name = name, .reportedName = name, .zend = name == QLatin1StringView("xdebug")});
    }
    return order;
}

QString loadDirective(const ModuleLoad &module, const QString &file)
{
    return (module.zend ? QStringLiteral("zend_extension=") : QStringLiteral("extension=")) + file;
}

QStringList loadArguments(const QString &version, Build build, const std::map<QString, QString> &files)
{
    QStringList arguments;
    for (const ModuleLoad &module : loadOrder(version, build)) {
        if (const auto file = files.find(module.name); file != files.end()) {
            arguments << QStringLiteral("-d") << loadDirective(module, file->second);
        }
    }
    return arguments;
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
