#include "core/externaldb/copy/ExternalDatabaseCopySource.h"

#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/externaldb/connections/ExternalDatabaseBuiltInAccounts.h"
#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/ExternalDatabaseSqlText.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"

namespace kiv::ExternalDatabaseCopySource {

using namespace Qt::StringLiterals;

namespace {

const QString countPrefix = u"SELECT COUNT(*) FROM "_s;
constexpr qsizetype largestBatch = 6'000;
constexpr std::size_t largestRoleName = 63;

/// One line of a table-list statement.
struct Entry
{
    QString schema;
    QString table;
    QString kind;
};

void from_json(const nlohmann::json &json, Entry &entry)
{
    entry = {json.at("schema").get<QString>(), json.at("table").get<QString>(),
             json.at("kind").get<QString>()};
}

void throwIfCancelled(const CancellationToken &cancel)
{
    if (cancel.isCancelled()) {
        throw CancellationError();
    }
}

bool holdsRows(ServiceKind kind, const QString &relationKind)
{
    if (kind == ServiceKind::postgresql) {
        return relationKind == u"r"_s || relationKind == u"p"_s || relationKind == u"m"_s;
    }
    return relationKind == u"BASE TABLE"_s;
}

QString tableListStatement(ServiceKind kind, const QString &database)
{
    if (kind == ServiceKind::postgresql) {
        // Only what a copy carries: no temporary tables (of this or any other session), and no
        // materialized view left unpopulated, which holds no rows to count until it is refreshed.
        return u"SELECT json_build_object('schema',n.nspname,'table',c.relname,'kind',c.relkind)::text FROM "
               u"pg_class "
               u"c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname NOT IN "
               u"('pg_catalog','information_schema') "
               u"AND n.nspname NOT LIKE 'pg_toast%' AND c.relkind IN ('r','p','v','m','S') "
               u"AND c.relpersistence <> 't' AND (c.relkind <> 'm' OR c.relispopulated) "
               u"ORDER BY n.nspname,c.relname"_s;
    }
    return u"SELECT JSON_OBJECT('schema',TABLE_SCHEMA,'table',TABLE_NAME,'kind',TABLE_TYPE) FROM "
           u"INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA="_s +
           ExternalDatabaseSqlText::literal(database, kind) + u" ORDER BY TABLE_NAME"_s;
}

QString countStatement(ServiceKind kind, const Entry &entry)
{
    if (kind == ServiceKind::postgresql) {
        return countPrefix + ExternalDatabaseSqlText::postgresIdentifier(entry.schema) + u'.' +
               ExternalDatabaseSqlText::postgresIdentifier(entry.table);
    }
    return countPrefix + ExternalDatabaseSqlText::mysqlIdentifier(entry.schema) + u'.' +
           ExternalDatabaseSqlText::mysqlIdentifier(entry.table);
}

/// A whole non-negative decimal number of 64 bits, or nothing.
std::optional<std::int64_t> nonNegative(const QString &text)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < 0) {
        return std::nullopt;
    }
    return value;
}

using CountMap = std::map<std::pair<QString, QString>, std::int64_t>;

QCoro::Task<> executeBatch(std::vector<std::pair<QString, const Entry *>> batch, QString database,
                           QueryFunction query, CountMap *counts)
{
    if (batch.empty()) {
        co_return;
    }
    QStringList statements;
    for (const auto &[statement, entry] : batch) {
        statements << statement;
    }
    QCoro::Task<QString> running = query(statements.join(u";\n"_s), database);
    const QString output = co_await std::move(running);
    const QStringList lines = output.split(u'\n', Qt::SkipEmptyParts);
    if (lines.size() != statements.size()) {
        throw KIVError(u"The restored row counts could not be verified."_s);
    }
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const std::optional<std::int64_t> count = nonNegative(lines[index]);
        if (!count) {
            throw KIVError(u"A table’s row count could not be verified."_s);
        }
        const Entry &entry = *batch[std::size_t(index)].second;
        (*counts)[{entry.schema, entry.table}] = *count;
    }
}

QCoro::Task<std::vector<ExternalDatabaseCopyTable>>
databaseInventory(ServiceKind kind, QString database, QueryFunction query, CancellationToken cancel)
{
    QCoro::Task<QString> listing = query(tableListStatement(kind, database), database);
    const QString output = co_await std::move(listing);
    std::vector<Entry> kept;
    for (Entry &entry : ExternalDatabaseCopyPolicy::decodeLines<Entry>(output, 10'000)) {
        if (holdsRows(kind, entry.kind)) {
            kept.push_back(std::move(entry));
        }
    }
    CountMap counts;
    std::vector<std::pair<QString, const Entry *>> batch;
    qsizetype batchSize = 0;
    for (const Entry &entry : kept) {
        throwIfCancelled(cancel);
        QString statement = countStatement(kind, entry);
        const qsizetype accounted = statement.toUtf8().size() + 2;
        if (batchSize + accounted > largestBatch) {
            QCoro::Task<> counting = executeBatch(std::exchange(batch, {}), database, query, &counts);
            co_await std::move(counting);
            batchSize = 0;
        }
        batch.emplace_back(std::move(statement), &entry);
        batchSize += accounted;
    }
    QCoro::Task<> counting = executeBatch(std::move(batch), database, query, &counts);
    co_await std::move(counting);

    std::vector<ExternalDatabaseCopyTable> tables;
    for (const Entry &entry : kept) {
        tables.push_back(
            {database, entry.schema, entry.table, entry.kind, counts.at({entry.schema, entry.table})});
    }
    co_return tables;
}

QueryFunction sourceQuery(ExternalDatabaseConnection connection, QString password,
                          ExternalDatabaseClient::Context context, CancellationToken cancel)
{
    // A plain lambda: the coroutine it starts receives copies of everything it needs.
    return [connection = std::move(connection), password = std::move(password), context = std::move(context),
            cancel](QString sql, std::optional<QString> database) {
        return query(std::move(sql), std::move(database), connection, password, context, cancel);
    };
}

/// Ends each answer of a batch: no statement batched here can print it, since every one prints
/// numbers, a time and a number, or JSON, whose strings hold no line break.
const QString answerEnd = u"--kiv-answer-end--"_s;

/// Several statements in one client run, so one connection answers them all: each answer is the
/// output of its statement, trimmed, in order.
QCoro::Task<QStringList> answersOf(QueryFunction query, QStringList statements,
                                   std::optional<QString> database)
{
    QStringList batch;
    for (const QString &statement : statements) {
        batch << statement << u"SELECT '"_s + answerEnd + u'\'';
    }
    QCoro::Task<QString> running = query(batch.join(u";\n"_s), std::move(database));
    const QString output = co_await std::move(running);
    QStringList answers;
    QStringList lines;
    for (const QString &line : output.split(u'\n')) {
        if (line.trimmed() != answerEnd) {
            lines << line;
            continue;
        }
        answers << lines.join(u'\n').trimmed();
        lines.clear();
    }
    if (answers.size() != statements.size()) {
        throw KIVError(u"The source database’s answers could not be read."_s);
    }
    co_return answers;
}

bool isPlainRoleName(const QString &name)
{
    static const QString breaks = u"\n\v\f\r\u0085\u2028\u2029"_s + QChar(0);
    for (const QChar c : name) {
        if (breaks.contains(c)) {
            return false;
        }
    }
    return std::size_t(name.toUtf8().size()) <= largestRoleName;
}

QString quotedDatabase(const QString &database)
{
    return u"‘"_s + database + u"’"_s;
}

/// What one PostgreSQL database adds to the metadata, read in one client run; refuses what an
/// automatic copy cannot carry, in the order the checks are listed.
QCoro::Task<> inspectPostgresDatabase(QueryFunction run, QString database,
                                      ExternalDatabaseCopyMetadata *metadata)
{
    QCoro::Task<QStringList> reading = answersOf(
        run,
        {u"SELECT pg_database_size(current_database())"_s,
         u"SELECT count(*) FROM pg_subscription WHERE subdbid=(SELECT oid FROM pg_database WHERE "
         u"datname=current_database())"_s,
         u"SELECT count(*) FROM pg_foreign_table"_s,
         u"SELECT json_build_object('database',current_database(),'name',extname,'version',extversion)::text "
         u"FROM pg_extension ORDER BY extname"_s,
         u"SELECT json_build_array(n.nspname,c.relname,c.relkind)::text FROM pg_class c JOIN pg_namespace n "
         u"ON n.oid=c.relnamespace WHERE n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname "
         u"NOT LIKE 'pg_toast%' AND c.relkind IN ('r','p','v','m','S') AND c.relpersistence <> 't' "
         u"ORDER BY n.nspname,c.relname"_s},
        database);
    const QStringList answers = co_await std::move(reading);
    const std::optional<std::int64_t> size = nonNegative(answers[0]);
    if (!size || __builtin_add_overflow(metadata->estimatedBytes, *size, &metadata->estimatedBytes)) {
        throw KIVError(u"The database size could not be determined."_s);
    }
    if (answers[1] != u"0"_s) {
        throw KIVError(quotedDatabase(database) +
                       u" has replication subscriptions. Their credentials and "
                       u"external connections require a manual PostgreSQL migration."_s);
    }
    if (answers[2] != u"0"_s) {
        throw KIVError(quotedDatabase(database) +
                       u" contains foreign tables. Their external connections require a manual PostgreSQL "
                       u"migration; KIV will not reconnect them automatically."_s);
    }
    for (ExternalDatabaseCopyExtension &extension :
         ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyExtension>(answers[3], 10'000)) {
        if (!ExternalDatabaseCopyPolicy::postgresBundledExtensions().contains(extension.name)) {
            throw KIVError(
                quotedDatabase(database) + u" needs PostgreSQL extension "_s + extension.name + u' ' +
                extension.version +
                u". Automatic copying currently supports bundled PostgreSQL extensions. Keep using "
                u"this server, or install and migrate this extension with its vendor’s tools."_s);
        }
        metadata->extensions.push_back(std::move(extension));
    }
    for (const QString &line : answers[4].split(u'\n', Qt::SkipEmptyParts)) {
        metadata->schemas << database + u'|' + line;
    }
}

/// The server's identity and the selected databases' size; tables a consistent backup cannot copy refuse it.
QCoro::Task<> inspectMySQLServer(ServiceKind kind, QString list, QueryFunction run,
                                 ExternalDatabaseCopyMetadata *metadata)
{
    {
        QCoro::Task<QString> reading =
            run(kind == ServiceKind::mysql ? u"SELECT CONCAT(@@server_uuid,':',@@version)"_s
                                           : u"SELECT CONCAT(@@server_id,':',@@datadir,':',@@version)"_s,
                std::nullopt);
        metadata->identity = co_await std::move(reading);
    }
    {
        QCoro::Task<QString> sizing = run(u"SELECT COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH),0) FROM "
                                          u"INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA IN ("_s +
                                              list + u')',
                                          std::nullopt);
        const std::optional<std::int64_t> size = nonNegative(co_await std::move(sizing));
        if (!size) {
            throw KIVError(u"The database size could not be determined."_s);
        }
        metadata->estimatedBytes = *size;
    }
    {
        QCoro::Task<QString> engines =
            run(countPrefix + u"INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA IN ("_s + list +
                    u") AND TABLE_TYPE='BASE TABLE' AND ENGINE <> 'InnoDB'"_s,
                std::nullopt);
        const QString otherTables = co_await std::move(engines);
        if (otherTables != u"0"_s) {
            throw KIVError(
                u"The selected databases contain non-InnoDB tables. Automatic copy uses "
                u"transaction-consistent InnoDB backups. Use the existing server directly or copy these "
                u"tables with the vendor’s tools."_s);
        }
    }
}

/// The accounts, and MariaDB's roles, whose ownership and permissions the copy recreates.
QCoro::Task<> inspectMySQLAccounts(ServiceKind kind, QueryFunction run, CancellationToken cancel,
                                   ExternalDatabaseCopyMetadata *metadata)
{
    {
        QString output;
        try {
            // MariaDB lists its roles among the accounts, with an empty host; they are read below.
            QCoro::Task<QString> reading = run(
                u"SELECT JSON_OBJECT('user',User,'host',Host) FROM mysql.user WHERE User NOT IN ('root',"_s +
                    ExternalDatabaseBuiltInAccounts::sqlList() + u")"_s +
                    (kind == ServiceKind::mariaDB ? u" AND is_role='N'"_s : QString()) +
                    u" ORDER BY User,Host"_s,
                std::nullopt);
            output = co_await std::move(reading);
        } catch (const CancellationError &) {
            throw;
        } catch (const std::exception &) {
            throwIfCancelled(cancel);
            throw KIVError(
                u"Use a database administrator account to copy ownership and permissions. This account "
                u"can still connect to its existing databases without copying them."_s);
        }
        metadata->accounts =
            ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyAccount>(output, 1'000);
        for (const ExternalDatabaseCopyAccount &account : metadata->accounts) {
            ExternalDatabaseCopyPolicy::validateAccount(account);
        }
    }
    if (kind == ServiceKind::mariaDB) {
        // A role's privileges pass to every account that enables it, so inherit is always set.
        QCoro::Task<QString> reading =
            run(u"SELECT JSON_OBJECT('name',User,'inherit',JSON_EXTRACT('true','$')) FROM mysql.user WHERE "
                u"is_role='Y' ORDER BY User"_s,
                std::nullopt);
        metadata->roles = ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyRole>(
            co_await std::move(reading), 1'000);
        for (const ExternalDatabaseCopyRole &role : metadata->roles) {
            ExternalDatabaseCopyPolicy::validateRole(role.name);
        }
    }
}

/// The privileges the accounts and roles hold on the selected databases.
QCoro::Task<> inspectMySQLGrants(ServiceKind kind, QString list, QStringList names, QueryFunction run,
                                 ExternalDatabaseCopyMetadata *metadata)
{
    std::set<QString> grantees;
    for (const ExternalDatabaseCopyAccount &account : metadata->accounts) {
        grantees.insert(u'\'' + account.user + u"'@'"_s + account.host + u'\'');
    }
    for (const ExternalDatabaseCopyRole &role : metadata->roles) {
        grantees.insert(u'\'' + role.name + u"'@''"_s); // how the privilege tables name a role
    }
    const std::pair<QString, std::pair<QString, QString>> scopes[] = {
        {u"SCHEMA"_s, {u"NULL"_s, u"NULL"_s}},
        {u"TABLE"_s, {u"TABLE_NAME"_s, u"NULL"_s}},
        {u"COLUMN"_s, {u"TABLE_NAME"_s, u"COLUMN_NAME"_s}},
    };
    for (const auto &[scope, expressions] : scopes) {
        QCoro::Task<QString> reading =
            run(u"SELECT JSON_OBJECT('grantee',GRANTEE,'database',TABLE_SCHEMA,'table',"_s +
                    expressions.first + u",'column',"_s + expressions.second +
                    u",'privilege',PRIVILEGE_TYPE,'grantable',JSON_EXTRACT(IF(IS_GRANTABLE='YES','true','"
                    u"false'),'$'"
                    u")) FROM INFORMATION_SCHEMA."_s +
                    scope + u"_PRIVILEGES WHERE TABLE_SCHEMA IN ("_s + list +
                    u") ORDER BY GRANTEE,TABLE_SCHEMA,PRIVILEGE_TYPE"_s,
                std::nullopt);
        const QString output = co_await std::move(reading);
        for (ExternalDatabaseCopyGrant &grant :
             ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyGrant>(output, 10'000)) {
            if (!grantees.contains(grant.grantee)) {
                continue;
            }
            if (!ExternalDatabaseCopyPolicy::mysqlPrivileges(kind).contains(grant.privilege) ||
                !names.contains(grant.database)) {
                throw KIVError(u"A selected database uses privileges requiring a manual vendor-tool copy."_s);
            }
            metadata->grants.push_back(std::move(grant));
        }
    }
}

} // namespace

void requireSourceSuccess(const ProcessResult &result, ServiceKind kind)
{
    if (result.exitCode == 0 && result.signal == 0) {
        return;
    }
    const QString signIn = ExternalDatabaseClient::signInRefusal(kind);
    if (result.stderr.trimmed() == signIn) {
        throw KIVError(signIn);
    }
    const QString status = result.signal != 0 ? u"signal "_s + QString::number(result.signal)
                                              : u"status "_s + QString::number(result.exitCode);
    throw KIVError(u"The source database could not complete the requested operation ("_s + status +
                   ExternalDatabaseCopyTarget::safeErrorCode(result.stderr) +
                   u"). The original installation is unchanged."_s);
}

QCoro::Task<QString> query(QString sql, std::optional<QString> database,
                           ExternalDatabaseConnection connection, QString password,
                           ExternalDatabaseClient::Context context, CancellationToken cancel)
{
    if (database) {
        connection.database = *database;
    }
    const ServiceKind kind = connection.kind;
    const double timeout = sql.startsWith(countPrefix) ? 1'800 : 30;
    QCoro::Task<ProcessResult> running = ExternalDatabaseClient::invoke(
        ExternalDatabaseClient::mainTool(kind), std::move(connection), std::move(password),
        std::move(context), ExternalDatabaseClient::readingOptions(kind), (sql + u";\n"_s).toUtf8(), timeout,
        std::nullopt, cancel);
    const ProcessResult result = co_await std::move(running);
    requireSourceSuccess(result, kind);
    co_return result.stdout.trimmed();
}

QCoro::Task<std::vector<ExternalDatabaseCopyTable>> inventory(ServiceKind kind, QStringList names,
                                                              QueryFunction query, CancellationToken cancel)
{
    std::vector<ExternalDatabaseCopyTable> tables;
    for (const QString &name : names) {
        QCoro::Task<std::vector<ExternalDatabaseCopyTable>> reading =
            databaseInventory(kind, name, query, cancel);
        std::vector<ExternalDatabaseCopyTable> found = co_await std::move(reading);
        tables.insert(tables.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
    }
    co_return tables;
}

QCoro::Task<std::vector<ExternalDatabaseCopyTable>> inventory(ExternalDatabaseConnection connection,
                                                              QString password, QStringList names,
                                                              ExternalDatabaseClient::Context context,
                                                              CancellationToken cancel)
{
    const ServiceKind kind = connection.kind;
    QueryFunction bound = sourceQuery(std::move(connection), std::move(password), std::move(context), cancel);
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> reading =
        inventory(kind, std::move(names), std::move(bound), cancel);
    co_return co_await std::move(reading);
}

QCoro::Task<ExternalDatabaseCopyMetadata> inspectPostgres(ExternalDatabaseConnection connection,
                                                          QString password, QStringList names,
                                                          ExternalDatabaseClient::Context context,
                                                          CancellationToken cancel)
{
    const QueryFunction run =
        sourceQuery(std::move(connection), std::move(password), std::move(context), cancel);
    ExternalDatabaseCopyMetadata metadata;
    QCoro::Task<QStringList> readingServer = answersOf(
        run,
        {u"SELECT pg_postmaster_start_time()::text || ':' || oid::text FROM pg_database WHERE "
         u"datname=current_database()"_s,
         u"SELECT json_build_object('name',rolname,'inherit',rolinherit)::text FROM pg_roles WHERE "_s +
             ExternalDatabaseBuiltInAccounts::postgresRoleIsOwn(u"rolname"_s) +
             u" AND rolname <> 'kiv' ORDER BY rolname"_s,
         u"SELECT json_build_object('role',r.rolname,'member',m.rolname,'admin',a.admin_option)::text FROM "
         u"pg_auth_members a JOIN pg_roles r ON a.roleid=r.oid JOIN pg_roles m ON a.member=m.oid WHERE "_s +
             ExternalDatabaseBuiltInAccounts::postgresRoleIsOwn(u"r.rolname"_s) + u" AND "_s +
             ExternalDatabaseBuiltInAccounts::postgresRoleIsOwn(u"m.rolname"_s) +
             u" AND r.rolname <> 'kiv' AND m.rolname <> 'kiv' ORDER BY r.rolname,m.rolname"_s},
        std::nullopt);
    const QStringList server = co_await std::move(readingServer);
    metadata.identity = server[0];
    metadata.roles = ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyRole>(server[1], 1'000);
    for (const ExternalDatabaseCopyRole &role : metadata.roles) {
        if (!isPlainRoleName(role.name)) {
            throw KIVError(u"This PostgreSQL role inventory requires a manual vendor-tool copy."_s);
        }
    }
    metadata.memberships =
        ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyMembership>(server[2], 10'000);
    for (const QString &database : names) {
        throwIfCancelled(cancel);
        QCoro::Task<> reading = inspectPostgresDatabase(run, database, &metadata);
        co_await std::move(reading);
    }
    co_return metadata;
}

QCoro::Task<ExternalDatabaseCopyMetadata> inspectMySQL(ExternalDatabaseConnection connection,
                                                       QString password, QStringList names,
                                                       ExternalDatabaseClient::Context context,
                                                       CancellationToken cancel)
{
    const ServiceKind kind = connection.kind;
    const QString list = ExternalDatabaseSqlText::literalList(names, kind);
    const QueryFunction run =
        sourceQuery(std::move(connection), std::move(password), std::move(context), cancel);
    ExternalDatabaseCopyMetadata metadata;
    QCoro::Task<> server = inspectMySQLServer(kind, list, run, &metadata);
    co_await std::move(server);
    QCoro::Task<> accounts = inspectMySQLAccounts(kind, run, cancel, &metadata);
    co_await std::move(accounts);
    QCoro::Task<> grants = inspectMySQLGrants(kind, list, names, run, &metadata);
    co_await std::move(grants);
    {
        QCoro::Task<QString> relations =
            run(u"SELECT JSON_ARRAY(TABLE_SCHEMA,TABLE_NAME,TABLE_TYPE) FROM INFORMATION_SCHEMA.TABLES WHERE "
                u"TABLE_SCHEMA IN ("_s +
                    list + u") ORDER BY TABLE_SCHEMA,TABLE_NAME"_s,
                std::nullopt);
        const QString relationLines = co_await std::move(relations);
        metadata.schemas = relationLines.split(u'\n', Qt::SkipEmptyParts);
    }
    co_return metadata;
}

} // namespace kiv::ExternalDatabaseCopySource
