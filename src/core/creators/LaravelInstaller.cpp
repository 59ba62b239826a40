#include "core/creators/LaravelInstaller.h"

#include <exception>

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

namespace {

/// Every path a finished project has, in the order they are looked for; the test runner of the
/// chosen framework comes last.
QStringList laravelProjectPaths(LaravelTestingFramework testing)
{
    return {QStringLiteral("artisan"),
            QStringLiteral("composer.json"),
            QStringLiteral("vendor/autoload.php"),
            QStringLiteral("public/index.php"),
            QStringLiteral(".env"),
            QStringLiteral("database/database.sqlite"),
            QStringLiteral("vendor/bin/") + LaravelOptionNames::rawValue(testing)};
}

void requireLaravelProject(const QString &project, const LaravelProjectOptions &options)
{
    for (const QString &relative : laravelProjectPaths(options.testing)) {
        if (!QFileInfo::exists(project + u'/' + relative)) {
            throw KIVError(QStringLiteral("Laravel did not finish creating ") + relative +
                           QStringLiteral(". The incomplete temporary project has been removed; no "
                                          "destination files were changed."));
        }
    }
    if (options.installNodeDependencies &&
        !QFileInfo::exists(project + QStringLiteral("/public/build/manifest.json"))) {
        throw KIVError(QStringLiteral("The frontend build did not create its asset manifest. Check the "
                                      "installation output and try again."));
    }
}

bool hasPathComponent(const QString &path, const QString &component)
{
    return path.split(u'/', Qt::SkipEmptyParts).contains(component);
}

} // namespace

LaravelInstaller::LaravelInstaller(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{}

LaravelInstaller::~LaravelInstaller() = default;

QString LaravelInstaller::installerCache(const QString &phpVersion) const
{
    return m_context.root.tools() + QStringLiteral("/laravel-installer/") + version +
           QStringLiteral("/php-") + RuntimeRelease::releaseLine(RuntimeFamily::php, phpVersion);
}

void LaravelInstaller::refuseUnlessReady(const LaravelProjectOptions &options, const RuntimeInstallation &php,
                                         const QString &composer,
                                         const std::optional<RuntimeInstallation> &node,
                                         const CancellationToken &cancel) const
{
    WorkspaceCoexistence::require(m_context.root.path());
    if (m_isCreating) {
        throw KIVError(QStringLiteral("A Laravel project is already being created."));
    }
    options.validate();
    if (php.family != RuntimeFamily::php || compareNumericText(php.version, u"8.2") < 0 ||
        !KIVPaths::isIndependentExecutable(php.executablePath)) {
        throw KIVError(
            QStringLiteral("Select an installed PHP 8.2 or newer runtime to create Laravel projects."));
    }
    // A Composer inside the other local PHP tool's folder would run that tool's configuration.
    if (!QFileInfo::exists(composer) ||
        hasPathComponent(QFileInfo(composer).canonicalFilePath(), QStringLiteral("Ruru"))) {
        throw KIVError(QStringLiteral("Install Composer in KIV before creating a Laravel project."));
    }
    if (options.installNodeDependencies &&
        (!node || node->family != RuntimeFamily::node ||
         !KIVPaths::isIndependentExecutable(node->executablePath) ||
         !QFileInfo::exists(QFileInfo(node->executablePath).path() + QStringLiteral("/npm")))) {
        throw KIVError(QStringLiteral(
            "Select an installed Node.js runtime with npm, or turn off installing Node dependencies."));
    }
    cancel.throwIfCancelled();
}

QCoro::Task<QString> LaravelInstaller::create(LaravelProjectOptions options, RuntimeInstallation php,
                                              QString composer, std::optional<RuntimeInstallation> node,
                                              CancellationToken cancel)
{
    // The guards and the claim run without a suspension in between, so two requests can never
    // both pass.
    refuseUnlessReady(options, php, composer, node, cancel);
    setCreating(true);
    setProgress(QStringLiteral("Checking PHP"));
    setOutput(QString());

    std::optional<StagingFolder> stage;
    try {
        stage.emplace(CrashLeftovers::creationFolder(m_context.root, m_context.temporaryFolder),
                      CrashLeftovers::creationPrefix);
    } catch (...) {
        setCreating(false);
        throw;
    }

    QPointer<LaravelInstaller> self(this);
    std::exception_ptr failure;
    QString project;
    try {
        const QString stagePath = stage->path();
        QCoro::Task<QString> creating = runCreation(std::move(options), std::move(php), std::move(composer),
                                                    std::move(node), stagePath, cancel);
        project = co_await std::move(creating);
    } catch (...) {
        failure = std::current_exception();
    }

    bool cancelled = cancel.isCancelled();
    QString description;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError &) {
            cancelled = true;
        } catch (const std::exception &error) {
            description = describeError(error);
        } catch (...) {
            description = QStringLiteral("The Laravel project could not be created.");
        }
        if (self) {
            setProgress(cancelled ? QStringLiteral("Creation cancelled") : QStringLiteral("Creation failed"));
            if (!cancelled) {
                appendOutput(description);
            }
        }
    }
    stage.reset();
    if (self) {
        setCreating(false);
    }
    if (!failure) {
        co_return project;
    }
    if (cancelled) {
        // A program that failed because it was being stopped still ends as the cancellation.
        throw CancellationError();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<QString> LaravelInstaller::runCreation(LaravelProjectOptions options, RuntimeInstallation php,
                                                   QString composer, std::optional<RuntimeInstallation> node,
                                                   QString stage, CancellationToken cancel)
{
    EnvironmentMap environment = makeEnvironment(stage, php, composer, node);
    QCoro::Task<PHPConfigurationProfile> preparing =
        m_context.prepareConfiguration(php.executablePath, cancel);
    const PHPConfigurationProfile profile = co_await std::move(preparing);
    for (const auto &[name, value] : profile.environment()) {
        environment[name] = value;
    }

    QStringList checkArguments{QStringLiteral("-r"), phpCheckScript()};
    QCoro::Task<ProcessResult> checking =
        execute(php.executablePath, std::move(checkArguments), stage, environment, 20, cancel);
    co_await std::move(checking);

    QCoro::Task<QString> preparingInstaller = prepareInstaller(php, composer, stage, environment, cancel);
    const QString installer = co_await std::move(preparingInstaller);
    const QString driver = stage + QStringLiteral("/create.php");
    FileCommit::writeAtomically(driver, driverScript().toUtf8(), 0600);

    setProgress(options.starterKit == LaravelStarterKit::none
                    ? QStringLiteral("Creating Laravel project")
                    : QStringLiteral("Creating Laravel project with ") +
                          LaravelOptionNames::title(options.starterKit));
    QStringList installerArguments{driver, installer};
    installerArguments += options.installerArguments();
    QCoro::Task<ProcessResult> installing =
        execute(php.executablePath, std::move(installerArguments), stage, environment, 1800, cancel);
    co_await std::move(installing);
    cancel.throwIfCancelled();

    setProgress(QStringLiteral("Checking the new project"));
    const QString built = stage + u'/' + options.name;
    requireLaravelProject(built, options);
    QStringList versionArguments{QStringLiteral("artisan"), QStringLiteral("--version"),
                                 QStringLiteral("--no-ansi")};
    QCoro::Task<ProcessResult> askingLaravel =
        execute(php.executablePath, std::move(versionArguments), built, environment, 30, cancel);
    co_await std::move(askingLaravel);

    cancel.throwIfCancelled();
    // The destination may have appeared while the installer ran.
    options.validate();
    setProgress(QStringLiteral("Saving project"));
    const QString destination = QDir(options.parentDirectory).filePath(options.name);
    QCoro::Task<> moving = moveFolder(built, destination, stage, cancel);
    co_await std::move(moving);
    setProgress(QStringLiteral("Project created"));
    co_return destination;
}

void LaravelInstaller::appendOutput(const QString &text)
{
    if (text.isEmpty()) {
        return;
    }
    setOutput(lastCharacters(m_output + text + u'\n', outputCharacterLimit));
}

void LaravelInstaller::setCreating(bool creating)
{
    if (m_isCreating == creating) {
        return;
    }
    m_isCreating = creating;
    Q_EMIT changed();
}

void LaravelInstaller::setProgress(const QString &progress)
{
    if (m_progress == progress) {
        return;
    }
    m_progress = progress;
    Q_EMIT changed();
}

void LaravelInstaller::setOutput(const QString &output)
{
    if (m_output == output) {
        return;
    }
    m_output = output;
    Q_EMIT changed();
}

} // namespace kiv
