#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace kiv {

/// One relation of a selected database with its exact row count, where rows are counted. Equal
/// records are how a copy proves that every table arrived.
struct ExternalDatabaseCopyTable
{
    QString database;
    QString schema; ///< the PostgreSQL schema; for MySQL and MariaDB the database name
    QString table;
    QString kind; ///< the source's own relation kind letter or table type
    std::optional<std::int64_t> count;

    friend bool operator==(const ExternalDatabaseCopyTable &, const ExternalDatabaseCopyTable &) = default;
};

/// A PostgreSQL role, or a MariaDB role (whose privileges always pass to the accounts enabling it).
struct ExternalDatabaseCopyRole
{
    QString name;
    bool inherit = false;
};

/// A PostgreSQL role membership.
struct ExternalDatabaseCopyMembership
{
    QString role;   ///< the role that is granted
    QString member; ///< the role that receives it
    bool admin = false;
};

/// A MySQL or MariaDB account.
struct ExternalDatabaseCopyAccount
{
    QString user;
    QString host;
};

/// A MySQL or MariaDB privilege on a database, table or column.
struct ExternalDatabaseCopyGrant
{
    QString grantee; ///< exactly as the privilege tables print it: 'user'@'host'
    QString database;
    std::optional<QString> table;
    std::optional<QString> column;
    QString privilege;
    bool grantable = false;

    /// The six fields joined by "|", absent ones as empty text, grantable as "true" or "false".
    QString signature() const;
};

/// A PostgreSQL extension installed in a selected database.
struct ExternalDatabaseCopyExtension
{
    QString database;
    QString name;
    QString version;
};

/// What a source server holds for a set of selected databases. Compared across the stages of a
/// copy only through `compatibilitySignature()`.
struct ExternalDatabaseCopyMetadata
{
    QString identity; ///< names the running server instance
    std::int64_t estimatedBytes = 0;
    QStringList schemas; ///< one line per relation; only compared, never parsed
    std::vector<ExternalDatabaseCopyRole> roles;
    std::vector<ExternalDatabaseCopyMembership> memberships;
    std::vector<ExternalDatabaseCopyAccount> accounts;
    std::vector<ExternalDatabaseCopyGrant> grants;
    std::vector<ExternalDatabaseCopyExtension> extensions;

    /// The identity, then each group of lines sorted by itself, joined by line feeds. The size
    /// estimate is left out: a source whose data grew keeps its signature.
    QString compatibilitySignature() const;
};

/// Required keys must be present with their JSON type (a boolean is never a number or a text);
/// optional keys may be missing or null and are left out when absent; other keys are ignored.
void to_json(nlohmann::json &json, const ExternalDatabaseCopyTable &table);
void from_json(const nlohmann::json &json, ExternalDatabaseCopyTable &table);
void to_json(nlohmann::json &json, const ExternalDatabaseCopyRole &role);
void from_json(const nlohmann::json &json, ExternalDatabaseCopyRole &role);
void to_json(nlohmann::json &json, const ExternalDatabaseCopyMembership &membership);
void from_json(const nlohmann::json &json, ExternalDatabaseCopyMembership &membership);
void to_json(nlohmann::json &json, const ExternalDatabaseCopyAccount &account);
void from_json(const nlohmann::json &json, ExternalDatabaseCopyAccount &account);
void to_json(nlohmann::json &json, const ExternalDatabaseCopyGrant &grant);
void from_json(const nlohmann::json &json, ExternalDatabaseCopyGrant &grant);
void to_json(nlohmann::json &json, const ExternalDatabaseCopyExtension &extension);
void from_json(const nlohmann::json &json, ExternalDatabaseCopyExtension &extension);

} // namespace kiv
