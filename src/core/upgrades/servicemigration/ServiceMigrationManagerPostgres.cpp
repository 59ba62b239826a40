#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseSqlText.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FaultInjection.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/upgrades/servicemigration/ServiceMigrationEngineSupport.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

// A source role and a role membership, decoded from the JSON the source server builds; the keys
// are the handoff's, so its strict decoders serve here too.
using Role = ExternalDatabaseAccountHandoff::PostgreSQLRole;
using Grant = ExternalDatabaseAccountHandoff::PostgreSQLMembership;

constexpr std::size_t largestRoleCount = 1'000;
constexpr qsizetype largestPostgresDatabaseCount = 500;
constexpr double postgresMigrationDumpTimeout = 1'800;
const QString maintenance = u"postgres"_s;

QString literal(const QString &value)
{
    return ExternalDatabaseSqlText::literal(value, ServiceKind::postgresql);
}

QString identifier(const QString &name)
{
    return ExternalDatabaseSqlText::postgresIdentifier(name);
}

QString createRoleStatement(const Role &role)
{
    const auto attribute = [](bool granted, const QString &keyword) {
        return granted ? keyword : u"NO"_s + keyword;
    };
    QString statement =
        u"CREATE ROLE "_s + identifier(role.name) + u" WITH "_s +
        QStringList{
            attribute(role.superuser, u"SUPERUSER"_s),   attribute(role.inherit, u"INHERIT"_s),
            attribute(role.createRole, u"CREATEROLE"_s), attribute(role.createDB, u"CREATEDB"_s),
            attribute(role.login, u"LOGIN"_s),           attribute(role.replication, u"REPLICATION"_s),
            attribute(role.bypassRLS, u"BYPASSRLS"_s)}
            .join(u' ') +
        u" CONNECTION LIMIT "_s + QString::number(role.limit);
    if (role.password) {
        statement += u" PASSWORD "_s + literal(*role.password);
    }
    if (role.validUntil) {
        statement += u" VALID UNTIL "_s + literal(*role.validUntil);
    }
    return statement;
}

template <typename Record> std::vector<Record> decodeRecords(const QString &json)
{
    return nlohmann::json::parse(json.toStdString()).get<std::vector<Record>>();
}

/// Every name must be usable as a bare database name on a command line and in a connection
/// environment, where anything else could read as a connection string.
QStringList checkedPostgresDatabases(const QString &json)
{
    static const QRegularExpression name(u"^[A-Za-z_][A-Za-z0-9_$-]{0,62}$"_s);
    const QStringList names = MigrationEngine::decodeTexts(json);
    if (names.size() > largestPostgresDatabaseCount) {
        throw KIVError(
            u"This cluster has more than 500 databases. Use PostgreSQL's migration tools for this cluster."_s);
    }
    for (const QString &candidate : names) {
        if (!name.match(candidate).hasMatch()) {
            throw KIVError(u"Choose a database name containing letters, digits, underscores, dollar signs or "
                           u"hyphens. Connection strings are not accepted."_s);
        }
    }
    return names;
}

/// Runs the roles' statements on the target. The statement holds a password hash, and the
/// server's error text may quote it: no failure says more than the fixed sentence.
QCoro::Task<> createRoles(std::vector<Role> roles, ServiceInstance target,
                          ExternalDatabaseClient::VerifiedRuntime runtime, CancellationToken cancel)
{
    for (const Role &role : roles) {
        bool created = false;
        try {
            QCoro::Task<QString> creating =
                ServiceMigrationManager::pg(createRoleStatement(role), maintenance, target, runtime, cancel);
            co_await std::move(creating);
            created = true;
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
            cancel.throwIfCancelled();
        }
        if (!created) {
            throw KIVError(
                u"A PostgreSQL account could not be recreated in the new server. The source is unchanged; "
                u"review account and authentication compatibility."_s);
        }
    }
}

/// Environment of pg_dump and pg_restore: the program's libraries, no password or service file.
EnvironmentMap toolEnvironment(const QString &server)
{
    EnvironmentMap environment = PostgresRuntimeEnvironment::forExecutable(server);
    environment[u"PGPASSFILE"_s] = ServiceLaunch::emptyPasswordFile();
    environment[u"PGSERVICEFILE"_s] = u"/dev/null"_s;
    return environment;
}

QCoro::Task<> runTool(QString executable, QStringList arguments, QString server, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = toolEnvironment(server);
    request.removingEnvironment = {u"PGPASSWORD"_s, u"PGSERVICE"_s, u"PGHOSTADDR"_s, u"PGOPTIONS"_s};
    request.timeout = postgresMigrationDumpTimeout;
    request.outputLimit = MigrationEngine::outputLimit;
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
}

struct DatabaseCopy
{
    QString database;
    QString dump;
    ServiceInstance source;
    ServiceInstance target;
    ExternalDatabaseClient::VerifiedRuntime runtime;
    CancellationToken cancel;
};

QCoro::Task<> requireExtensions(DatabaseCopy copy)
{
    QCoro::Task<QString> listing = ServiceMigrationManager::pg(
        u"SELECT COALESCE(json_agg(extname),'[]') FROM pg_extension WHERE extname <> "
        u"'plpgsql'"_s,
        copy.database, copy.source, copy.runtime, copy.cancel);
    const QStringList extensions = MigrationEngine::decodeTexts(co_await std::move(listing));
    for (const QString &extension : extensions) {
        QCoro::Task<QString> checking = ServiceMigrationManager::pg(
            u"SELECT count(*) FROM pg_available_extensions WHERE name="_s + literal(extension), maintenance,
            copy.target, copy.runtime, copy.cancel);
        const QString provided = co_await std::move(checking);
        if (provided != u"1"_s) {
            throw KIVError(u"The destination is missing PostgreSQL extension "_s + extension +
                           u". Install its matching-major binaries before migrating. The original service is "
                           u"unchanged."_s);
        }
    }
}

QCoro::Task<> dumpAndRestore(DatabaseCopy copy)
{
    const QString server = copy.runtime.executable;
    const QString user = u"--username="_s + PostgresRoles::superuser(copy.source.managedUsername);
    const QStringList dumping{u"--host="_s + ServiceLaunch::socketDirectory(copy.source),
                              user,
                              u"--no-password"_s,
                              u"--port="_s + QString::number(copy.source.port),
                              u"--format=custom"_s,
                              u"--file="_s + copy.dump,
                              u"--dbname="_s + copy.database};
    MigrationEngine::createPrivateFile(copy.dump);
    QCoro::Task<> dumped =
        runTool(copy.runtime.tool(u"pg_dump"_s, ServiceKind::postgresql), dumping, server, copy.cancel);
    co_await std::move(dumped);
    MigrationEngine::makePrivate(copy.dump);

    // The target was made with the source's management user name.
    const QStringList restoring{u"--host="_s + ServiceLaunch::socketDirectory(copy.target),
                                user,
                                u"--no-password"_s,
                                u"--port="_s + QString::number(copy.target.port),
                                u"--dbname=template1"_s,
                                u"--create"_s,
                                u"--clean"_s,
                                u"--if-exists"_s,
                                u"--exit-on-error"_s,
                                copy.dump};
    QCoro::Task<> restored =
        runTool(copy.runtime.tool(u"pg_restore"_s, ServiceKind::postgresql), restoring, server, copy.cancel);
    co_await std::move(restored);
}

QCoro::Task<> compare(DatabaseCopy copy)
{
    const QString inventory = u"SELECT COALESCE(json_agg(json_build_array(schemaname,tablename) ORDER BY "
                              u"schemaname,tablename),'[]') "
                              u"FROM pg_tables WHERE schemaname NOT IN ('pg_catalog','information_schema')"_s;
    QCoro::Task<QString> sourceListing =
        ServiceMigrationManager::pg(inventory, copy.database, copy.source, copy.runtime, copy.cancel);
    const QString sourceTables = co_await std::move(sourceListing);
    QCoro::Task<QString> targetListing =
        ServiceMigrationManager::pg(inventory, copy.database, copy.target, copy.runtime, copy.cancel);
    const QString targetTables = co_await std::move(targetListing);
    if (targetTables != sourceTables) {
        throw KIVError(u"The restored table inventory did not match its source. The original is unchanged; "
                       u"recovery files were retained."_s);
    }
    for (const QStringList &table : MigrationEngine::decodeTextRows(sourceTables)) {
        if (table.size() != 2) {
            continue;
        }
        const QString count = u"SELECT count(*) FROM "_s + identifier(table[0]) + u'.' + identifier(table[1]);
        QCoro::Task<QString> sourceCount =
            ServiceMigrationManager::pg(count, copy.database, copy.source, copy.runtime, copy.cancel);
        const QString expected = co_await std::move(sourceCount);
        QCoro::Task<QString> targetCount =
            ServiceMigrationManager::pg(count, copy.database, copy.target, copy.runtime, copy.cancel);
        const QString restored = co_await std::move(targetCount);
        if (restored != expected) {
            throw KIVError(
                u"The restored row count did not match its source. The original is unchanged; recovery "
                u"files were retained."_s);
        }
    }
}

} // namespace

QCoro::Task<> ServiceMigrationManager::migratePostgres(ServiceInstance source, ServiceInstance target,
                                                       ExternalDatabaseClient::VerifiedRuntime runtime,
                                                       QString recovery, EngineContext context)
{
    MigrationEngine::requireUnchangedPackage(runtime);
    const CancellationToken cancel = context.cancel;

    QCoro::Task<QString> tablespaces =
        pg(u"SELECT count(*) FROM pg_tablespace WHERE spcname NOT IN ('pg_default','pg_global')"_s,
           maintenance, source, runtime, cancel);
    const QString externalTablespaces = co_await std::move(tablespaces);
    if (externalTablespaces != u"0"_s) {
        throw KIVError(
            u"This cluster uses external tablespaces. Use PostgreSQL's migration tools to choose their "
            u"new locations; KIV will not reuse source data paths."_s);
    }

    QCoro::Task<QString> roleListing = pg(
        u"SELECT "
        u"COALESCE(json_agg(json_build_object('name',rolname,'superuser',rolsuper,'inherit',rolinherit,"
        u"'createRole',rolcreaterole,'createDB',rolcreatedb,'login',rolcanlogin,'replication',rolreplication,"
        u"'bypassRLS',rolbypassrls,'limit',rolconnlimit,'password',rolpassword,'validUntil',rolvaliduntil)), "
        u"'[]') "
        u"FROM pg_authid WHERE rolname !~ '^pg_' AND rolname NOT IN ("_s +
            literal(source.managedUsername) + u", "_s +
            literal(PostgresRoles::superuser(source.managedUsername)) + u")"_s,
        maintenance, source, runtime, cancel);
    std::vector<Role> roles = decodeRecords<Role>(co_await std::move(roleListing));
    if (roles.size() > largestRoleCount) {
        throw KIVError(
            u"This cluster has more than 1,000 roles. Use PostgreSQL's migration tools for this cluster."_s);
    }
    QCoro::Task<> creating = createRoles(std::move(roles), target, runtime, cancel);
    co_await std::move(creating);

    QCoro::Task<QString> grantListing = pg(
        u"SELECT "
        u"COALESCE(json_agg(json_build_object('role',r.rolname,'member',m.rolname,'admin',a.admin_option)),"
        u"'[]') FROM pg_auth_members a JOIN pg_roles r ON a.roleid=r.oid JOIN pg_roles m ON a.member=m.oid "
        u"WHERE "
        u"m.rolname !~ '^pg_'"_s,
        maintenance, source, runtime, cancel);
    const std::vector<Grant> grants = decodeRecords<Grant>(co_await std::move(grantListing));
    for (const Grant &grant : grants) {
        QCoro::Task<QString> granting =
            pg(u"GRANT "_s + identifier(grant.role) + u" TO "_s + identifier(grant.member) +
                   (grant.admin ? u" WITH ADMIN OPTION"_s : QString()),
               maintenance, target, runtime, cancel);
        co_await std::move(granting);
    }

    QCoro::Task<QString> databaseListing = pg(u"SELECT COALESCE(json_agg(datname ORDER BY datname),'[]') "
                                              u"FROM pg_database WHERE datallowconn AND NOT "
                                              u"datistemplate"_s,
                                              maintenance, source, runtime, cancel);
    const QStringList databases = checkedPostgresDatabases(co_await std::move(databaseListing));
    for (qsizetype position = 0; position < databases.size(); ++position) {
        cancel.throwIfCancelled();
        if (context.progress) {
            context.progress(u"Migrating database "_s + QString::number(position + 1) + u" of "_s +
                             QString::number(databases.size()) + u"…"_s);
        }
        const DatabaseCopy copy{databases[position],
                                recovery + u"/database-"_s + QString::number(position) + u".dump"_s,
                                source,
                                target,
                                runtime,
                                cancel};
        QCoro::Task<> checking = requireExtensions(copy);
        co_await std::move(checking);
        QCoro::Task<> copying = dumpAndRestore(copy);
        co_await std::move(copying);
        QCoro::Task<> comparing = compare(copy);
        co_await std::move(comparing);
        FaultInjection::exitAt("service-migration.database-restored");
    }
}

} // namespace kiv
