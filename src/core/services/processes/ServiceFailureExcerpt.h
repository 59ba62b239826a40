#pragma once

#include <QString>

namespace kiv {

/// What a server that ended during its start is quoted with: its own error line rather than
/// whatever the end of its log happens to begin with.
namespace ServiceFailureExcerpt {

/// From the last 1,600 characters of `log` (the end of `service.log`), the first line in which
/// the server reports an error (MariaDB and MySQL "[ERROR]", PostgreSQL "FATAL:", "PANIC:" or
/// "ERROR:" with the "DETAIL:" and "HINT:" lines that follow it), from its level on, without the
/// time and process prefix and with runs of white space made one space. MariaDB's closing
/// "[ERROR] Aborting" says nothing of the cause and is passed over. Without such a line, the
/// whole lines of those characters: a line cut at the front is left out unless it is the only one.
QString fromLog(const QString &log);

} // namespace ServiceFailureExcerpt
} // namespace kiv
