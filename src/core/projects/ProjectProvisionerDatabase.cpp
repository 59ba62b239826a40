// Creating a project's database inside the instance that serves it.
#include "core/projects/ProjectProvisioner.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr std::int64_t clientOutputLimit = 2'000'000;

/// The name goes into SQL text and onto a command line unquoted by any shell, so only the shape
/// that the declaration check accepts may reach the clients; this holds even for a caller that
/// skipped that check.
void requireSafeName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9_]{0,62}\\z"));
    if (!pattern.match(name).hasMatch()) {
        throw KIVError(
            QStringLiteral("Choose a new project database name using letters, numbers and underscores, "
                           "not an engine's system database."));
    }
}

ProcessRunner::Request mysqlCreation(const QString &client, const ServiceInstance &instance,
                                     const DataRoot &root, const QString &name)
{
    ProcessRunner::Request request;
    request.executable = client;
    request.arguments = ServiceDatabaseCredentials::mysqlArguments(instance, root);
    request.arguments.append(QStringLiteral("--execute=CREATE DATABASE IF NOT EXISTS `") + name + u'`');
    // Neither a login file nor a password, host or port from the app's own environment may
    // redirect the client away from the instance's management account.
    request.environment = {{QStringLiteral("MYSQL_TEST_LOGIN_FILE"), QStringLiteral("/dev/null")}};
    request.removingEnvironment = {QStringLiteral("MYSQL_PWD"), QStringLiteral("MYSQL_HOST"),
                                   QStringLiteral("MYSQL_TCP_PORT"), QStringLiteral("MYSQL_UNIX_PORT")};
    request.timeout = 15;
    request.outputLimit = clientOutputLimit;
    return request;
}

ProcessRunner::Request postgresRequest(const QString &client, const QString &server, QStringList arguments,
                                       double timeout)
{
    ProcessRunner::Request request;
    request.executable = client;
    request.arguments = std::move(arguments);
    request.environment = PostgresRuntimeEnvironment::forExecutable(server);
    // The user's password and service files must not change whom the client signs in as.
    request.environment[QStringLiteral("PGPASSFILE")] = ServiceLaunch::emptyPasswordFile();
    request.environment[QStringLiteral("PGSERVICEFILE")] = QStringLiteral("/dev/null");
    request.removingEnvironment = {QStringLiteral("PGPASSWORD"), QStringLiteral("PGSERVICE"),
                                   QStringLiteral("PGHOSTADDR"), QStringLiteral("PGOPTIONS")};
    request.timeout = timeout;
    request.outputLimit = clientOutputLimit;
    return request;
}

} // namespace

QCoro::Task<> ProjectProvisioner::prepareDatabase(QString name, ServiceInstance instance,
                                                  CancellationToken cancel)
{
    const ServiceKind kind = instance.kind;
    if (kind != ServiceKind::mysql && kind != ServiceKind::mariaDB && kind != ServiceKind::postgresql) {
        co_return;
    }
    requireSafeName(name);
    const std::optional<QString> server = m_services->executable(instance);
    if (!server) {
        throw KIVError(QStringLiteral("The database runtime is unavailable."));
    }
    const QString folder = QFileInfo(*server).absolutePath() + u'/';

    if (kind != ServiceKind::postgresql) {
        const QString client =
            folder + (kind == ServiceKind::mysql ? QStringLiteral("mysql") : QStringLiteral("mariadb"));
        ProcessRunner::Request creation = mysqlCreation(client, instance, m_services->root(), name);
        const ProcessResult created = co_await ProcessRunner::run(std::move(creation), cancel);
        created.requireSuccess();
        co_return;
    }

    const QString port = QString::number(instance.port);
    const QString user = instance.managedUsername;
    const QStringList checkArguments = {
        QStringLiteral("-X"),   QStringLiteral("--no-password"),
        QStringLiteral("-h"),   QStringLiteral("127.0.0.1"),
        QStringLiteral("-p"),   port,
        QStringLiteral("-U"),   user,
        QStringLiteral("-d"),   QStringLiteral("postgres"),
        QStringLiteral("-tAc"), QStringLiteral("SELECT 1 FROM pg_database WHERE datname='") + name + u'\''};
    ProcessRunner::Request check =
        postgresRequest(folder + QStringLiteral("psql"), *server, checkArguments, 10);
    const ProcessResult checked = co_await ProcessRunner::run(std::move(check), cancel);
    checked.requireSuccess();
    if (checked.stdout.trimmed() == QStringLiteral("1")) {
        co_return;
    }
    const QStringList createArguments = {QStringLiteral("--no-password"),
                                         QStringLiteral("-h"),
                                         QStringLiteral("127.0.0.1"),
                                         QStringLiteral("-p"),
                                         port,
                                         QStringLiteral("-U"),
                                         user,
                                         name};
    ProcessRunner::Request creation =
        postgresRequest(folder + QStringLiteral("createdb"), *server, createArguments, 15);
    const ProcessResult created = co_await ProcessRunner::run(std::move(creation), cancel);
    created.requireSuccess();
}

} // namespace kiv
