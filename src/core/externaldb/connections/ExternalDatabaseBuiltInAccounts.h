#pragma once

#include <QString>

namespace kiv {

/// The accounts and roles that a database server or its installer makes for itself. Every
/// destination has its own, so no step of an import reads, creates, drops or compares them.
///
/// A MySQL-family server's are its system accounts, the anonymous accounts `mariadb-install-db`
/// adds with its test database, and MariaDB's PUBLIC role. A PostgreSQL server's are its
/// predefined roles: the "pg_" prefix is reserved for them, so no role of a user carries it.
struct ExternalDatabaseBuiltInAccounts
{
    /// The built-in account names as SQL string literals, for "User NOT IN (…)".
    static QString sqlList();
    /// Whether `name` is the role every MariaDB has built in and refuses to create or drop. Its
    /// privileges are carried like any other role's.
    static bool isBuiltInRole(const QString &name);
    /// Whether `name` is one of PostgreSQL's predefined roles.
    static bool isBuiltInPostgresRole(const QString &name);
    /// An SQL condition that holds for the roles in `column` that are not predefined.
    static QString postgresRoleIsOwn(const QString &column);
};

} // namespace kiv
