// Reads the accounts, roles, privileges and proxies of a server into an inventory, refusing every
// installation whose accounts could not be recreated exactly.
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include "core/externaldb/connections/ExternalDatabaseBuiltInAccounts.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/copy/HandoffError.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/services/processes/PostgresRoles.h"

namespace kiv {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

namespace {

constexpr int largestInventoryOutput = 10'000;
const QString systemAccounts = ExternalDatabaseBuiltInAccounts::sqlList();
const QString limitsCondition =
    u"max_questions<>0 OR max_updates<>0 OR max_connections<>0 OR max_user_connections<>0"_s;

/// One JSON object per output line, blank lines dropped; the line count is checked before any
/// line is decoded so that a huge answer costs no parsing.
template <typename Record> std::vector<Record> decodeLines(const QString &output)
{
    QStringList lines = output.split(u'\n');
    lines.removeIf([](const QString &line) { return line.trimmed().isEmpty(); });
    if (lines.size() > largestInventoryOutput) {
        throw KIVError(
            u"This database inventory is too large for an automatic copy. Use the vendor’s tools for "
            u"this server."_s);
    }
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(lines.size()));
    for (const QString &line : lines) {
        records.push_back(nlohmann::json::parse(line.toStdString()).get<Record>());
    }
    return records;
}

QCoro::Task<> requireZero(Handoff::Query query, QString sql, QString refusal)
{
    QCoro::Task<QString> asking = query(std::move(sql));
    const QString output = co_await std::move(asking);
    if (output != u"0") {
        throw HandoffError(std::move(refusal));
    }
}

QString sqlLiteral(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'\'', u"''"_s);
    return u"'"_s + escaped + u"'"_s;
}

bool matches(const QString &pattern, const QString &text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

QCoro::Task<Handoff> readPostgres(std::optional<QString> excludedRole, Handoff::Query query)
{
    QCoro::Task<> settings =
        requireZero(query, u"SELECT count(*) FROM pg_db_role_setting WHERE array_length(setconfig,1) > 0"_s,
                    u"This PostgreSQL installation has custom role or database session settings. Import it "
                    u"with the vendor tools so settings such as search_path remain intact. No destination "
                    u"was created."_s);
    co_await std::move(settings);
    QString rolesSQL =
        u"SELECT json_build_object('name',rolname,'superuser',rolsuper,'inherit',rolinherit,'createRole',"
        u"rolcreaterole,'createDB',rolcreatedb,'login',rolcanlogin,'replication',rolreplication,'bypassRLS',"
        u"rolbypassrls,'limit',rolconnlimit,'password',rolpassword,'validUntil',rolvaliduntil::text)::text "
        u"FROM pg_authid WHERE "_s +
        ExternalDatabaseBuiltInAccounts::postgresRoleIsOwn(u"rolname"_s);
    // A managed destination's management role comes with its superuser: neither came from the source.
    const QString excluded = excludedRole ? u"("_s + sqlLiteral(*excludedRole) + u", "_s +
                                                sqlLiteral(PostgresRoles::superuser(*excludedRole)) + u")"_s
                                          : QString();
    if (excludedRole) {
        rolesSQL += u" AND rolname NOT IN "_s + excluded;
    }
    rolesSQL += u" ORDER BY rolname"_s;
    Handoff inventory;
    inventory.kind = ServiceKind::postgresql;
    QCoro::Task<QString> rolesQuery = query(rolesSQL);
    inventory.pgRoles = decodeLines<Handoff::PostgreSQLRole>(co_await std::move(rolesQuery));
    for (const Handoff::PostgreSQLRole &role : inventory.pgRoles) {
        Handoff::validate(role);
    }

    bool numeric = false;
    QCoro::Task<QString> versionQuery = query(u"SHOW server_version_num"_s);
    const qint64 version = (co_await std::move(versionQuery)).toLongLong(&numeric);
    const QString options = numeric && version >= 160000 ? u"'inherit',a.inherit_option,'set',a.set_option"_s
                                                         : u"'inherit',NULL,'set',NULL"_s;
    QString membershipsSQL =
        u"SELECT json_build_object('role',r.rolname,'member',m.rolname,'admin',a.admin_option,"_s + options +
        u")::text FROM pg_auth_members a JOIN pg_roles r ON a.roleid=r.oid JOIN pg_roles m ON "
        u"a.member=m.oid WHERE "_s +
        ExternalDatabaseBuiltInAccounts::postgresRoleIsOwn(u"m.rolname"_s);
    if (excludedRole) {
        membershipsSQL += u" AND m.rolname NOT IN "_s + excluded;
    }
    membershipsSQL += u" ORDER BY r.rolname,m.rolname"_s;
    QCoro::Task<QString> membershipsQuery = query(membershipsSQL);
    inventory.pgMemberships =
        decodeLines<Handoff::PostgreSQLMembership>(co_await std::move(membershipsQuery));

    std::set<QString> names;
    for (const Handoff::PostgreSQLRole &role : inventory.pgRoles) {
        names.insert(role.name);
    }
    for (const Handoff::PostgreSQLMembership &membership : inventory.pgMemberships) {
        if (!names.contains(membership.member) ||
            (!names.contains(membership.role) &&
             !ExternalDatabaseBuiltInAccounts::isBuiltInPostgresRole(membership.role))) {
            throw HandoffError(u"PostgreSQL role membership could not be verified."_s);
        }
    }
    for (const Handoff::PostgreSQLMembership &membership : inventory.pgMemberships) {
        Handoff::identifier(membership.role);
        Handoff::identifier(membership.member);
    }
    co_return inventory;
}

/// Routine privileges arrive as one row per routine with a comma-separated list; "Grant" in the
/// list is the grant option of the others, not a privilege of its own.
std::vector<Handoff::MySQLGrant> expandRoutineRow(const Handoff::MySQLGrant &row)
{
    QStringList names = row.privilege.toUpper().split(u',', Qt::SkipEmptyParts);
    const bool grantable = names.contains(u"GRANT"_s);
    std::vector<Handoff::MySQLGrant> grants;
    for (const QString &name : names) {
        if (name == u"GRANT") {
            continue;
        }
        grants.push_back(Handoff::MySQLGrant{.grantee = row.grantee,
                                             .database = row.database,
                                             .table = row.table,
                                             .column = std::nullopt,
                                             .routine = row.routine,
                                             .privilege = name,
                                             .grantable = grantable ? u"YES"_s : u"NO"_s});
    }
    return grants;
}

QString privilegeSQL(const QString &scope)
{
    const bool user = scope == u"USER";
    const bool objectScope = scope == u"TABLE" || scope == u"COLUMN";
    return u"SELECT JSON_OBJECT('grantee',GRANTEE,'database',"_s + (user ? u"NULL"_s : u"TABLE_SCHEMA"_s) +
           u",'table',"_s + (objectScope ? u"TABLE_NAME"_s : u"NULL"_s) + u",'column',"_s +
           (scope == u"COLUMN" ? u"COLUMN_NAME"_s : u"NULL"_s) +
           u",'routine',NULL,'privilege',PRIVILEGE_TYPE,'grantable',IS_GRANTABLE) FROM INFORMATION_SCHEMA."_s +
           scope + u"_PRIVILEGES ORDER BY GRANTEE,"_s +
           (user ? u"PRIVILEGE_TYPE"_s : u"TABLE_SCHEMA,PRIVILEGE_TYPE"_s);
}

void sortByGrantKey(std::vector<Handoff::MySQLGrant> &grants)
{
    // Code-point order: UTF-16 comparison would put characters above U+FFFF before U+E000.
    std::vector<std::pair<std::u32string, Handoff::MySQLGrant>> keyed;
    keyed.reserve(grants.size());
    for (Handoff::MySQLGrant &grant : grants) {
        const QList<uint> key = Handoff::grantKey(grant).toUcs4();
        keyed.emplace_back(std::u32string(key.begin(), key.end()), std::move(grant));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    grants.clear();
    for (auto &entry : keyed) {
        grants.push_back(std::move(entry.second));
    }
}

/// A setting whose use makes a server's accounts impossible to recreate exactly: the query counts
/// the accounts that use it, and any count but zero refuses the copy with the sentence.
struct RefusedSetting
{
    QString sql;
    QString refusal;
};

std::vector<RefusedSetting> refusedSettings(bool mysql)
{
    const QString limits =
        mysql ? u"SELECT COUNT(*) FROM mysql.user WHERE User NOT IN ("_s + systemAccounts + u") AND ("_s +
                    limitsCondition +
                    u" OR COALESCE(password_lifetime,0)>0 OR COALESCE(Password_reuse_history,0)>0 OR "
                    u"COALESCE(Password_reuse_time,0)>0 OR Password_require_current='Y')"_s
              : u"SELECT COUNT(*) FROM mysql.user u JOIN mysql.global_priv p ON u.User=p.User AND "
                u"u.Host=p.Host "
                u"WHERE u.User NOT IN ("_s +
                    systemAccounts + u") AND ("_s + limitsCondition +
                    u" OR max_statement_time<>0 OR COALESCE(JSON_VALUE(p.Priv,'$.password_lifetime'),0)>0)"_s;
    const QString tlsSQL =
        u"SELECT COUNT(*) FROM mysql.user WHERE User NOT IN ("_s + systemAccounts +
        (mysql ? u") AND (ssl_type <> '' OR COALESCE(JSON_LENGTH(User_attributes),0) > 0)"_s
               : u") AND ssl_type <> ''"_s);
    const QString tlsRefusal = mysql
                                   ? u"This MySQL installation uses custom TLS, multi-factor authentication, "
                                     u"or account restrictions. "
                                     u"Import it with the vendor tools so those requirements remain intact."_s
                                   : u"This MariaDB installation uses custom TLS requirements. Import it "
                                     u"with the vendor tools so those "
                                     u"requirements remain intact."_s;
    return {
        {limits, u"This installation uses custom account limits or password-history and expiry policies. "
                 u"Import it with the vendor tools so those requirements remain intact. No destination was "
                 u"created."_s},
        {tlsSQL, tlsRefusal},
    };
}

QString accountsSQL(bool mysql)
{
    return mysql
               ? u"SELECT "
                 u"JSON_OBJECT('user',User,'host',Host,'plugin',plugin,'hash',authentication_string,'locked',"
                 u"account_locked,'expired',password_expired,'lifetime',password_lifetime,'role','N','"
                 u"defaultRole',"
                 u"NULL,'alternatives',NULL) FROM mysql.user WHERE User NOT IN ("_s +
                     systemAccounts + u") ORDER BY User,Host"_s
               : u"SELECT "
                 u"JSON_OBJECT('user',u.User,'host',u.Host,'plugin',u.plugin,'hash',u.authentication_string,"
                 u"'locked',IF(COALESCE(JSON_VALUE(p.Priv,'$.account_locked'),0)=1,'Y','N'),'expired',"
                 u"u.password_expired,'lifetime',NULL,'role',u.is_role,'defaultRole',u.default_role,'"
                 u"alternatives',"
                 u"JSON_EXTRACT(p.Priv,'$.auth_or')) FROM mysql.user u JOIN mysql.global_priv p ON "
                 u"u.User=p.User AND "
                 u"u.Host=p.Host WHERE u.User NOT IN ("_s +
                     systemAccounts + u") ORDER BY u.User,u.Host"_s;
}

/// MariaDB keeps an account's methods in `auth_or`, its own method (the top-level plugin and
/// string) as an empty entry there. A statement that gives the account one method (`ALTER USER …
/// IDENTIFIED BY`) leaves the list holding only that empty entry, which the server reads as no
/// list at all: so does the copy, or a server that stores the other form would never match.
bool namesOnlyItsOwnMethod(const Handoff::MySQLAccount &account)
{
    return account.alternatives && (account.alternatives->empty() ||
                                    (account.alternatives->size() == 1 &&
                                     account.alternatives->front() == Handoff::MySQLAuthentication{}));
}

/// The accounts to recreate, each checked, without the source's own management identity.
QCoro::Task<std::vector<Handoff::MySQLAccount>>
readAccounts(ServiceKind kind, std::optional<QString> excludedUser, Handoff::Query query)
{
    QCoro::Task<QString> accountsQuery = query(accountsSQL(kind == ServiceKind::mysql));
    std::vector<Handoff::MySQLAccount> accounts =
        decodeLines<Handoff::MySQLAccount>(co_await std::move(accountsQuery));
    if (kind != ServiceKind::mysql) {
        for (Handoff::MySQLAccount &account : accounts) {
            if (account.role != u"Y" && account.plugin.isEmpty()) {
                account.plugin = u"mysql_native_password"_s;
            }
            if (namesOnlyItsOwnMethod(account)) {
                account.alternatives.reset();
            }
        }
    }
    if (excludedUser) {
        if (!matches(u"kiv_import_[A-Za-z0-9_]{1,20}"_s, *excludedUser)) {
            throw HandoffError(u"The source management identity could not be verified."_s);
        }
        std::erase_if(accounts,
                      [&](const Handoff::MySQLAccount &account) { return account.user == *excludedUser; });
    }
    for (const Handoff::MySQLAccount &account : accounts) {
        Handoff::validate(account, kind);
    }
    co_return accounts;
}

/// Every privilege held by one of the accounts in `keys`: global, schema, table and column ones, MySQL's
/// dynamic ones, then routine ones one privilege a grant.
QCoro::Task<std::vector<Handoff::MySQLGrant>> readGrants(bool mysql, std::set<QString> keys,
                                                         Handoff::Query query)
{
    std::vector<Handoff::MySQLGrant> kept;
    const auto keep = [&](std::vector<Handoff::MySQLGrant> rows) {
        for (Handoff::MySQLGrant &grant : rows) {
            if (keys.contains(grant.grantee)) {
                kept.push_back(std::move(grant));
            }
        }
    };
    for (const QString &scope : {u"USER"_s, u"SCHEMA"_s, u"TABLE"_s, u"COLUMN"_s}) {
        QCoro::Task<QString> scopeQuery = query(privilegeSQL(scope));
        keep(decodeLines<Handoff::MySQLGrant>(co_await std::move(scopeQuery)));
    }
    if (mysql) {
        QCoro::Task<QString> dynamicQuery = query(
            u"SELECT "
            u"JSON_OBJECT('grantee',CONCAT(QUOTE(USER),'@',QUOTE(HOST)),'database',NULL,'table',NULL,'column'"
            u","
            u"NULL,'routine',NULL,'privilege',PRIV,'grantable',IF(WITH_GRANT_OPTION='Y','YES','NO')) FROM "
            u"mysql.global_grants ORDER BY USER,HOST,PRIV"_s);
        keep(decodeLines<Handoff::MySQLGrant>(co_await std::move(dynamicQuery)));
    }
    QCoro::Task<QString> routineQuery =
        query(u"SELECT "
              u"JSON_OBJECT('grantee',CONCAT(QUOTE(User),'@',QUOTE(Host)),'database',Db,'table',Routine_name,"
              u"'column',NULL,'routine',Routine_type,'privilege',Proc_priv,'grantable','NO') FROM "
              u"mysql.procs_priv ORDER BY "
              u"User,Host,Db,Routine_name"_s);
    const std::vector<Handoff::MySQLGrant> routineRows =
        decodeLines<Handoff::MySQLGrant>(co_await std::move(routineQuery));
    for (const Handoff::MySQLGrant &row : routineRows) {
        if (keys.contains(row.grantee)) {
            for (Handoff::MySQLGrant &grant : expandRoutineRow(row)) {
                kept.push_back(std::move(grant));
            }
        }
    }
    for (const Handoff::MySQLGrant &grant : kept) {
        Handoff::validate(grant);
    }
    co_return kept;
}

/// The role grants between two of the accounts in `keys`.
QCoro::Task<std::vector<Handoff::MySQLRoleGrant>> readRoleGrants(bool mysql, std::set<QString> keys,
                                                                 Handoff::Query query)
{
    const QString rolesSQL =
        mysql
            ? u"SELECT JSON_OBJECT('roleUser',e.FROM_USER,'roleHost',e.FROM_HOST,'memberUser',e.TO_USER,"
              u"'memberHost',e.TO_HOST,'admin',e.WITH_ADMIN_OPTION,'isDefault',IF(d.USER IS NULL,'N','Y')) "
              u"FROM "
              u"mysql.role_edges e LEFT JOIN mysql.default_roles d ON d.USER=e.TO_USER AND d.HOST=e.TO_HOST "
              u"AND "
              u"d.DEFAULT_ROLE_USER=e.FROM_USER AND d.DEFAULT_ROLE_HOST=e.FROM_HOST ORDER BY "
              u"e.FROM_USER,e.FROM_HOST,e.TO_USER,e.TO_HOST"_s
            : u"SELECT JSON_OBJECT('roleUser',Role,'roleHost','','memberUser',User,'memberHost',Host,'admin',"
              u"Admin_option,'isDefault','N') FROM mysql.roles_mapping ORDER BY Role,User,Host"_s;
    QCoro::Task<QString> roleGrantsQuery = query(rolesSQL);
    std::vector<Handoff::MySQLRoleGrant> roleGrants =
        decodeLines<Handoff::MySQLRoleGrant>(co_await std::move(roleGrantsQuery));
    std::vector<Handoff::MySQLRoleGrant> kept;
    for (Handoff::MySQLRoleGrant &grant : roleGrants) {
        if (keys.contains(Handoff::accountKey(grant.memberUser, grant.memberHost)) &&
            keys.contains(Handoff::accountKey(grant.roleUser, grant.roleHost))) {
            kept.push_back(std::move(grant));
        }
    }
    co_return kept;
}

/// The proxy grants of the accounts in `keys`, each proxied identity checked.
QCoro::Task<std::vector<Handoff::MySQLProxyGrant>> readProxies(std::set<QString> keys, Handoff::Query query)
{
    QCoro::Task<QString> proxiesQuery = query(
        u"SELECT JSON_OBJECT('user',User,'host',Host,'proxiedUser',Proxied_user,'proxiedHost',Proxied_host,"
        u"'grantable',With_grant) FROM mysql.proxies_priv ORDER BY User,Host,Proxied_user,Proxied_host"_s);
    const std::vector<Handoff::MySQLProxyGrant> proxies =
        decodeLines<Handoff::MySQLProxyGrant>(co_await std::move(proxiesQuery));
    std::vector<Handoff::MySQLProxyGrant> kept;
    for (const Handoff::MySQLProxyGrant &proxy : proxies) {
        if (!keys.contains(Handoff::accountKey(proxy.user, proxy.host))) {
            continue;
        }
        if (!matches(u"[A-Za-z0-9_.-]{0,80}"_s, proxy.proxiedUser) ||
            !matches(u"[A-Za-z0-9_.:%-]{0,255}"_s, proxy.proxiedHost) ||
            (proxy.grantable != 0 && proxy.grantable != 1)) {
            throw HandoffError(u"A proxy account identity cannot be migrated automatically."_s);
        }
        kept.push_back(proxy);
    }
    co_return kept;
}

QCoro::Task<Handoff> readMySQLFamily(ServiceKind kind, std::optional<QString> excludedUser,
                                     Handoff::Query query)
{
    const bool mysql = kind == ServiceKind::mysql;
    for (const RefusedSetting &setting : refusedSettings(mysql)) {
        QCoro::Task<> check = requireZero(query, setting.sql, setting.refusal);
        co_await std::move(check);
    }
    Handoff inventory;
    inventory.kind = kind;
    QCoro::Task<std::vector<Handoff::MySQLAccount>> accounts =
        readAccounts(kind, std::move(excludedUser), query);
    inventory.mysqlAccounts = co_await std::move(accounts);
    std::set<QString> keys;
    for (const Handoff::MySQLAccount &account : inventory.mysqlAccounts) {
        keys.insert(Handoff::accountKey(account.user, account.host));
    }
    QCoro::Task<std::vector<Handoff::MySQLGrant>> grants = readGrants(mysql, keys, query);
    inventory.mysqlGrants = co_await std::move(grants);
    QCoro::Task<std::vector<Handoff::MySQLRoleGrant>> roles = readRoleGrants(mysql, keys, query);
    inventory.mysqlRoles = co_await std::move(roles);
    QCoro::Task<std::vector<Handoff::MySQLProxyGrant>> proxies = readProxies(keys, query);
    inventory.mysqlProxies = co_await std::move(proxies);
    sortByGrantKey(inventory.mysqlGrants);
    co_return inventory;
}

} // namespace

QCoro::Task<Handoff> Handoff::inspect(ServiceKind kind, std::optional<QString> excludingMySQLUser,
                                      std::optional<QString> excludingPostgresRole, Query query)
{
    if (kind == ServiceKind::postgresql) {
        QCoro::Task<Handoff> reading = readPostgres(std::move(excludingPostgresRole), std::move(query));
        co_return co_await std::move(reading);
    }
    if (kind == ServiceKind::mysql || kind == ServiceKind::mariaDB) {
        QCoro::Task<Handoff> reading = readMySQLFamily(kind, std::move(excludingMySQLUser), std::move(query));
        co_return co_await std::move(reading);
    }
    throw HandoffError(u"This database engine does not support account handoff."_s);
}

namespace {

QCoro::Task<QString> queryConnection(QString sql, ExternalDatabaseConnection connection, QString password,
                                     ExternalDatabaseClient::Context context,
                                     std::optional<ExternalDatabaseClient::VerifiedRuntime> runtime,
                                     CancellationToken cancel)
{
    return ExternalDatabaseClient::query(std::move(sql), std::move(connection), std::move(password),
                                         std::move(context), 30, std::move(runtime), std::move(cancel));
}

} // namespace

QCoro::Task<Handoff> Handoff::inspect(ExternalDatabaseConnection connection, QString password,
                                      ExternalDatabaseClient::Context context,
                                      std::optional<QString> excludingMySQLUser,
                                      std::optional<ExternalDatabaseClient::VerifiedRuntime> runtime,
                                      CancellationToken cancel)
{
    const Query query = [connection, password, context, runtime, cancel](QString sql) {
        return queryConnection(std::move(sql), connection, password, context, runtime, cancel);
    };
    try {
        QCoro::Task<Handoff> reading =
            inspect(connection.kind, std::move(excludingMySQLUser), std::nullopt, query);
        Handoff inventory = co_await std::move(reading);
        if (inventory.kind == ServiceKind::postgresql) {
            QStringList roles;
            for (const PostgreSQLRole &role : inventory.pgRoles) {
                roles << role.name;
            }
            try {
                QCoro::Task<ExternalDatabasePostgresAuthPolicy> policy =
                    ExternalDatabasePostgresAuthPolicy::inspect(connection, roles, context, password, runtime,
                                                                cancel);
                inventory.pgAuthPolicy = co_await std::move(policy);
            } catch (const KIVError &refusal) {
                // The rule reader's own refusals already tell the user what to do with the source;
                // a failed client run may carry server output and becomes the general sentence below.
                cancel.throwIfCancelled();
                if (refusal.message().endsWith(u" KIV has left the original installation unchanged."_s)) {
                    throw HandoffError(refusal.message());
                }
                throw;
            }
        }
        co_return inventory;
    } catch (const CancellationError &) {
        throw;
    } catch (const HandoffError &) {
        throw;
    } catch (const std::exception &) {
        cancel.throwIfCancelled();
        throw HandoffError(u"KIV needs a database administrator account to preserve existing logins and "
                           u"permissions. No destination was created."_s);
    }
}

} // namespace kiv
