#pragma once

#include <vector>

#include <QString>

namespace kiv {

struct ExternalDatabaseConnection;

/// Matching saved connections with servers that discovery has just found.
namespace ExternalDatabaseHandoff {

/// The endpoint fingerprint of a connection: 64 lower-case hexadecimal digits of the SHA-256 of
/// the engine family, "|" and the endpoint ("socket:" and the standardised, link-resolved socket
/// path, with ":" and the port for PostgreSQL; else "tcp:loopback:" and the port), so
/// "mysql|tcp:loopback:3306" or "postgresql|socket:/tmp:5432". Host text and account do not enter it.
QString fingerprint(const ExternalDatabaseConnection &connection);

/// `saved` brought up to date from the one detected server of the same kind, endpoint and owner
/// (or any owner when the saved one is "Other") that has a recovery source; unchanged otherwise.
ExternalDatabaseConnection refreshed(const ExternalDatabaseConnection &saved,
                                     const std::vector<ExternalDatabaseConnection> &detected);

} // namespace ExternalDatabaseHandoff
} // namespace kiv
