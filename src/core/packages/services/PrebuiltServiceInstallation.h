#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"

namespace kiv {

/// Installing signed service-engine packages and finding them again. A package is downloaded,
/// proven against its signed catalogue, unpacked and verified in a private staging folder, given
/// a receipt holding the signed catalogue, and moved into place in one rename:
/// `<root>/tools/service-runtimes/<kind>/<package id>/` with "signed-receipt.json" and "payload/".
/// A package folder counts as installed only while its receipt's catalogue still verifies.
/// Installed packages are never changed: a new build is a new id beside the old one.
namespace PrebuiltServiceDownload {

/// An installed package that passed its checks. Every server and client program of a service is
/// taken from one of these.
struct InstalledRuntime
{
    Package package; ///< as recorded in the receipt's signed catalogue
    QString root;    ///< the package's payload folder

    /// The server program.
    QString executable() const;
    /// Client tool name to program path; empty when the package lists none.
    std::map<QString, QString> clients() const;

    friend bool operator==(const InstalledRuntime &, const InstalledRuntime &) = default;
};

/// The content of "signed-receipt.json": written once, compact, owner-only.
struct Receipt
{
    QString packageID;
    QByteArray signedManifest; ///< the exact catalogue envelope the package was verified from

    friend bool operator==(const Receipt &, const Receipt &) = default;
};

/// The receipt in `bytes`. Throws the JSON reader's error for anything but an object with a
/// text "packageID" and a Base64 "signedManifest".
Receipt decodeReceipt(const QByteArray &bytes);

/// An entry of a kind's folder that a lookup passed over, and why.
struct SkippedInstallation
{
    QString name;
    QString reason; ///< the sentence of the failure that made the entry unusable

    friend bool operator==(const SkippedInstallation &, const SkippedInstallation &) = default;
};

/// The result of a lookup by request: the best usable package, and the diagnostics of entries
/// that could not be used (damaged or foreign folders, files named like packages). One bad entry
/// never hides the good packages beside it.
struct InstalledLookup
{
    std::optional<InstalledRuntime> runtime;
    std::vector<SkippedInstallation> skipped;
};

using ProgressFunction = std::function<void(const ServiceInstallationProgress &)>;

/// `<root>/tools/service-runtimes/<kind raw value>`.
QString kindDirectory(const QString &root, ServiceKind kind);

/// Returns the installed package that satisfies the request (after verifying its files), or
/// fetches the catalogue, selects the package and downloads it. Throws KIVError with the
/// sentence of the step that failed, network errors, and CancellationError.
QCoro::Task<InstalledRuntime> install(ServiceKind kind, QString version,
                                      std::optional<QString> minimumRelease, QString root,
                                      Configuration configuration,
                                      std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                      ProgressFunction progress, CancellationToken cancel);

/// Installs `package` of `catalog` unless its identical copy is already installed. Several
/// installations of one package may run at once, here or in other processes: one of them puts
/// the folder in place and all return it. Every way out removes the downloaded archive and the
/// staging folder; nothing is visible under the package id before the final rename.
QCoro::Task<InstalledRuntime> download(Package package, Catalog catalog, QString root,
                                       Configuration configuration,
                                       std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                       ProgressFunction progress, CancellationToken cancel);

/// The highest installed version that matches the request as `select` would, loaded again with
/// `verifyFiles` (whose failure is thrown). Entries that cannot be loaded are skipped and listed
/// in the result; staging folders and other hidden entries are skipped silently. Throws KIVError
/// when the kind's folder itself is unsafe or holds more than 1,024 entries. Blocking; thread-safe.
InstalledLookup installed(ServiceKind kind, const QString &version,
                          const std::optional<QString> &minimumRelease, const QString &root, bool verifyFiles,
                          const Configuration &configuration, const CancellationToken &cancel = {});

/// The package installed under `packageID`, or none when nothing is there. Verifies the receipt's
/// catalogue (signature and package rules; an expired catalogue is accepted), that it names this
/// id, kind and computer, and with `verifyFiles` every file and program of the payload. Throws
/// KIVError, the platform's file errors, and the JSON reader's error for a malformed receipt.
/// Blocking; thread-safe.
std::optional<InstalledRuntime> installed(const QString &packageID, ServiceKind kind, const QString &root,
                                          bool verifyFiles, const Configuration &configuration,
                                          const CancellationToken &cancel = {});

namespace detail {

using MoveFunction = std::function<void(const QString &from, const QString &to)>;

/// Proves the downloaded archive against the catalogue, unpacks and verifies it in `stage`,
/// writes the receipt and commits the stage.
QCoro::Task<InstalledRuntime> installArchive(QString archive, Package package, QByteArray signedData,
                                             QString stage, QString root, Configuration configuration,
                                             ProgressFunction progress, CancellationToken cancel);

/// Puts the finished `stage` in place under the package id with `move` (a rename that never
/// replaces), or returns the identical package another installation put there first.
InstalledRuntime commitVerifiedStage(const QString &stage, const Package &package, const QString &root,
                                     const Configuration &configuration, const MoveFunction &move);

} // namespace detail
} // namespace PrebuiltServiceDownload
} // namespace kiv
