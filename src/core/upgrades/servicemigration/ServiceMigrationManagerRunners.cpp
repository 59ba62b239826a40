#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/upgrades/servicemigration/ServiceMigrationEngineSupport.h"

namespace kiv {

using namespace Qt::StringLiterals;

QCoro::Task<QString> ServiceMigrationManager::pg(QString sql, QString database, ServiceInstance item,
                                                 ExternalDatabaseClient::VerifiedRuntime runtime,
                                                 CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.environment = PostgresRuntimeEnvironment::forExecutable(runtime.executable);
    // Roles, grants and every database are the superuser's to read and make: the private socket.
    EnvironmentMap connection = PostgresRoles::superuserLogin(item);
    connection.insert({
        {u"PGDATABASE"_s, database},
        {u"PGPASSFILE"_s, ServiceLaunch::emptyPasswordFile()},
        {u"PGSERVICEFILE"_s, u"/dev/null"_s},
        {u"PGOPTIONS"_s, u"-c statement_timeout=120000 -c lock_timeout=10000"_s},
    });
    for (const auto &[name, value] : connection) {
        request.environment[name] = value;
    }
    request.executable = runtime.tool(u"psql"_s, ServiceKind::postgresql);
    request.arguments = {u"-X"_s, u"--no-password"_s, u"-t"_s, u"-A"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s};
    request.removingEnvironment = {u"PGPASSWORD"_s, u"PGSERVICE"_s, u"PGHOSTADDR"_s};
    request.timeout = 150;
    request.outputLimit = MigrationEngine::outputLimit;
    request.standardInput = MigrationEngine::statementInput(sql);
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

QCoro::Task<QString> ServiceMigrationManager::mysql(QString sql, ServiceInstance item,
                                                    ExternalDatabaseClient::VerifiedRuntime runtime,
                                                    DataRoot root, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = runtime.tool(MigrationEngine::mysqlClient(item.kind), item.kind);
    request.arguments = ServiceDatabaseCredentials::mysqlArguments(item, root) +
                        QStringList{u"--batch"_s, u"--raw"_s, u"--skip-column-names"_s};
    request.standardInput = MigrationEngine::statementInput(sql);
    request.environment = MigrationEngine::mysqlEnvironment();
    request.removingEnvironment = MigrationEngine::mysqlRemovedEnvironment();
    request.timeout = MigrationEngine::mysqlTimeout;
    request.outputLimit = MigrationEngine::outputLimit;
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

} // namespace kiv
