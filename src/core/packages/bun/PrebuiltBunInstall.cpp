// The install of one exact Bun version from the signed catalogue, and the check that proves an
// installed copy is still exactly what the catalogue signed before it is reported or run.
#include "core/packages/bun/PrebuiltBunDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ProgramCheck.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/packages/trust/PackageOrigin.h"
#include "core/software/BunRuntimeCommand.h"

namespace kiv::PrebuiltBunDownload {

namespace {

const QString inexactVersion = QStringLiteral("Choose an exact stable Bun version.");
const QString differentIdentity =
    QStringLiteral("An existing Bun version has a different signed identity. It was preserved.");
const QString packageChanged =
    QStringLiteral("Bun's package changed after Check for Updates. Refresh and try again.");
const QString untrustedUpstream = QStringLiteral("Bun downloads must come from the trusted upstream.");
const QString invalidSizeLimit = QStringLiteral("The Bun download size limit is invalid.");
const QString checksumDiffers =
    QStringLiteral("Bun's download differs from its signed checksum. Nothing was installed.");
const QString unexpectedFiles =
    QStringLiteral("Bun's archive contains changed or unexpected files. Nothing was installed.");
const QString wrongVersionReport =
    QStringLiteral("Bun did not report its signed version. Nothing was installed.");
const QString invalidExecutablePath = QStringLiteral("Invalid managed Bun executable path.");
const QString outsideOwnedFolder = QStringLiteral("Bun is outside its owned runtime directory.");
const QString installedFilesDiffer =
    QStringLiteral("Bun's installed files differ from the signed receipt. Nothing was executed.");

constexpr std::int64_t largestUnpackedPackage = 400'000'000;
constexpr std::int64_t largestReceipt = 4'000'000;
constexpr double probeTimeout = 15;
constexpr std::int64_t probeOutputLimit = 2'000'000;

const QString bunFamily = QStringLiteral("bun");

QString absoluteCleanPath(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

/// "<root>/runtimes/bun/<version>/bin/bun" with the root made absolute and clean, as the
/// inventory lists a managed Bun.
QString listedProgram(const QString &root, const QString &version)
{
    return DataRoot(absoluteCleanPath(root)).runtimeVersion(bunFamily, version) + QStringLiteral("/bin/bun");
}

/// Requires `path` to be a standalone native program for `host`, read without running it.
void requireStandaloneProgram(const QString &path, const HostPlatform &host)
{
    ProgramCheck::validateFile(path, ProgramCheck::executableArchitecture(host.architecture), false);
}

void writeNewFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray nativePath = QFile::encodeName(path);
    const FileDescriptor file(
        open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    file.writeAll(bytes, path);
}

QCoro::Task<> report(Progress progress, QString status)
{
    if (progress) {
        co_await progress(std::move(status));
    }
}

} // namespace

void to_json(nlohmann::json &json, const Receipt &receipt)
{
    json = nlohmann::json{
        {"packageID", receipt.packageID},
        {"signedManifest", receipt.signedManifest.toBase64().toStdString()},
    };
}

void from_json(const nlohmann::json &json, Receipt &receipt)
{
    receipt.packageID = JsonDecoding::string(json, "packageID");
    receipt.signedManifest = JsonDecoding::base64Bytes(json, "signedManifest");
}

namespace {

// The steps of an install, in the order `install` takes them. Awaited calls get named
// arguments: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.

/// An existing version folder is reused only when it proves itself; it is never replaced.
QCoro::Task<> reuseInstalled(QString executable, QString root, QString version,
                             std::optional<QString> expectedPackageID, Configuration configuration)
{
    auto prove = [executable, root, configuration] { return installed(executable, root, configuration); };
    const Installed proven = co_await runInBackground(std::move(prove));
    if (proven.package.version != version || (expectedPackageID && *expectedPackageID != proven.package.id)) {
        throw KIVError(differentIdentity);
    }
}

/// The catalogue's package of `version`, which must still be the one the caller was shown.
QCoro::Task<std::pair<Catalog, Package>>
fetchAndSelect(QString version, std::optional<QString> expectedPackageID, Configuration configuration,
               std::optional<NetworkSessionConfiguration> session, CancellationToken cancel)
{
    Catalog catalog = co_await fetch(std::move(configuration), std::move(session), cancel);
    Package package = select(version, catalog);
    if (expectedPackageID && *expectedPackageID != package.id) {
        throw KIVError(packageChanged);
    }
    co_return std::pair{std::move(catalog), std::move(package)};
}

/// The package's archive, from the catalogue's own host only and no larger than it says.
QCoro::Task<QByteArray> downloadArchive(Package package, Configuration configuration,
                                        std::optional<NetworkSessionConfiguration> session,
                                        CancellationToken cancel)
{
    const QUrl archiveURL = PackageOrigin::appending(configuration.origin, package.archive.path);
    if (!configuration.allows(archiveURL)) {
        throw KIVError(untrustedUpstream);
    }
    if (package.archive.size < 1) {
        throw KIVError(invalidSizeLimit);
    }
    cancel.throwIfCancelled();
    RuntimeHTTPDownload::Request request{
        .url = archiveURL,
        .limit = package.archive.size,
        .productName = QStringLiteral("Bun"),
        .configuration = std::move(session),
        .acceptsURL = [configuration](const QUrl &candidate) { return configuration.allows(candidate); },
    };
    QByteArray archive;
    try {
        archive = co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    } catch (...) {
        cancel.rethrowUnlessCancelled();
    }
    cancel.throwIfCancelled();
    co_return archive;
}

/// Writes the archive into the stage once its size and digest match the catalogue's.
QCoro::Task<> stageMatchingDigest(QByteArray archive, QString archivePath, PackageArchive expected)
{
    auto checkAndWrite = [archive = std::move(archive), archivePath, expected] {
        if (archive.size() != expected.size || Sha256::hexDigest(archive) != expected.sha256) {
            throw KIVError(checksumDiffers);
        }
        writeNewFile(archivePath, archive);
    };
    co_await runInBackground(std::move(checkAndWrite));
}

/// Unpacks the archive into `contents`, which must then hold exactly the catalogue's files.
QCoro::Task<> extractMatchingInventory(QString archivePath, QString contents, FileInventory::Digests files,
                                       CancellationToken cancel)
{
    const TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        QStringLiteral("Bun package archive"), QStringLiteral("Bun package folder"));
    co_await TrustedExtraction::extract(archivePath, contents, largestUnpackedPackage, cancel, {}, {},
                                        sentences);
    auto inventory = [contents] { return fileDigests(contents); };
    const FileInventory::Digests digests = co_await runInBackground(std::move(inventory));
    if (digests != files) {
        throw KIVError(unexpectedFiles);
    }
}

/// Requires the unpacked program to be a standalone program for this machine and makes it
/// executable.
QCoro::Task<> checkProgram(QString program)
{
    auto check = [program] { requireStandaloneProgram(program, HostPlatform::current()); };
    co_await runInBackground(std::move(check));
    if (chmod(QFile::encodeName(program).constData(), 0755) != 0) {
        throwSystemError(errno, program);
    }
}

/// Runs the program once, away from the user's settings, and requires it to report `version`.
QCoro::Task<> probe(QString program, QString version, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = program,
        .arguments = {QStringLiteral("--version")},
        .environment =
            {
                {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                {QStringLiteral("BUN_DISABLE_UPGRADE_CHECK"), QStringLiteral("1")},
            },
        .removingEnvironment = BunRuntimeCommand::probeRemovingEnvironment(),
        .timeout = probeTimeout,
        .outputLimit = probeOutputLimit,
    };
    const ProcessResult reported = co_await ProcessRunner::run(std::move(request), cancel);
    reported.requireSuccess();
    if (reported.stdout.trimmed() != version) {
        throw KIVError(wrongVersionReport);
    }
}

void writeReceipt(const QString &contents, const Package &package, const Catalog &catalog)
{
    const Receipt receipt{.packageID = package.id, .signedManifest = catalog.signedData};
    FileCommit::writeAtomically(
        contents + QStringLiteral("/receipt.json"),
        StoredJson::encode(nlohmann::json(receipt), StoredJsonWriter::Layout::compactWithPlainSlashes), 0600);
}

/// Moves the proven contents into place under a still fresh catalogue, never over anything.
void commit(const QString &contents, const QString &target, const QString &root,
            const QStringList &bunComponents, const Catalog &catalog, const Configuration &configuration)
{
    (void)verify(catalog.signedData, configuration, QDateTime::currentDateTimeUtc(), true);
    // The chain may have been swapped while the download ran: prove it again before the move.
    (void)ownedDirectory(root, bunComponents, false);
    FileCommit::renameNoReplace(contents, target);
}

} // namespace

QCoro::Task<RuntimeInstallation> install(QString version, QString root,
                                         std::optional<QString> expectedPackageID,
                                         Configuration configuration,
                                         std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                         Progress progress, CancellationToken cancel)
{
    if (!validVersion(version)) {
        throw KIVError(inexactVersion);
    }
    cancel.throwIfCancelled();
    const DataRoot dataRoot(root);
    const QStringList bunComponents = dataRoot.componentsOf(dataRoot.runtimeFamily(bunFamily));
    const QString bunFolder = ownedDirectory(root, bunComponents, true);
    const QString target = bunFolder + u'/' + version;
    const RuntimeInstallation installation{
        .family = RuntimeFamily::bun,
        .version = version,
        .executablePath = listedProgram(root, version),
        .source = QStringLiteral("KIV"),
        .isDefault = false,
    };

    if (QFileInfo::exists(target)) {
        QString existingProgram = target + QStringLiteral("/bin/bun");
        co_await reuseInstalled(std::move(existingProgram), root, version, expectedPackageID, configuration);
        co_return installation;
    }

    QString checking = QStringLiteral("Checking signed Bun %1 download…").arg(version);
    Progress checkingProgress = progress;
    co_await report(std::move(checkingProgress), std::move(checking));
    std::pair<Catalog, Package> chosen =
        co_await fetchAndSelect(version, expectedPackageID, configuration, sessionConfiguration, cancel);
    const Catalog catalog = std::move(chosen.first);
    const Package package = std::move(chosen.second);

    const StagingFolder staging(bunFolder, QStringLiteral(".download-"));
    QString downloading = QStringLiteral("Downloading Bun %1…").arg(version);
    Progress downloadingProgress = progress;
    co_await report(std::move(downloadingProgress), std::move(downloading));
    QByteArray archive = co_await downloadArchive(package, configuration, sessionConfiguration, cancel);
    const QString archivePath = staging.filePath(QStringLiteral("package.tar.gz"));
    co_await stageMatchingDigest(std::move(archive), archivePath, package.archive);

    const QString contents = staging.filePath(QStringLiteral("contents"));
    co_await extractMatchingInventory(archivePath, contents, package.files, cancel);
    cancel.throwIfCancelled();
    (void)verify(catalog.signedData, configuration, QDateTime::currentDateTimeUtc(), true);

    const QString program = contents + QStringLiteral("/bin/bun");
    co_await checkProgram(program);
    co_await probe(program, version, cancel);
    writeReceipt(contents, package, catalog);
    cancel.throwIfCancelled();
    commit(contents, target, root, bunComponents, catalog, configuration);
    co_return installation;
}

Installed installed(const QString &executable, const std::optional<QString> &root,
                    const Configuration &configuration, const HostPlatform &host)
{
    const QString program = absoluteCleanPath(executable);
    const QFileInfo programInfo(program);
    const QFileInfo binFolder(programInfo.path());
    if (programInfo.fileName() != QLatin1StringView("bun") ||
        binFolder.fileName() != QLatin1StringView("bin")) {
        throw KIVError(invalidExecutablePath);
    }
    const QString versionFolder = binFolder.path();
    if (root) {
        const QString versionName = QFileInfo(versionFolder).fileName();
        const DataRoot dataRoot(*root);
        const QString owned = ownedDirectory(
            *root,
            dataRoot.componentsOf(dataRoot.runtimeVersion(bunFamily, versionName) + QStringLiteral("/bin")),
            false);
        if (program != listedProgram(*root, versionName) && program != owned + QStringLiteral("/bun")) {
            throw KIVError(outsideOwnedFolder);
        }
    }

    const QByteArray receiptBytes = read(versionFolder + QStringLiteral("/receipt.json"), largestReceipt);
    const Receipt receipt =
        nlohmann::json::parse(receiptBytes.constBegin(), receiptBytes.constEnd()).get<Receipt>();
    const Manifest manifest =
        verify(receipt.signedManifest, configuration, QDateTime::currentDateTimeUtc(), false);
    const auto package =
        std::find_if(manifest.packages.begin(), manifest.packages.end(),
                     [&receipt](const Package &entry) { return entry.id == receipt.packageID; });
    if (package == manifest.packages.end() || !compatible(*package, host)) {
        throw KIVError(installedFilesDiffer);
    }
    if (fileDigests(versionFolder) != package->files) {
        throw KIVError(installedFilesDiffer);
    }
    requireStandaloneProgram(program, host);
    return Installed{.package = *package, .directory = versionFolder};
}

} // namespace kiv::PrebuiltBunDownload
