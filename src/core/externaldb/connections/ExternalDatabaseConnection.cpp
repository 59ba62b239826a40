#include "core/externaldb/connections/ExternalDatabaseConnection.h"

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

namespace {

bool isEngine(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql;
}

bool isBlank(const QString &text)
{
    for (const QChar character : text) {
        if (!character.isSpace()) {
            return false;
        }
    }
    return true;
}

qsizetype utf8Length(const QString &text)
{
    return text.toUtf8().size();
}

std::optional<QString> optionalText(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<QString>();
}

} // namespace

QString currentLoginName()
{
    if (const passwd *entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return QString::fromUtf8(entry->pw_name);
    }
    return qEnvironmentVariable("USER");
}

ExternalDatabaseConnection
ExternalDatabaseConnection::make(QUuid id, QString name, ServiceKind kind, QString host,
                                 std::optional<std::int64_t> port, std::optional<QString> socketPath,
                                 std::optional<QString> username, std::optional<QString> database,
                                 QString owner, std::optional<QString> versionHint,
                                 std::optional<ExternalDatabaseRecoverySource> recoverySource)
{
    const bool postgres = kind == ServiceKind::postgresql;
    return ExternalDatabaseConnection{
        .id = id,
        .name = std::move(name),
        .kind = kind,
        .host = std::move(host),
        .port = port.value_or(postgres ? 5432 : 3306),
        .socketPath = std::move(socketPath),
        .username = username.value_or(postgres ? currentLoginName() : QStringLiteral("root")),
        .database = database.value_or(postgres ? QStringLiteral("postgres") : QString()),
        .owner = std::move(owner),
        .versionHint = std::move(versionHint),
        .recoverySource = std::move(recoverySource),
    };
}

void ExternalDatabaseConnection::validate() const
{
    if (!isEngine(kind)) {
        throw KIVError(QStringLiteral("Choose MySQL, MariaDB, or PostgreSQL."));
    }
    if (isBlank(name) || utf8Length(name) > 200 || PerceivedText::hasControlCharacter(name)) {
        throw KIVError(QStringLiteral("Enter a name for this connection."));
    }
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("::1") &&
        host != QLatin1String("localhost")) {
        throw KIVError(
            QStringLiteral("Existing database connections must use localhost, 127.0.0.1, or ::1."));
    }
    if (port < 1 || port > 65535) {
        throw KIVError(QStringLiteral("Enter a port between 1 and 65535."));
    }
    if (username.isEmpty() || utf8Length(username) > 128 || PerceivedText::hasControlCharacter(username)) {
        throw KIVError(QStringLiteral("Enter a valid database username."));
    }
    validateDatabaseName(database, kind != ServiceKind::postgresql);
    if (socketPath && (!socketPath->startsWith(QLatin1Char('/')) || utf8Length(*socketPath) > 1024 ||
                       PerceivedText::hasControlCharacter(*socketPath))) {
        throw KIVError(kind == ServiceKind::postgresql
                           ? QStringLiteral("Choose an absolute PostgreSQL socket directory.")
                           : QStringLiteral("Choose an absolute MySQL socket path."));
    }
    if (kind == ServiceKind::postgresql && socketPath && socketPath->contains(QLatin1Char(','))) {
        throw KIVError(QStringLiteral("PostgreSQL socket directories cannot contain commas."));
    }
}

void ExternalDatabaseConnection::validateDatabaseName(const QString &name, bool allowEmpty)
{
    const bool valid = (allowEmpty || !name.isEmpty()) && utf8Length(name) <= 256 &&
                       !name.contains(QLatin1Char('=')) && !name.contains(QLatin1String("://")) &&
                       !name.startsWith(QLatin1Char('-')) && !PerceivedText::hasControlCharacter(name);
    if (!valid) {
        throw KIVError(QStringLiteral("Enter a database name, without connection options or a URL."));
    }
}

QString ExternalDatabaseConnection::endpoint() const
{
    if (usesSocket()) {
        return *socketPath;
    }
    const QString shownHost = host == QLatin1String("::1") ? QStringLiteral("[::1]") : host;
    return shownHost + QLatin1Char(':') + QString::number(port);
}

QString ExternalDatabaseConnection::registryPath(const DataRoot &root)
{
    return root.file(QStringLiteral("external-databases.json"));
}

std::vector<ExternalDatabaseConnection> ExternalDatabaseConnection::decodeList(const QByteArray &bytes)
{
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!document.is_array()) {
        throw KIVError(QStringLiteral("The saved external database connections are not a list."));
    }
    std::vector<ExternalDatabaseConnection> connections;
    for (const nlohmann::json &entry : document) {
        ExternalDatabaseConnection connection;
        connection.id = StoredJson::uuidFrom(entry.at("id").get<QString>());
        connection.name = entry.at("name").get<QString>();
        const std::optional<ServiceKind> kind = serviceKindFromRawValue(entry.at("kind").get<QString>());
        if (!kind) {
            throw KIVError(QStringLiteral("The saved external database connection names an unknown kind."));
        }
        connection.kind = *kind;
        connection.port = entry.at("port").get<std::int64_t>();
        connections.push_back(std::move(connection));
    }
    return connections;
}

void to_json(nlohmann::json &json, const ExternalDatabaseRecoverySource &source)
{
    json = nlohmann::json::object();
    json["dataDirectory"] = source.dataDirectory;
    json["executable"] = source.executable;
    if (source.snapshotFingerprint) {
        json["snapshotFingerprint"] = *source.snapshotFingerprint;
    }
}

void from_json(const nlohmann::json &json, ExternalDatabaseRecoverySource &source)
{
    source.dataDirectory = json.at("dataDirectory").get<QString>();
    source.executable = json.at("executable").get<QString>();
    source.snapshotFingerprint = optionalText(json, "snapshotFingerprint");
}

void to_json(nlohmann::json &json, const ExternalDatabaseConnection &connection)
{
    json = nlohmann::json::object();
    json["id"] = StoredJson::uuid(connection.id);
    json["name"] = connection.name;
    json["kind"] = rawValue(connection.kind);
    json["host"] = connection.host;
    json["port"] = connection.port;
    if (connection.socketPath) {
        json["socketPath"] = *connection.socketPath;
    }
    json["username"] = connection.username;
    json["database"] = connection.database;
    json["owner"] = connection.owner;
    if (connection.versionHint) {
        json["versionHint"] = *connection.versionHint;
    }
    if (connection.recoverySource) {
        json["recoverySource"] = *connection.recoverySource;
    }
}

void from_json(const nlohmann::json &json, ExternalDatabaseConnection &connection)
{
    connection.id = StoredJson::uuidFrom(json.at("id").get<QString>());
    connection.name = json.at("name").get<QString>();
    const std::optional<ServiceKind> kind = serviceKindFromRawValue(json.at("kind").get<QString>());
    if (!kind) {
        throw KIVError(QStringLiteral("The saved external database connection names an unknown kind."));
    }
    connection.kind = *kind;
    connection.host = json.at("host").get<QString>();
    const nlohmann::json &port = json.at("port");
    if (!port.is_number_integer()) {
        throw KIVError(QStringLiteral("The saved external database connection has no whole port number."));
    }
    connection.port = port.get<std::int64_t>();
    connection.socketPath = optionalText(json, "socketPath");
    connection.username = json.at("username").get<QString>();
    connection.database = json.at("database").get<QString>();
    connection.owner = json.at("owner").get<QString>();
    connection.versionHint = optionalText(json, "versionHint");
    const auto source = json.find("recoverySource");
    if (source != json.end() && !source->is_null()) {
        connection.recoverySource = source->get<ExternalDatabaseRecoverySource>();
    } else {
        connection.recoverySource.reset();
    }
}

} // namespace kiv
