#pragma once

#include <QString>
#include <QStringList>

#include "core/software/ServiceKind.h"

namespace kiv {

/// Values written into SQL text: statements are fixed texts with quoted values, never names pasted
/// in as they came.
namespace ExternalDatabaseSqlText {

/// A string literal: single quotes, inner single quotes doubled, and for the MySQL family also
/// backslashes doubled (its default mode reads a backslash as an escape).
QString literal(const QString &value, ServiceKind kind);
/// `literal` of every value, joined by "," without spaces.
QString literalList(const QStringList &values, ServiceKind kind);
/// A PostgreSQL identifier: double quotes, inner double quotes doubled.
QString postgresIdentifier(const QString &name);
/// A MySQL or MariaDB identifier: backticks, inner backticks doubled.
QString mysqlIdentifier(const QString &name);

} // namespace ExternalDatabaseSqlText
} // namespace kiv
