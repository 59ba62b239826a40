#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/php/PrebuiltPHPPackage.h"
#include "core/packages/trust/SignedEnvelope.h"

namespace kiv {

/// The local PHP package file (".kiv-runtime"): one signed PHP catalogue and the archive of one
/// of its packages in a single file the user chooses. KIV only reads this format. No state.
///
/// Layout: the 15 bytes "KIV-RUNTIME-V1\n", the metadata length N as a big-endian unsigned 32-bit
/// number (1 to 4,001,024), N bytes of metadata JSON, then the package archive (1 to 256,000,000
/// bytes) up to the end of the file.
namespace PrebuiltPHPLocalBundle {

struct Metadata
{
    std::int64_t schemaVersion = 0; ///< 1
    QString platform;               ///< the system the package is for: "linux"
    QString packageID;              ///< the package's id in the embedded catalogue
    SignedEnvelope envelope;
};
/// All four members are required; others are ignored. Throws the JSON reader's errors.
void from_json(const nlohmann::json &json, Metadata &metadata);

/// A package file that passed every check.
struct Verified
{
    QString path;
    QString digest; ///< lower-case hexadecimal SHA-256 of the whole file
    PrebuiltPHPDownload::Package package;
    QByteArray signedData; ///< the embedded catalogue envelope as JSON, in the form `verify` takes
    QByteArray archive;
};

inline constexpr std::int64_t largestMetadata = 4'001'024;
inline constexpr std::int64_t largestArchive = 256'000'000;
inline constexpr std::int64_t largestFile = 15 + 4 + largestMetadata + largestArchive;

/// Reads the file at the absolute `path` without following a link at its place, only when it is
/// a regular file with one link and a bounded size that does not change while it is read, and
/// verifies its bytes. Throws KIVError, the platform's error when it cannot be opened or read,
/// the catalogue's errors, the errors of `unpack`, and CancellationError.
QCoro::Task<Verified> read(QString path, PrebuiltPHPDownload::Configuration configuration, QDateTime now,
                           CancellationToken cancel);

/// The checks on the file's bytes: layout, metadata, the embedded catalogue's signature (an
/// expired catalogue is accepted, one from the future is not), a package of this machine, the
/// archive's size and digest, and a trial unpack in a private temporary folder that is removed
/// again.
QCoro::Task<Verified> verify(QByteArray data, QString path, PrebuiltPHPDownload::Configuration configuration,
                             QDateTime now, CancellationToken cancel);

} // namespace PrebuiltPHPLocalBundle
} // namespace kiv
