#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include "core/software/ServiceKind.h"

namespace kiv {

struct ExternalDatabaseCopyAccount;

/// The rules that decide what a copy of databases can carry over by itself and what must be left
/// to the vendor's tools. Stateless; every member may be used from any thread. Every refusal is a
/// KIVError whose sentence is shown unchanged.
namespace ExternalDatabaseCopyPolicy {

/// The client's output split at line feeds, empty lines dropped. Throws KIVError when more than
/// `maximum` lines remain, before anything is decoded.
std::vector<std::string> recordLines(const QString &output, std::size_t maximum);

/// One record per output line, in line order. The first line that is not a JSON object of the
/// record's shape ends the call with the JSON reader's own error.
template <typename Record> std::vector<Record> decodeLines(const QString &output, std::size_t maximum)
{
    std::vector<Record> records;
    for (const std::string &line : recordLines(output, maximum)) {
        records.push_back(nlohmann::json::parse(line).get<Record>());
    }
    return records;
}

/// The PostgreSQL extensions a copy accepts in a selected database.
const std::set<QString> &postgresBundledExtensions();
/// The privilege names a copy recreates on a database, table or column of a `kind` server: every
/// privilege that ALL on a database holds there.
const std::set<QString> &mysqlPrivileges(ServiceKind kind);

/// The selection sorted ascending, after checking its size (1 to 100, no name twice) and every
/// name (plain characters, no system database of `kind`).
QStringList validateDatabases(const QStringList &databases, ServiceKind kind);
/// The first dotted version number in a server's version text ("8.0.36", "16.2").
QString numericVersion(const QString &version);
/// The version line the managed service must offer for a source reporting `version`: the major
/// version for PostgreSQL, the first two numbers for MySQL and MariaDB.
QString compatibilityLine(const QString &version, ServiceKind kind);
/// Refuses an account whose user or host could change a statement it is written into.
void validateAccount(const ExternalDatabaseCopyAccount &account);
/// Refuses a MariaDB role whose name could change a statement it is written into: the same rule
/// as an account's user name (a role has no host).
void validateRole(const QString &name);

} // namespace ExternalDatabaseCopyPolicy
} // namespace kiv
