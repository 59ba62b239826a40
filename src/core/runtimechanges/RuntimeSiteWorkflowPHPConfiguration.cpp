// Changes of PHP configuration as transactions around the running sites: one runtime's profile and
// engine, or the global defaults every runtime reads. The files are recorded first, the change is
// proven to start PHP and PHP-FPM without start-up errors, the sites on the changed runtime restart
// on it, and on any failure the recorded files and those sites come back.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <map>

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPFPMConfiguration.h"
#include "core/php/PHPGlobalDefaults.h"
#include "core/php/PHPProfileSnapshot.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr double validationTimeout = 15;
constexpr std::int64_t validationOutputLimit = 2'000'000;

QCoro::Task<ProcessResult> runWithProfile(QString executable, QStringList arguments,
                                          EnvironmentMap environment, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = validationTimeout;
    request.outputLimit = validationOutputLimit;
    co_return co_await ProcessRunner::run(std::move(request), std::move(cancel));
}

/// Proves that the runtime starts cleanly with the profile: PHP prints exactly its version and
/// nothing on standard error, then PHP-FPM reports the same version. A start-up warning fails the
/// check even when the program exits with status 0.
QCoro::Task<> validateConfiguration(RuntimeInstallation installation, PHPConfigurationProfile profile,
                                    CancellationToken cancel)
{
    const EnvironmentMap environment = profile.environment();
    const QStringList versionScript{QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")};
    const ProcessResult php =
        co_await runWithProfile(installation.executablePath, versionScript, environment, cancel);
    php.requireSuccess();
    if (php.stdout.trimmed() != installation.version || !php.stderr.trimmed().isEmpty()) {
        throw KIVError(QStringLiteral("PHP could not load this configuration without startup errors."));
    }
    const QString fpmProgram = PHPFPMConfiguration::executable(installation.executablePath);
    const QStringList versionOption{QStringLiteral("-v")};
    const ProcessResult fpm = co_await runWithProfile(fpmProgram, versionOption, environment, cancel);
    fpm.requireSuccess();
    // The space matters: 8.3.10 must not pass for a runtime recorded as 8.3.1.
    const QString expected = QStringLiteral("PHP ") + installation.version + QLatin1Char(' ');
    if (!fpm.stdout.startsWith(expected) || !fpm.stderr.trimmed().isEmpty()) {
        throw KIVError(QStringLiteral("PHP-FPM could not load this configuration without startup errors."));
    }
}

/// The snapshots that run on the program at `executable`, links resolved on both sides.
std::vector<RuntimeSiteWorkflow::RunningSnapshot>
sitesOn(const QString &executable, const std::vector<RuntimeSiteWorkflow::RunningSnapshot> &running)
{
    const QString place = canonicalPath(executable);
    std::vector<RuntimeSiteWorkflow::RunningSnapshot> affected;
    for (const RuntimeSiteWorkflow::RunningSnapshot &snapshot : running) {
        if (canonicalPath(snapshot.executablePath) == place) {
            affected.push_back(snapshot);
        }
    }
    return affected;
}

} // namespace

QCoro::Task<PHPConfigurationProfile> RuntimeSiteWorkflow::prepareProfile(QString executable,
                                                                         CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    co_await m_runtimes->preparePHPProfile(executable, cancel);
    if (!self) {
        throw CancellationError();
    }
    // Read back with the profile's own checks, so a profile whose folders were swapped for links
    // meanwhile is refused before anything is recorded.
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(executable, m_runtimes->root());
    if (!profile) {
        throw KIVError(
            QStringLiteral("The PHP configuration directory was replaced. Restore it before continuing."));
    }
    co_return *profile;
}

QCoro::Task<> RuntimeSiteWorkflow::reconfigure(RuntimeInstallation installation, RunStep operation,
                                               CancellationToken cancel)
{
    requireIdle();
    if (installation.family != RuntimeFamily::php) {
        throw KIVError(QStringLiteral("PHP configuration changes require a PHP runtime."));
    }
    const BusyScope busy(this);
    co_await reconfigureLocked(std::move(installation), std::move(operation), std::move(cancel));
}

QCoro::Task<> RuntimeSiteWorkflow::reconfigureLocked(RuntimeInstallation installation, RunStep operation,
                                                     CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    const DataRoot root = m_runtimes->root();
    const PHPConfigurationProfile profile = co_await prepareProfile(installation.executablePath, cancel);
    // The caller may have gone while the profile was prepared: its change does not run then.
    if (!self || cancel.isCancelled()) {
        throw CancellationError();
    }
    const PHPProfileSnapshot profileBefore = PHPProfileSnapshot::record(profile.directory);
    const ManagedPHPExtensionSupport::EngineSnapshot engineBefore =
        ManagedPHPExtensionSupport::EngineSnapshot::take(installation, root);
    const std::vector<RunningSnapshot> affected =
        sitesOn(installation.executablePath, runningSnapshot(RuntimeFamily::php));
    std::optional<PHPProfileSnapshot> profileAfter;
    std::optional<ManagedPHPExtensionSupport::EngineSnapshot> engineAfter;
    std::vector<RestartAttempt> attempts;

    std::exception_ptr failure;
    try {
        QCoro::Task<> change = operation(cancel);
        co_await std::move(change);
        // Recorded right after the change, so that a later edit by someone else is noticed and
        // kept instead of being overwritten by the recovery.
        profileAfter = PHPProfileSnapshot::record(profile.directory);
        engineAfter = ManagedPHPExtensionSupport::EngineSnapshot::take(installation, root);
        cancel.throwIfCancelled();
        co_await validateConfiguration(installation, profile, cancel);
        if (!self) {
            throw CancellationError();
        }
        const std::optional<RuntimeInstallation> forcing = installation;
        co_await restartChangedSites(affected, RuntimeFamily::php, forcing, &attempts, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw CancellationError();
    }
    if (!failure) {
        co_return;
    }

    const auto restoreFiles = [&] {
        // The engine first: the profile's extension lines may name modules of the previous engine.
        engineBefore.restore(engineAfter
                                 ? *engineAfter
                                 : ManagedPHPExtensionSupport::EngineSnapshot::take(installation, root));
        profileBefore.restore(profileAfter ? *profileAfter : PHPProfileSnapshot::record(profile.directory));
    };
    QCoro::Task<> undo = undoPHPChange(failure, restoreFiles, QStringLiteral("PHP configuration"),
                                       QStringLiteral("The previous PHP configuration was restored."),
                                       std::move(attempts), cancel);
    co_await std::move(undo);
}

QCoro::Task<> RuntimeSiteWorkflow::undoPHPChange(std::exception_ptr failure,
                                                 std::function<void()> restoreFiles, QString subject,
                                                 QString restored, std::vector<RestartAttempt> attempts,
                                                 CancellationToken cancel)
{
    QString suffix;
    bool filesRestored = false;
    try {
        restoreFiles();
        filesRestored = true;
    } catch (const std::exception &error) {
        suffix = QStringLiteral("\nCould not fully restore ") + subject + QStringLiteral(": ") +
                 describeError(error);
    }
    if (filesRestored) {
        // Its own token: a cancelled caller still gets its sites back on the restored files.
        const CancellationToken restoreCancel;
        const std::optional<RuntimeInstallation> noDefault;
        const std::optional<QUuid> noRevision;
        const QString note =
            co_await restore(noDefault, std::move(attempts), RuntimeFamily::php, noRevision, restoreCancel);
        suffix = QLatin1Char('\n') + restored + note;
    }
    if (isCancellation(failure) || cancel.isCancelled()) {
        throw CancellationError();
    }
    throw KIVError(describe(failure) + suffix);
}

QCoro::Task<> RuntimeSiteWorkflow::reconfigureDefaults(RunStep operation, CancellationToken cancel)
{
    requireIdle();
    const BusyScope busy(this);
    QPointer<RuntimeSiteWorkflow> self(this);
    const DataRoot root = m_runtimes->root();
    const QString folder = parentPath(PHPGlobalDefaults::load(root).path);
    const PHPProfileSnapshot defaultsBefore = PHPProfileSnapshot::record(folder);
    std::vector<RuntimeInstallation> phpRuntimes;
    for (const RuntimeInstallation &installation : m_runtimes->installations()) {
        if (installation.family == RuntimeFamily::php) {
            phpRuntimes.push_back(installation);
        }
    }
    // One profile per program path: two listings of one program share it.
    std::map<QString, PHPConfigurationProfile> profiles;
    for (const RuntimeInstallation &installation : phpRuntimes) {
        PHPConfigurationProfile profile = co_await prepareProfile(installation.executablePath, cancel);
        if (!self) {
            throw CancellationError();
        }
        profiles.insert_or_assign(installation.executablePath, std::move(profile));
    }
    cancel.throwIfCancelled();
    const std::vector<RunningSnapshot> running = runningSnapshot(RuntimeFamily::php);
    std::optional<PHPProfileSnapshot> defaultsAfter;
    std::vector<RestartAttempt> attempts;

    std::exception_ptr failure;
    try {
        QCoro::Task<> change = operation(cancel);
        co_await std::move(change);
        defaultsAfter = PHPProfileSnapshot::record(folder);
        cancel.throwIfCancelled();
        // Every runtime reads the defaults: all of them must start cleanly before any site moves.
        for (const RuntimeInstallation &installation : phpRuntimes) {
            const PHPConfigurationProfile &profile = profiles.at(installation.executablePath);
            co_await validateConfiguration(installation, profile, cancel);
        }
        if (!self) {
            throw CancellationError();
        }
        for (const RuntimeInstallation &installation : phpRuntimes) {
            const std::vector<RunningSnapshot> affected = sitesOn(installation.executablePath, running);
            const std::optional<RuntimeInstallation> forcing = installation;
            co_await restartChangedSites(affected, RuntimeFamily::php, forcing, &attempts, cancel);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw CancellationError();
    }
    if (!failure) {
        co_return;
    }

    const auto restoreFiles = [&] {
        defaultsBefore.restore(defaultsAfter ? *defaultsAfter : PHPProfileSnapshot::record(folder));
    };
    QCoro::Task<> undo = undoPHPChange(failure, restoreFiles, QStringLiteral("global PHP defaults"),
                                       QStringLiteral("The previous global PHP defaults were restored."),
                                       std::move(attempts), cancel);
    co_await std::move(undo);
}

} // namespace kiv
