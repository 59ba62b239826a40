// Readies a running destination before the restore: its own management identity, and every source
// account or role without privileges. Also the step wrapper and the statement builders shared by
// the later steps.
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <set>

#include <QRegularExpression>
#include <QUuid>

#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/HandoffError.h"
#include "core/externaldb/copy/HandoffStatements.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/MariaDBAccounts.h"
#include "core/services/processes/PostgresRoles.h"

namespace kiv {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

namespace HandoffStatements {

QString backtick(const QString &name)
{
    QString escaped = name;
    escaped.replace(u'`', u"``"_s);
    return u"`"_s + escaped + u"`"_s;
}

QString doubleQuoted(const QString &name)
{
    QString escaped = name;
    escaped.replace(u'"', u"\"\""_s);
    return u"\""_s + escaped + u"\""_s;
}

QString postgresLiteral(const QString &value)
{
    QString escaped = value;
    escaped.replace(u'\\', u"\\\\"_s);
    escaped.replace(u'\'', u"''"_s);
    return u"'"_s + escaped + u"'"_s;
}

ExternalDatabaseAccountHandoff::Query statementsOn(ExternalDatabaseCopyTarget target,
                                                   CancellationToken cancel)
{
    return [target = std::move(target), cancel = std::move(cancel)](QString sql) {
        return target.query(std::move(sql), std::nullopt, cancel);
    };
}

QCoro::Task<> sendAll(ExternalDatabaseAccountHandoff::Query query, QStringList statements)
{
    for (const QString &statement : statements) {
        QCoro::Task<QString> running = query(statement);
        co_await std::move(running);
    }
}

QString managementName(const QUuid &instance)
{
    return MariaDBAccounts::managementName(instance);
}

} // namespace HandoffStatements

namespace {

using HandoffStatements::backtick;
using HandoffStatements::doubleQuoted;

QString freshPassword()
{
    QString text = QUuid::createUuid().toString(QUuid::WithoutBraces) +
                   QUuid::createUuid().toString(QUuid::WithoutBraces);
    return text.remove(u'-').toUpper();
}

/// The statements that create the source roles, up to the first one that collides with the
/// management role; the error of that collision, if any.
std::pair<QStringList, bool> postgresRoleStatements(const Handoff &inventory, const QString &managedUsername)
{
    QStringList statements;
    for (const Handoff::PostgreSQLRole &role : inventory.pgRoles) {
        if (role.name == managedUsername || role.name == PostgresRoles::superuser(managedUsername)) {
            return {statements, true};
        }
        statements << u"CREATE ROLE "_s + doubleQuoted(role.name) << Handoff::pgAlter(role);
    }
    return {statements, false};
}

QCoro::Task<> preparePostgres(Handoff inventory, ExternalDatabaseCopyTarget target, CancellationToken cancel)
{
    const Handoff::Query query = HandoffStatements::statementsOn(target, cancel);
    const auto [statements, collides] = postgresRoleStatements(inventory, target.instance.managedUsername);
    QCoro::Task<> sending = HandoffStatements::sendAll(query, statements);
    co_await std::move(sending);
    if (collides) {
        throw HandoffError(
            u"The source already uses KIV’s reserved management role. A manual role migration is "
            u"required to preserve both identities."_s);
    }
}

QStringList managementGrants(const Handoff &inventory, const Handoff &destination, const QString &name,
                             const QString &version)
{
    const QStringList hosts{u"127.0.0.1"_s, u"localhost"_s};
    const QString privileges = version.startsWith(u"8.0.")
                                   ? u"SET_USER_ID, SYSTEM_USER"_s
                                   : u"SET_ANY_DEFINER, ALLOW_NONEXISTENT_DEFINER, SYSTEM_USER"_s;
    QStringList statements;
    for (const QString &host : hosts) {
        statements << u"GRANT "_s + privileges + u" ON *.* TO "_s + Handoff::accountKey(name, host);
    }
    std::vector<Handoff::MySQLProxyGrant> proxies = inventory.mysqlProxies;
    proxies.insert(proxies.end(), destination.mysqlProxies.begin(), destination.mysqlProxies.end());
    for (const Handoff::MySQLProxyGrant &proxy : proxies) {
        for (const QString &host : hosts) {
            statements << u"GRANT PROXY ON "_s + Handoff::accountKey(proxy.proxiedUser, proxy.proxiedHost) +
                              u" TO "_s + Handoff::accountKey(name, host) + u" WITH GRANT OPTION"_s;
        }
    }
    return statements;
}

/// After the switch to the management identity: the destination's own proxies and foreign
/// accounts go, and every source account exists with its authentication but no privileges.
QStringList accountStatements(const Handoff &inventory, const Handoff &destination)
{
    const bool mysql = inventory.kind == ServiceKind::mysql;
    QStringList statements;
    for (const Handoff::MySQLProxyGrant &proxy : destination.mysqlProxies) {
        statements << (mysql ? u"REVOKE PROXY ON "_s +
                                   Handoff::accountKey(proxy.proxiedUser, proxy.proxiedHost) + u" FROM "_s +
                                   Handoff::accountKey(proxy.user, proxy.host)
                             : Handoff::mariaDBDeleteProxy(proxy));
    }
    if (!mysql && !destination.mysqlProxies.empty()) {
        statements << u"FLUSH PRIVILEGES"_s;
    }
    std::set<QString> sourceAccounts;
    for (const Handoff::MySQLAccount &account : inventory.mysqlAccounts) {
        sourceAccounts.insert(Handoff::accountKey(account.user, account.host));
    }
    const auto builtIn = [&inventory](const Handoff::MySQLAccount &account) {
        return Handoff::isBuiltInRole(account, inventory.kind);
    };
    for (const Handoff::MySQLAccount &account : destination.mysqlAccounts) {
        const QString key = Handoff::accountKey(account.user, account.host);
        if (!sourceAccounts.contains(key) && !builtIn(account)) {
            statements << u"DROP USER "_s + key;
        }
    }
    for (const Handoff::MySQLAccount &account : inventory.mysqlAccounts) {
        if (builtIn(account)) {
            continue; // the destination has it already; its privileges follow in the restore
        }
        if (!mysql && account.role == u"Y") {
            statements << u"CREATE ROLE "_s + backtick(account.user);
            continue;
        }
        const QString key = Handoff::accountKey(account.user, account.host);
        statements << u"CREATE USER IF NOT EXISTS "_s + key << Handoff::mysqlAlter(account, inventory.kind)
                   << u"REVOKE ALL PRIVILEGES, GRANT OPTION FROM "_s + key;
    }
    return statements;
}

QCoro::Task<> prepareMySQLFamily(Handoff inventory, ExternalDatabaseCopyTarget target,
                                 CancellationToken cancel)
{
    const Handoff::Query query = HandoffStatements::statementsOn(target, cancel);
    const QString name = HandoffStatements::managementName(target.instance.id);
    // A MariaDB server made by KIV already has its management account, of this name: it stays, and
    // is no account of the destination's to replace.
    const bool managed = ServiceDatabaseCredentials::hasManagedMySQL(target.instance, target.root) &&
                         ServiceDatabaseCredentials::readMySQL(target.instance, target.root).username == name;
    QCoro::Task<Handoff> reading = Handoff::inspect(
        inventory.kind, managed ? std::optional<QString>(name) : std::nullopt, std::nullopt, query);
    const Handoff destination = co_await std::move(reading);

    for (const Handoff::MySQLAccount &account : inventory.mysqlAccounts) {
        if (account.user == name) {
            throw HandoffError(u"The destination management identity conflicts with an existing account."_s);
        }
    }
    const QString password = managed ? QString() : freshPassword();
    QStringList identity;
    for (const QString &host : {u"127.0.0.1"_s, u"localhost"_s}) {
        const QString account = Handoff::accountKey(name, host);
        identity << u"CREATE USER "_s + account + u" IDENTIFIED BY '"_s + password + u"'"_s
                 << u"GRANT ALL PRIVILEGES ON *.* TO "_s + account + u" WITH GRANT OPTION"_s;
    }
    if (managed) {
        identity.clear();
    }
    QCoro::Task<> creating = HandoffStatements::sendAll(query, identity);
    co_await std::move(creating);
    if (inventory.kind == ServiceKind::mysql) {
        QCoro::Task<QString> versionQuery = query(u"SELECT VERSION()"_s);
        const QString version = co_await std::move(versionQuery);
        QCoro::Task<> granting =
            HandoffStatements::sendAll(query, managementGrants(inventory, destination, name, version));
        co_await std::move(granting);
    }
    if (!managed) {
        ServiceDatabaseCredentials::installMySQL(name, password, target.instance, target.root);
    }
    QCoro::Task<> accounts = HandoffStatements::sendAll(query, accountStatements(inventory, destination));
    co_await std::move(accounts);
}

QCoro::Task<> prepareBody(Handoff inventory, ExternalDatabaseCopyTarget target, CancellationToken cancel)
{
    const bool postgres = inventory.kind == ServiceKind::postgresql;
    QCoro::Task<> running =
        postgres ? preparePostgres(std::move(inventory), std::move(target), std::move(cancel))
                 : prepareMySQLFamily(std::move(inventory), std::move(target), std::move(cancel));
    co_await std::move(running);
}

} // namespace

QCoro::Task<> Handoff::prepare(ExternalDatabaseCopyTarget target, CancellationToken cancel) const
{
    Handoff inventory = *this;
    const std::function<QCoro::Task<>()> body = [inventory = std::move(inventory), target = std::move(target),
                                                 cancel = std::move(cancel)] {
        return prepareBody(inventory, target, cancel);
    };
    QCoro::Task<> protecting = protect(u"prepare database accounts"_s, body);
    co_await std::move(protecting);
}

QCoro::Task<> Handoff::protect(QString step, std::function<QCoro::Task<>()> body)
{
    QString reason;
    try {
        QCoro::Task<> running = body();
        co_await std::move(running);
        co_return;
    } catch (const CancellationError &) {
        throw CancellationError();
    } catch (const HandoffError &) {
        throw;
    } catch (const std::exception &error) {
        reason = describeError(error);
    }
    static const QRegularExpression code(u"database code [0-9]{1,6}, SQLSTATE [0-9A-Z]{5}"_s);
    const qsizetype detailStart = reason.indexOf(u'\n');
    const QString sentence = detailStart < 0 ? reason : reason.left(detailStart);
    const QRegularExpressionMatch match = code.match(sentence);
    QString message = u"KIV could not "_s + step +
                      (match.hasMatch() ? u" ("_s + match.captured() + u")"_s : QString()) +
                      u". The original installation is unchanged; the incomplete destination was stopped."_s;
    if (detailStart >= 0) {
        // The server said what it refused: the user can act on that, so it goes in the details.
        message += u" Change what the server refused, shown in the details, in the original installation "
                   u"and try again, or import it with the vendor tools."_s +
                   reason.mid(detailStart);
    }
    throw HandoffError(message);
}

QString Handoff::pgAlter(const PostgreSQLRole &role)
{
    const auto word = [](bool on, const QString &name) { return on ? name : u"NO"_s + name; };
    const QStringList words{word(role.superuser, u"SUPERUSER"_s),   word(role.inherit, u"INHERIT"_s),
                            word(role.createRole, u"CREATEROLE"_s), word(role.createDB, u"CREATEDB"_s),
                            word(role.login, u"LOGIN"_s),           word(role.replication, u"REPLICATION"_s),
                            word(role.bypassRLS, u"BYPASSRLS"_s)};
    QString statement = u"ALTER ROLE "_s + doubleQuoted(role.name) + u" "_s + words.join(u' ') +
                        u" CONNECTION LIMIT "_s + QString::number(role.limit) + u" PASSWORD "_s +
                        (role.password ? HandoffStatements::postgresLiteral(*role.password) : u"NULL"_s);
    if (role.validUntil) {
        statement += u" VALID UNTIL "_s + HandoffStatements::postgresLiteral(*role.validUntil);
    }
    return statement;
}

QString Handoff::mysqlAlter(const MySQLAccount &account, ServiceKind kind)
{
    QString identification;
    if (kind == ServiceKind::mariaDB) {
        QStringList methods;
        if (account.alternatives && !account.alternatives->empty()) {
            for (const MySQLAuthentication &method : *account.alternatives) {
                // MariaDB lists the account's own method as an empty entry, and a further method
                // that was given no string without one: writing the account's hash into it would
                // store a string the source never had.
                if (method.plugin && !method.authentication_string) {
                    methods << backtick(*method.plugin);
                    continue;
                }
                methods << backtick(method.plugin.value_or(account.plugin)) + u" USING "_s +
                               mysqlAuthLiteral(method.authentication_string.value_or(account.hash));
            }
        } else {
            const QString plugin = account.plugin.isEmpty() ? u"mysql_native_password"_s : account.plugin;
            methods << backtick(plugin) + u" USING "_s + mysqlAuthLiteral(account.hash);
        }
        identification = u"IDENTIFIED VIA "_s + methods.join(u" OR "_s);
    } else {
        identification =
            u"IDENTIFIED WITH "_s + backtick(account.plugin) + u" AS "_s + mysqlAuthLiteral(account.hash);
    }
    QString expiry;
    if (account.expired == u"Y") {
        expiry = u" PASSWORD EXPIRE"_s;
    } else if (!account.lifetime) {
        expiry = u" PASSWORD EXPIRE DEFAULT"_s;
    } else if (*account.lifetime == 0) {
        expiry = u" PASSWORD EXPIRE NEVER"_s;
    } else {
        expiry = u" PASSWORD EXPIRE INTERVAL "_s + QString::number(*account.lifetime) + u" DAY"_s;
    }
    return u"SET SESSION sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', ''); ALTER USER "_s +
           accountKey(account.user, account.host) + u" "_s + identification + u" ACCOUNT "_s +
           (account.locked == u"Y" ? u"LOCK"_s : u"UNLOCK"_s) + expiry;
}

QString Handoff::mysqlAuthLiteral(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'\\', u"\\\\"_s);
    escaped.replace(QChar(u'\0'), u"\\0"_s);
    escaped.replace(u'\n', u"\\n"_s);
    escaped.replace(u'\r', u"\\r"_s);
    escaped.replace(QChar(26), u"\\Z"_s);
    escaped.replace(u'\'', u"''"_s);
    return u"'"_s + escaped + u"'"_s;
}

QString Handoff::mariaDBDeleteProxy(const MySQLProxyGrant &proxy)
{
    return u"DELETE FROM mysql.proxies_priv WHERE User='"_s + proxy.user + u"' AND Host='"_s + proxy.host +
           u"' AND Proxied_user='"_s + proxy.proxiedUser + u"' AND Proxied_host='"_s + proxy.proxiedHost +
           u"'"_s;
}

} // namespace kiv
