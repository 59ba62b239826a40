// The creation of a new WordPress site: the PHP requirements, the verified release, the site's own
// database service, WordPress's own installation and the move to the destination.
#include "core/creators/WordPressInstaller.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QUuid>

#include "core/creators/CreatorProgram.h"
#include "core/creators/PrivateFile.h"
#include "core/creators/WordPressProjectOptions.h"
#include "core/creators/WordPressProjectResult.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/ProjectAccount.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/archives/ExtractedModes.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Everything one creation has made so far; the clean-up reads it.
struct WordPressInstaller::Creation
{
    WordPressProjectOptions options;
    RuntimeInstallation php;
    ServiceManager *services = nullptr;
    CancellationToken cancel;
    QString workingFolder;
    EnvironmentMap phpEnvironment;
    Release release;
    int port = 0;
    /// Set as soon as the registry holds the site's service.
    std::optional<ServiceInstance> database;

    QString siteFolder() const { return workingFolder + QStringLiteral("/wordpress"); }
    QString archivePath() const { return workingFolder + QStringLiteral("/wordpress.zip"); }
};

namespace {

constexpr std::int64_t wordPressArchiveLimit = 67'108'864;
constexpr std::int64_t wordPressChecksumLimit = 256;
constexpr std::int64_t wordPressOutputLimit = 2'000'000;

/// bsdtar reads zip archives and prints the long listing with the entry type first.
const QString wordPressArchiveTool = QStringLiteral("/usr/bin/bsdtar");

const QString wordPressExtensionCheck = QStringLiteral(
    "foreach(['mysqli','json','mbstring'] as $e){if(!extension_loaded($e)){fwrite(STDERR, 'WordPress "
    "requires PHP extension '.$e);exit(1);}}");

const QString wordPressCompletionMarker = QStringLiteral("KIV_WORDPRESS_INSTALLED");

/// Installs the site from the administrator file named by its second argument: the password
/// reaches PHP through that owner-only file, never through a command line.
QString wordPressInstallScript()
{
    return QStringList{
        QStringLiteral("<?php"),
        QStringLiteral("$options = json_decode(file_get_contents($argv[2]), true, 16, JSON_THROW_ON_ERROR);"),
        QStringLiteral("define('WP_INSTALLING', true); $_SERVER['REQUEST_METHOD'] = 'GET';"),
        QStringLiteral("require $argv[1] . '/wp-load.php';"),
        QStringLiteral("add_filter('pre_wp_mail', '__return_false');"),
        QStringLiteral("require ABSPATH . 'wp-admin/includes/upgrade.php';"),
        QStringLiteral(
            "$result = wp_install($options['title'], $options['username'], $options['email'], false, "
            "'', $options['password']);"),
        QStringLiteral("if (is_wp_error($result) || empty($result['user_id'])) { fwrite(STDERR, 'WordPress "
                       "administrator setup failed.'); exit(1); }"),
        QStringLiteral("update_option('permalink_structure', '/%postname%/'); flush_rewrite_rules(false);"),
        QStringLiteral("if (!is_blog_installed()) { fwrite(STDERR, 'WordPress database validation failed.'); "
                       "exit(1); }"),
        QStringLiteral("echo 'KIV_WORDPRESS_INSTALLED';"),
    }
        .join(u'\n');
}

/// Runs one program of a creation and requires its success.
QCoro::Task<ProcessResult> runWordPressProgram(QString executable, QStringList arguments,
                                               std::optional<QString> directory, EnvironmentMap environment,
                                               double timeout, CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running =
        runRequiredProgram(std::move(executable), std::move(arguments), std::move(directory),
                           std::move(environment), timeout, wordPressOutputLimit, std::move(cancel));
    co_return co_await std::move(running);
}

QCoro::Task<QString> runWordPressArchiveTool(QStringList arguments, double timeout, CancellationToken cancel)
{
    // A fixed locale and zone keep the listing's form the same on every machine.
    ProcessRunner::Request request;
    request.executable = wordPressArchiveTool;
    request.arguments = std::move(arguments);
    request.environment = {{QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")},
                           {QStringLiteral("TZ"), QStringLiteral("UTC")}};
    request.timeout = timeout;
    request.outputLimit = wordPressOutputLimit;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), std::move(cancel));
    // The tool's own words ("Truncated input file", "Damaged archive") tell the user nothing more.
    if (result.exitCode != 0 || result.signal != 0) {
        throw KIVError(QStringLiteral("The WordPress archive is damaged or incomplete."));
    }
    co_return result.stdout;
}

void requireWordPressChecksum(const QByteArray &archive, const QByteArray &checksum)
{
    static const QRegularExpression digits(QStringLiteral("\\A[a-f0-9]{40}\\z"));
    const QString published = QString::fromUtf8(checksum).trimmed().toLower();
    if (!digits.match(published).hasMatch() || published != WordPressInstaller::sha1Hex(archive)) {
        throw KIVError(QStringLiteral(
            "WordPress's official archive checksum did not match. The download was discarded."));
    }
}

/// Puts the finished site at `destination` in one step, never replacing anything there.
void moveWordPressSite(const QString &site, const QString &destination)
{
    try {
        FileCommit::renameNoReplace(site, destination);
        return;
    } catch (const std::system_error &error) {
        if (error.code() != std::errc::cross_device_link) {
            throw;
        }
    }
    // The temporary folder often lies on another file system than the projects (a tmpfs /tmp):
    // copy beside the destination first, so that the site still appears there in one rename.
    const QString staging = QFileInfo(destination).absolutePath() + QStringLiteral("/.KIVWordPress-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        ServiceDataSafety::copyTree(site, staging);
        FileCommit::renameNoReplace(staging, destination);
    } catch (...) {
        removeFolderTree(staging);
        throw;
    }
}

bool isWordPressCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<ServiceInstance> registeredWordPressService(const ServiceManager &services, const QUuid &id)
{
    for (const ServiceInstance &instance : services.instances()) {
        if (instance.id == id) {
            return instance;
        }
    }
    return std::nullopt;
}

} // namespace

QString WordPressInstaller::DatabaseEngine::title() const
{
    return kiv::title(kind) + u' ' + version;
}

void WordPressInstaller::setCreating(bool creating)
{
    if (m_isCreating == creating) {
        return;
    }
    m_isCreating = creating;
    Q_EMIT changed();
}

void WordPressInstaller::setProgress(const QString &progress)
{
    if (m_progress == progress) {
        return;
    }
    m_progress = progress;
    Q_EMIT changed();
}

QCoro::Task<WordPressProjectResult> WordPressInstaller::create(WordPressProjectOptions options,
                                                               RuntimeInstallation php,
                                                               ServiceManager *services,
                                                               CancellationToken cancel)
{
    Q_ASSERT(services && "a creation needs the service registry");
    WorkspaceCoexistence::require(m_context.root.path());
    if (m_isCreating) {
        throw KIVError(QStringLiteral("A WordPress site is already being created."));
    }
    options.validate();
    if (php.family != RuntimeFamily::php || !KIVPaths::isIndependentExecutable(php.executablePath)) {
        throw KIVError(QStringLiteral("Install PHP in KIV before creating WordPress sites."));
    }

    setCreating(true);
    setProgress(QStringLiteral("Checking WordPress requirements…"));
    auto creation = std::make_shared<Creation>();
    creation->options = std::move(options);
    creation->php = std::move(php);
    creation->services = services;
    creation->cancel = std::move(cancel);
    // In KIV's own cache rather than the system's temporary folder: one that a crash leaves is
    // found and removed by the next launch.
    const QString cache = m_context.root.file(QStringLiteral("cache"));
    creation->workingFolder = cache + u'/' + CrashLeftovers::creationPrefix +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        KIVPaths::ensureDirectory(cache);
        if (::mkdir(QFile::encodeName(creation->workingFolder).constData(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "mkdir " + creation->workingFolder.toStdString());
        }
    } catch (...) {
        setCreating(false);
        throw;
    }

    std::exception_ptr failure;
    std::optional<WordPressProjectResult> result;
    try {
        result = co_await build(creation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await undo(creation);
        setProgress(isWordPressCancellation(failure) ? QStringLiteral("Creation cancelled")
                                                     : QStringLiteral("Creation failed"));
    }
    removeFolderTree(creation->workingFolder);
    setCreating(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return *result;
}

QCoro::Task<WordPressProjectResult> WordPressInstaller::build(std::shared_ptr<Creation> creation)
{
    co_await checkRequirements(creation);
    co_await downloadArchive(creation);
    co_await unpackArchive(creation);
    co_await provideDatabase(creation);
    co_await installSite(creation);
    co_return publish(*creation);
}

QCoro::Task<> WordPressInstaller::checkRequirements(std::shared_ptr<Creation> creation)
{
    Q_ASSERT(m_context.prepareConfiguration && "a creation runs PHP with its configuration profile");
    QCoro::Task<PHPConfigurationProfile> preparing =
        m_context.prepareConfiguration(creation->php.executablePath, creation->cancel);
    const PHPConfigurationProfile profile = co_await std::move(preparing);
    creation->phpEnvironment = profile.environment();
    QStringList arguments{QStringLiteral("-r"), wordPressExtensionCheck};
    co_await runWordPressProgram(creation->php.executablePath, std::move(arguments), std::nullopt,
                                 creation->phpEnvironment, 15, creation->cancel);
}

QCoro::Task<> WordPressInstaller::downloadArchive(std::shared_ptr<Creation> creation)
{
    creation->release = co_await latestRelease(creation->cancel);
    setProgress(QStringLiteral("Downloading WordPress ") + creation->release.version + QStringLiteral("…"));
    const QByteArray archive =
        co_await fetch(creation->release.download, wordPressArchiveLimit, creation->cancel);
    const QUrl checksumLocation(creation->release.download.toString() + QStringLiteral(".sha1"));
    const QByteArray checksum = co_await fetch(checksumLocation, wordPressChecksumLimit, creation->cancel);
    // Verified in memory: a rejected download never reaches the disk.
    requireWordPressChecksum(archive, checksum);
    FileCommit::writeAtomically(creation->archivePath(), archive, 0600);
}

QCoro::Task<> WordPressInstaller::unpackArchive(std::shared_ptr<Creation> creation)
{
    QStringList namesArguments{QStringLiteral("-tf"), creation->archivePath()};
    const QString names = co_await runWordPressArchiveTool(std::move(namesArguments), 30, creation->cancel);
    validateArchivePaths(names);
    QStringList detailsArguments{QStringLiteral("-tvf"), creation->archivePath()};
    const QString details =
        co_await runWordPressArchiveTool(std::move(detailsArguments), 30, creation->cancel);
    validateArchiveMembers(details);
    // Owners, modes, ACLs and extended attributes stored in the archive are not taken over.
    QStringList extractArguments{QStringLiteral("-xf"),
                                 creation->archivePath(),
                                 QStringLiteral("-C"),
                                 creation->workingFolder,
                                 QStringLiteral("--no-same-owner"),
                                 QStringLiteral("--no-same-permissions"),
                                 QStringLiteral("--no-acls"),
                                 QStringLiteral("--no-xattrs")};
    co_await runWordPressArchiveTool(std::move(extractArguments), 60, creation->cancel);
    // Stored modes less the umask could leave files others may change (under umask 000).
    ExtractedModes::settle(creation->siteFolder(), 0755);
    if (!QFileInfo::exists(creation->siteFolder() + QStringLiteral("/wp-admin/includes/upgrade.php"))) {
        throw KIVError(QStringLiteral("The WordPress download is incomplete."));
    }
}

QCoro::Task<> WordPressInstaller::installEngine(std::shared_ptr<Creation> creation)
{
    ServiceManager *services = creation->services;
    const DatabaseEngine &engine = m_context.database;
    if (services->isBusy()) {
        throw KIVError(
            QStringLiteral("Wait for the current service download to finish before creating WordPress."));
    }
    setProgress(QStringLiteral("Installing ") + engine.title() + QStringLiteral("…"));
    {
        // The registry's installation serves everyone waiting for it; cancelling the creation
        // ends it as well, from the main thread where the registry lives.
        QPointer<ServiceManager> registry(services);
        const CancellationToken::Registration stopInstallation = creation->cancel.onCancel([registry] {
            QMetaObject::invokeMethod(
                registry.data(),
                [registry] {
                    if (registry) {
                        registry->cancelOperation();
                    }
                },
                Qt::QueuedConnection);
        });
        co_await services->install(engine.kind, engine.version, creation->cancel);
    }
    creation->cancel.throwIfCancelled();
    if (!services->executable(engine.kind, engine.version)) {
        throw KIVError(
            services->lastError().value_or(QStringLiteral("Install ") + engine.title() +
                                           QStringLiteral(" in Services before creating WordPress.")));
    }
}

QCoro::Task<> WordPressInstaller::provideDatabase(std::shared_ptr<Creation> creation)
{
    creation->cancel.throwIfCancelled();
    ServiceManager *services = creation->services;
    const DatabaseEngine &engine = m_context.database;
    if (!services->executable(engine.kind, engine.version)) {
        co_await installEngine(creation);
    }
    creation->port = services->suggestedPort(engine.kind);
    if (creation->port < 1024 || creation->port > 65534) {
        throw KIVError(QStringLiteral("No local database port is available."));
    }
    setProgress(QStringLiteral("Creating a private local database…"));
    // Unfinished until the site is published: a creation that KIV's end cuts short leaves no
    // database behind, as the next launch removes a marked instance with its folder.
    creation->database = services->create(
        engine.kind, creation->options.name + QStringLiteral(" · WordPress"), creation->port, engine.version,
        true, managedUsernameKiv, ServiceManager::InstanceData::unfinishedCreation);
    const ServiceInstance database = *creation->database;
    co_await services->start(database, creation->cancel);
    creation->cancel.throwIfCancelled();
    if (!services->status(database.id).isRunning()) {
        throw KIVError(
            services->lastError().value_or(QStringLiteral("WordPress's database could not start.")));
    }
    const std::optional<QString> server = services->executable(database);
    if (!server) {
        throw KIVError(QStringLiteral("WordPress's database runtime is unavailable."));
    }
    // root has no password on a new instance and is reached over loopback TCP only; nothing
    // secret is handed to the client.
    QStringList arguments{
        QStringLiteral("--no-defaults"),
        QStringLiteral("--protocol=TCP"),
        QStringLiteral("--host=127.0.0.1"),
        QStringLiteral("--port=") + QString::number(creation->port),
        QStringLiteral("--user=root"),
        QStringLiteral("--skip-password"),
        QStringLiteral(
            "--execute=CREATE DATABASE wordpress CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"),
    };
    co_await runWordPressProgram(QFileInfo(*server).absolutePath() + u'/' + engine.client,
                                 std::move(arguments), std::nullopt, {}, 30, creation->cancel);
}

QCoro::Task<> WordPressInstaller::installSite(std::shared_ptr<Creation> creation)
{
    const WordPressProjectOptions &options = creation->options;
    writePrivateFile(siteConfiguration(options.name, creation->port).toUtf8(),
                     creation->siteFolder() + QStringLiteral("/wp-config.php"));
    // A root KIV runs the site's PHP as another account, which alone is let read it.
    ProjectAccount::letRead(creation->siteFolder() + QStringLiteral("/wp-config.php"));
    const nlohmann::json administrator{{"title", options.title},
                                       {"username", options.administrator},
                                       {"email", options.email},
                                       {"password", options.password}};
    const QString administratorPath = creation->workingFolder + QStringLiteral("/administrator.json");
    writePrivateFile(QByteArray::fromStdString(administrator.dump()), administratorPath);
    const QString scriptPath = creation->workingFolder + QStringLiteral("/install.php");
    writePrivateFile(wordPressInstallScript().toUtf8(), scriptPath);

    setProgress(QStringLiteral("Setting up WordPress…"));
    QStringList arguments{scriptPath, creation->siteFolder(), administratorPath};
    const ProcessResult result = co_await runWordPressProgram(
        creation->php.executablePath, std::move(arguments), creation->workingFolder, creation->phpEnvironment,
        120, creation->cancel);
    if (!result.stdout.contains(wordPressCompletionMarker)) {
        throw KIVError(QStringLiteral("WordPress did not finish installing. No project was published."));
    }
    if (::unlink(QFile::encodeName(administratorPath).constData()) != 0) {
        throw std::system_error(errno, std::generic_category(), "unlink " + administratorPath.toStdString());
    }
}

WordPressProjectResult WordPressInstaller::publish(const Creation &creation)
{
    creation.cancel.throwIfCancelled();
    // The destination may have appeared while WordPress installed; it is never replaced.
    creation.options.validate();
    ServiceManager &services = *creation.services;
    services.setAutoStart(true, *creation.database);
    const QString destination = creation.options.parentDirectory + u'/' + creation.options.name;
    moveWordPressSite(creation.siteFolder(), destination);
    // Complete only once the site is in place: a crash before then (a copy from another file
    // system takes a while) must not leave a database that starts by itself for no site.
    services.finishCopy(*creation.database);
    setProgress(QStringLiteral("WordPress is ready"));
    return WordPressProjectResult{
        .directory = destination,
        .database = registeredWordPressService(services, creation.database->id).value_or(*creation.database),
        .version = creation.release.version,
    };
}

QCoro::Task<> WordPressInstaller::undo(std::shared_ptr<Creation> creation)
{
    if (!creation->database) {
        co_return;
    }
    // The registry may have changed meanwhile: remove the service only while it is still there.
    const std::optional<ServiceInstance> registered =
        registeredWordPressService(*creation->services, creation->database->id);
    if (!registered) {
        co_return;
    }
    try {
        co_await creation->services->remove(*registered, true);
    } catch (...) {
        // The creation's own error is the one worth reporting.
    }
}

} // namespace kiv
