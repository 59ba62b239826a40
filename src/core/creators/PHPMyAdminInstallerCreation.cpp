// The creation of a phpMyAdmin site: from the release feed to a configured site folder put in place
// in one move, and the PHP runtimes that can serve it.
#include "core/creators/PHPMyAdminInstaller.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUuid>

#include "core/creators/CreatorProgram.h"
#include "core/creators/PrivateFile.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/ProjectAccount.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeProject.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

namespace {

constexpr std::int64_t phpMyAdminFeedLimit = 1'048'576;
constexpr std::int64_t phpMyAdminArchiveLimit = 67'108'864;
constexpr std::int64_t phpMyAdminChecksumLimit = 512;
constexpr std::int64_t phpMyAdminPHPOutputLimit = 2'000'000;

/// Proves the runtime loads what phpMyAdmin needs, with the tree's own autoloader, before the site
/// is handed over: a missing extension would otherwise only show as a blank page at sign-in.
const QString phpMyAdminExtensionCheck = QStringLiteral(
    "foreach (['session','SPL','hash','ctype','json','mysqli','openssl','iconv','pcre','xml'] as $extension) "
    "{\n"
    "    if (!extension_loaded($extension)) { fwrite(STDERR, 'phpMyAdmin requires the PHP extension "
    "'.$extension.'.'); exit(1); }\n"
    "}\n"
    "require $argv[1].'/vendor/autoload.php';\n"
    "if (!function_exists('sodium_crypto_secretbox') || !function_exists('sodium_crypto_secretbox_open')) {\n"
    "    fwrite(STDERR, 'phpMyAdmin cookie encryption is unavailable.'); exit(1);\n"
    "}");

QString phpMyAdminRootName(const QString &version)
{
    return QStringLiteral("phpMyAdmin-") + version + QStringLiteral("-all-languages");
}

/// Anything at `path`, a link included even when its target is missing.
bool phpMyAdminEntryExists(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

bool isPhpMyAdminRegularFile(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

/// The files every release holds; a tree without them would only fail once a browser opens it.
void requireCompletePhpMyAdminTree(const QString &tree)
{
    const QStringList required{QStringLiteral("index.php"), QStringLiteral("vendor/autoload.php"),
                               QStringLiteral("libraries/classes/Version.php"), QStringLiteral("LICENSE"),
                               QStringLiteral("config.sample.inc.php")};
    for (const QString &file : required) {
        if (!isPhpMyAdminRegularFile(tree + u'/' + file)) {
            throw KIVError(QStringLiteral("The phpMyAdmin download is incomplete. No site was created."));
        }
    }
}

/// 32 bytes from the system's random source for phpMyAdmin's sign-in cookies.
QByteArray phpMyAdminSignInSecret()
{
    QByteArray secret(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
    return secret;
}

QCoro::Task<> runPhpMyAdminPHP(QString php, QStringList arguments, std::optional<QString> directory,
                               EnvironmentMap environment, double timeout, CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running =
        runRequiredProgram(std::move(php), std::move(arguments), std::move(directory), std::move(environment),
                           timeout, phpMyAdminPHPOutputLimit, std::move(cancel));
    co_await std::move(running);
}

/// Puts the finished tree at `destination` in one rename that never replaces anything. The
/// temporary folder is often another file system than the user's projects; then the tree is
/// first copied into a hidden folder beside the destination, so the last step is still one rename.
QCoro::Task<> movePhpMyAdminSite(QString tree, QString destination)
{
    try {
        FileCommit::renameNoReplace(tree, destination);
        co_return;
    } catch (const std::system_error &error) {
        if (error.code().value() != EXDEV) {
            throw;
        }
    }
    StagingFolder beside(QFileInfo(destination).path(), QStringLiteral(".KIVPhpMyAdmin-"));
    const QString copy = beside.filePath(QStringLiteral("site"));
    auto copyTree = [from = QFile::encodeName(tree).toStdString(),
                     to = QFile::encodeName(copy).toStdString()] {
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    };
    QCoro::Task<> copying = runInBackground(std::move(copyTree));
    co_await std::move(copying);
    FileCommit::renameNoReplace(copy, destination);
}

} // namespace

std::vector<RuntimeInstallation>
PHPMyAdminInstaller::compatibleInstallations(const std::vector<RuntimeInstallation> &installations)
{
    static const PHPRuntimeVersion lowest = *PHPRuntimeVersion::parse(QStringLiteral("7.2.5"));
    static const PHPRuntimeVersion beyond = *PHPRuntimeVersion::parse(QStringLiteral("9.0.0"));
    std::vector<RuntimeInstallation> kept;
    for (const RuntimeInstallation &installation :
         RuntimeProject::orderedInstallations(installations, RuntimeFamily::php)) {
        const std::optional<PHPRuntimeVersion> version = PHPRuntimeVersion::parse(installation.version);
        if (version && version->stage == PHPRuntimeVersion::Stage::stable && !(*version < lowest) &&
            *version < beyond) {
            kept.push_back(installation);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const RuntimeInstallation &first, const RuntimeInstallation &second) {
                         if (first.isManaged() != second.isManaged()) {
                             return first.isManaged();
                         }
                         return compareVersions(RuntimeFamily::php, first.version, second.version) ==
                                std::strong_ordering::greater;
                     });
    return kept;
}

std::optional<RuntimeInstallation>
PHPMyAdminInstaller::defaultInstallation(const std::vector<RuntimeInstallation> &installations)
{
    const std::vector<RuntimeInstallation> compatible = compatibleInstallations(installations);
    const auto marked =
        std::find_if(compatible.begin(), compatible.end(),
                     [](const RuntimeInstallation &installation) { return installation.isDefault; });
    if (marked != compatible.end()) {
        return *marked;
    }
    if (!compatible.empty()) {
        return compatible.front();
    }
    return std::nullopt;
}

QCoro::Task<PHPMyAdminInstaller::Release> PHPMyAdminInstaller::latestRelease(QString phpVersion,
                                                                             CancellationToken cancel) const
{
    QUrl feedAddress;
    feedAddress.setScheme(QStringLiteral("https"));
    feedAddress.setHost(m_context.hosts.feed);
    feedAddress.setPath(QStringLiteral("/home_page/version.json"));
    QCoro::Task<QByteArray> fetching = fetch(feedAddress, phpMyAdminFeedLimit, std::move(cancel));
    const QByteArray feed = co_await std::move(fetching);
    Release latest = release(feed);
    if (!supportsPHP(phpVersion, latest.phpRequirements)) {
        throw KIVError(QStringLiteral("phpMyAdmin ") + latest.version + QStringLiteral(" supports PHP ") +
                       latest.phpRequirements +
                       QStringLiteral(". Choose a compatible stable PHP version, or install one from the PHP "
                                      "tab first."));
    }
    co_return latest;
}

QCoro::Task<QByteArray> PHPMyAdminInstaller::downloadVerified(Release latest, CancellationToken cancel) const
{
    const QUrl address = latest.download(m_context.hosts);
    QCoro::Task<QByteArray> fetchingArchive = fetch(address, phpMyAdminArchiveLimit, cancel);
    QByteArray bytes = co_await std::move(fetchingArchive);
    QUrl checksumAddress = address;
    checksumAddress.setPath(address.path() + QStringLiteral(".sha256"));
    QCoro::Task<QByteArray> fetchingChecksum =
        fetch(checksumAddress, phpMyAdminChecksumLimit, std::move(cancel));
    const QByteArray checksum = co_await std::move(fetchingChecksum);
    verify(bytes, checksum, address.fileName());
    co_return bytes;
}

QCoro::Task<> PHPMyAdminInstaller::configureSite(PHPMyAdminProjectOptions options, RuntimeInstallation php,
                                                 QString tree, QString temporaryDirectory,
                                                 PHPConfigurationProfile profile,
                                                 CancellationToken cancel) const
{
    const QString text = configuration(options, phpMyAdminSignInSecret(), temporaryDirectory);
    const QString configurationFile = tree + QStringLiteral("/config.inc.php");
    if (phpMyAdminEntryExists(configurationFile)) {
        throw KIVError(QStringLiteral("The phpMyAdmin archive unexpectedly includes a user configuration."));
    }
    writePrivateFile(text.toUtf8(), configurationFile);
    // A root KIV runs the site's PHP as another account, which alone is let read it.
    ProjectAccount::letRead(configurationFile);
    QStringList lintArguments{QStringLiteral("-l"), configurationFile};
    QCoro::Task<> linting = runPhpMyAdminPHP(php.executablePath, std::move(lintArguments), std::nullopt,
                                             profile.environment(), 15, std::move(cancel));
    co_await std::move(linting);
    const QString pin = tree + QStringLiteral("/.php-version");
    if (phpMyAdminEntryExists(pin)) {
        throw KIVError(QStringLiteral("The phpMyAdmin archive unexpectedly includes a PHP runtime pin."));
    }
    FileCommit::writeAtomically(
        pin, (RuntimeRelease::releaseLine(RuntimeFamily::php, php.version) + u'\n').toUtf8(), 0644);
}

QCoro::Task<QString> PHPMyAdminInstaller::downloadTree(Release latest, QString folder,
                                                       CancellationToken cancel)
{
    QCoro::Task<QByteArray> downloading = downloadVerified(latest, cancel);
    const QByteArray archive = co_await std::move(downloading);
    cancel.throwIfCancelled();
    setProgress(QStringLiteral("Verifying and unpacking phpMyAdmin…"));
    const QString saved = folder + QStringLiteral("/phpmyadmin.zip");
    FileCommit::writeAtomically(saved, archive, 0644);
    const QString rootName = phpMyAdminRootName(latest.version);
    QCoro::Task<> unpacking = unpack(saved, folder, rootName, cancel);
    co_await std::move(unpacking);
    const QString tree = folder + u'/' + rootName;
    requireCompletePhpMyAdminTree(tree);
    co_return tree;
}

std::exception_ptr PHPMyAdminInstaller::failedCreation(std::exception_ptr failure,
                                                       const CancellationToken &cancel,
                                                       const std::optional<QString> &temporaryDirectory)
{
    if (temporaryDirectory) {
        std::error_code ignored;
        std::filesystem::remove_all(QFile::encodeName(*temporaryDirectory).toStdString(), ignored);
    }
    bool cancelled = cancel.isCancelled();
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (const HTTPStatusError &status) {
        failure = std::make_exception_ptr(KIVError(
            QStringLiteral("The phpMyAdmin download server returned HTTP ") +
            QString::number(status.statusCode()) + QStringLiteral(". Try creating the site again.")));
    } catch (...) {
    }
    if (cancelled) {
        // A failure while the user cancelled is the cancellation, never shown as an error.
        failure = std::make_exception_ptr(CancellationError());
    }
    setProgress(cancelled ? QStringLiteral("Creation cancelled") : QStringLiteral("Creation failed"));
    return failure;
}

QCoro::Task<PHPMyAdminProjectResult> PHPMyAdminInstaller::create(PHPMyAdminProjectOptions options,
                                                                 RuntimeInstallation php,
                                                                 CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_context.root.path());
    if (m_isCreating) {
        throw KIVError(QStringLiteral("A phpMyAdmin site is already being created."));
    }
    options.validate();
    if (php.family != RuntimeFamily::php || isPrereleaseVersion(RuntimeFamily::php, php.version) ||
        !KIVPaths::isIndependentExecutable(php.executablePath)) {
        throw KIVError(QStringLiteral("Choose an installed stable PHP runtime for phpMyAdmin."));
    }
    cancel.throwIfCancelled();
    setCreating(true);
    setProgress(QStringLiteral("Checking the latest phpMyAdmin release…"));
    std::optional<StagingFolder> work;
    try {
        work.emplace(CrashLeftovers::creationFolder(m_context.root, m_context.temporaryFolder),
                     CrashLeftovers::creationPrefix);
    } catch (...) {
        setCreating(false);
        throw;
    }

    const QString destination = options.parentDirectory + u'/' + options.name;
    std::optional<QString> temporaryDirectory;
    std::exception_ptr failure;
    PHPMyAdminProjectResult result;
    try {
        QCoro::Task<Release> checking = latestRelease(php.version, cancel);
        const Release latest = co_await std::move(checking);
        setProgress(QStringLiteral("Downloading phpMyAdmin ") + latest.version + QStringLiteral("…"));
        QCoro::Task<QString> downloading = downloadTree(latest, work->path(), cancel);
        const QString tree = co_await std::move(downloading);

        setProgress(QStringLiteral("Configuring browser sign-in…"));
        QCoro::Task<PHPConfigurationProfile> preparing =
            m_context.prepareConfiguration(php.executablePath, cancel);
        const PHPConfigurationProfile profile = co_await std::move(preparing);
        QStringList checkArguments{QStringLiteral("-r"), phpMyAdminExtensionCheck, tree};
        QCoro::Task<> checkingExtensions = runPhpMyAdminPHP(php.executablePath, std::move(checkArguments),
                                                            tree, profile.environment(), 20, cancel);
        co_await std::move(checkingExtensions);
        // Named after the working folder, which lives until the site is in place: a crash before
        // that leaves both, and the next launch removes the pair.
        temporaryDirectory =
            CrashLeftovers::creationTemporaryFolder(m_context.root, QFileInfo(work->path()).fileName());
        KIVPaths::ensureDirectory(*temporaryDirectory);
        QCoro::Task<> configuring = configureSite(options, php, tree, *temporaryDirectory, profile, cancel);
        co_await std::move(configuring);
        cancel.throwIfCancelled();
        options.validate();
        QCoro::Task<> moving = movePhpMyAdminSite(tree, destination);
        co_await std::move(moving);
        setProgress(QStringLiteral("phpMyAdmin is ready"));
        result = PHPMyAdminProjectResult{
            .directory = destination, .version = latest.version, .phpVersion = php.version};
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        failure = failedCreation(failure, cancel, temporaryDirectory);
    }
    work.reset();
    setCreating(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

} // namespace kiv
