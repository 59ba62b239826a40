#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/software/ServiceKind.h"

namespace kiv {

namespace ExternalDatabaseClient {
struct VerifiedRuntime;
}

/// Small pieces shared by the SQL migration's engine bodies and their runners.
namespace MigrationEngine {

inline constexpr std::int64_t outputLimit = 2'000'000;
/// Seconds for a MySQL-family query and for every dump and restore.
inline constexpr double mysqlTimeout = 1'800;

/// The text a client reads on standard input: the statement, ";" and a line feed.
QByteArray statementInput(const QString &sql);
/// "mariadb" for MariaDB, otherwise "mysql".
QString mysqlClient(ServiceKind kind);
/// Points the MySQL-family login file nowhere, so the user's own client set-up is never read.
EnvironmentMap mysqlEnvironment();
/// Variables that could send a MySQL-family client to another server or account.
std::set<QString> mysqlRemovedEnvironment();

/// Creates `path` empty and owner-only (0600) before a tool writes a dump into it, so the dump is
/// private from its first byte; refuses a link or other non-regular file in its place.
/// Throws the platform's error.
void createPrivateFile(const QString &path);
/// Sets the permissions of the finished dump at `path` to 0600. Throws the platform's error.
void makePrivate(const QString &path);

/// Refuses with the package message when `runtime` is a signed package whose files changed since
/// it was verified, before any of its programs runs.
void requireUnchangedPackage(const ExternalDatabaseClient::VerifiedRuntime &runtime);

/// A JSON array of texts. Throws the JSON library's error for anything else.
QStringList decodeTexts(const QString &json);
/// A JSON array of arrays of texts. Throws the JSON library's error for anything else.
std::vector<QStringList> decodeTextRows(const QString &json);

} // namespace MigrationEngine
} // namespace kiv
