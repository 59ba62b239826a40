#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// The exact configure argument list of a full PHP release build. A pure function of its inputs:
/// it reads no file and runs nothing.
namespace PHPConfigureArguments {

/// The arguments for `version`: `prefix` is the static library prefix every library path points
/// at, `output` the installation prefix compiled into the programs; `includeOpcache` decides the
/// OPcache argument of the lines that take one (below 8.5). PHP 8.2 and 8.3 name the PostgreSQL
/// client by prefix, 8.4 and later enable OpenSSL's Argon2, and an 8.6 preview leaves out the
/// extensions that have no release for it yet.
QStringList configureArguments(const QString &version, const QString &prefix, const QString &output,
                               bool includeOpcache);

/// Removes every argument whose name (its text up to the first "=", the whole text without one)
/// is one of `names`; the others keep their order.
void removeNamed(QStringList &arguments, const QStringList &names);

/// The argument names an 8.6 preview leaves out.
const QStringList &previewRemovedNames();

} // namespace PHPConfigureArguments
} // namespace kiv
