#pragma once

#include <QString>

namespace kiv {

/// The accounts and roles that a MySQL-family server or its installer makes for itself: the
/// server's own system accounts, the anonymous accounts `mariadb-install-db` adds with its test
/// database, and MariaDB's PUBLIC role. Every destination has its own, so no step of an import
/// reads, creates, drops or compares them.
struct ExternalDatabaseBuiltInAccounts
{
    /// The built-in account names as SQL string literals, for "User NOT IN (…)".
    static QString sqlList();
    /// Whether `name` is the role every MariaDB has built in and refuses to create or drop. Its
    /// privileges are carried like any other role's.
    static bool isBuiltInRole(const QString &name);
};

} // namespace kiv
