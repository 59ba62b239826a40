#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The reading side of a copy: what the selected databases of an existing server hold, read
/// through the server's own client with read-only statements, and a refusal of what an automatic
/// copy cannot preserve. Statements run one after another; nothing is kept between calls.
namespace ExternalDatabaseCopySource {

/// Runs one statement, in the given database or the connection's own, and returns its output
/// trimmed. It must not capture references that the awaiting caller does not keep alive.
using QueryFunction = std::function<QCoro::Task<QString>(QString sql, std::optional<QString> database)>;

/// Throws when a program run against the source failed: one sentence with its status and, from a
/// MySQL-family client, the error number and SQLSTATE. Nothing else the server said reaches the
/// user, since its text may quote names and data; a refused sign-in keeps its own sentence.
void requireSourceSuccess(const ProcessResult &result, ServiceKind kind);

/// One statement on the source: 30 seconds, or 30 minutes for a row count ("SELECT COUNT(*) FROM ").
/// Throws as `requireSourceSuccess`, or the client runner's own failure.
QCoro::Task<QString> query(QString sql, std::optional<QString> database,
                           ExternalDatabaseConnection connection, QString password,
                           ExternalDatabaseClient::Context context, CancellationToken cancel);

/// The relations of every named database with exact row counts for those that hold rows, in
/// database order and then in the order the server lists them. Counts run in batches.
QCoro::Task<std::vector<ExternalDatabaseCopyTable>> inventory(ServiceKind kind, QStringList names,
                                                              QueryFunction query, CancellationToken cancel);
/// The same on the source's own client.
QCoro::Task<std::vector<ExternalDatabaseCopyTable>> inventory(ExternalDatabaseConnection connection,
                                                              QString password, QStringList names,
                                                              ExternalDatabaseClient::Context context,
                                                              CancellationToken cancel);

/// The metadata of a PostgreSQL source; `names` as the selection check returned them.
QCoro::Task<ExternalDatabaseCopyMetadata> inspectPostgres(ExternalDatabaseConnection connection,
                                                          QString password, QStringList names,
                                                          ExternalDatabaseClient::Context context,
                                                          CancellationToken cancel);
/// The metadata of a MySQL or MariaDB source.
QCoro::Task<ExternalDatabaseCopyMetadata> inspectMySQL(ExternalDatabaseConnection connection,
                                                       QString password, QStringList names,
                                                       ExternalDatabaseClient::Context context,
                                                       CancellationToken cancel);

} // namespace ExternalDatabaseCopySource
} // namespace kiv
