#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/archives/FileInventory.h"
#include "core/packages/php/PHPReleaseCompatibility.h"

namespace kiv {

/// The extension kit of a managed PHP runtime as a package: its receipt, the digests of its
/// files and the test start of its PHP-FPM. No state.
namespace ManagedPHPKit {

/// Describes one kit: stored as "receipt.json" at the top of a kit in the cache and, copied
/// unchanged, as "bin/marlo-extensions.json" of every runtime whose engine came from a kit.
/// JSON member names are the field names; the last two are left out when absent.
struct Receipt
{
    std::int64_t recipe = 0;
    QString version;                          ///< the PHP version, the same text as the runtime's
    QString architecture;                     ///< "x86_64" or "aarch64" (see `receiptArchitecture`)
    QDateTime builtAt;                        ///< JSON: seconds since 2001-01-01 00:00:00 UTC, with fraction
    std::map<QString, QString> files;         ///< relative path to lower-case hexadecimal SHA-256
    std::optional<QByteArray> signedManifest; ///< the signed catalogue envelope; JSON: Base64
    std::optional<QString> packageID;

    friend bool operator==(const Receipt &, const Receipt &) = default;
};

void to_json(nlohmann::json &json, const Receipt &receipt);
/// Requires the first five members; throws the JSON reader's errors.
void from_json(const nlohmann::json &json, Receipt &receipt);

/// The receipt's compact JSON bytes.
QByteArray encode(const Receipt &receipt);
/// Throws the JSON reader's errors.
Receipt decodeReceipt(const QByteArray &bytes);

/// Receipt times: seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(const QDateTime &time);
/// Throws the JSON reader's out_of_range error for a time beyond about 3,000 years either way.
QDateTime fromSecondsSinceReferenceDate(double seconds);

/// The SHA-256 of every regular file below `folder`, hidden ones included, by relative path; a
/// "receipt.json" directly in `folder` is left out. Limits: folders at most 11 levels deep,
/// 4,096 entries and 400,000,000 bytes in all. Throws KIVError "Invalid PHP extension cache
/// folder." (a folder that is a link or too deep), "Invalid PHP extension cache contents." (a
/// link anywhere, too many entries), "The PHP extension cache exceeds its size limit." (anything
/// but folders and regular files, too many bytes); the platform's error when `folder` does not
/// exist or a file cannot be read. Blocking: hashes whole trees.
FileInventory::Digests fileDigests(const QString &folder);

/// Proves that the PHP-FPM program `fpm` starts, without any php.ini, with exactly the extension
/// modules of `version` (module name to module file) loaded from its command line: it starts it
/// in the foreground with a throw-away pool (the site pool's text, 2 workers) in a new private
/// folder /tmp/kiv-php-check-<UUID> (never under $TMPDIR, so the socket path stays short) and
/// succeeds as soon as the pool's socket exists. The program is always stopped and the folder removed before
/// this returns. `environment` is added to the child environment. Throws KIVError "The extension bundle is
/// incomplete." for another module set, "PHP-FPM could not start with the downloaded extensions. The current
/// PHP engine is unchanged." when no socket appears within about four seconds, the pool's refusals,
/// CancellationError, and the platform's errors for the folder and configuration file. The modules load in
/// `build`'s order (see PHPReleaseCompatibility::loadOrder); a Debian build's `leftOut` modules are not
/// expected.
QCoro::Task<> verifyFPM(QString fpm, QString version, std::map<QString, QString> modules,
                        EnvironmentMap environment, CancellationToken cancel,
                        PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::Build::release,
                        std::set<QString> leftOut = {});

/// The recipe of the kits this build makes and accepts.
inline constexpr std::int64_t currentRecipe = 4;

} // namespace ManagedPHPKit
} // namespace kiv
