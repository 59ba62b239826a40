// Proves that a destination holds exactly the source's accounts, privileges and delegations. Its
// messages name kinds of settings and privileges only, never accounts, objects or hashes.
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <set>

#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/HandoffError.h"
#include "core/externaldb/copy/HandoffStatements.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"

namespace kiv {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

namespace {

QString keyOf(const Handoff::MySQLAccount &account)
{
    return Handoff::accountKey(account.user, account.host);
}

QStringList differingAccountFields(const Handoff::MySQLAccount &source,
                                   const Handoff::MySQLAccount &destination)
{
    QStringList labels;
    if (source.plugin != destination.plugin) {
        labels << u"plugin"_s;
    }
    if (source.hash != destination.hash) {
        labels << u"password"_s;
    }
    if (source.locked != destination.locked) {
        labels << u"lock"_s;
    }
    if (source.expired != destination.expired || source.lifetime != destination.lifetime) {
        labels << u"expiry"_s;
    }
    if (source.role != destination.role || source.defaultRole != destination.defaultRole) {
        labels << u"role"_s;
    }
    if (source.alternatives != destination.alternatives) {
        labels << u"authentication methods"_s;
    }
    return labels;
}

using RoleGrantFields = std::array<QString, 6>;

std::set<RoleGrantFields> roleGrantSet(const std::vector<Handoff::MySQLRoleGrant> &grants)
{
    std::set<RoleGrantFields> set;
    for (const Handoff::MySQLRoleGrant &grant : grants) {
        set.insert({grant.roleUser, grant.roleHost, grant.memberUser, grant.memberHost, grant.admin,
                    grant.isDefault});
    }
    return set;
}

std::set<std::tuple<QString, QString, bool, std::optional<bool>, std::optional<bool>>>
membershipSet(const std::vector<Handoff::PostgreSQLMembership> &memberships)
{
    std::set<std::tuple<QString, QString, bool, std::optional<bool>, std::optional<bool>>> set;
    for (const Handoff::PostgreSQLMembership &membership : memberships) {
        set.insert(
            {membership.role, membership.member, membership.admin, membership.inherit, membership.set});
    }
    return set;
}

QString sortedList(const std::set<QString> &names)
{
    // std::set of QString is already in ascending order.
    return QStringList(names.begin(), names.end()).join(u", "_s);
}

void comparePostgres(const Handoff &source, const Handoff &destination)
{
    std::set<QString> names;
    for (const Handoff::PostgreSQLRole &role : source.pgRoles) {
        names.insert(role.name);
    }
    std::vector<Handoff::PostgreSQLRole> kept;
    for (const Handoff::PostgreSQLRole &role : destination.pgRoles) {
        if (names.contains(role.name)) {
            kept.push_back(role);
        }
    }
    if (kept != source.pgRoles ||
        membershipSet(source.pgMemberships) != membershipSet(destination.pgMemberships)) {
        throw HandoffError(
            u"The imported PostgreSQL account settings did not match their source. The source data "
            u"is unchanged."_s);
    }
}

/// The accounts without MariaDB's built-in role, which a server has whether or not the import
/// gave it privileges.
std::vector<Handoff::MySQLAccount> madeAccounts(const Handoff &inventory)
{
    std::vector<Handoff::MySQLAccount> accounts = inventory.mysqlAccounts;
    std::erase_if(accounts, [&inventory](const Handoff::MySQLAccount &account) {
        return Handoff::isBuiltInRole(account, inventory.kind);
    });
    return accounts;
}

void compareAccounts(const Handoff &source, const Handoff &destination)
{
    const std::vector<Handoff::MySQLAccount> sourceAccounts = madeAccounts(source);
    std::set<QString> keys;
    for (const Handoff::MySQLAccount &account : sourceAccounts) {
        keys.insert(keyOf(account));
    }
    std::vector<Handoff::MySQLAccount> kept;
    for (const Handoff::MySQLAccount &account : madeAccounts(destination)) {
        if (keys.contains(keyOf(account))) {
            kept.push_back(account);
        }
    }
    if (kept == sourceAccounts) {
        return;
    }
    std::set<QString> labels;
    for (const Handoff::MySQLAccount &account : sourceAccounts) {
        const auto match =
            std::find_if(kept.begin(), kept.end(), [&](const Handoff::MySQLAccount &candidate) {
                return keyOf(candidate) == keyOf(account);
            });
        if (match == kept.end()) {
            labels.insert(u"identity"_s);
            continue;
        }
        for (const QString &label : differingAccountFields(account, *match)) {
            labels.insert(label);
        }
    }
    throw HandoffError(u"The imported database account settings did not match their source ("_s +
                       sortedList(labels) + u"). The source data is unchanged."_s);
}

bool isCopied(const Handoff::MySQLGrant &grant, const QStringList &databases)
{
    return !grant.database || databases.contains(*grant.database, Qt::CaseSensitive);
}

void comparePrivileges(const Handoff &source, const Handoff &destination, const QString &version,
                       const QStringList &databases)
{
    std::set<QString> expected;
    for (const Handoff::MySQLGrant &grant : source.grants(version)) {
        if (isCopied(grant, databases)) {
            expected.insert(Handoff::grantKey(grant));
        }
    }
    std::set<QString> sourceAccounts;
    for (const Handoff::MySQLAccount &account : source.mysqlAccounts) {
        sourceAccounts.insert(keyOf(account));
    }
    std::set<QString> present;
    std::set<QString> added;
    for (const Handoff::MySQLGrant &grant : destination.mysqlGrants) {
        if (sourceAccounts.contains(grant.grantee) && isCopied(grant, databases)) {
            const QString key = Handoff::grantKey(grant);
            present.insert(key);
            if (!expected.contains(key)) {
                added.insert(grant.privilege);
            }
        }
    }
    const bool rolesMatch = roleGrantSet(source.mysqlRoles) == roleGrantSet(destination.mysqlRoles);
    const bool proxiesMatch = source.mysqlProxies == destination.mysqlProxies;
    if (expected == present && rolesMatch && proxiesMatch) {
        return;
    }
    // Named as the source printed them: a privilege renamed for a newer destination is not listed.
    std::set<QString> missing;
    for (const Handoff::MySQLGrant &grant : source.mysqlGrants) {
        const QString key = Handoff::grantKey(grant);
        if (expected.contains(key) && !present.contains(key)) {
            missing.insert(grant.privilege);
        }
    }
    QString message = u"The imported database privileges did not match their source. "_s;
    if (!proxiesMatch) {
        message += u"Proxy delegation differs. "_s;
    } else if (!rolesMatch) {
        message += u"Role delegation differs. "_s;
    }
    if (!missing.empty()) {
        message += u"Missing: "_s + sortedList(missing) + u". "_s;
    }
    if (!added.empty()) {
        message += u"Added: "_s + sortedList(added) + u". "_s;
    }
    throw HandoffError(message + u"The source data is unchanged."_s);
}

QCoro::Task<> verifyBody(Handoff source, ExternalDatabaseCopyTarget target, QStringList databases,
                         CancellationToken cancel)
{
    const Handoff::Query query = HandoffStatements::statementsOn(target, cancel);
    const bool postgres = source.kind == ServiceKind::postgresql;
    std::optional<QString> excludedUser;
    std::optional<QString> excludedRole;
    if (postgres) {
        excludedRole = target.instance.managedUsername;
    } else {
        excludedUser = ServiceDatabaseCredentials::readMySQL(target.instance, target.root).username;
    }
    QCoro::Task<Handoff> reading = Handoff::inspect(source.kind, excludedUser, excludedRole, query);
    const Handoff destination = co_await std::move(reading);
    if (postgres) {
        comparePostgres(source, destination);
        co_return;
    }
    compareAccounts(source, destination);
    QString version;
    if (source.kind == ServiceKind::mysql) {
        QCoro::Task<QString> versionQuery = query(u"SELECT VERSION()"_s);
        version = co_await std::move(versionQuery);
    }
    comparePrivileges(source, destination, version, databases);
}

} // namespace

QCoro::Task<> Handoff::verify(ExternalDatabaseCopyTarget target, QStringList databases,
                              CancellationToken cancel) const
{
    Handoff inventory = *this;
    const std::function<QCoro::Task<>()> body =
        [inventory = std::move(inventory), target = std::move(target), databases = std::move(databases),
         cancel = std::move(cancel)] { return verifyBody(inventory, target, databases, cancel); };
    QCoro::Task<> protecting = protect(u"verify database accounts"_s, body);
    co_await std::move(protecting);
}

} // namespace kiv
