// Moving from a runtime another installer put on the machine to KIV's managed replacement.
#include "core/runtimechanges/RuntimeSiteWorkflow.h"

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

const QString choiceChanged =
    QStringLiteral("This runtime choice changed. Refresh the runtime list and choose Switch to KIV again.");

RuntimeFamily familyOf(const RuntimeSources::TransitionTarget &target)
{
    return std::visit([](const auto &payload) { return payload.family; }, target);
}

bool isListed(const RuntimeInstallation &installation, const std::vector<RuntimeInstallation> &installations)
{
    for (const RuntimeInstallation &candidate : installations) {
        if (candidate.executablePath == installation.executablePath &&
            candidate.version == installation.version && candidate.source == installation.source) {
            return true;
        }
    }
    return false;
}

std::optional<QString> canonicalExecutable(const std::optional<RuntimeInstallation> &installation)
{
    return installation ? std::optional<QString>(canonicalPath(installation->executablePath)) : std::nullopt;
}

} // namespace

QCoro::Task<> RuntimeSiteWorkflow::switchToManaged(RuntimeInstallation installation,
                                                   RuntimeSources::TransitionTarget target,
                                                   CancellationToken cancel)
{
    // A plain lambda that hands its copies to a member coroutine: nothing the install needs lives
    // in the closure.
    const ReleaseInstall operation = [this](RuntimeRelease release, CancellationToken token) {
        return installThroughManager(std::move(release), false, std::move(token));
    };
    co_await switchToManaged(std::move(installation), std::move(target), operation, std::move(cancel));
}

QCoro::Task<> RuntimeSiteWorkflow::switchToManaged(RuntimeInstallation installation,
                                                   RuntimeSources::TransitionTarget target,
                                                   ReleaseInstall operation, CancellationToken cancel)
{
    requireIdle();
    const RuntimeFamily family = installation.family;
    // The choice must still be the one offered: the list may have changed since it was shown.
    if (installation.isManaged() || familyOf(target) != family ||
        !isListed(installation, m_runtimes->installations())) {
        throw KIVError(choiceChanged);
    }
    const std::optional<RuntimeSources::TransitionTarget> current = RuntimeSources::transitionTarget(
        installation, m_runtimes->installations(), m_runtimes->releases(family));
    if (!current || *current != target) {
        throw KIVError(choiceChanged);
    }
    const std::optional<RuntimeInstallation> previousDefault = m_runtimes->defaultInstallation(family);
    const std::optional<QUuid> revisionBefore = m_runtimes->defaultSelectionRevision(family);

    QPointer<RuntimeSiteWorkflow> self(this);
    RuntimeInstallation managed;
    if (const auto *installed = std::get_if<RuntimeInstallation>(&target)) {
        managed = *installed;
    } else {
        // Installed as a plain release, so that the pipeline leaves the default where it is: the
        // default moves below, once, for this switch.
        RuntimeRelease release = std::get<RuntimeRelease>(target);
        release.isUpdate = false;
        release.updateFromVersion.reset();
        const RunStep installStep = [operation, release](CancellationToken token) {
            return operation(release, token);
        };
        const ActivationCheck nothingToCheck;
        co_await install(release, false, nothingToCheck, installStep, cancel);
        if (!self) {
            throw CancellationError();
        }
        std::optional<RuntimeInstallation> found;
        for (const RuntimeInstallation &candidate : m_runtimes->installations()) {
            if (candidate.isManaged() && candidate.family == release.family &&
                candidate.version == release.version) {
                found = candidate;
                break;
            }
        }
        if (!found) {
            throw KIVError(
                QStringLiteral("The KIV runtime is not installed. Refresh the list before switching."));
        }
        managed = *found;
    }
    cancel.throwIfCancelled();
    // Between the install and the switch the workflow was idle: a default chosen meanwhile stays.
    if (m_runtimes->defaultSelectionRevision(family) != revisionBefore ||
        canonicalExecutable(m_runtimes->defaultInstallation(family)) !=
            canonicalExecutable(previousDefault)) {
        throw KIVError(
            QStringLiteral("Your default changed during installation and was preserved. The KIV version "
                           "remains installed; choose Switch to KIV again to use it."));
    }
    co_await makeDefault(managed, cancel);
}

} // namespace kiv
