#include "core/packages/services/PrebuiltServiceInstallation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/packages/services/ServiceArtifactDownload.h"
#include "core/packages/services/ServicePackageFiles.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/packages/trust/PackageOrigin.h"

namespace kiv::PrebuiltServiceDownload {

namespace {

const QString receiptFileName = QStringLiteral("signed-receipt.json");
const QString payloadFolderName = QStringLiteral("payload");
const QString stagingPrefix = QStringLiteral(".download-");
constexpr qint64 largestReceipt = 96'000'000;
constexpr qsizetype largestKindEntryCount = 1'024;

const QString notSignedForThisComputer =
    QStringLiteral("This service download is not signed for this computer.");
const QString changedIdentity = QStringLiteral("The service catalog changed an immutable package identity.");
const QString notInCatalogue = QStringLiteral("The service archive is not in its signed catalog.");
const QString occupiedDestination =
    QStringLiteral("An existing service package failed verification. Its files were left untouched.");
const QString unverifiableInstallation =
    QStringLiteral("The installed service package could not be verified.");
const QString invalidIdentity = QStringLiteral("The saved service package identity is invalid.");
const QString unboundedReceipt =
    QStringLiteral("The installed service receipt is not a bounded regular file.");
const QString foreignReceipt = QStringLiteral("The installed service receipt does not match this runtime.");
const QString unusableExecutable =
    QStringLiteral("The installed service executable is missing or not executable.");
const QString tooManyPackages = QStringLiteral("There are too many installed service packages.");

bool isPackageIdentity(const QString &text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,159}")));
    return pattern.match(text).hasMatch();
}

bool exists(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        throwSystemError(errno, path);
    }
    return false;
}

/// True when the verified catalogue lists exactly this package and it suits this computer.
bool isSignedForThisComputer(const Manifest &manifest, const Package &package)
{
    return compatible(package, HostPlatform::current()) &&
           std::find(manifest.packages.begin(), manifest.packages.end(), package) != manifest.packages.end();
}

/// The receipt's bytes, read without following a link and only while it stays a regular file
/// within the limit.
QByteArray readReceipt(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    if (lstat(encoded.constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > largestReceipt) {
        throw KIVError(unboundedReceipt);
    }
    const FileDescriptor file(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ELOOP) {
            throw KIVError(unboundedReceipt);
        }
        throwSystemError(errno, path);
    }
    struct stat opened = {};
    if (fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        throw KIVError(unboundedReceipt);
    }
    // One byte past the limit is enough to see a receipt that grew after its status was read.
    QByteArray bytes = file.readUpTo(largestReceipt + 1, path, opened.st_size);
    if (bytes.size() > largestReceipt) {
        throw KIVError(unboundedReceipt);
    }
    return bytes;
}

} // namespace

/// Read with Qt's reader and the strict Base64 decoder: a receipt carries a whole catalogue,
/// tens of megabytes at the most, and is read at every lookup.
Receipt decodeReceipt(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        JsonDecoding::throwDataCorrupted(
            "The service receipt is not valid JSON: " + error.errorString().toStdString() + ".");
    }
    const QJsonObject object = document.object();
    const QJsonValue packageID = object.value(QLatin1StringView("packageID"));
    const QJsonValue signedManifest = object.value(QLatin1StringView("signedManifest"));
    if (!document.isObject() || !packageID.isString() || !signedManifest.isString()) {
        JsonDecoding::throwDataCorrupted("The service receipt lacks its package identity or catalog.");
    }
    return Receipt{
        .packageID = packageID.toString(),
        .signedManifest =
            JsonDecoding::decodeBase64(QStringView(signedManifest.toString()), "signedManifest"),
    };
}

namespace {

QByteArray encodeReceipt(const Receipt &receipt)
{
    const nlohmann::json json{
        {"packageID", receipt.packageID},
        {"signedManifest", receipt.signedManifest.toBase64().toStdString()},
    };
    return StoredJson::encode(json, StoredJsonWriter::Layout::compactWithPlainSlashes);
}

/// Every name in the folder, hidden ones included, sorted so that lookups are repeatable.
QStringList entryNames(const QString &folder)
{
    QStringList names = folderEntryNames(folder);
    names.sort();
    return names;
}

QString titleOf(const Package &package)
{
    return title(package.kind);
}

QString packageFolder(const QString &root, ServiceKind kind, const QString &packageID)
{
    return kindDirectory(root, kind) + u'/' + packageID;
}

} // namespace

QString InstalledRuntime::executable() const
{
    return root + u'/' + package.executable;
}

std::map<QString, QString> InstalledRuntime::clients() const
{
    std::map<QString, QString> programs;
    if (package.clients) {
        for (const auto &[name, path] : *package.clients) {
            programs.emplace(name, root + u'/' + path);
        }
    }
    return programs;
}

QString kindDirectory(const QString &root, ServiceKind kind)
{
    return DataRoot(root).serviceRuntimes() + u'/' + rawValue(kind);
}

QCoro::Task<InstalledRuntime> install(ServiceKind kind, QString version,
                                      std::optional<QString> minimumRelease, QString root,
                                      Configuration configuration,
                                      std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                      ProgressFunction progress, CancellationToken cancel)
{
    auto lookup = [kind, version, minimumRelease, root, configuration, cancel] {
        return installed(kind, version, minimumRelease, root, true, configuration, cancel);
    };
    InstalledLookup found = co_await runInBackground(std::move(lookup));
    if (found.runtime) {
        co_return std::move(*found.runtime);
    }
    std::optional<NetworkSessionConfiguration> fetchSession = sessionConfiguration;
    Catalog catalog = co_await fetch(configuration, std::move(fetchSession), cancel);
    Package package = select(kind, version, minimumRelease, catalog);
    co_return co_await download(std::move(package), std::move(catalog), std::move(root),
                                std::move(configuration), std::move(sessionConfiguration),
                                std::move(progress), std::move(cancel));
}

QCoro::Task<InstalledRuntime> download(Package package, Catalog catalog, QString root,
                                       Configuration configuration,
                                       std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                       ProgressFunction progress, CancellationToken cancel)
{
    auto existing = [package, signedData = catalog.signedData, root, configuration,
                     cancel]() -> std::optional<InstalledRuntime> {
        const Manifest manifest = verify(signedData, configuration, QDateTime::currentDateTimeUtc(), true);
        if (!isSignedForThisComputer(manifest, package)) {
            throw KIVError(notSignedForThisComputer);
        }
        std::optional<InstalledRuntime> installedCopy =
            installed(package.id, package.kind, root, true, configuration, cancel);
        if (installedCopy && installedCopy->package != package) {
            throw KIVError(changedIdentity);
        }
        return installedCopy;
    };
    std::optional<InstalledRuntime> installedCopy = co_await runInBackground(std::move(existing));
    if (installedCopy) {
        co_return std::move(*installedCopy);
    }

    const QString kindFolder = kindDirectory(root, package.kind);
    ServicePackageFiles::createDirectory(kindFolder, root);
    StagingFolder stage(kindFolder, stagingPrefix);
    // The archive gets a hidden folder of its own beside the stage: on the data root's disk
    // rather than in a /tmp that may live in memory, and never carried into the package folder.
    StagingFolder transferFolder(kindFolder, stagingPrefix);

    ServiceArtifactDownload::Request request{
        .url = PackageOrigin::appending(configuration.origin, package.archive.path),
        .title = titleOf(package),
        .expectedSize = package.archive.size,
        .configuration = std::move(sessionConfiguration),
        .acceptsURL = [configuration](const QUrl &url) { return configuration.allows(url); },
        .progress = progress,
        .headers = {{"User-Agent", "KIV/1"}, {"Accept-Encoding", "identity"}},
        .directory = transferFolder.path(),
    };
    const ServiceArtifactDownload::Download transferred =
        co_await ServiceArtifactDownload::download(std::move(request), cancel);

    const QString stagePath = stage.path();
    InstalledRuntime runtime = co_await detail::installArchive(
        transferred.file, std::move(package), std::move(catalog.signedData), stagePath, std::move(root),
        std::move(configuration), std::move(progress), std::move(cancel));
    if (!exists(stagePath)) {
        stage.release(); // it became the package folder
    }
    co_return runtime;
}

namespace detail {

QCoro::Task<InstalledRuntime> installArchive(QString archive, Package package, QByteArray signedData,
                                             QString stage, QString root, Configuration configuration,
                                             ProgressFunction progress, CancellationToken cancel)
{
    auto prove = [archive, package, signedData, stage, root, configuration, cancel] {
        const Manifest manifest = verify(signedData, configuration, QDateTime::currentDateTimeUtc(), true);
        if (!isSignedForThisComputer(manifest, package)) {
            throw KIVError(notInCatalogue);
        }
        ServicePackageFiles::requireDirectory(stage, root);
        const KIVError checksumFailure(
            QStringLiteral("The %1 download failed its signed checksum check. Nothing was installed.")
                .arg(titleOf(package)));
        struct stat status = {};
        if (lstat(QFile::encodeName(archive).constData(), &status) != 0) {
            throwSystemError(errno, archive);
        }
        if (!S_ISREG(status.st_mode) || status.st_size != package.archive.size) {
            throw checksumFailure;
        }
        if (ServicePackageFiles::digest(archive, cancel) != package.archive.sha256) {
            throw checksumFailure;
        }
    };
    co_await runInBackground(std::move(prove));
    cancel.throwIfCancelled();
    if (progress) {
        progress(ServiceInstallationProgress{
            .message = QStringLiteral("Verifying ") + titleOf(package) + QChar(0x2026),
            .receivedBytes = 0,
            .totalBytes = std::nullopt,
        });
    }

    const QString payload = stage + u'/' + payloadFolderName;
    co_await ServicePackageFiles::extract(archive, payload, package, cancel);

    auto finish = [payload, package, signedData, stage, root, configuration, cancel] {
        ServicePackageFiles::verify(payload, package, cancel);
        ServicePackageFiles::validateEntrypoints(payload, package);
        FileCommit::writeAtomically(
            stage + u'/' + receiptFileName,
            encodeReceipt(Receipt{.packageID = package.id, .signedManifest = signedData}), 0600);
        cancel.throwIfCancelled();
        ServicePackageFiles::requireDirectory(stage, root);
        ServicePackageFiles::requireDirectory(kindDirectory(root, package.kind), root);
        const MoveFunction move = [](const QString &from, const QString &to) {
            FileCommit::renameNoReplace(from, to);
        };
        return commitVerifiedStage(stage, package, root, configuration, move);
    };
    co_return co_await runInBackground(std::move(finish));
}

InstalledRuntime commitVerifiedStage(const QString &stage, const Package &package, const QString &root,
                                     const Configuration &configuration, const MoveFunction &move)
{
    const QString destination = packageFolder(root, package.kind, package.id);
    // Another installation of the same package may have finished first: its folder is accepted
    // only when it is this very package and still intact.
    const auto existingOrRefuse = [&]() -> std::optional<InstalledRuntime> {
        std::optional<InstalledRuntime> existing =
            installed(package.id, package.kind, root, true, configuration);
        if (existing && existing->package != package) {
            throw KIVError(occupiedDestination);
        }
        return existing;
    };
    if (exists(destination)) {
        std::optional<InstalledRuntime> existing = existingOrRefuse();
        if (!existing) {
            throw KIVError(occupiedDestination);
        }
        return std::move(*existing);
    }
    try {
        move(stage, destination);
    } catch (const std::exception &) {
        const std::exception_ptr moveFailure = std::current_exception();
        std::optional<InstalledRuntime> existing = existingOrRefuse();
        if (!existing) {
            std::rethrow_exception(moveFailure);
        }
        return std::move(*existing);
    }
    std::optional<InstalledRuntime> committed =
        installed(package.id, package.kind, root, true, configuration);
    if (!committed || committed->package != package) {
        throw KIVError(unverifiableInstallation);
    }
    return std::move(*committed);
}

} // namespace detail

std::optional<InstalledRuntime> installed(const QString &packageID, ServiceKind kind, const QString &root,
                                          bool verifyFiles, const Configuration &configuration,
                                          const CancellationToken &cancel)
{
    if (!isPackageIdentity(packageID)) {
        throw KIVError(invalidIdentity);
    }
    const QString folder = packageFolder(root, kind, packageID);
    if (!exists(folder)) {
        return std::nullopt;
    }
    ServicePackageFiles::requireDirectory(folder, root);
    const Receipt receipt = decodeReceipt(readReceipt(folder + u'/' + receiptFileName));
    const Manifest manifest =
        verify(receipt.signedManifest, configuration, QDateTime::currentDateTimeUtc(), false);
    const auto package = std::find_if(manifest.packages.begin(), manifest.packages.end(),
                                      [&packageID](const Package &entry) { return entry.id == packageID; });
    if (receipt.packageID != packageID || package == manifest.packages.end() || package->kind != kind ||
        !compatible(*package, HostPlatform::current())) {
        throw KIVError(foreignReceipt);
    }
    const QString payload = folder + u'/' + payloadFolderName;
    ServicePackageFiles::requireDirectory(payload, root);
    if (verifyFiles) {
        ServicePackageFiles::verify(payload, *package, cancel);
        ServicePackageFiles::validateEntrypoints(payload, *package);
    }
    if (access(QFile::encodeName(payload + u'/' + package->executable).constData(), X_OK) != 0) {
        throw KIVError(unusableExecutable);
    }
    return InstalledRuntime{.package = *package, .root = payload};
}

InstalledLookup installed(ServiceKind kind, const QString &version,
                          const std::optional<QString> &minimumRelease, const QString &root, bool verifyFiles,
                          const Configuration &configuration, const CancellationToken &cancel)
{
    InstalledLookup lookup;
    const QString folder = kindDirectory(root, kind);
    if (!exists(folder)) {
        return lookup;
    }
    ServicePackageFiles::requireDirectory(folder, root);
    const QStringList names = entryNames(folder);
    if (names.size() > largestKindEntryCount) {
        throw KIVError(tooManyPackages);
    }
    std::vector<InstalledRuntime> candidates;
    for (const QString &name : names) {
        if (name.startsWith(u'.')) {
            continue; // installations in progress, or left by one that was ended
        }
        if (!isPackageIdentity(name)) {
            lookup.skipped.push_back({.name = name, .reason = invalidIdentity});
            continue;
        }
        try {
            std::optional<InstalledRuntime> candidate =
                installed(name, kind, root, false, configuration, cancel);
            if (candidate) {
                candidates.push_back(std::move(*candidate));
            }
        } catch (const CancellationError &) {
            throw;
        } catch (const std::exception &error) {
            // One damaged or foreign entry must not take the kind's other packages down with it.
            lookup.skipped.push_back({.name = name, .reason = describeError(error)});
        }
    }
    const HostPlatform &host = HostPlatform::current();
    std::erase_if(candidates, [&](const InstalledRuntime &candidate) {
        return !matchesRequest(candidate.package, kind, version, minimumRelease, host);
    });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const InstalledRuntime &first, const InstalledRuntime &second) {
                         return compareVersions(first.package.version, second.package.version) > 0;
                     });
    if (!candidates.empty()) {
        lookup.runtime =
            installed(candidates.front().package.id, kind, root, verifyFiles, configuration, cancel);
    }
    return lookup;
}

} // namespace kiv::PrebuiltServiceDownload
