#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabasePostgresAuthPolicy.h"
#include "core/foundation/CancellationToken.h"
#include "core/software/ServiceKind.h"

namespace kiv {

struct ExternalDatabaseConnection;
struct ExternalDatabaseCopyTarget;

/// The account inventory of one MySQL, MariaDB or PostgreSQL server, and the steps that carry it
/// to a managed destination: `prepare` before the databases are restored, `finish` and `verify`
/// after. Every step fails with a HandoffError whose sentence names no account, object or
/// password hash; what a server refused follows it as details, on lines of their own. Every
/// name that reaches SQL has passed the rules below first.
struct ExternalDatabaseAccountHandoff
{
    struct PostgreSQLRole
    {
        QString name;
        bool superuser = false;
        bool inherit = false;
        bool createRole = false;
        bool createDB = false;
        bool login = false;
        bool replication = false;
        bool bypassRLS = false;
        std::int64_t limit = -1;           ///< -1: no connection limit
        std::optional<QString> password;   ///< the stored verifier, never a clear password
        std::optional<QString> validUntil; ///< as the server prints it, or "infinity"
        friend bool operator==(const PostgreSQLRole &, const PostgreSQLRole &) = default;
    };

    struct PostgreSQLMembership
    {
        QString role;
        QString member;
        bool admin = false;
        std::optional<bool> inherit; ///< absent from servers before PostgreSQL 16
        std::optional<bool> set;     ///< absent from servers before PostgreSQL 16
        friend bool operator==(const PostgreSQLMembership &, const PostgreSQLMembership &) = default;
    };

    /// One further authentication method of a MariaDB account.
    struct MySQLAuthentication
    {
        std::optional<QString> plugin;                ///< absent: the account's own plugin
        std::optional<QString> authentication_string; ///< absent: empty
        friend bool operator==(const MySQLAuthentication &, const MySQLAuthentication &) = default;
    };

    struct MySQLAccount
    {
        QString user;
        QString host;                         ///< empty only for a MariaDB role
        QString plugin;                       ///< empty only for a MariaDB role
        QString hash;                         ///< the stored authentication string, moved as it is
        QString locked;                       ///< "Y" or "N"
        QString expired;                      ///< "Y" or "N"
        std::optional<std::int64_t> lifetime; ///< days (MySQL); absent: the server default
        QString role;                         ///< "Y" for a MariaDB role
        std::optional<QString> defaultRole;   ///< MariaDB only
        std::optional<std::vector<MySQLAuthentication>> alternatives; ///< MariaDB only
        friend bool operator==(const MySQLAccount &, const MySQLAccount &) = default;
    };

    struct MySQLGrant
    {
        QString grantee; ///< 'user'@'host'
        std::optional<QString> database;
        std::optional<QString> table; ///< or the routine name
        std::optional<QString> column;
        std::optional<QString> routine; ///< "FUNCTION" or "PROCEDURE"
        QString privilege;              ///< upper case
        QString grantable;              ///< "YES" or "NO"
        friend bool operator==(const MySQLGrant &, const MySQLGrant &) = default;
    };

    struct MySQLRoleGrant
    {
        QString roleUser;
        QString roleHost; ///< empty for MariaDB roles
        QString memberUser;
        QString memberHost;
        QString admin;     ///< "Y" or "N"
        QString isDefault; ///< "Y" or "N"; always "N" on MariaDB
        friend bool operator==(const MySQLRoleGrant &, const MySQLRoleGrant &) = default;
    };

    struct MySQLProxyGrant
    {
        QString user;
        QString host;
        QString proxiedUser;
        QString proxiedHost;
        std::int64_t grantable = 0; ///< 0 or 1
        friend bool operator==(const MySQLProxyGrant &, const MySQLProxyGrant &) = default;
    };

    /// Sends one SQL text and returns the output trimmed, one row per line.
    using Query = std::function<QCoro::Task<QString>(QString sql)>;

    ServiceKind kind = ServiceKind::mysql;
    std::vector<PostgreSQLRole> pgRoles;             ///< by name
    std::vector<PostgreSQLMembership> pgMemberships; ///< by role, then member
    std::vector<MySQLAccount> mysqlAccounts;         ///< by user, then host
    std::vector<MySQLGrant> mysqlGrants;             ///< in grant-key order
    std::vector<MySQLRoleGrant> mysqlRoles;
    std::vector<MySQLProxyGrant> mysqlProxies;
    std::optional<ExternalDatabasePostgresAuthPolicy> pgAuthPolicy;

    /// 64 lower-case hexadecimal digits of the SHA-256 of the compact, key-sorted JSON form;
    /// changes with anything in the inventory, array order included.
    QString fingerprint() const;
    /// A MySQL inventory with an account on "mysql_native_password".
    bool requiresMySQLNativePassword() const;

    // Reading (throws HandoffError; cancellation passes as CancellationError).

    /// Reads an existing server through its own client; `password` is the administrator's.
    static QCoro::Task<ExternalDatabaseAccountHandoff>
    inspect(ExternalDatabaseConnection connection, QString password, ExternalDatabaseClient::Context context,
            std::optional<QString> excludingMySQLUser,
            std::optional<ExternalDatabaseClient::VerifiedRuntime> runtime, CancellationToken cancel = {});
    /// The engine-level reader behind every inventory, source and destination alike.
    static QCoro::Task<ExternalDatabaseAccountHandoff> inspect(ServiceKind kind,
                                                               std::optional<QString> excludingMySQLUser,
                                                               std::optional<QString> excludingPostgresRole,
                                                               Query query);

    // The three destination steps, each run through `protect`. Each copies the inventory before
    // it first suspends, so the caller's value may go away while a step runs.

    /// Management identity, and every source account or role without privileges.
    QCoro::Task<> prepare(ExternalDatabaseCopyTarget target, CancellationToken cancel = {}) const;
    /// Privileges on `databases` and the server, proxies, role grants, default roles; on
    /// PostgreSQL memberships and the carried authentication rules.
    QCoro::Task<> finish(ExternalDatabaseCopyTarget target, QStringList databases,
                         CancellationToken cancel = {}) const;
    /// Proves the destination holds exactly the inventory; changes nothing.
    QCoro::Task<> verify(ExternalDatabaseCopyTarget target, QStringList databases,
                         CancellationToken cancel = {}) const;

    /// Runs `body`; a HandoffError and a cancellation pass unchanged, anything else becomes
    /// "KIV could not <step> (...)." keeping only a database code and SQLSTATE.
    static QCoro::Task<> protect(QString step, std::function<QCoro::Task<>()> body);

    // Statement builders.

    static QString pgAlter(const PostgreSQLRole &role);
    static QString mysqlAlter(const MySQLAccount &account, ServiceKind kind);
    static QString mysqlAuthLiteral(const QString &text);
    static QString mariaDBDeleteProxy(const MySQLProxyGrant &proxy);
    static QString mariaDBInsertProxy(const MySQLProxyGrant &proxy);
    /// Throws HandoffError for a grant the privilege rule refuses.
    static QString mysqlGrant(const MySQLGrant &grant);
    /// `mysqlGrants`, with a global SET_USER_ID split into its two successors on MySQL 8.4 and later.
    std::vector<MySQLGrant> grants(const QString &mysqlVersion) const;

    // Name and privilege rules (throw HandoffError).

    static void identifier(const QString &name);
    static void validate(const PostgreSQLRole &role);
    static void validate(const MySQLAccount &account, ServiceKind kind);
    static void validate(const MySQLGrant &grant);
    /// The fields joined by NUL; equal keys mean the same grant, and grant lists sort by it.
    static QString grantKey(const MySQLGrant &grant);
    /// 'user'@'host'
    static QString accountKey(const QString &user, const QString &host);
    /// Whether `account` is the role a server of `kind` has built in: every destination has it
    /// already, so it is neither made, dropped nor compared; its privileges are carried.
    static bool isBuiltInRole(const MySQLAccount &account, ServiceKind kind);
};

void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff &inventory);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff &inventory);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::PostgreSQLRole &role);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::PostgreSQLRole &role);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::PostgreSQLMembership &membership);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::PostgreSQLMembership &membership);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::MySQLAuthentication &method);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::MySQLAuthentication &method);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::MySQLAccount &account);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::MySQLAccount &account);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::MySQLGrant &grant);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::MySQLGrant &grant);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::MySQLRoleGrant &grant);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::MySQLRoleGrant &grant);
void to_json(nlohmann::json &json, const ExternalDatabaseAccountHandoff::MySQLProxyGrant &proxy);
void from_json(const nlohmann::json &json, ExternalDatabaseAccountHandoff::MySQLProxyGrant &proxy);

} // namespace kiv
