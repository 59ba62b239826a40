#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"

#include <map>
#include <set>

#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include "core/externaldb/connections/ExternalDatabaseBuiltInAccounts.h"
#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseSqlText.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString countPrefix = u"SELECT COUNT(*) FROM "_s;
const QString unlimitedStatements = u"-c statement_timeout=0 -c lock_timeout=10000"_s;
constexpr double restoreLimit = 1'800;
constexpr std::int64_t outputLimit = 2'000'000;

const std::set<QString> &mysqlRemoved()
{
    static const std::set<QString> names{u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s,
                                         u"MYSQL_UNIX_PORT"_s};
    return names;
}

bool isPostgres(const ServiceInstance &instance)
{
    return instance.kind == ServiceKind::postgresql;
}

QString mysqlClient(const ServiceInstance &instance)
{
    return instance.kind == ServiceKind::mysql ? u"mysql"_s : u"mariadb"_s;
}

QStringList mysqlArguments(const ServiceInstance &instance, const DataRoot &root)
{
    return ServiceDatabaseCredentials::mysqlArguments(instance, root) +
           QStringList{u"--binary-mode"_s, u"--local-infile=0"_s, u"--batch"_s, u"--raw"_s,
                       u"--skip-column-names"_s};
}

QString accountText(const QString &user, const QString &host)
{
    return u'\'' + user + u"'@'"_s + host + u'\'';
}

} // namespace

EnvironmentMap ExternalDatabaseCopyTarget::pgEnvironment() const
{
    // An import makes roles and databases of every owner: the superuser's work, over the private socket.
    EnvironmentMap environment = PostgresRoles::superuserLogin(instance);
    environment.insert({
        {u"PGDATABASE"_s, u"postgres"_s},
        {u"PGPASSFILE"_s, ServiceLaunch::emptyPasswordFile()},
        {u"PGSERVICEFILE"_s, u"/dev/null"_s},
        {u"PGCONNECT_TIMEOUT"_s, u"5"_s},
        {u"PGOPTIONS"_s, u"-c statement_timeout=120000 -c lock_timeout=10000"_s},
    });
    for (const auto &[name, value] : PostgresRuntimeEnvironment::forExecutable(binary)) {
        environment[name] = value;
    }
    return environment;
}

QString ExternalDatabaseCopyTarget::tool(const QString &name) const
{
    const QString path = QFileInfo(binary).absolutePath() + u'/' + name;
    if (!KIVPaths::isExecutableFile(path)) {
        throw KIVError(u"The installed database package is missing "_s + name + u'.');
    }
    return path;
}

QString ExternalDatabaseCopyTarget::safeErrorCode(const QString &errorOutput)
{
    static const QRegularExpression errorLine(u"^ERROR ([0-9]{1,6}) \\(([0-9A-Z]{5})\\)"_s,
                                              QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = errorLine.match(errorOutput);
    if (!match.hasMatch()) {
        return {};
    }
    return u", database code "_s + match.captured(1) + u", SQLSTATE "_s + match.captured(2);
}

QString ExternalDatabaseCopyTarget::serverAnswer(const QString &errorOutput)
{
    // The server's own error lines, not the client's warnings; bounded, as a log line is.
    static const QRegularExpression errorLine(u"^(ERROR|DETAIL:|HINT:)"_s);
    // psql names where in its input a statement failed before the server's words.
    static const QRegularExpression inputPlace(u"^psql:\\S*:[0-9]+: "_s);
    QStringList lines;
    for (const QString &line : errorOutput.split(u'\n')) {
        const QString trimmed = line.trimmed().remove(inputPlace);
        if (errorLine.match(trimmed).hasMatch() && lines.size() < 5) {
            lines << trimmed.left(500);
        }
    }
    return lines.isEmpty() ? QString() : u"\n"_s + lines.join(u'\n');
}

QCoro::Task<QString> ExternalDatabaseCopyTarget::query(QString sql, std::optional<QString> database,
                                                       CancellationToken cancel) const
{
    const bool counting = sql.startsWith(countPrefix);
    ProcessRunner::Request request;
    if (isPostgres(instance)) {
        request.executable = tool(u"psql"_s);
        request.arguments = {u"-X"_s, u"--no-password"_s, u"-t"_s, u"-A"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s};
        request.environment = pgEnvironment();
        if (counting) {
            request.environment[u"PGOPTIONS"_s] = unlimitedStatements;
        }
        if (database) {
            request.environment[u"PGDATABASE"_s] = *database;
        }
        request.removingEnvironment = {u"PGPASSWORD"_s, u"PGSERVICE"_s, u"PGHOSTADDR"_s};
    } else {
        request.executable = tool(mysqlClient(instance));
        request.arguments = mysqlArguments(instance, root);
        request.environment = {{u"MYSQL_TEST_LOGIN_FILE"_s, u"/dev/null"_s}};
        request.removingEnvironment = mysqlRemoved();
    }
    request.timeout = counting ? 1'800 : 150;
    request.outputLimit = outputLimit;
    request.standardInput = (sql + u";\n"_s).toUtf8();
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    if (result.exitCode != 0) {
        throw KIVError(u"The database could not complete the requested operation (status "_s +
                       QString::number(result.exitCode) + safeErrorCode(result.stderr) +
                       u"). The original installation is unchanged."_s + serverAnswer(result.stderr));
    }
    co_return result.stdout.trimmed();
}

QCoro::Task<> ExternalDatabaseCopyTarget::prepare(ExternalDatabaseCopyMetadata metadata,
                                                  bool preserveAccounts, CancellationToken cancel) const
{
    if (isPostgres(instance)) {
        for (const ExternalDatabaseCopyExtension &extension : metadata.extensions) {
            QCoro::Task<QString> checking =
                query(u"SELECT count(*) FROM pg_available_extension_versions WHERE name="_s +
                          ExternalDatabaseSqlText::literal(extension.name, ServiceKind::postgresql) +
                          u" AND version="_s +
                          ExternalDatabaseSqlText::literal(extension.version, ServiceKind::postgresql),
                      std::nullopt, cancel);
            const QString provided = co_await std::move(checking);
            if (provided != u"1"_s) {
                throw KIVError(
                    u"The new PostgreSQL runtime does not provide "_s + extension.name + u' ' +
                    extension.version +
                    u". The source is unchanged; use a compatible extension package before copying."_s);
            }
        }
        if (preserveAccounts) {
            co_return;
        }
        for (const ExternalDatabaseCopyRole &role : metadata.roles) {
            QCoro::Task<QString> creating =
                query(u"CREATE ROLE "_s + ExternalDatabaseSqlText::postgresIdentifier(role.name) +
                          u" NOLOGIN "_s + (role.inherit ? u"INHERIT"_s : u"NOINHERIT"_s) +
                          u" NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS"_s,
                      std::nullopt, cancel);
            co_await std::move(creating);
        }
        for (const ExternalDatabaseCopyMembership &membership : metadata.memberships) {
            QCoro::Task<QString> granting =
                query(u"GRANT "_s + ExternalDatabaseSqlText::postgresIdentifier(membership.role) + u" TO "_s +
                          ExternalDatabaseSqlText::postgresIdentifier(membership.member) +
                          (membership.admin ? u" WITH ADMIN OPTION"_s : QString()),
                      std::nullopt, cancel);
            co_await std::move(granting);
        }
        co_return;
    }
    {
        QCoro::Task<QString> pausing = query(u"SET GLOBAL event_scheduler=OFF"_s, std::nullopt, cancel);
        co_await std::move(pausing);
    }
    if (preserveAccounts) {
        co_return;
    }
    for (const ExternalDatabaseCopyAccount &account : metadata.accounts) {
        ExternalDatabaseCopyPolicy::validateAccount(account);
        // A fresh random password used nowhere else, and the account locked: it only carries
        // ownership and privileges.
        QCoro::Task<QString> creating =
            query(u"CREATE USER "_s + accountText(account.user, account.host) + u" IDENTIFIED BY '"_s +
                      QUuid::createUuid().toString(QUuid::WithoutBraces) + u"' ACCOUNT LOCK"_s,
                  std::nullopt, cancel);
        co_await std::move(creating);
    }
    if (instance.kind != ServiceKind::mariaDB) {
        co_return; // only MariaDB sources list roles of their own
    }
    // A role cannot sign in; which accounts enable it is not copied.
    for (const ExternalDatabaseCopyRole &role : metadata.roles) {
        ExternalDatabaseCopyPolicy::validateRole(role.name);
        // Every server of the source's line has it built in, and refuses to make it.
        if (ExternalDatabaseBuiltInAccounts::isBuiltInRole(role.name)) {
            continue;
        }
        QCoro::Task<QString> creating = query(
            u"CREATE ROLE "_s + ExternalDatabaseSqlText::mysqlIdentifier(role.name), std::nullopt, cancel);
        co_await std::move(creating);
    }
}

QCoro::Task<> ExternalDatabaseCopyTarget::applyPermissions(ExternalDatabaseCopyMetadata metadata,
                                                           CancellationToken cancel) const
{
    if (isPostgres(instance)) {
        co_return;
    }
    // Grantees as the privilege tables print them, with the name a GRANT statement takes.
    std::map<QString, QString> grantees;
    for (const ExternalDatabaseCopyAccount &account : metadata.accounts) {
        grantees[accountText(account.user, account.host)] = accountText(account.user, account.host);
    }
    if (instance.kind == ServiceKind::mariaDB) {
        for (const ExternalDatabaseCopyRole &role : metadata.roles) {
            // MariaDB prints a role as 'role'@'' but reads that text as an account with an empty host.
            grantees[accountText(role.name, QString())] = ExternalDatabaseSqlText::mysqlIdentifier(role.name);
        }
    }
    for (const ExternalDatabaseCopyGrant &grant : metadata.grants) {
        const auto grantee = grantees.find(grant.grantee);
        if (!ExternalDatabaseCopyPolicy::mysqlPrivileges(instance.kind).contains(grant.privilege) ||
            grantee == grantees.end()) {
            throw KIVError(u"An imported privilege could not be verified."_s);
        }
        const QString object =
            ExternalDatabaseSqlText::mysqlIdentifier(grant.database) + u'.' +
            (grant.table ? ExternalDatabaseSqlText::mysqlIdentifier(*grant.table) : u"*"_s);
        const QString column = grant.column
                                   ? u" ("_s + ExternalDatabaseSqlText::mysqlIdentifier(*grant.column) + u')'
                                   : QString();
        QCoro::Task<QString> granting =
            query(u"GRANT "_s + grant.privilege + column + u" ON "_s + object + u" TO "_s + grantee->second +
                      (grant.grantable ? u" WITH GRANT OPTION"_s : QString()),
                  std::nullopt, cancel);
        co_await std::move(granting);
    }
}

QCoro::Task<> ExternalDatabaseCopyTarget::restoreMySQL(QString file, CancellationToken cancel) const
{
    const QString client = tool(mysqlClient(instance));
    QCoro::Task<> restoring = ExternalDatabaseCopyFiles::restore(client, mysqlArguments(instance, root),
                                                                 std::move(file), restoreLimit, cancel);
    co_await std::move(restoring);
}

QCoro::Task<> ExternalDatabaseCopyTarget::restoreMySQLFrom(std::shared_ptr<FileDescriptor> input,
                                                           CancellationToken cancel) const
{
    // A local, so a missing client closes the pipe now and the writer sees the end.
    std::shared_ptr<FileDescriptor> inputEnd = std::move(input);
    const QString client = tool(mysqlClient(instance));
    QCoro::Task<> restoring = ExternalDatabaseCopyFiles::restoreFrom(
        client, mysqlArguments(instance, root), std::move(inputEnd), restoreLimit, cancel);
    co_await std::move(restoring);
}

QCoro::Task<> ExternalDatabaseCopyTarget::restorePostgres(QString file, QString database,
                                                          CancellationToken cancel) const
{
    Q_UNUSED(database);
    ProcessRunner::Request request = pgRestoreRequest();
    request.arguments << file;
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
}

QCoro::Task<> ExternalDatabaseCopyTarget::restorePostgresFrom(std::shared_ptr<FileDescriptor> input,
                                                              CancellationToken cancel) const
{
    // A local, so a missing client closes the pipe now and the writer sees the end.
    std::shared_ptr<FileDescriptor> inputEnd = std::move(input);
    ProcessRunner::Request request = pgRestoreRequest();
    request.standardInputPipe = std::move(inputEnd);
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
}

ProcessRunner::Request ExternalDatabaseCopyTarget::pgRestoreRequest() const
{
    ProcessRunner::Request request;
    request.executable = tool(u"pg_restore"_s);
    request.arguments = {u"--host="_s + ServiceLaunch::socketDirectory(instance),
                         u"--port="_s + QString::number(instance.port),
                         u"--username="_s + PostgresRoles::superuser(instance.managedUsername),
                         u"--no-password"_s,
                         u"--dbname=template1"_s,
                         u"--create"_s,
                         u"--clean"_s,
                         u"--if-exists"_s,
                         u"--no-tablespaces"_s,
                         u"--exit-on-error"_s};
    request.environment = pgEnvironment();
    request.environment[u"PGOPTIONS"_s] = unlimitedStatements;
    request.removingEnvironment = {u"PGPASSWORD"_s, u"PGSERVICE"_s, u"PGHOSTADDR"_s, u"PGOPTIONS"_s};
    request.timeout = restoreLimit;
    request.outputLimit = outputLimit;
    return request;
}

QCoro::Task<std::vector<ExternalDatabaseCopyTable>>
ExternalDatabaseCopyTarget::inventory(QStringList names, CancellationToken cancel) const
{
    // The query function owns a copy of the target, so it does not depend on this frame.
    ExternalDatabaseCopySource::QueryFunction bound = [target = *this,
                                                       cancel](QString sql, std::optional<QString> database) {
        return target.query(std::move(sql), std::move(database), cancel);
    };
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> reading =
        ExternalDatabaseCopySource::inventory(instance.kind, std::move(names), std::move(bound), cancel);
    co_return co_await std::move(reading);
}

} // namespace kiv
