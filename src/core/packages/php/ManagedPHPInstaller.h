#pragma once

#include <map>
#include <optional>
#include <set>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

class StagingFolder;

/// Installs managed PHP runtimes and proves downloaded programs before they are accepted.
/// No state.
namespace ManagedPHPInstaller {

/// What the command-line probe of a PHP build prints, as one JSON object.
struct Probe
{
    QString version;     ///< PHP_VERSION
    QString sapi;        ///< PHP_SAPI
    QStringList modules; ///< get_loaded_extensions(), spelled as PHP spells them

    friend bool operator==(const Probe &, const Probe &) = default;
};
void from_json(const nlohmann::json &json, Probe &probe);

/// The structural check of a downloaded program or PHP extension module, made on the file's
/// bytes without running it: a 64-bit little-endian ELF image for `architecture` ("x86_64" or
/// "aarch64"), a program (`isExtension` false) or a shared object that is not a program
/// (`isExtension` true), whose interpreter lies in the system's library folders and whose
/// libraries and library search paths lie there or inside its own package. Reads only the
/// headers, the dynamic section and the names it refers to, so a large file costs no more than
/// a small one. Callers apply their own size limit before reading the file.
/// Throws KIVError for every refusal. Thread-safe.
void validateMachO(QByteArrayView data, const QString &architecture, bool isExtension);

/// `validateMachO` on the file at `path`, mapped rather than read so that a program of a hundred
/// megabytes costs only the pages the check touches. A final symbolic link is not followed, and
/// anything but a non-empty regular file is refused like a foreign image. Throws KIVError, or the
/// platform's error when the file cannot be opened or mapped.
void validateMachOFile(const QString &path, const QString &architecture, bool isExtension);

/// Runs `<directory>/php` and `<directory>/php-fpm` with configuration files and library
/// injection switched off, and requires that they report exactly `expectedVersion`, the
/// command-line server API and every one of `requiredModules()`. Changes nothing on disk.
/// Throws KIVError for a wrong report, the runner's errors for a probe that fails to run, and
/// the JSON reader's error for output that is not the expected object. `moduleArguments` ("-d"
/// and a load directive each) load a build's shared modules into the command-line probe: where
/// the extensions are shared modules rather than built in (Debian's build), they are checked by
/// loading them, in their load order.
QCoro::Task<> verifyBinaries(QString directory, QString expectedVersion, CancellationToken cancel,
                             QStringList moduleArguments = {});

/// The lower-case names of the extensions every managed PHP command-line program must load.
const std::set<QString> &requiredModules();

/// The processor name `validateMachO` takes for a package or host architecture: "aarch64" for
/// "arm64", any other name unchanged.
QString executableArchitecture(const QString &architecture);

/// The install receipt "marlo-runtime.json" of a PHP runtime, written by both installers.
struct Receipt
{
    QString provider; ///< "KIV" for a signed package, "StaticPHP" for a static-PHP build
    QString version;
    QString architecture;
    QDateTime installedAt;                     ///< JSON: seconds since 2001-01-01 UTC
    std::map<QString, QString> archivesSHA256; ///< archive path or name to its SHA-256
    QString source;                            ///< where the archives came from (a URL)

    friend bool operator==(const Receipt &, const Receipt &) = default;
};
/// Compact JSON with the members in field order and "/" written as "\/".
QByteArray encode(const Receipt &receipt);
/// All six members are required, others ignored. Throws the JSON reader's errors.
Receipt decodeReceipt(const QByteArray &bytes);

/// Where an install obtains its package: the caller's package source; a local update also passes
/// the selection of the package it has just imported.
struct Sources
{
    PrebuiltPHPDownload::Configuration configuration;                ///< empty: every download refuses
    std::optional<NetworkSessionConfiguration> sessionConfiguration; ///< none: a fresh default session
    std::optional<PrebuiltPHPDownload::LocalSelection> localSelection;
};

/// What every test run of a staged build or kit runs with: system folders only, no ini files, no
/// library injection and Xdebug off.
EnvironmentMap probeEnvironment();

/// Where `package` is installed under the data root `root`: "<root>/runtimes/php/<version>", its
/// parent made and proven owned first. Throws KIVError "Unsupported PHP package." for a package of
/// another architecture or with an invalid identifier, and the owned folder's errors.
QString installTarget(const ManagedPHPCatalog::Package &package, const QString &root);

/// Renames the finished `staging` folder to `target` in one step, never over an existing folder,
/// and describes the runtime there as KIV's PHP `version`. Throws CancellationError when `cancel`
/// fired first, and the platform's error.
RuntimeInstallation commitStaged(StagingFolder &staging, const QString &target, const QString &version,
                                 const CancellationToken &cancel);

/// The verified cached kit of `version`, downloaded first when there is none (or only one of
/// another package than `expectedPackageID`). With a local selection only the selected cache
/// entry is taken and nothing is fetched. Throws KIVError ("This PHP package changed since you
/// checked for updates. ..." when the catalogue now offers another package), the errors of the
/// cache, the catalogue and the download, and CancellationError.
QCoro::Task<PrebuiltPHPDownload::Kit> obtainKit(QString version, QString root,
                                                std::optional<QString> expectedPackageID, Sources sources,
                                                PrebuiltPHPDownload::Progress progress,
                                                CancellationToken cancel);

/// Installs the signed package of `package` as "<root>/runtimes/php/<version>": from a verified
/// cache entry (downloading the package when no usable entry exists, never with a local
/// selection), copied into a private staging folder, proven there by running its programs and
/// loading its modules, given its receipts and then renamed into place in one step. An existing
/// runtime of the version is never touched. Every failure leaves no runtime folder and no staging
/// folder behind, and the cache entry unchanged. Throws KIVError, the errors of the download,
/// the checks and the platform, and CancellationError.
QCoro::Task<RuntimeInstallation> install(ManagedPHPCatalog::Package package, QString root,
                                         PrebuiltPHPDownload::Progress progress, Sources sources,
                                         CancellationToken cancel);

/// Installs the static-PHP project's build of `package` under `root` from its two archives (the
/// command-line program and PHP-FPM), each proven by its listings, the executable check and by
/// running the two programs, and renamed into place in one step. For the PHP release build.
QCoro::Task<RuntimeInstallation>
installStaticPHP(ManagedPHPCatalog::Package package, QString root, ManagedPHPDownload::Hosts hosts,
                 PrebuiltPHPDownload::Progress progress,
                 std::optional<NetworkSessionConfiguration> sessionConfiguration, CancellationToken cancel);

/// Proves the two tar listings of a static-PHP archive: the plain listing `names` holds exactly
/// `executable`, and the verbose listing `details` exactly one regular file of 1 to 256,000,000
/// bytes. Throws KIVError.
void validateArchive(QStringView names, QStringView details, const QString &executable);

} // namespace ManagedPHPInstaller
} // namespace kiv
