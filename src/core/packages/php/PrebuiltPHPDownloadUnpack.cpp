// Bringing signed PHP packages into the cache: from the package host, or from a local package
// file, and the choice of a locally imported package.
#include "core/packages/php/PrebuiltPHPDownload.h"

#include <sys/stat.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/ManagedPHPKit.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/trust/PackageOrigin.h"

namespace kiv::PrebuiltPHPDownload {

namespace {

constexpr std::int64_t largestUnpackedBytes = 400'000'000;

void report(const Progress &progress, const QString &text)
{
    if (progress) {
        progress(text);
    }
}

/// "12.3" for 12,345,678 bytes, whatever the user's locale.
QString megabytes(std::int64_t bytes)
{
    return QString::number(static_cast<double>(bytes) / 1'000'000.0, 'f', 1);
}

bool isListed(const Package &package, const Manifest &manifest)
{
    return std::find(manifest.packages.begin(), manifest.packages.end(), package) != manifest.packages.end();
}

/// Everything `unpack` proves about the unpacked tree once it is on disk.
void proveContents(const QString &contents, const Package &package)
{
    const QString unexpected =
        QStringLiteral("The PHP download contains changed or unexpected files. Nothing was installed.");
    // The walk's own refusals (a link, a special file, too much) speak of the extension cache it
    // also reads; here they are what this download holds.
    FileInventory::Digests digests;
    try {
        digests = ManagedPHPKit::fileDigests(contents);
    } catch (const KIVError &) {
        throw KIVError(unexpected);
    }
    if (digests != package.files) {
        throw KIVError(unexpected);
    }
    validateRuntimeProfile(contents, package);
    const QString architecture = ManagedPHPInstaller::executableArchitecture(package.architecture);
    for (const QString &program : {QStringLiteral("php"), QStringLiteral("php-fpm")}) {
        const QString path = contents + QStringLiteral("/bin/") + program;
        ManagedPHPInstaller::validateMachOFile(path, architecture, false);
        if (chmod(QFile::encodeName(path).constData(), 0755) != 0) {
            throwSystemError(errno, path);
        }
    }
    // std::map: ascending module names.
    for (const auto &[name, moduleVersion] : package.modules) {
        ManagedPHPInstaller::validateMachOFile(
            contents + QStringLiteral("/modules/") + name + QStringLiteral(".so"), architecture, true);
    }
}

bool matchesArchive(const QByteArray &archive, const Package::Archive &expected)
{
    return archive.size() == expected.size && Sha256::hexDigest(archive) == expected.sha256;
}

} // namespace

QCoro::Task<QString> unpack(QByteArray archive, Package package, QByteArray signedData, QString stage,
                            Progress progress, CancellationToken cancel)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    const Package::Archive expected = package.archive;
    auto checkArchive = [archive, expected] { return matchesArchive(archive, expected); };
    const bool matches = co_await runInBackground(std::move(checkArchive));
    if (!matches) {
        throw KIVError(
            QStringLiteral("The PHP package failed its signed checksum check. Nothing was installed."));
    }
    const QString archivePath = stage + QStringLiteral("/package.tar.gz");
    auto writeArchive = [archivePath, archive] { FileCommit::writeAtomically(archivePath, archive, 0600); };
    co_await runInBackground(std::move(writeArchive));
    report(progress, QStringLiteral("Verifying PHP %1 and extensions…").arg(package.phpVersion));

    const QString contents = stage + QStringLiteral("/contents");
    const TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        QStringLiteral("PHP download"), QStringLiteral("PHP download folder"));
    const TrustedExtraction::ExtractionLimits limits;
    co_await TrustedExtraction::extract(archivePath, contents, largestUnpackedBytes, cancel, {}, limits,
                                        sentences);
    auto prove = [contents, package] { proveContents(contents, package); };
    co_await runInBackground(std::move(prove));

    const ManagedPHPKit::Receipt receipt{
        .recipe = package.recipe,
        .version = package.phpVersion,
        .architecture = ManagedPHPInstaller::executableArchitecture(package.architecture),
        .builtAt = QDateTime::currentDateTimeUtc(),
        .files = package.files,
        .signedManifest = signedData,
        .packageID = package.id,
    };
    FileCommit::writeAtomically(contents + QStringLiteral("/receipt.json"), ManagedPHPKit::encode(receipt),
                                0600);
    co_return contents;
}

QCoro::Task<Kit> download(Package package, Catalog catalog, QString root, Configuration configuration,
                          std::optional<NetworkSessionConfiguration> sessionConfiguration, Progress progress,
                          CancellationToken cancel)
{
    // The decoded manifest that came with the catalogue is not trusted: only its signed bytes.
    const Manifest manifest =
        verify(catalog.signedData, configuration, QDateTime::currentDateTimeUtc(), true);
    if (!isListed(package, manifest) || !compatible(package, HostPlatform::current())) {
        throw KIVError(QStringLiteral("This PHP download is not compatible with this computer."));
    }
    // Refused before any byte is fetched rather than only at the promotion.
    requireNoInstalledRuntimeChanges(package, root);
    const QString cache = ownedFolder(root, cacheComponents(root), true);
    const StagingFolder staging(cache, QStringLiteral(".download-"));

    const QString version = package.phpVersion;
    report(progress, QStringLiteral("Downloading PHP %1 and extensions…").arg(version));
    const QString total = megabytes(package.archive.size);
    RuntimeHTTPDownload::Request request{
        .url = PackageOrigin::appending(configuration.origin, package.archive.path),
        .limit = package.archive.size,
        .productName = QStringLiteral("PHP"),
        .configuration = std::move(sessionConfiguration),
        // Counts arrive on this thread at most every 0.15 s; each is reported before the next.
        .progress =
            [progress, version, total](std::int64_t received) {
                report(progress, QStringLiteral("Downloading PHP %1 · %2 of %3 MB…")
                                     .arg(version, megabytes(received), total));
            },
        .acceptsURL = [configuration](const QUrl &url) { return configuration.allows(url); },
    };
    const QByteArray bytes = co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    cancel.throwIfCancelled();
    const Package::Archive expected = package.archive;
    auto checkBytes = [bytes, expected] { return matchesArchive(bytes, expected); };
    const bool matches = co_await runInBackground(std::move(checkBytes));
    if (!matches) {
        throw KIVError(
            QStringLiteral("The PHP download failed its signed checksum check. Nothing was installed."));
    }

    cancel.throwIfCancelled();
    const QString contents =
        co_await unpack(bytes, package, catalog.signedData, staging.path(), progress, cancel);
    cancel.throwIfCancelled();
    auto promotion = [contents, package, root, configuration] {
        return promote(contents, package, root, configuration);
    };
    co_return co_await runInBackground(std::move(promotion));
}

QCoro::Task<Kit> importLocal(Package package, QByteArray signedData, QByteArray archive, QString root,
                             Configuration configuration, CancellationToken cancel)
{
    const Manifest manifest = verify(signedData, configuration, QDateTime::currentDateTimeUtc(), false);
    if (!isListed(package, manifest) || !compatible(package, HostPlatform::current())) {
        throw KIVError(QStringLiteral("This local PHP package is incompatible."));
    }
    requireNoInstalledRuntimeChanges(package, root);
    const QString cache = ownedFolder(root, cacheComponents(root), true);
    const StagingFolder staging(cache, QStringLiteral(".local-"));
    Progress silent;
    const QString contents =
        co_await unpack(archive, package, signedData, staging.path(), std::move(silent), cancel);
    cancel.throwIfCancelled();
    auto promotion = [contents, package, root, configuration] {
        return promote(contents, package, root, configuration);
    };
    co_return co_await runInBackground(std::move(promotion));
}

Kit selectedKit(const LocalSelection &selection, const QString &root, const QString &version,
                const std::optional<QString> &expectedPackageID, const Configuration &configuration)
{
    const auto standardised = [](const QString &path) {
        return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    };
    if (standardised(selection.root) != standardised(root) || selection.version != version ||
        (expectedPackageID && *expectedPackageID != selection.packageID)) {
        throw KIVError(QStringLiteral(
            "This local PHP update requested a different runtime package. Nothing was downloaded."));
    }
    Kit kit = cached(version, root, configuration);
    if (kit.package.id != selection.packageID) {
        throw KIVError(QStringLiteral("The verified local PHP package changed. Review the update again."));
    }
    return kit;
}

} // namespace kiv::PrebuiltPHPDownload
