#include "core/services/engines/ServiceRuntimeMigrationVerification.h"

#include <nlohmann/json.hpp>

#include <QFileInfo>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"

namespace kiv::ServiceRuntimeMigrationVerification {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype mostDatabases = 4'096;
constexpr qsizetype mostLibraries = 4'096;

/// A value inside single quotes of a libpq connection text.
QString connectionValue(QString text)
{
    return text.replace(u"\\"_s, u"\\\\"_s).replace(u"'"_s, u"\\'"_s);
}

/// The rows of a query, asked for as one JSON array so that no value can break the listing.
QCoro::Task<QStringList> rows(QString query, QString database, ServiceInstance instance, QString client,
                              CancellationToken cancel)
{
    const QString wrapped =
        u"SELECT COALESCE(json_agg(value), '[]'::json)::text FROM ("_s + query + u") AS records(value)"_s;
    const QString answer = co_await execute(wrapped, database, instance, client, cancel);
    const QByteArray bytes = answer.toUtf8();
    co_return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size()).get<QStringList>();
}

QCoro::Task<> verifyPostgres(ServiceInstance instance, QString client, CancellationToken cancel)
{
    const QStringList databases = co_await rows(
        u"SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname"_s,
        u"postgres"_s, instance, client, cancel);
    if (databases.size() > mostDatabases) {
        throw KIVError(u"This PostgreSQL server has too many databases to verify automatically. The existing "
                       u"runtime was retained."_s);
    }
    for (const QString &database : databases) {
        cancel.throwIfCancelled();
        const QStringList missing = co_await rows(
            u"SELECT e.extname || ' ' || e.extversion FROM pg_extension e WHERE NOT EXISTS (SELECT 1 FROM "
            u"pg_available_extension_versions v WHERE v.name=e.extname AND v.version=e.extversion)"_s,
            database, instance, client, cancel);
        if (!missing.isEmpty()) {
            throw KIVError(
                u"The standalone PostgreSQL runtime does not include the installed extension versions: "_s +
                missing.join(u", "_s) + u". The existing runtime and database were restored."_s);
        }
        const QStringList libraries =
            co_await rows(u"SELECT DISTINCT p.probin FROM pg_proc p JOIN pg_language l ON l.oid=p.prolang "
                          u"WHERE l.lanname='c' "
                          u"AND p.probin IS NOT NULL AND p.probin <> '-' ORDER BY p.probin"_s,
                          database, instance, client, cancel);
        if (libraries.size() > mostLibraries) {
            throw KIVError(
                u"This PostgreSQL database has too many native libraries to verify automatically."_s);
        }
        for (const QString &library : libraries) {
            if (!library.startsWith(u"$libdir/"_s) || library.contains(u".."_s) ||
                library.contains(QChar(0))) {
                throw KIVError(
                    u"This PostgreSQL database uses a custom native library outside its runtime. The "
                    u"existing runtime and database were retained."_s);
            }
            QString literal = library;
            literal.replace(u"\\"_s, u"\\\\"_s).replace(u"'"_s, u"''"_s);
            // A library missing from the new runtime fails here with the server's own words.
            co_await execute(u"LOAD E'"_s + literal + u"'"_s, database, instance, client, cancel);
        }
    }
}

} // namespace

QCoro::Task<QString> execute(QString sql, QString database, ServiceInstance instance, QString client,
                             CancellationToken cancel)
{
    // LOAD and the checks of every database are the superuser's: over the private socket.
    const EnvironmentMap login = PostgresRoles::superuserLogin(instance);
    const QString connection = u"host='"_s + connectionValue(login.at(u"PGHOST"_s)) + u"' port='"_s +
                               QString::number(instance.port) + u"' user='"_s +
                               connectionValue(login.at(u"PGUSER"_s)) + u"' dbname='"_s +
                               connectionValue(database) + u"' connect_timeout='5'"_s;
    ProcessRunner::Request request{.executable = client,
                                   .arguments = {u"-X"_s, u"--no-password"_s, u"--dbname"_s, connection,
                                                 u"-At"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql},
                                   .timeout = 30,
                                   .outputLimit = 2'000'000};
    request.environment = PostgresRuntimeEnvironment::forExecutable(client);
    for (const auto &[name, value] : login) {
        request.environment[name] = value;
    }
    request.environment[u"PGDATABASE"_s] = database;
    request.environment[u"PGPASSFILE"_s] = ServiceLaunch::emptyPasswordFile();
    request.environment[u"PGSERVICEFILE"_s] = u"/dev/null"_s;
    request.environment[u"PGOPTIONS"_s] = QString();
    request.environment[u"PGCONNECT_TIMEOUT"_s] = u"5"_s;
    request.removingEnvironment = {u"PGHOSTADDR"_s, u"PGSERVICE"_s, u"PGPASSWORD"_s,   u"PGSSLMODE"_s,
                                   u"PGSSLKEY"_s,   u"PGSSLCERT"_s, u"PGSSLROOTCERT"_s};
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

QCoro::Task<> verify(ServiceInstance instance, QString executable, DataRoot root, CancellationToken cancel)
{
    const QString bin = QFileInfo(executable).absolutePath();
    switch (instance.kind) {
    case ServiceKind::postgresql:
        co_await verifyPostgres(instance, bin + u"/psql"_s, cancel);
        co_return;
    case ServiceKind::mysql:
    case ServiceKind::mariaDB: {
        ProcessRunner::Request request{
            .executable = bin + (instance.kind == ServiceKind::mysql ? u"/mysql"_s : u"/mariadb"_s),
            .arguments = ServiceDatabaseCredentials::mysqlArguments(instance, root),
            .timeout = 20,
            .outputLimit = 2'000'000};
        request.arguments << u"--batch"_s << u"--skip-column-names"_s << u"--execute"_s << u"SELECT 1"_s;
        request.environment[u"MYSQL_TEST_LOGIN_FILE"_s] = u"/dev/null"_s;
        request.removingEnvironment = {u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s,
                                       u"MYSQL_UNIX_PORT"_s};
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
        result.requireSuccess();
        co_return;
    }
    default:
        co_return;
    }
}

} // namespace kiv::ServiceRuntimeMigrationVerification
