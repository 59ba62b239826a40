// The install pipeline: a catalogue release installed while sites run, the default advanced when
// the release updates the managed default, the sites whose runtime changed restarted, and
// everything but the download itself put back when a step fails.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

const QString keptDownload = QStringLiteral(
    "\nThe downloaded version remains installed. Resolve the startup error before trying it again.");

/// The family's default as a comparable place: its program with links resolved, or nothing.
std::optional<QString> defaultPlace(const std::optional<RuntimeInstallation> &installation)
{
    if (!installation) {
        return std::nullopt;
    }
    return canonicalPath(installation->executablePath);
}

std::optional<RuntimeInstallation> managedInstallation(const std::vector<RuntimeInstallation> &installations,
                                                       RuntimeFamily family, const QString &version)
{
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family == family && installation.isManaged() && installation.version == version) {
            return installation;
        }
    }
    return std::nullopt;
}

} // namespace

bool RuntimeSiteWorkflow::isCancellation(const std::exception_ptr &error)
{
    return errorReply(error).kind == ErrorKind::cancelled;
}

QString RuntimeSiteWorkflow::describe(const std::exception_ptr &error)
{
    return errorReply(error).sentence;
}

bool RuntimeSiteWorkflow::shouldAdvanceDefault(const RuntimeRelease &release,
                                               const std::optional<RuntimeInstallation> &previousDefault)
{
    if (!release.isUpdate || !previousDefault) {
        return false;
    }
    // A preview may follow a preview default; it never replaces a stable one.
    if (isPrereleaseVersion(release.family, release.version) &&
        !isPrereleaseVersion(previousDefault->family, previousDefault->version)) {
        return false;
    }
    // A runtime another installer put there stays the user's choice.
    if (!previousDefault->isManaged() || previousDefault->family != release.family) {
        return false;
    }
    if (RuntimeRelease::releaseLine(release.family, previousDefault->version) !=
        RuntimeRelease::releaseLine(release.family, release.version)) {
        return false;
    }
    return compareVersions(release.family, previousDefault->version, release.version) < 0;
}

QCoro::Task<> RuntimeSiteWorkflow::install(RuntimeRelease release, CancellationToken cancel)
{
    const ActivationCheck nothingToCheck = [] {};
    const RunStep operation = standardInstallOperation(release, false);
    co_await install(std::move(release), false, nothingToCheck, operation, std::move(cancel));
}

QCoro::Task<> RuntimeSiteWorkflow::installReviewed(RuntimeRelease release, bool phpOnlyRefresh,
                                                   ActivationCheck validateBeforeActivation,
                                                   CancellationToken cancel)
{
    const RunStep operation = standardInstallOperation(release, phpOnlyRefresh);
    co_await install(std::move(release), phpOnlyRefresh, std::move(validateBeforeActivation), operation,
                     std::move(cancel));
}

RunStep RuntimeSiteWorkflow::standardInstallOperation(RuntimeRelease release, bool phpOnlyRefresh)
{
    // A plain lambda that hands its copies to a member coroutine: nothing the coroutine needs lives
    // in the closure.
    return [this, release = std::move(release), phpOnlyRefresh](CancellationToken cancel) {
        return installThroughManager(release, phpOnlyRefresh, std::move(cancel));
    };
}

QCoro::Task<> RuntimeSiteWorkflow::installThroughManager(RuntimeRelease release, bool phpOnlyRefresh,
                                                         CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    RuntimeManager *runtimes = m_runtimes;
    co_await runtimes->install(std::move(release), phpOnlyRefresh, cancel);
    if (!self) {
        throw CancellationError();
    }
    // The manager reports its outcome in its state, never by throwing.
    if (runtimes->lastInstallWasCancelled()) {
        throw CancellationError();
    }
    if (const std::optional<QString> &error = runtimes->lastError()) {
        throw KIVError(*error);
    }
}

QCoro::Task<> RuntimeSiteWorkflow::runThenCheck(RunStep operation, ActivationCheck check,
                                                CancellationToken cancel)
{
    QCoro::Task<> step = operation(std::move(cancel));
    co_await std::move(step);
    if (check) {
        check();
    }
}

QCoro::Task<RuntimeSiteWorkflow::StepFailure> RuntimeSiteWorkflow::failureOf(RunStep operation,
                                                                             CancellationToken cancel)
{
    try {
        QCoro::Task<> step = operation(std::move(cancel));
        co_await std::move(step);
    } catch (...) {
        co_return StepFailure{std::current_exception()};
    }
    co_return StepFailure{};
}

QCoro::Task<RuntimeSiteWorkflow::StepFailure>
RuntimeSiteWorkflow::reinstallInPlace(RuntimeInstallation existing, RunStep operation,
                                      ActivationCheck validateBeforeActivation, bool phpOnlyRefresh,
                                      CancellationToken cancel)
{
    QPointer<RuntimeSiteWorkflow> self(this);
    // Reinstalling a managed PHP version replaces its files in place: the configuration and
    // engine are recorded around it, and the sites on it restart on the new files.
    const RunStep combined = [operation, validateBeforeActivation](CancellationToken stepCancel) {
        return runThenCheck(operation, validateBeforeActivation, std::move(stepCancel));
    };
    std::exception_ptr failure;
    try {
        co_await reconfigureLocked(existing, combined, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw CancellationError();
    }
    // The inventory must show the refreshed files even when the transaction put the old ones
    // back; it is refreshed whatever the caller's cancellation.
    const CancellationToken refreshCancel;
    if (phpOnlyRefresh) {
        co_await m_runtimes->refreshPHPInventoryForUpdate(refreshCancel);
    } else {
        co_await m_runtimes->refresh(refreshCancel);
    }
    co_return StepFailure{failure};
}

QCoro::Task<> RuntimeSiteWorkflow::install(RuntimeRelease release, bool phpOnlyRefresh,
                                           ActivationCheck validateBeforeActivation, RunStep operation,
                                           CancellationToken cancel)
{
    requireIdle();
    QPointer<RuntimeSiteWorkflow> self(this);
    const RuntimeFamily family = release.family;
    const std::optional<RuntimeInstallation> existing =
        family == RuntimeFamily::php
            ? managedInstallation(m_runtimes->installations(), family, release.version)
            : std::nullopt;
    const BusyScope busy(this);
    const std::vector<RunningSnapshot> snapshot = runningSnapshot(family);
    const std::optional<RuntimeInstallation> previousDefault = m_runtimes->defaultInstallation(family);
    const std::optional<QUuid> revisionBefore = m_runtimes->defaultSelectionRevision(family);
    std::optional<QUuid> advancedRevision;
    std::vector<RestartAttempt> attempts;

    QCoro::Task<StepFailure> installing =
        existing ? reinstallInPlace(*existing, operation, validateBeforeActivation, phpOnlyRefresh, cancel)
                 : failureOf(operation, cancel);
    const StepFailure installed = co_await std::move(installing);
    std::exception_ptr failure = installed.error;
    if (!self) {
        throw CancellationError();
    }

    if (!failure) {
        try {
            cancel.throwIfCancelled();
            const std::optional<RuntimeInstallation> installed =
                managedInstallation(m_runtimes->installations(), family, release.version);
            if (!installed) {
                throw KIVError(
                    QStringLiteral(
                        "The download did not install %1 %2. Refresh the runtime list and try again.")
                        .arg(title(family), release.version));
            }
            if (!existing && validateBeforeActivation) {
                validateBeforeActivation();
            }
            if (shouldAdvanceDefault(release, previousDefault) &&
                defaultPlace(m_runtimes->defaultInstallation(family)) == defaultPlace(previousDefault) &&
                m_runtimes->defaultSelectionRevision(family) == revisionBefore) {
                try {
                    m_runtimes->setDefault(*installed);
                } catch (...) {
                    advancedRevision = m_runtimes->defaultSelectionRevision(family);
                    throw;
                }
                advancedRevision = m_runtimes->defaultSelectionRevision(family);
            }
            // Without forcing: only the sites whose executable changed restart.
            const std::optional<RuntimeInstallation> noForcing;
            co_await restartChangedSites(snapshot, family, noForcing, &attempts, cancel);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            throw CancellationError();
        }
    }
    if (!failure) {
        co_return;
    }

    // The caller's cancellation must not reach the restore: a cancelled install still gets its
    // default and its sites back before it reports.
    const CancellationToken restoreCancel;
    const std::optional<RuntimeInstallation> defaultToRestore =
        advancedRevision ? previousDefault : std::optional<RuntimeInstallation>();
    const QString note =
        co_await restore(defaultToRestore, attempts, family, advancedRevision, restoreCancel);
    if (isCancellation(failure) || cancel.isCancelled()) {
        throw CancellationError();
    }
    throw KIVError(describe(failure) + note + (attempts.empty() ? QString() : keptDownload));
}

} // namespace kiv
