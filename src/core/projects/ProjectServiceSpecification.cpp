#include "core/projects/ProjectServiceSpecification.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/projects/ProjectDecodingError.h"
#include "core/projects/ProjectFields.h"

namespace kiv {

namespace {

bool isDatabaseEngine(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql ||
           kind == ServiceKind::mongodb;
}

bool hasCredentials(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql ||
           kind == ServiceKind::mailpit || kind == ServiceKind::minio || kind == ServiceKind::rustfs;
}

bool isAcceptedDatabase(ServiceKind kind, const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9_]{0,62}\\z"));
    // One list for all engines: a project never gets to pick any engine's own bookkeeping database.
    static const QStringList systemDatabases{
        QStringLiteral("mysql"),
        QStringLiteral("sys"),
        QStringLiteral("information_schema"),
        QStringLiteral("performance_schema"),
        QStringLiteral("postgres"),
        QStringLiteral("template0"),
        QStringLiteral("template1"),
        QStringLiteral("admin"),
        QStringLiteral("local"),
        QStringLiteral("config"),
    };
    return isDatabaseEngine(kind) && pattern.match(name).hasMatch() &&
           !systemDatabases.contains(name.toLower());
}

} // namespace

void ProjectServiceSpecification::validate() const
{
    static const QRegularExpression identifier(QStringLiteral("\\A[a-z][a-z0-9_-]{0,39}\\z"));
    if (!identifier.match(id).hasMatch()) {
        throw KIVError(QStringLiteral("Service IDs must start with a lowercase letter and contain at most 40 "
                                      "letters, numbers, underscores or hyphens."));
    }
    if (!versions(kind).contains(version)) {
        throw KIVError(title(kind) + QLatin1Char(' ') + PerceivedText::singleLine(version) +
                       QStringLiteral(" is not an available KIV service version."));
    }
    if (database && !isAcceptedDatabase(kind, *database)) {
        throw KIVError(QStringLiteral("Choose a new project database name using letters, numbers and "
                                      "underscores, not an engine's system database."));
    }
}

std::set<QString> ProjectServiceSpecification::placeholderFields() const
{
    std::set<QString> fields{QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("url")};
    if (database) {
        fields.insert(QStringLiteral("database"));
    }
    if (hasCredentials(kind)) {
        fields.insert(QStringLiteral("username"));
        fields.insert(QStringLiteral("password"));
    }
    if (kind == ServiceKind::meilisearch || kind == ServiceKind::typesense) {
        fields.insert(QStringLiteral("apiKey"));
    }
    if (kind == ServiceKind::mailpit) {
        fields.insert(QStringLiteral("smtpPort"));
    }
    return fields;
}

void to_json(nlohmann::json &json, const ProjectServiceSpecification &service)
{
    json = nlohmann::json::object();
    json["id"] = service.id;
    json["kind"] = rawValue(service.kind);
    json["version"] = service.version;
    if (service.database) {
        json["database"] = *service.database;
    }
    json["autoStart"] = service.autoStart;
}

void from_json(const nlohmann::json &json, ProjectServiceSpecification &service)
{
    ProjectFields::requireObject(json, "services");
    if (!ProjectFields::unknownKeys(json, {"id", "kind", "version", "database", "autoStart"}).isEmpty()) {
        throw KIVError(
            QStringLiteral("Unknown service settings are not accepted. Service entries support id, "
                           "kind, version, database and autoStart."));
    }
    ProjectServiceSpecification read;
    read.id = ProjectFields::requiredText(json, "id");
    const QString kind = ProjectFields::requiredText(json, "kind");
    const std::optional<ServiceKind> known = serviceKindFromRawValue(kind);
    if (!known) {
        throw ProjectDecodingError("The service kind \"" + PerceivedText::singleLine(kind).toStdString() +
                                   "\" is not known.");
    }
    read.kind = *known;
    read.version = ProjectFields::text(json, "version").value_or(QStringLiteral("Default"));
    read.database = ProjectFields::text(json, "database");
    read.autoStart = ProjectFields::flag(json, "autoStart").value_or(false);
    read.validate();
    service = std::move(read);
}

} // namespace kiv
