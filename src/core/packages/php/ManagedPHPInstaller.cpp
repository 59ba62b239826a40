// The install of a signed PHP package as a runtime, and the install receipt.
#include "core/packages/php/ManagedPHPInstaller.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ProgramCheck.h"
#include "core/packages/php/ManagedPHPExtensionBundle.h"
#include "core/packages/php/ManagedPHPKit.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/software/RuntimeFamily.h"

namespace kiv::ManagedPHPInstaller {

namespace {

void report(const PrebuiltPHPDownload::Progress &progress, const QString &text)
{
    if (progress) {
        progress(text);
    }
}

std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

/// Copies a verified kit folder (regular files and folders only) with the files' permissions.
void copyTree(const QString &from, const QString &to)
{
    try {
        std::filesystem::copy(nativePath(from), nativePath(to), std::filesystem::copy_options::recursive);
    } catch (const std::filesystem::filesystem_error &error) {
        throw copyFailure(error);
    }
}

bool exists(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace

QString executableArchitecture(const QString &architecture)
{
    return ProgramCheck::executableArchitecture(architecture);
}

QByteArray encode(const Receipt &receipt)
{
    // Members in this fixed order, archives in the byte order of their names, slashes escaped.
    std::map<std::string, std::string> archives;
    for (const auto &[archive, digest] : receipt.archivesSHA256) {
        archives.insert_or_assign(archive.toStdString(), digest.toStdString());
    }
    return StoredJsonWriter::text(StoredJsonWriter::Layout::compact, [&](StoredJsonWriter &writer) {
        writer.beginObject();
        writer.key("provider");
        writer.string(receipt.provider);
        writer.key("version");
        writer.string(receipt.version);
        writer.key("architecture");
        writer.string(receipt.architecture);
        writer.key("installedAt");
        writer.number(ManagedPHPKit::secondsSinceReferenceDate(receipt.installedAt));
        writer.key("archivesSHA256");
        writer.beginObject();
        for (const auto &[archive, digest] : archives) {
            writer.key(archive);
            writer.string(std::string_view(digest));
        }
        writer.endObject();
        writer.key("source");
        writer.string(receipt.source);
        writer.endObject();
    });
}

Receipt decodeReceipt(const QByteArray &bytes)
{
    const nlohmann::json json = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
    const nlohmann::json &installedAt = json.at("installedAt");
    if (!installedAt.is_number()) {
        throw nlohmann::json::type_error::create(302, "installedAt must be a number", &installedAt);
    }
    return Receipt{
        .provider = JsonDecoding::string(json, "provider"),
        .version = JsonDecoding::string(json, "version"),
        .architecture = JsonDecoding::string(json, "architecture"),
        .installedAt = ManagedPHPKit::fromSecondsSinceReferenceDate(installedAt.get<double>()),
        .archivesSHA256 = JsonDecoding::stringMap(json, "archivesSHA256"),
        .source = JsonDecoding::string(json, "source"),
    };
}

EnvironmentMap probeEnvironment()
{
    EnvironmentMap environment{
        {QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")},
        {QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")},
    };
    for (const char *name : {"PHPRC", "PHP_INI_SCAN_DIR", "DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
                             "DYLD_INSERT_LIBRARIES", "LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"}) {
        environment[QString::fromLatin1(name)] = QString();
    }
    return environment;
}

QCoro::Task<PrebuiltPHPDownload::Kit> obtainKit(QString version, QString root,
                                                std::optional<QString> expectedID, Sources sources,
                                                PrebuiltPHPDownload::Progress progress,
                                                CancellationToken cancel)
{
    const PrebuiltPHPDownload::Configuration configuration = sources.configuration;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    std::optional<PrebuiltPHPDownload::Kit> kit;
    if (sources.localSelection) {
        auto selected = [selection = *sources.localSelection, root, version, expectedID, configuration] {
            return PrebuiltPHPDownload::selectedKit(selection, root, version, expectedID, configuration);
        };
        kit = co_await runInBackground(std::move(selected));
    } else {
        auto reading = [version, root, configuration] {
            return PrebuiltPHPDownload::cached(version, root, configuration);
        };
        try {
            PrebuiltPHPDownload::Kit cached = co_await runInBackground(std::move(reading));
            if (!expectedID || *expectedID == cached.package.id) {
                kit = std::move(cached);
            }
        } catch (...) {
            // Missing, unverifiable or another package: downloaded again below.
        }
        if (!kit) {
            report(progress, QStringLiteral("Checking PHP %1 download…").arg(version));
            const PrebuiltPHPDownload::Channel channel = isPrereleaseVersion(RuntimeFamily::php, version)
                                                             ? PrebuiltPHPDownload::Channel::preview
                                                             : PrebuiltPHPDownload::Channel::stable;
            std::optional<PrebuiltPHPDownload::LocalSelection> noSelection;
            const PrebuiltPHPDownload::Catalog catalog = co_await PrebuiltPHPDownload::fetch(
                channel, configuration, sources.sessionConfiguration, std::move(noSelection), cancel);
            const PrebuiltPHPDownload::Package selected = PrebuiltPHPDownload::select(version, catalog);
            if (expectedID && selected.id != *expectedID) {
                throw KIVError(
                    QStringLiteral("This PHP package changed since you checked for updates. Check for "
                                   "Updates again before installing."));
            }
            kit = co_await PrebuiltPHPDownload::download(selected, catalog, root, configuration,
                                                         sources.sessionConfiguration, progress, cancel);
        }
    }
    co_return std::move(*kit);
}

QString installTarget(const ManagedPHPCatalog::Package &package, const QString &root)
{
    if (package.architecture != ManagedPHPCatalog::architecture() ||
        !ManagedPHPCatalog::validIdentifier(QStringLiteral("staticphp-") + package.version +
                                                QLatin1Char('-') + package.architecture,
                                            package.version)) {
        throw KIVError(QStringLiteral("Unsupported PHP package."));
    }
    const DataRoot dataRoot(root);
    const QString parent = PrebuiltPHPDownload::ownedFolder(
        root, dataRoot.componentsOf(dataRoot.runtimeFamily(QStringLiteral("php"))), true);
    return parent + QLatin1Char('/') + package.version;
}

namespace {

/// Refuses to install over anything at `target`; a link counts even when what it points to is
/// missing.
void requireAbsent(const QString &target, const QString &version)
{
    if (exists(target)) {
        throw KIVError(
            QStringLiteral(
                "PHP %1 is already in KIV’s downloads. Refresh the installed list before continuing.")
                .arg(version));
    }
}

/// Copies the verified kit's programs into the staging folder's `bin`.
QCoro::Task<> stagePrograms(PrebuiltPHPDownload::Kit kit, QString bin)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto copyPrograms = [from = kit.directory + QStringLiteral("/bin"), bin] { copyTree(from, bin); };
    co_await runInBackground(std::move(copyPrograms));
}

/// The package's modules where they lie in the cached kit; the runtime loads them from there.
std::map<QString, QString> kitModules(const PrebuiltPHPDownload::Kit &kit)
{
    std::map<QString, QString> modules;
    for (const auto &[name, moduleVersion] : kit.package.modules) {
        modules.emplace(name, kit.directory + QStringLiteral("/modules/") + name + QStringLiteral(".so"));
    }
    return modules;
}

/// Proves the staged programs: both report the version, every module loads in both with its
/// exact version, and PHP-FPM starts with them.
QCoro::Task<> probeStaged(QString bin, QString version, std::map<QString, QString> modules,
                          PHPReleaseCompatibility::Build build, std::set<QString> leftOut,
                          CancellationToken cancel)
{
    const EnvironmentMap environment = probeEnvironment();
    const QString php = bin + QStringLiteral("/php");
    const QString fpm = bin + QStringLiteral("/php-fpm");
    const RuntimeInstallation staged{
        .family = RuntimeFamily::php,
        .version = version,
        .executablePath = php,
        .source = QStringLiteral("KIV"),
    };
    // The release build has the required extensions built in; Debian's build has them as shared
    // modules, which the probe loads.
    const QStringList moduleArguments = build == PHPReleaseCompatibility::Build::debian
                                            ? PHPReleaseCompatibility::loadArguments(version, build, modules)
                                            : QStringList();
    co_await verifyBinaries(bin, version, cancel, moduleArguments);
    co_await ManagedPHPExtensionBundle::validate(staged, php, fpm, modules, environment,
                                                 TrustedExtraction::BaselinePolicy::exact, cancel, build,
                                                 leftOut);
    co_await ManagedPHPKit::verifyFPM(fpm, version, modules, environment, cancel, build, leftOut);
}

Receipt installReceipt(const ManagedPHPCatalog::Package &package, const PrebuiltPHPDownload::Kit &kit,
                       const Sources &sources)
{
    return Receipt{
        .provider = QStringLiteral("KIV"),
        .version = package.version,
        .architecture = package.architecture,
        .installedAt = QDateTime::currentDateTimeUtc(),
        .archivesSHA256 = {{kit.package.archive.path, kit.package.archive.sha256}},
        .source = sources.configuration.origin.toString(QUrl::FullyEncoded),
    };
}

/// Gives the staged runtime the kit's receipt, its own install receipt and the notices.
QCoro::Task<> writeReceipts(PrebuiltPHPDownload::Kit kit, QString folder, Receipt receipt)
{
    auto finish = [kitFolder = kit.directory, folder, receipt] {
        try {
            std::filesystem::copy_file(nativePath(kitFolder + QStringLiteral("/receipt.json")),
                                       nativePath(folder + QStringLiteral("/bin/marlo-extensions.json")));
        } catch (const std::filesystem::filesystem_error &error) {
            throw copyFailure(error);
        }
        FileCommit::writeAtomically(folder + QStringLiteral("/marlo-runtime.json"), encode(receipt), 0600);
        copyTree(kitFolder + QStringLiteral("/licenses"), folder + QStringLiteral("/licenses"));
        FileCommit::writeAtomically(
            folder + QStringLiteral("/SOURCE.txt"),
            "KIV prebuilt PHP and extensions. Source and third-party notices are included "
            "in licenses.\n",
            0644);
    };
    co_await runInBackground(std::move(finish));
}

} // namespace

RuntimeInstallation commitStaged(StagingFolder &staging, const QString &target, const QString &version,
                                 const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    FileCommit::renameNoReplace(staging.path(), target);
    staging.release();
    return RuntimeInstallation{
        .family = RuntimeFamily::php,
        .version = version,
        .executablePath = target + QStringLiteral("/bin/php"),
        .source = QStringLiteral("KIV"),
    };
}

QCoro::Task<RuntimeInstallation> install(ManagedPHPCatalog::Package package, QString root,
                                         PrebuiltPHPDownload::Progress progress, Sources sources,
                                         CancellationToken cancel)
{
    const QString version = package.version;
    const QString target = installTarget(package, root);
    requireAbsent(target, version);
    cancel.throwIfCancelled();

    const PrebuiltPHPDownload::Kit kit =
        co_await obtainKit(version, root, package.publishedPackageID, sources, progress, cancel);

    StagingFolder staging(parentPath(target), QStringLiteral(".download-"));
    const QString bin = staging.filePath(QStringLiteral("bin"));
    co_await stagePrograms(kit, bin);
    report(progress, QStringLiteral("Verifying PHP and PHP-FPM…"));
    const PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::buildOf(kit.package.runtimeProfile);
    co_await probeStaged(bin, version, kitModules(kit), build,
                         PHPReleaseCompatibility::leftOutModules(kit.package.runtimeProfile), cancel);
    co_await writeReceipts(kit, staging.path(), installReceipt(package, kit, sources));

    co_return commitStaged(staging, target, version, cancel);
}

} // namespace kiv::ManagedPHPInstaller
