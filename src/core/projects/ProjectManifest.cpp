// The manifest format: decoding, validation and encoding.
#include "core/projects/ProjectManifest.h"

#include <set>

#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/projects/ProjectEnvironmentReference.h"
#include "core/projects/ProjectFields.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

namespace {

constexpr std::size_t largestServiceCount = 16;
constexpr std::size_t largestEnvironmentCount = 128;
constexpr qsizetype largestNameLength = 120;
constexpr qsizetype largestEnvironmentValue = 2'048;
constexpr qsizetype largestDocumentRoot = 1'024;

bool matches(const QString &pattern, const QString &text)
{
    return QRegularExpression(pattern).match(text).hasMatch();
}

void checkSchemaVersion(const ProjectManifest &manifest)
{
    const std::int64_t version = manifest.schemaVersion;
    // Before the range check, so that a version 0 file with headers is told what headers need.
    if (version <= 1 && (!manifest.responseHeaders.empty() || manifest.directoryListing)) {
        throw KIVError(
            QStringLiteral("Response headers and directory listings require kiv.json schemaVersion 2."));
    }
    if (version < 1 || version > 3) {
        throw KIVError(QStringLiteral("kiv.json schema version %1 is not supported. This KIV build supports "
                                      "versions 1, 2 and 3.")
                           .arg(version));
    }
    if (version == 1 && (!manifest.services.empty() || !manifest.environment.empty())) {
        throw KIVError(QStringLiteral("Service provisioning requires kiv.json schemaVersion 2."));
    }
    if (version <= 2 && manifest.network) {
        throw KIVError(QStringLiteral("Network preferences require kiv.json schemaVersion 3."));
    }
}

void checkDeclarationCounts(const ProjectManifest &manifest)
{
    std::set<QString> identifiers;
    for (const ProjectServiceSpecification &service : manifest.services) {
        identifiers.insert(service.id);
    }
    if (manifest.services.size() > largestServiceCount || identifiers.size() != manifest.services.size() ||
        manifest.environment.size() > largestEnvironmentCount) {
        throw KIVError(QStringLiteral(
            "A project supports up to 16 uniquely named services and 128 environment variables."));
    }
}

/// True when the reference names a declared service and a fact that service offers.
bool isAvailable(const ProjectEnvironmentReference &reference,
                 const std::vector<ProjectServiceSpecification> &services)
{
    for (const ProjectServiceSpecification &service : services) {
        if (service.id == reference.service) {
            return service.placeholderFields().contains(reference.field);
        }
    }
    return false;
}

void checkEnvironmentEntry(const QString &key, const QString &value,
                           const std::vector<ProjectServiceSpecification> &services)
{
    if (!matches(QStringLiteral("\\A[A-Z][A-Z0-9_]{0,79}\\z"), key) ||
        PerceivedText::length(value) > largestEnvironmentValue || PerceivedText::hasControlCharacter(value)) {
        throw KIVError(QStringLiteral("Environment keys must use uppercase letters, numbers and underscores, "
                                      "with single-line values."));
    }
    if (const std::optional<ProjectEnvironmentReference> reference =
            ProjectEnvironmentReference::parse(value)) {
        if (!isAvailable(*reference, services)) {
            throw KIVError(QStringLiteral("Environment variable %1 references an unavailable service or "
                                          "connection field.")
                               .arg(key));
        }
        return;
    }
    // A value the project's tooling may hand to a shell: nothing that expands or quotes.
    static const QString shellCharacters = QStringLiteral("$`\\\"'");
    for (const QChar character : value) {
        if (shellCharacters.contains(character)) {
            throw KIVError(
                QStringLiteral("Environment variable %1 must use a printable literal without shell "
                               "expansion or a complete ${services.id.field} placeholder.")
                    .arg(key));
        }
    }
}

bool isPrintableLabel(const QString &text)
{
    return !text.trimmed().isEmpty() && PerceivedText::length(text) <= largestNameLength &&
           !PerceivedText::hasControlCharacter(text);
}

const QString &versionPinPattern()
{
    static const QString pattern = QStringLiteral("\\Av?[0-9]+(?:\\.[0-9]+){0,2}(?:[-+][A-Za-z0-9.]+)?\\z");
    return pattern;
}

bool isPHPPin(const QString &pin)
{
    const QString withoutV = pin.startsWith(QLatin1Char('v')) ? pin.mid(1) : pin;
    return PHPRuntimeVersion::parse(withoutV).has_value() || matches(versionPinPattern(), pin);
}

bool isDocumentRoot(const QString &root)
{
    if (root.isEmpty() || PerceivedText::length(root) > largestDocumentRoot ||
        root.startsWith(QLatin1Char('/')) || root.contains(QLatin1Char('\\')) ||
        root.contains(QLatin1Char(':')) || PerceivedText::hasControlCharacter(root)) {
        return false;
    }
    const QStringList pieces = root.split(QLatin1Char('/'));
    return std::none_of(pieces.begin(), pieces.end(), [](const QString &piece) {
        return piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..") ||
               piece.startsWith(QLatin1Char('~'));
    });
}

nlohmann::json textObject(const std::map<QString, QString> &map)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : map) {
        object[key.toStdString()] = value;
    }
    return object;
}

} // namespace

void ProjectManifest::validate() const
{
    SiteResponsePolicy::normalizedHeaders(responseHeaders);
    checkSchemaVersion(*this);
    if (network) {
        network->validate();
    }
    checkDeclarationCounts(*this);
    for (const ProjectServiceSpecification &service : services) {
        service.validate();
    }
    for (const auto &[key, value] : environment) {
        checkEnvironmentEntry(key, value, services);
    }
    if (!isPrintableLabel(name) || (group && !isPrintableLabel(*group))) {
        throw KIVError(QStringLiteral("Project name and group must use 1\u2013120 printable characters."));
    }
    if ((phpVersion && !isPHPPin(*phpVersion)) ||
        (nodeVersion && !matches(versionPinPattern(), *nodeVersion))) {
        throw KIVError(QStringLiteral(
            "Use an exact, major, or minor PHP/Node version pin. Omit the field to use KIV's default."));
    }
    if (customDocumentRoot && !isDocumentRoot(*customDocumentRoot)) {
        throw KIVError(QStringLiteral("Use a project-relative document root such as public or dist. Omit the "
                                      "field for automatic routing."));
    }
    if (customDocumentRoot && DocumentRootPolicy::isHidden(*customDocumentRoot)) {
        throw KIVError(DocumentRootPolicy::refusal());
    }
    if (!matches(QStringLiteral("\\A[A-Za-z0-9_-]+\\.php\\z"), frontController) ||
        !matches(QStringLiteral("\\A[A-Za-z0-9:_][A-Za-z0-9:_-]{0,79}\\z"), nodeScript)) {
        throw KIVError(QStringLiteral(
            "Use a PHP front-controller filename and a valid npm script name, not a shell command."));
    }
}

void to_json(nlohmann::json &json, const ProjectManifest &manifest)
{
    json = nlohmann::json::object();
    json["schemaVersion"] = manifest.schemaVersion;
    json["name"] = manifest.name;
    const auto optional = [&json](const char *key, const std::optional<QString> &value) {
        if (value) {
            json[key] = *value;
        }
    };
    optional("phpVersion", manifest.phpVersion);
    optional("nodeVersion", manifest.nodeVersion);
    optional("group", manifest.group);
    optional("customDocumentRoot", manifest.customDocumentRoot);
    json["frontController"] = manifest.frontController;
    json["nodeScript"] = manifest.nodeScript;
    json["spaFallback"] = manifest.spaFallback;
    if (manifest.schemaVersion == 2 || manifest.schemaVersion == 3) {
        json["responseHeaders"] = textObject(manifest.responseHeaders);
        json["directoryListing"] = manifest.directoryListing;
    }
    json["services"] = manifest.services;
    json["environment"] = textObject(manifest.environment);
    if (manifest.network) {
        json["network"] = *manifest.network;
    }
}

void from_json(const nlohmann::json &json, ProjectManifest &manifest)
{
    ProjectFields::requireObject(json, "kiv.json");
    // Key by key in a fixed order: the first failure is the one reported.
    ProjectManifest read;
    read.schemaVersion = ProjectFields::requiredInteger(json, "schemaVersion");
    read.name = ProjectFields::requiredText(json, "name");
    read.phpVersion = ProjectFields::text(json, "phpVersion");
    read.nodeVersion = ProjectFields::text(json, "nodeVersion");
    read.group = ProjectFields::text(json, "group");
    read.customDocumentRoot = ProjectFields::text(json, "customDocumentRoot");
    read.frontController = ProjectFields::text(json, "frontController").value_or(read.frontController);
    read.nodeScript = ProjectFields::text(json, "nodeScript").value_or(read.nodeScript);
    read.spaFallback = ProjectFields::flag(json, "spaFallback").value_or(false);
    read.responseHeaders = SiteResponsePolicy::normalizedHeaders(
        ProjectFields::textMap(json, "responseHeaders").value_or(ResponseHeaders{}));
    read.directoryListing = ProjectFields::flag(json, "directoryListing").value_or(false);
    if (const nlohmann::json *services = ProjectFields::array(json, "services")) {
        for (const nlohmann::json &entry : *services) {
            read.services.push_back(entry.get<ProjectServiceSpecification>());
        }
    }
    read.environment = ProjectFields::textMap(json, "environment").value_or(std::map<QString, QString>{});
    if (const auto network = json.find("network"); network != json.end() && !network->is_null()) {
        read.network = network->get<ProjectNetworkConfiguration>();
    }
    read.validate();
    manifest = std::move(read);
}

} // namespace kiv
