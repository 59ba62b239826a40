#pragma once

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"

class QUuid;

namespace kiv {

/// Quoting shared by the account steps; private to the handoff's own files.
namespace HandoffStatements {

/// `name` with inner backticks doubled.
QString backtick(const QString &name);
/// "name" with inner double quotes doubled.
QString doubleQuoted(const QString &name);
/// 'value' with backslashes, then single quotes, doubled.
QString postgresLiteral(const QString &value);
/// Statements sent to `target`, one client run each.
ExternalDatabaseAccountHandoff::Query statementsOn(ExternalDatabaseCopyTarget target,
                                                   CancellationToken cancel);
/// Sends the statements one after another, each awaited before the next; the first failure ends it.
QCoro::Task<> sendAll(ExternalDatabaseAccountHandoff::Query query, QStringList statements);
/// "kiv_import_" and the first 16 hexadecimal digits of the instance id, lower case.
QString managementName(const QUuid &instance);

} // namespace HandoffStatements
} // namespace kiv
