#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/archives/FileInventory.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/PrebuiltPHPDownload.h"

namespace kiv {

struct RuntimeInstallation;

/// The extension kit of a managed PHP runtime: a verified, unpacked PHP package in the download
/// cache whose engine brings the release's extension modules. No state.
namespace ManagedPHPExtensionSupport {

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

/// The folder `<root>/runtimes/php/<version>` of a runtime KIV installed and manages: a PHP
/// installation of source "KIV", version 8.2 or later, whose executable is exactly that folder's
/// "bin/php" with no link on the way, and whose "bin/php" and "bin/php-fpm" are regular files.
/// Throws KIVError "Download a KIV-managed PHP version to install these extensions without
/// Homebrew.", "This PHP executable is outside KIV's managed runtime folder.", "The managed PHP
/// runtime is incomplete.", and the platform's error when a program is missing.
QString ownedDirectory(const RuntimeInstallation &installation, const DataRoot &root);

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
/// in the foreground with a throw-away pool in a private temporary folder and succeeds as soon as
/// the pool's socket exists. The program is always stopped and the folder removed before this
/// returns. `environment` is added to the child environment. Throws KIVError "The extension
/// bundle is incomplete." for another module set, "PHP-FPM could not start with the downloaded
/// extensions. The current PHP engine is unchanged." when no socket appears within about four
/// seconds, CancellationError, and the platform's errors for the folder and configuration file.
QCoro::Task<> verifyFPM(QString fpm, QString version, std::map<QString, QString> modules,
                        EnvironmentMap environment, CancellationToken cancel);

/// The recipe of the kits this build makes and accepts.
inline constexpr std::int64_t currentRecipe = 4;

/// The architecture a kit for this machine records: "aarch64" or "x86_64".
QString receiptArchitecture();

/// True when `receipt` describes a kit of the current recipe for this machine and exactly the
/// installation's version text.
bool isCurrent(const Receipt &receipt, const RuntimeInstallation &installation);

/// Whether the managed runtime already runs a kit of the current recipe (of `packageID`, when one
/// is given). Never fails: every problem reads as false.
bool hasCurrentRecipe(const RuntimeInstallation &installation, const DataRoot &root,
                      const std::optional<QString> &packageID = std::nullopt);

/// Proves that the kit folder is exactly what its "receipt.json" lists and that the receipt is a
/// current one for `runtime` with both programs, every module of the release and, where the
/// release has SPX, its web assets. Returns the receipt. Throws KIVError "The PHP extension kit
/// failed verification. Download it again.", the digest walk's refusals, and the receipt reader's
/// and JSON reader's errors. Blocking.
Receipt verifyReceipt(const QString &kit, const RuntimeInstallation &runtime);

/// The device and inode of a real folder owned by this account.
struct DirectoryIdentity
{
    dev_t device = 0;
    std::uint64_t inode = 0;

    /// Throws KIVError "The PHP engine or license folder is no longer owned by this account." for
    /// anything but such a folder (a link, a file, a missing path, another owner).
    static DirectoryIdentity of(const QString &folder);

    friend bool operator==(const DirectoryIdentity &, const DirectoryIdentity &) = default;
};

/// The licence-notices folder of a runtime: its identity and the digest of every file in it.
struct LicenseState
{
    DirectoryIdentity identity;
    FileInventory::Digests files;

    friend bool operator==(const LicenseState &, const LicenseState &) = default;
};

/// None when nothing is at `folder`; otherwise its state. Throws the refusals of
/// `DirectoryIdentity::of` and `fileDigests`, and the platform's error.
std::optional<LicenseState> licenseState(const QString &folder);

/// Afterwards what was at `first` is at `second` and the reverse: one atomic exchange when both
/// exist, a rename when only one does, nothing when neither does. Throws the platform's error;
/// a file system that cannot exchange two names is an error, never emulated.
void exchangeDirectories(const QString &first, const QString &second);

/// Whether the runtime engine folder `bin` already runs the kit `receipt` describes: the installed
/// receipt agrees in recipe, version, files and package, the notices match, and "php" and
/// "php-fpm" have the receipt's digests. A missing installed receipt is false. Throws only for
/// unreadable files and malformed receipts.
bool isActive(const Receipt &receipt, const QString &bin);

/// How many earlier engines (and their notices) a runtime keeps for recovery.
inline constexpr int keptRecoveryEngines = 2;

/// The recovery engine folders of a runtime (".previous-engine-<UUID>", real folders), newest
/// first, at most `keptRecoveryEngines`. Never fails: an unreadable runtime folder has none.
QStringList recoveryEngineFolders(const QString &runtimeDirectory);

/// Makes the kit's programs, receipt and notices the runtime's in one atomic exchange of the
/// engine folder: everything is staged beside the live folders and the replaced folders stay as
/// recovery folders (older ones beyond `keptRecoveryEngines` are removed). `kitLicenses` is the
/// kit's notices folder, or none. Cancellation is honoured until the notices are checked for
/// changes. Throws KIVError with the refusals of each step, the platform's errors, and
/// CancellationError; every failure but a failed exchange back removes the staging folders.
void activate(const QString &kitBin, const std::optional<QString> &kitLicenses, const Receipt &receipt,
              const QString &runtimeDirectory, const CancellationToken &cancel = {});

/// The engine and notices folders a runtime has at one moment, to put them back after a larger
/// operation fails. All fields are absent for a runtime KIV does not manage.
struct EngineSnapshot
{
    std::optional<QString> directory;
    std::optional<DirectoryIdentity> identity;
    std::optional<LicenseState> licenses;

    /// Throws the refusals of `ownedDirectory`, `DirectoryIdentity::of` and `licenseState`.
    static EngineSnapshot take(const RuntimeInstallation &runtime, const DataRoot &root);

    /// Called on the earlier snapshot with a later one: puts the earlier engine (and notices) back
    /// from their recovery folders in one exchange, unless someone changed the folders since
    /// `later`. Deletes nothing. Throws KIVError "The PHP engine transaction belongs to another
    /// runtime.", "The PHP engine or licenses changed independently. Its newer files were
    /// preserved.", "The previous PHP engine could not be found for recovery.", "The previous PHP
    /// licenses could not be found for recovery.", and the platform's errors.
    void restore(const EngineSnapshot &later) const;

    friend bool operator==(const EngineSnapshot &, const EngineSnapshot &) = default;
};

/// Where a prepared kit's extension modules and SPX assets are (inside the kit in the cache).
struct PreparedPHPExtensions
{
    std::map<QString, QString> modules; ///< module name to "<kit>/modules/<name>.so"
    QString spxAssets;                  ///< "<kit>/web-ui"
};

/// Receives the progress texts of a kit preparation, in order; the preparation waits for it.
using Progress = PrebuiltPHPDownload::Progress;

/// Prepares the managed runtime's extension kit: finds the runtime folder, reserves it for this
/// preparation (one per runtime folder in the process), takes the cached kit or downloads it
/// (nothing is downloaded with a local selection), verifies it, proves its engine and modules run
/// and, unless the runtime already runs it, activates it. Throws KIVError "Extensions are already
/// being prepared for this PHP version. Wait for that installation to finish.", the refusals of
/// `ownedDirectory`, of the download, the verification, the test starts and the activation, and
/// CancellationError. Nothing in the runtime changes before the activation.
QCoro::Task<PreparedPHPExtensions> prepare(RuntimeInstallation runtime, DataRoot root,
                                           std::optional<QString> expectedPackageID,
                                           ManagedPHPInstaller::Sources sources, Progress progress,
                                           CancellationToken cancel);

} // namespace ManagedPHPExtensionSupport
} // namespace kiv
