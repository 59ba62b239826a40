#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <nlohmann/json.hpp>

#include "core/externaldb/connections/DatabaseServerRelease.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabasePostgresAuthPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/foundation/JsonQt.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

/// The temporary source server as a database on this machine, reached over loopback TCP.
ExternalDatabaseConnection loopbackConnection(const ServiceInstance &source, QString username,
                                              QString database, std::optional<QString> versionHint)
{
    ExternalDatabaseConnection connection;
    connection.id = QUuid::createUuid();
    connection.name = source.name;
    connection.kind = source.kind;
    connection.host = u"127.0.0.1"_s;
    connection.port = source.port;
    connection.username = std::move(username);
    connection.database = std::move(database);
    connection.owner = u"KIV"_s;
    connection.versionHint = std::move(versionHint);
    return connection;
}

} // namespace

QCoro::Task<ExternalDatabasePostgresAuthPolicy> ServiceMigrationManager::inspectPostgresAuthentication(
    ServiceInstance source, ExternalDatabaseClient::VerifiedRuntime runtime, CancellationToken cancel)
{
    requireUnchangedPackage(runtime);
    // The access rules' file is a setting only the superuser may read: the private socket.
    ExternalDatabaseConnection connection = loopbackConnection(
        source, PostgresRoles::superuser(source.managedUsername), u"postgres"_s, source.version);
    connection.socketPath = ServiceLaunch::socketDirectory(source);
    const ExternalDatabaseClient::Context context{.servicesRoot = m_services->root().path(),
                                                  .configuration = m_configuration};
    // The superuser is trusted on the private socket, so no password is sent.
    QCoro::Task<QString> listing = ExternalDatabaseClient::query(
        u"SELECT COALESCE(json_agg(rolname ORDER BY rolname),'[]') FROM pg_roles WHERE rolname !~ '^pg_'"_s,
        connection, QString(), context, 150, runtime, cancel);
    const QString answer = co_await std::move(listing);
    const QByteArray bytes = answer.toUtf8();
    QStringList roles;
    for (const nlohmann::json &role : nlohmann::json::parse(bytes.begin(), bytes.end())) {
        roles << role.get<QString>();
    }
    QCoro::Task<ExternalDatabasePostgresAuthPolicy> inspecting =
        ExternalDatabasePostgresAuthPolicy::inspect(connection, roles, context, QString(), runtime, cancel);
    co_return co_await std::move(inspecting);
}

QCoro::Task<ExternalDatabaseAccountHandoff> ServiceMigrationManager::inspectMySQLAccounts(
    ServiceInstance source, ExternalDatabaseClient::VerifiedRuntime runtime, CancellationToken cancel)
{
    requireUnchangedPackage(runtime);
    const DataRoot root = m_services->root();
    const ServiceDatabaseCredentials::Credentials credentials =
        ServiceDatabaseCredentials::readMySQL(source, root);
    QCoro::Task<QString> probing = DatabaseServerRelease::of(runtime.executable, cancel);
    const QString serverRelease = co_await std::move(probing);
    const ExternalDatabaseConnection connection =
        loopbackConnection(source, credentials.username, QString(), serverRelease);
    // The management account is KIV's own: the destination gets a fresh one of its own.
    const std::optional<QString> excluded = ServiceDatabaseCredentials::hasManagedMySQL(source, root)
                                                ? std::optional<QString>(credentials.username)
                                                : std::nullopt;
    const ExternalDatabaseClient::Context context{.servicesRoot = root.path(),
                                                  .configuration = m_configuration};
    // The connection-bound inventory passes its own refusals and a cancellation on, and words
    // every other failure as the administrator-account sentence.
    QCoro::Task<ExternalDatabaseAccountHandoff> reading = ExternalDatabaseAccountHandoff::inspect(
        connection, credentials.password, context, excluded, runtime, cancel);
    co_return co_await std::move(reading);
}

} // namespace kiv
