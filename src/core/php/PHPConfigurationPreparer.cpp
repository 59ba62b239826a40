#include "core/php/PHPConfigurationPreparer.h"
#include "core/foundation/ChildOutputJson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QStringDecoder>
#include <QStringList>
#include <QtConcurrent/QtConcurrentMap>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/php/PHPTreeProfile.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPConfigurationMetadata.h"
#include "core/php/PHPFPMConfiguration.h"
#include "core/php/PHPManagedExtension.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr qsizetype mostScannedFiles = 128;
constexpr double probeTimeout = 10;
constexpr std::int64_t probeOutputLimit = 2'000'000;

const QString settingsHeader =
    QStringLiteral("; KIV settings. These override the copied runtime defaults.\n");
const QString emptyIniHeader = QStringLiteral("; KIV PHP configuration\n");
// The system certificate bundle of Debian-like systems, which KIV-built OpenSSL does not find on
// its own.
const QString certificateBundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

/// What the runtime says about its own configuration before any profile exists.
struct RuntimeDefaults
{
    QString version;
    std::optional<QString> ini;
    std::optional<QString> scanned;
    QString extensionDirectory;
};

std::optional<QString> optionalText(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<QString>();
}

RuntimeDefaults decodeDefaults(const QString &output)
{
    return readChildOutputJson(output.toUtf8(), QStringLiteral("PHP"), [](const nlohmann::json &json) {
        return RuntimeDefaults{
            .version = json.at("version").get<QString>(),
            .ini = optionalText(json, "ini"),
            .scanned = optionalText(json, "scanned"),
            .extensionDirectory = json.at("extensionDirectory").get<QString>(),
        };
    });
}

/// PHP's comma-separated list of scanned files, each piece trimmed, empty pieces dropped.
QStringList scannedPaths(const std::optional<QString> &scanned)
{
    QStringList paths;
    for (const QString &piece : scanned.value_or(QString()).split(QLatin1Char(','))) {
        const QString path = piece.trimmed();
        if (!path.isEmpty()) {
            paths << path;
        }
    }
    return paths;
}

/// The value of the line "<name> => <value>" of PHP's text information, with the lines that
/// continue it (a list of scanned files runs on up to an empty line); nothing without such a line.
std::optional<QString> informationValue(const QStringList &lines, const QString &name)
{
    const QString start = name + QStringLiteral(" => ");
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (!lines[index].startsWith(start)) {
            continue;
        }
        QString value = lines[index].sliced(start.size());
        while (index + 1 < lines.size() && !lines[index + 1].trimmed().isEmpty() &&
               !lines[index + 1].contains(QStringLiteral(" => "))) {
            value += QLatin1Char('\n') + lines[++index];
        }
        return value.trimmed();
    }
    return std::nullopt;
}

/// The settings the runtime's PHP-FPM starts from, read from its text information (`php-fpm -i`),
/// in place of the command line's: a site's requests must run with them (Debian's command line
/// sets memory_limit = -1, its PHP-FPM 128M). Only for a PHP-FPM of the same build (version and
/// extension folder, against which the copied extension lines are read) that loads ini files of
/// its own; otherwise the command line's stay.
RuntimeDefaults withFPMSources(RuntimeDefaults defaults, const QString &information)
{
    const QStringList lines = information.split(QLatin1Char('\n'));
    const std::optional<QString> version = informationValue(lines, QStringLiteral("PHP Version"));
    // "extension_dir => <local value> => <master value>"
    const std::optional<QString> directory = informationValue(lines, QStringLiteral("extension_dir"));
    const std::optional<QString> ini = informationValue(lines, QStringLiteral("Loaded Configuration File"));
    const std::optional<QString> scanned =
        informationValue(lines, QStringLiteral("Additional .ini files parsed"));
    if (version != defaults.version || !directory ||
        directory->section(QStringLiteral(" => "), 0, 0) != defaults.extensionDirectory || !ini || !scanned) {
        return defaults;
    }
    const QString none = QStringLiteral("(none)");
    if (*ini == none && *scanned == none) {
        return defaults;
    }
    defaults.ini = *ini == none ? std::nullopt : std::optional<QString>(*ini);
    defaults.scanned = *scanned == none ? std::nullopt : std::optional<QString>(*scanned);
    return defaults;
}

/// The text information of the PHP-FPM beside `executable` (`php-fpm -i`); nothing for a runtime
/// without PHP-FPM or one whose PHP-FPM cannot tell. Throws only CancellationError.
QCoro::Task<std::optional<QString>> fpmInformation(QString executable, CancellationToken cancel)
{
    QString fpm;
    try {
        fpm = PHPFPMConfiguration::executable(executable);
    } catch (const KIVError &) {
        co_return std::nullopt;
    }
    ProcessRunner::Request probe{
        .executable = fpm,
        .arguments = {QStringLiteral("-i")},
        .removingEnvironment = {QStringLiteral("PHPRC"), QStringLiteral("PHP_INI_SCAN_DIR")},
        .timeout = probeTimeout,
        .outputLimit = probeOutputLimit,
    };
    ProcessResult result;
    try {
        result = co_await ProcessRunner::run(std::move(probe), cancel);
        result.requireSuccess();
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    co_return result.stdout;
}

/// What the runtime says about its own configuration, with the sources of the PHP-FPM beside it
/// when that has its own (see withFPMSources). PHP and PHP-FPM are asked side by side: neither
/// answer depends on the other, and each start is a good part of the app's first refresh. A
/// failure of PHP stops PHP-FPM's run at once and is what this throws.
QCoro::Task<RuntimeDefaults> runtimeDefaults(QString resolved, CancellationToken cancel)
{
    ProcessRunner::Request probe{
        .executable = resolved,
        .arguments = {QStringLiteral("-r"),
                      QStringLiteral(
                          "echo json_encode(['version'=>PHP_VERSION,'ini'=>php_ini_loaded_file()?:null,"
                          "'scanned'=>php_ini_scanned_files()?:null,"
                          "'extensionDirectory'=>ini_get('extension_dir')]);")},
        .removingEnvironment = {QStringLiteral("PHPRC"), QStringLiteral("PHP_INI_SCAN_DIR")},
        .timeout = probeTimeout,
        .outputLimit = probeOutputLimit,
    };
    const CancellationToken fpmCancel;
    const CancellationToken::Registration forward = cancel.onCancel([fpmCancel] { fpmCancel.cancel(); });
    // Both start here, before either is awaited. Named first: g++ 12 and co_await temporaries, see
    // docs/DEVELOPING.md.
    QCoro::Task<ProcessResult> phpAnswer = ProcessRunner::run(std::move(probe), cancel);
    QCoro::Task<std::optional<QString>> fpmAnswer = fpmInformation(resolved, fpmCancel);
    std::exception_ptr failure;
    std::optional<RuntimeDefaults> defaults;
    try {
        const ProcessResult result = co_await std::move(phpAnswer);
        result.requireSuccess();
        defaults = decodeDefaults(result.stdout);
    } catch (...) {
        failure = std::current_exception();
        fpmCancel.cancel();
    }
    std::optional<QString> information;
    try {
        information = co_await std::move(fpmAnswer);
    } catch (const CancellationError &) {
        if (!failure) {
            throw;
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return information ? withFPMSources(std::move(*defaults), *information) : std::move(*defaults);
}

bool isReadableFile(const QString &path)
{
    return access(QFile::encodeName(path).constData(), R_OK) == 0;
}

/// The ini text to copy: the runtime's file, or for a runtime that loads none a header, with
/// certificate locations for runtimes KIV installed (their OpenSSL knows no system store).
QString sourceText(const std::optional<QString> &source, const QString &executable, const DataRoot &root)
{
    QByteArray bytes;
    if (source) {
        bytes = PHPConfiguration::boundedData(canonicalPath(*source));
    } else {
        QString text = emptyIniHeader;
        const QString managed = canonicalPath(root.runtimeFamily(QStringLiteral("php"))) + QLatin1Char('/');
        if (executable.startsWith(managed) && isReadableFile(certificateBundle)) {
            text += QStringLiteral("openssl.cafile = \"%1\"\ncurl.cainfo = \"%1\"\n").arg(certificateBundle);
        }
        bytes = text.toUtf8();
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw KIVError(QStringLiteral(
            "The existing PHP configuration is not UTF-8. Convert a copy before using it with KIV."));
    }
    return text;
}

/// Keeps the first record of each id, renamed "<position>-<id>" so the files load in the order
/// the runtime loaded its modules.
std::vector<PHPManagedExtension> numberedUnique(const std::vector<PHPManagedExtension> &records)
{
    std::vector<PHPManagedExtension> kept;
    std::set<QString> seen;
    for (const PHPManagedExtension &record : records) {
        if (!seen.insert(record.id).second) {
            continue;
        }
        PHPManagedExtension numbered = record;
        numbered.id = QStringLiteral("%1-%2").arg(kept.size(), 3, 10, QLatin1Char('0')).arg(record.id);
        kept.push_back(std::move(numbered));
    }
    return kept;
}

/// The files and folders of a staging folder, flushed together once it is complete and before
/// it is renamed into place, so a folder left half-written by a crash never becomes a profile.
/// Only these are flushed: syncing the whole file system would also wait for every other
/// program's unwritten data (a quarter of a second on a busy machine).
class StagedFiles
{
    struct Flush
    {
        int descriptor = -1;
        QString path;
        int error = 0;
    };

public:
    void makeFolder(const QString &path)
    {
        if (mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
            throwSystemError(errno, path);
        }
        m_folders << path;
    }

    /// A new private file; its descriptor stays open for the flush.
    void write(QByteArrayView bytes, const QString &path)
    {
        FileDescriptor file(open(QFile::encodeName(path).constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.isOpen()) {
            throwSystemError(errno, path);
        }
        file.writeAll(bytes, path);
        m_files.push_back({std::move(file), path});
    }

    /// `folder` is the staging folder itself, made by the caller.
    void flush(const QString &folder)
    {
        std::vector<Flush> flushes;
        for (const auto &[file, path] : m_files) {
            flushes.push_back({file.get(), path});
        }
        std::vector<FileDescriptor> folders;
        for (const QString &path : m_folders + QStringList{folder}) {
            folders.emplace_back(
                open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folders.back().isOpen()) {
                throwSystemError(errno, path);
            }
            flushes.push_back({folders.back().get(), path});
        }
        // Side by side, the file system commits them together: one after the other, each new file
        // waits for a journal commit of its own.
        QtConcurrent::blockingMap(flushes, [](Flush &flush) {
            if (fsync(flush.descriptor) != 0) {
                flush.error = errno;
            }
        });
        for (const Flush &flush : flushes) {
            if (flush.error != 0) {
                throwSystemError(flush.error, flush.path);
            }
        }
    }

private:
    std::vector<std::pair<FileDescriptor, QString>> m_files;
    QStringList m_folders;
};

/// For a runtime KIV installed from a Debian build: the lines that load its package's modules (kept
/// in the package's cache entry), in their load order, and make that folder the extension folder.
/// Such a PHP was built to read Debian's own configuration folder, which on this machine belongs
/// to the system's PHP and need not exist at all. Nothing for any other runtime.
std::optional<QString> packageModuleLines(const QString &executable, const QString &version,
                                          const DataRoot &root)
{
    const RuntimeInstallation runtime{
        .family = RuntimeFamily::php,
        .version = version,
        .executablePath = executable,
        .source = QStringLiteral("KIV"),
    };
    const std::optional<QString> folder = ManagedPHPExtensionSupport::managedDirectory(runtime, root);
    if (!folder) {
        return std::nullopt;
    }
    const std::optional<PHPReleaseCompatibility::Profile> profile = PHPTreeProfile::read(*folder);
    const PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::buildOf(profile);
    if (build != PHPReleaseCompatibility::Build::debian) {
        return std::nullopt;
    }
    const QString modules = PrebuiltPHPDownload::cachePath(version, root.path()) + QStringLiteral("/modules");
    QString lines = QStringLiteral("extension_dir = \"%1\"\n").arg(modules);
    for (const PHPReleaseCompatibility::ModuleLoad &module : PHPReleaseCompatibility::loadOrder(
             version, build, PHPReleaseCompatibility::leftOutModules(profile))) {
        lines += PHPReleaseCompatibility::loadDirective(module, modules + QLatin1Char('/') + module.name +
                                                                    QStringLiteral(".so")) +
                 QLatin1Char('\n');
    }
    return lines;
}

/// Fills the staging folder with a complete profile.
void writeProfile(const PHPConfigurationProfile &staging, const RuntimeDefaults &defaults,
                  const QStringList &scans, const std::optional<QString> &moduleLines, const DataRoot &root)
{
    StagedFiles staged;
    for (const QString &folder :
         {staging.scanDirectory(), staging.extensionsDirectory(), staging.settingsDirectory()}) {
        staged.makeFolder(folder);
    }
    std::vector<PHPManagedExtension> records;
    const auto copy = [&](const std::optional<QString> &source, const QString &target, const QString &added) {
        PHPManagedExtension::Extraction extraction = PHPManagedExtension::extract(
            sourceText(source, staging.executable, root) + added, defaults.extensionDirectory);
        records.insert(records.end(), extraction.extensions.begin(), extraction.extensions.end());
        staged.write(extraction.text.toUtf8(), target);
    };
    copy(defaults.ini, staging.iniPath(), moduleLines.value_or(QString()));
    for (qsizetype index = 0; index < scans.size(); ++index) {
        copy(scans[index],
             staging.scanDirectory() + QStringLiteral("/%1-source.ini").arg(index, 3, 10, QLatin1Char('0')),
             QString());
    }
    nlohmann::json list = nlohmann::json::array();
    for (const PHPManagedExtension &record : numberedUnique(records)) {
        staged.write(record.configurationText().toUtf8(), record.configurationPath(staging));
        list.push_back(record);
    }
    staged.write(QByteArray::fromStdString(list.dump()),
                 staging.directory + QStringLiteral("/extensions.json"));
    staged.write(settingsHeader.toUtf8(), staging.settingsPath());
    const PHPConfigurationMetadata metadata{
        .executable = staging.executable,
        .version = defaults.version,
        .sourceINI = defaults.ini,
        .sourceScans = scans,
        .extensionDirectory = defaults.extensionDirectory,
    };
    staged.write(QByteArray::fromStdString(nlohmann::json(metadata).dump()),
                 staging.directory + QStringLiteral("/profile.json"));
    staged.flush(staging.directory);
}

} // namespace

PHPConfigurationPreparer &PHPConfigurationPreparer::shared()
{
    static PHPConfigurationPreparer preparer;
    return preparer;
}

QCoro::Task<PHPConfigurationProfile>
PHPConfigurationPreparer::prepare(QString executable, DataRoot root,
                                  PrebuiltPHPDownload::Configuration phpPackages, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (std::optional<PHPConfigurationProfile> existing =
            PHPConfiguration::existingProfile(executable, root)) {
        co_await refreshRuntimeDefaults(*existing, root, phpPackages, cancel);
        co_return *existing;
    }
    const QString resolved = canonicalPath(executable);
    if (!KIVPaths::isIndependentExecutable(resolved)) {
        throw KIVError(QStringLiteral("Choose an independently installed PHP runtime."));
    }
    RuntimeDefaults defaults = co_await runtimeDefaults(resolved, cancel);
    const std::optional<QString> moduleLines = packageModuleLines(resolved, defaults.version, root);
    if (moduleLines) {
        // The package's own modules instead of the files the build was made to read.
        defaults.ini.reset();
        defaults.scanned.reset();
    }

    // Another preparation of the same executable may have finished while PHP ran.
    if (std::optional<PHPConfigurationProfile> existing = PHPConfiguration::existingProfile(resolved, root)) {
        co_await refreshRuntimeDefaults(*existing, root, phpPackages, cancel);
        co_return *existing;
    }
    const QStringList scans = scannedPaths(defaults.scanned);
    if (scans.size() > mostScannedFiles) {
        throw KIVError(QStringLiteral("This PHP runtime has more than 128 scanned configuration files."));
    }
    const QString directory = PHPConfiguration::profileDirectory(resolved, root);
    if (directory.contains(QLatin1Char(':'))) {
        throw KIVError(
            QStringLiteral("PHP configuration scan paths cannot contain a colon. Choose a KIV storage "
                           "folder without a colon in its path."));
    }
    // From here to the rename nothing suspends, so no other preparation of this process can
    // slip in between the check above and the rename below.
    {
        StagingFolder staging(KIVPaths::ensureDirectory(parentPath(directory)),
                              QStringLiteral(".preparing-"));
        writeProfile({.directory = staging.path(), .executable = resolved, .version = defaults.version},
                     defaults, scans, moduleLines, root);
        cancel.throwIfCancelled();
        // Another process may have made the profile meanwhile; its profile is kept, ours dropped.
        FileCommit::renameNoReplace(staging.path(), directory);
        staging.release();
    }
    std::optional<PHPConfigurationProfile> made = PHPConfiguration::existingProfile(resolved, root);
    if (!made) {
        throw KIVError(
            QStringLiteral("The new PHP configuration was removed while KIV was preparing it. Try again."));
    }
    co_await refreshRuntimeDefaults(*made, root, phpPackages, cancel);
    co_return *made;
}

} // namespace kiv
