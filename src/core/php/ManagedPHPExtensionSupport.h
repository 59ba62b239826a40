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
#include "core/packages/php/ManagedPHPKit.h"
#include "core/packages/php/PrebuiltPHPDownload.h"

namespace kiv {

struct RuntimeInstallation;

/// The extension kit of a managed PHP runtime: a verified, unpacked PHP package in the download
/// cache whose engine brings the release's extension modules. No state.
namespace ManagedPHPExtensionSupport {

/// Name prefixes of the folders an activation keeps the replaced engine and its notices in, until
/// it commits or a recovery puts them back.
inline constexpr QLatin1String previousEnginePrefix(".previous-engine-");
inline constexpr QLatin1String previousLicensesPrefix(".previous-licenses-");

/// The folder `<root>/runtimes/php/<version>` of a runtime KIV installed and manages: a PHP
/// installation of source "KIV", version 8.2 or later, whose executable is exactly that folder's
/// "bin/php" with no link on the way, and whose "bin/php" and "bin/php-fpm" are regular files.
/// Throws KIVError "Download a KIV-managed PHP version to install these extensions without
/// Homebrew.", "This PHP executable is outside KIV's managed runtime folder.", "The managed PHP
/// runtime is incomplete.", and the platform's error when a program is missing.
QString ownedDirectory(const RuntimeInstallation &installation, const DataRoot &root);

/// The same folder, or nothing wherever `ownedDirectory` refuses. Any PHP whose executable is not
/// at that folder's "bin/php" (the system's, for one) is told apart without an exception, which
/// the app's start asks about for every PHP it finds.
std::optional<QString> managedDirectory(const RuntimeInstallation &installation, const DataRoot &root);

/// The architecture a kit for this machine records: "aarch64" or "x86_64".
QString receiptArchitecture();

/// True when `receipt` describes a kit of the current recipe for this machine and exactly the
/// installation's version text.
bool isCurrent(const ManagedPHPKit::Receipt &receipt, const RuntimeInstallation &installation);

/// Whether the managed runtime already runs a kit of the current recipe (of `packageID`, when one
/// is given). Never fails: every problem reads as false.
bool hasCurrentRecipe(const RuntimeInstallation &installation, const DataRoot &root,
                      const std::optional<QString> &packageID = std::nullopt);

/// Proves that the kit folder is exactly what its "receipt.json" lists and that the receipt is a
/// current one for `runtime` with both programs, every module of the release and, where the
/// release has SPX, its web assets. Returns the receipt. Throws KIVError "The PHP extension kit
/// failed verification. Download it again.", the digest walk's refusals, and the receipt reader's
/// and JSON reader's errors. Blocking.
ManagedPHPKit::Receipt verifyReceipt(const QString &kit, const RuntimeInstallation &runtime);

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
bool isActive(const ManagedPHPKit::Receipt &receipt, const QString &bin);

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
void activate(const QString &kitBin, const std::optional<QString> &kitLicenses,
              const ManagedPHPKit::Receipt &receipt, const QString &runtimeDirectory,
              const CancellationToken &cancel = {});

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
