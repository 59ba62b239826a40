#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// Reuse of a static library prefix prepared earlier, trusted only after every file of its
/// library folders matched its inventory `kiv-prepared-libraries.json`.
namespace PreparedLibraryReuse {

inline const QString inventoryName = QStringLiteral("kiv-prepared-libraries.json");

/// The inventory of `prefix` as whoever supplies a prepared prefix writes it: the architecture
/// and the SHA-256 of every regular file below include, lib, bin and source-licenses.
QByteArray inventoryOf(const QString &prefix, const QString &architecture);

/// Verifies `from` against its inventory (architecture of this machine, every listed file
/// present with its digest, nothing unlisted, no symbolic link, every `requiredFiles` path
/// seen), refuses a `lib/libcurl.a` or `lib/libidn2.a` that imports a C library interface newer
/// than this system's (LibrarySymbolCheck), copies it to `<directory>/prefix`, points its
/// metadata and pkg-config at the copy, keeps the inventory as
/// `source-licenses/kiv-reused-libraries.json`, and returns the prepared record with the build
/// environment a fresh preparation would have (ManagedPHPDependencyBuilder::completeEnvironment).
/// Throws KIVError for each refusal, "A prepared PHP library failed its file checksum: <path>"
/// for a changed, unlisted or oversized file; nothing is written before the checks pass.
QCoro::Task<ManagedPHPDependencyBuilder::Prepared> reuseLibraries(QString from, QString directory,
                                                                  QStringList requiredFiles,
                                                                  QString compilerLauncher,
                                                                  CancellationToken cancel);

} // namespace PreparedLibraryReuse
} // namespace kiv
