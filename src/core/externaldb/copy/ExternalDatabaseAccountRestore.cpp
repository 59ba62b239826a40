// Gives a restored destination the source's permissions back: privileges, proxies, role grants and
// default roles, or on PostgreSQL the memberships and the carried authentication rules.
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <map>

#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/HandoffError.h"
#include "core/externaldb/copy/HandoffStatements.h"

namespace kiv {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

namespace {

using HandoffStatements::backtick;
using HandoffStatements::doubleQuoted;

QString sqlBoolean(bool on)
{
    return on ? u"TRUE"_s : u"FALSE"_s;
}

QStringList membershipStatements(const Handoff &inventory)
{
    QStringList statements;
    for (const Handoff::PostgreSQLMembership &membership : inventory.pgMemberships) {
        QString options;
        if (membership.inherit && membership.set) {
            options = u" WITH ADMIN "_s + sqlBoolean(membership.admin) + u", INHERIT "_s +
                      sqlBoolean(*membership.inherit) + u", SET "_s + sqlBoolean(*membership.set);
        } else if (membership.admin) {
            options = u" WITH ADMIN OPTION"_s;
        }
        statements << u"GRANT "_s + doubleQuoted(membership.role) + u" TO "_s +
                          doubleQuoted(membership.member) + options;
    }
    return statements;
}

QCoro::Task<> finishPostgres(Handoff inventory, ExternalDatabaseCopyTarget target, CancellationToken cancel)
{
    const Handoff::Query query = HandoffStatements::statementsOn(target, cancel);
    QCoro::Task<> granting = HandoffStatements::sendAll(query, membershipStatements(inventory));
    co_await std::move(granting);
    if (!inventory.pgAuthPolicy) {
        throw HandoffError(u"The original PostgreSQL authentication policy was not verified. The original "
                           u"installation is unchanged."_s);
    }
    const QByteArray contents = inventory.pgAuthPolicy->contents(target.instance.managedUsername).toUtf8();
    ExternalDatabaseCopyFiles::writePrivate(contents, target.root.serviceFolder(target.instance.id) +
                                                          u"/data/pg_hba.conf"_s);
    QCoro::Task<QString> reloading = query(u"SELECT pg_reload_conf()"_s);
    co_await std::move(reloading);
}

QString mysqlProxyGrant(const Handoff::MySQLProxyGrant &proxy)
{
    return u"GRANT PROXY ON "_s + Handoff::accountKey(proxy.proxiedUser, proxy.proxiedHost) + u" TO "_s +
           Handoff::accountKey(proxy.user, proxy.host) +
           (proxy.grantable == 1 ? u" WITH GRANT OPTION"_s : QString());
}

QString roleGrant(const Handoff::MySQLRoleGrant &grant, bool mysql)
{
    const QString role =
        mysql ? Handoff::accountKey(grant.roleUser, grant.roleHost) : backtick(grant.roleUser);
    const QString member = !mysql && grant.memberHost.isEmpty()
                               ? backtick(grant.memberUser)
                               : Handoff::accountKey(grant.memberUser, grant.memberHost);
    return u"GRANT "_s + role + u" TO "_s + member +
           (grant.admin == u"Y" ? u" WITH ADMIN OPTION"_s : QString());
}

QStringList defaultRoleStatements(const Handoff &inventory)
{
    QStringList statements;
    if (inventory.kind == ServiceKind::mysql) {
        std::map<QString, QStringList> rolesByMember;
        for (const Handoff::MySQLRoleGrant &grant : inventory.mysqlRoles) {
            if (grant.isDefault == u"Y") {
                rolesByMember[Handoff::accountKey(grant.memberUser, grant.memberHost)]
                    << Handoff::accountKey(grant.roleUser, grant.roleHost);
            }
        }
        for (const auto &[member, roles] : rolesByMember) {
            statements << u"SET DEFAULT ROLE "_s + roles.join(u',') + u" TO "_s + member;
        }
        return statements;
    }
    for (const Handoff::MySQLAccount &account : inventory.mysqlAccounts) {
        if (account.role != u"Y" && account.defaultRole && !account.defaultRole->isEmpty()) {
            statements << u"SET DEFAULT ROLE "_s + backtick(*account.defaultRole) + u" FOR "_s +
                              Handoff::accountKey(account.user, account.host);
        }
    }
    return statements;
}

bool isRestored(const Handoff::MySQLGrant &grant, const QStringList &databases)
{
    return !grant.database || databases.contains(*grant.database, Qt::CaseSensitive);
}

/// Everything after the privilege grants; built up front since none of it depends on the server.
QStringList delegationStatements(const Handoff &inventory)
{
    const bool mysql = inventory.kind == ServiceKind::mysql;
    QStringList statements;
    for (const Handoff::MySQLProxyGrant &proxy : inventory.mysqlProxies) {
        statements << (mysql ? mysqlProxyGrant(proxy) : Handoff::mariaDBInsertProxy(proxy));
    }
    if (!mysql && !inventory.mysqlProxies.empty()) {
        statements << u"FLUSH PRIVILEGES"_s;
    }
    for (const Handoff::MySQLRoleGrant &grant : inventory.mysqlRoles) {
        statements << roleGrant(grant, mysql);
    }
    return statements + defaultRoleStatements(inventory);
}

QCoro::Task<> finishMySQLFamily(Handoff inventory, ExternalDatabaseCopyTarget target, QStringList databases,
                                CancellationToken cancel)
{
    const Handoff::Query query = HandoffStatements::statementsOn(target, cancel);
    QString version;
    if (inventory.kind == ServiceKind::mysql) {
        QCoro::Task<QString> versionQuery = query(u"SELECT VERSION()"_s);
        version = co_await std::move(versionQuery);
    }
    // Each grant is built only when its turn comes: a refused one stops the step right there.
    const std::vector<Handoff::MySQLGrant> grants = inventory.grants(version);
    for (const Handoff::MySQLGrant &grant : grants) {
        if (isRestored(grant, databases)) {
            const QString statement = Handoff::mysqlGrant(grant);
            QCoro::Task<QString> granting = query(statement);
            co_await std::move(granting);
        }
    }
    QCoro::Task<> delegating = HandoffStatements::sendAll(query, delegationStatements(inventory));
    co_await std::move(delegating);
}

QCoro::Task<> finishBody(Handoff inventory, ExternalDatabaseCopyTarget target, QStringList databases,
                         CancellationToken cancel)
{
    const bool postgres = inventory.kind == ServiceKind::postgresql;
    QCoro::Task<> running = postgres
                                ? finishPostgres(std::move(inventory), std::move(target), std::move(cancel))
                                : finishMySQLFamily(std::move(inventory), std::move(target),
                                                    std::move(databases), std::move(cancel));
    co_await std::move(running);
}

} // namespace

QCoro::Task<> Handoff::finish(ExternalDatabaseCopyTarget target, QStringList databases,
                              CancellationToken cancel) const
{
    Handoff inventory = *this;
    const std::function<QCoro::Task<>()> body =
        [inventory = std::move(inventory), target = std::move(target), databases = std::move(databases),
         cancel = std::move(cancel)] { return finishBody(inventory, target, databases, cancel); };
    QCoro::Task<> protecting = protect(u"restore database permissions"_s, body);
    co_await std::move(protecting);
}

std::vector<Handoff::MySQLGrant> Handoff::grants(const QString &mysqlVersion) const
{
    std::vector<int> numbers;
    for (const QString &digits : mysqlVersion.split(u'.', Qt::SkipEmptyParts).mid(0, 2)) {
        bool ok = false;
        const int number = digits.toInt(&ok);
        if (ok) {
            numbers.push_back(number);
        }
    }
    const bool definerSplit = kind == ServiceKind::mysql && numbers.size() == 2 &&
                              (numbers[0] >= 9 || (numbers[0] == 8 && numbers[1] > 3));
    if (!definerSplit) {
        return mysqlGrants;
    }
    std::vector<MySQLGrant> result;
    for (const MySQLGrant &grant : mysqlGrants) {
        if (grant.privilege == u"SET_USER_ID" && !grant.database) {
            MySQLGrant anyDefiner = grant;
            anyDefiner.privilege = u"SET_ANY_DEFINER"_s;
            MySQLGrant orphanDefiner = grant;
            orphanDefiner.privilege = u"ALLOW_NONEXISTENT_DEFINER"_s;
            result.push_back(std::move(anyDefiner));
            result.push_back(std::move(orphanDefiner));
        } else {
            result.push_back(grant);
        }
    }
    return result;
}

QString Handoff::mysqlGrant(const MySQLGrant &grant)
{
    validate(grant);
    // MariaDB lists a role's privileges under 'role'@'', but reads that text as a user with an empty
    // host; only the bare role name reaches the role. No MySQL account has an empty host.
    QString grantee = grant.grantee;
    if (grantee.endsWith(u"@''"_s)) {
        grantee = backtick(grantee.mid(1, grantee.size() - 5));
    }
    if (grant.privilege == u"USAGE") {
        return u"GRANT USAGE ON *.* TO "_s + grantee;
    }
    const QString column = grant.column ? u" ("_s + backtick(*grant.column) + u")"_s : QString();
    const QString routine = grant.routine ? *grant.routine + u" "_s : QString();
    const QString object =
        grant.database ? backtick(*grant.database) + u"."_s + (grant.table ? backtick(*grant.table) : u"*"_s)
                       : u"*.*"_s;
    return u"GRANT "_s + grant.privilege + column + u" ON "_s + routine + object + u" TO "_s + grantee +
           (grant.grantable == u"YES" ? u" WITH GRANT OPTION"_s : QString());
}

QString Handoff::mariaDBInsertProxy(const MySQLProxyGrant &proxy)
{
    return u"INSERT INTO mysql.proxies_priv(User,Host,Proxied_user,Proxied_host,With_grant) VALUES ('"_s +
           proxy.user + u"','"_s + proxy.host + u"','"_s + proxy.proxiedUser + u"','"_s + proxy.proxiedHost +
           u"',"_s + QString::number(proxy.grantable) + u")"_s;
}

} // namespace kiv
