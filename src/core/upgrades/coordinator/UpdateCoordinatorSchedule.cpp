// The coordinator over time: the scheduling loop, the user's checks, and the update jobs it puts
// on its batch.
#include "core/upgrades/coordinator/UpdateCoordinator.h"

#include <algorithm>

#include <QPointer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "core/control/ManagedUpdateBatch.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/services/engines/ServiceRuntimeUpdate.h"
#include "core/services/registry/ServiceManager.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

constexpr qint64 dailyCatalogueAge = 86'400;
constexpr qint64 weeklyCatalogueAge = 604'800;
constexpr qint64 catalogueAttemptSpacing = 3'600;
/// Enough for the retry spacing to reach a week.
constexpr int maximumRetryDoublings = 8;

QCoro::Task<> cancelled()
{
    throw CancellationError();
    co_return;
}

} // namespace

void UpdateCoordinator::start()
{
    m_app->start();
    if (m_loopRuns) {
        return;
    }
    m_loopRuns = true;
    m_loopCancel = CancellationToken();
    m_loop.emplace(runLoop(m_loopCancel));
}

QCoro::Task<> UpdateCoordinator::stop()
{
    QPointer<UpdateCoordinator> self(this);
    const bool hadLoop = m_loopRuns;
    m_loopCancel.cancel();
    Q_EMIT loopInterrupted();
    // A check the window started is ended too: suspended in a download, it would otherwise hold
    // the download session and the managers it reads past the app's quit.
    m_checksCancel.cancel();
    co_await m_batch->cancelAndWait();
    while (hadLoop && self && m_loopRuns) {
        co_await NextSignal(this, &UpdateCoordinator::loopEnded);
    }
    while (self && (m_isChecking || m_isCheckingRuntimes)) {
        co_await NextSignal(this, &UpdateCoordinator::changed);
    }
    if (self) {
        m_checksCancel = CancellationToken();
    }
}

UpdateCoordinator::CheckToken UpdateCoordinator::checkToken(const CancellationToken &cancel) const
{
    CancellationToken token;
    return CheckToken{
        .token = token,
        .byCaller = cancel.onCancel([token] { token.cancel(); }),
        .byStop = m_checksCancel.onCancel([token] { token.cancel(); }),
    };
}

QCoro::Task<> UpdateCoordinator::runLoop(CancellationToken cancel)
{
    QPointer<UpdateCoordinator> self(this);
    // A task runs eagerly up to its first suspension: `start()` returns before the first pass.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    while (self && !cancel.isCancelled()) {
        co_await runPass(cancel);
        if (!self || cancel.isCancelled()) {
            break;
        }
        // `stop()` wakes the pause at once; otherwise it lasts one period.
        co_await NextSignal(this, &UpdateCoordinator::loopInterrupted, m_options.loopPeriod);
    }
    if (self) {
        m_loopRuns = false;
        Q_EMIT loopEnded();
    }
}

QCoro::Task<> UpdateCoordinator::runPass(CancellationToken cancel)
{
    QPointer<UpdateCoordinator> self(this);
    if (m_mayUpdate && !m_mayUpdate()) {
        co_return;
    }
    const ManagedUpdatePreferences preferences = m_preferences;
    const QDateTime time = now();
    const bool busy = m_batch->isBusy() || m_runtimes->isBusy() || m_downloads->pendingCount() > 0;
    if (!preferences.isDue(time) || busy) {
        if (preferences.automatic || m_frequency == UpdateCheckFrequency::manual) {
            co_return;
        }
        const qint64 age =
            m_frequency == UpdateCheckFrequency::daily ? dailyCatalogueAge : weeklyCatalogueAge;
        const std::optional<QDateTime> &catalogue = m_runtimes->catalogUpdatedAt();
        if (catalogue && catalogue->secsTo(time) < age) {
            co_return;
        }
        if (m_rowsCheckedAt && m_rowsCheckedAt->secsTo(time) < age) {
            co_return;
        }
        // A check that failed is retried after the attempt spacing, doubled for each failure in a
        // row, and never later than a successful check would have been.
        const int doublings = std::clamp(m_failedRuntimeChecks - 1, 0, maximumRetryDoublings);
        const qint64 spacing = std::min(age, catalogueAttemptSpacing << doublings);
        if (m_lastAttempt && m_lastAttempt->secsTo(time) < spacing) {
            co_return;
        }
        co_await checkRuntimesNow(cancel);
        co_return;
    }
    ManagedUpdatePreferences stamped = preferences;
    stamped.lastAutomaticAttempt = time;
    if (!save(stamped)) {
        co_return;
    }
    co_await checkNow(cancel);
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    // The check took a while: the app may have closed the gate meanwhile.
    if (!m_preferences.automatic || (m_mayUpdate && !m_mayUpdate())) {
        co_return;
    }
    std::vector<QString> ids;
    const bool servicesChecked = !m_services->runtimeUpdateCheckError().has_value();
    // A runtime row follows its own family's catalogue: Bun's failing holds no PHP update back.
    const auto runtimeChecked = [this](const QString &id) {
        const std::optional<Target> found = target(id);
        const RuntimeRelease *release = found ? std::get_if<RuntimeRelease>(&*found) : nullptr;
        return release != nullptr && !m_runtimes->catalogError(release->family).has_value();
    };
    for (const Item &row : items()) {
        if (row.canUpdate && !row.isExcluded && (row.isService ? servicesChecked : runtimeChecked(row.id))) {
            ids.push_back(row.id);
        }
    }
    enqueue(ids, true, true);
}

QCoro::Task<> UpdateCoordinator::checkNow(CancellationToken caller)
{
    QPointer<UpdateCoordinator> self(this);
    if (m_isChecking || caller.isCancelled()) {
        co_return;
    }
    const CheckToken check = checkToken(caller);
    const CancellationToken &cancel = check.token;
    if (m_runtimes->isBusy() || m_downloads->pendingCount() >= 1) {
        setError(QStringLiteral("Runtime downloads are in progress. Check again when they finish."));
        co_return;
    }
    setChecking(true);
    while (m_isCheckingRuntimes) {
        co_await QCoro::sleepFor(m_options.runtimeCheckPoll);
        if (!self) {
            co_return;
        }
        if (cancel.isCancelled()) {
            setChecking(false);
            co_return;
        }
    }
    co_await checkRuntimesNow(cancel);
    if (!self) {
        co_return;
    }
    if (cancel.isCancelled()) {
        setChecking(false);
        co_return;
    }
    co_await m_services->checkForRuntimeUpdates(true, cancel);
    if (!self) {
        co_return;
    }
    if (const std::optional<QString> &serviceError = m_services->runtimeUpdateCheckError()) {
        setError(m_error ? *m_error + QLatin1Char('\n') + *serviceError : *serviceError);
    }
    if (!m_error) {
        setLastCheck(now());
    }
    setChecking(false);
}

QCoro::Task<> UpdateCoordinator::checkRuntimesNow(CancellationToken caller)
{
    QPointer<UpdateCoordinator> self(this);
    if (m_isCheckingRuntimes || m_runtimes->isBusy() || caller.isCancelled()) {
        co_return;
    }
    const CheckToken check = checkToken(caller);
    const CancellationToken &cancel = check.token;
    setCheckingRuntimes(true);
    const QDateTime attempt = now();
    m_lastAttempt = attempt;
    setError(std::nullopt);
    if (m_options.refreshCatalog) {
        const auto refresh = m_options.refreshCatalog;
        co_await refresh(cancel);
    } else {
        co_await m_runtimes->refreshCatalog(cancel);
    }
    if (!self) {
        co_return;
    }
    if (cancel.isCancelled()) {
        setCheckingRuntimes(false);
        co_return;
    }
    if (const std::optional<QString> catalogueError = uncheckedRuntimesError()) {
        ++m_failedRuntimeChecks;
        setError(catalogueError);
    } else {
        m_failedRuntimeChecks = 0;
        m_rowsCheckedAt = attempt;
        if (const std::optional<QDateTime> &updatedAt = m_runtimes->catalogUpdatedAt()) {
            if (m_savedRuntimeCheck != updatedAt) {
                m_savedRuntimeCheck = updatedAt;
                Q_EMIT changed();
            }
            m_defaults->setValue(lastRuntimeCheckKey, *updatedAt);
        }
    }
    setCheckingRuntimes(false);
}

std::optional<QString> UpdateCoordinator::uncheckedRuntimesError() const
{
    const std::optional<QString> &error = m_runtimes->catalogError();
    if (!error) {
        return std::nullopt;
    }
    bool familyFailed = false;
    for (const RuntimeFamily family : allRuntimeFamilies) {
        if (!m_runtimes->catalogError(family)) {
            continue;
        }
        familyFailed = true;
        if (!RuntimeSources::managedInstallations(m_runtimes->installations(), family).empty()) {
            return error;
        }
    }
    // Only catalogues of families KIV installed nothing of failed: every row was checked.
    return familyFailed ? std::nullopt : error;
}

void UpdateCoordinator::enqueue(const std::vector<QString> &ids, bool respectsExclusions, bool automatic)
{
    for (const QString &id : ids) {
        const std::optional<Target> found = target(id);
        if (!found) {
            continue;
        }
        const std::vector<Item> rows = items();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&id](const Item &item) { return item.id == id; });
        if (row == rows.end() || !row->canUpdate) {
            continue;
        }
        const QPointer<UpdateCoordinator> self(this);
        ManagedUpdateBatch::SkipTest skip = [self, id, respectsExclusions,
                                             automatic]() -> std::optional<QString> {
            if (!self) {
                return QStringLiteral("KIV is unavailable.");
            }
            return self->reasonToSkip(id, respectsExclusions, automatic);
        };
        RunStep run = [self, id, target = *found, item = *row](CancellationToken cancel) {
            if (!self) {
                return cancelled();
            }
            return self->runJob(id, target, item, std::move(cancel));
        };
        m_batch->enqueue(id, std::move(skip), std::move(run));
    }
}

std::optional<QString> UpdateCoordinator::reasonToSkip(const QString &id, bool respectsExclusions,
                                                       bool automatic) const
{
    if (automatic && !m_preferences.automatic) {
        return QStringLiteral("Automatic updates were turned off.");
    }
    if (respectsExclusions && m_preferences.excluded.contains(id)) {
        return QStringLiteral("Excluded from Update All and automatic updates.");
    }
    return std::nullopt;
}

QCoro::Task<> UpdateCoordinator::runJob(QString id, Target target, Item row, CancellationToken cancel)
{
    QPointer<UpdateCoordinator> self(this);
    bool updated = false;
    std::exception_ptr failure;
    try {
        if (auto *service = std::get_if<ServiceTarget>(&target)) {
            updated = co_await updateService(*service, cancel);
        } else {
            updated = co_await updateRuntime(id, std::get<RuntimeRelease>(target), cancel);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    if (failure) {
        if (m_record) {
            m_record(row.title + QStringLiteral(" update: ") + errorReply(failure).sentence, true);
        }
        std::rethrow_exception(failure);
    }
    if (updated && m_record) {
        m_record(QStringLiteral("Updated ") + row.title, false);
    }
}

QCoro::Task<bool> UpdateCoordinator::updateService(ServiceTarget target, CancellationToken cancel)
{
    if (m_mayUpdateServices && !m_mayUpdateServices()) {
        throw KIVError(WorkspaceCoexistence::guidance);
    }
    const auto offer = m_services->runtimeUpdates().find(target.instance.id);
    if (offer == m_services->runtimeUpdates().end()) {
        co_return false;
    }
    if (offer->second.packageID != target.packageID) {
        throw KIVError(
            QStringLiteral("The available service package changed. Check for updates and try again."));
    }
    const ServiceRuntimeUpdateResult result =
        co_await m_services->updateRuntime(target.instance, target.packageID, cancel);
    using Outcome = ServiceRuntimeUpdateResult::Outcome;
    switch (result.outcome) {
    case Outcome::updated:
    case Outcome::upToDate:
        co_return true;
    case Outcome::cancelled:
        throw CancellationError();
    case Outcome::skipped:
    case Outcome::failed:
        break;
    }
    throw KIVError(result.message.value_or(QStringLiteral("The service was not updated.")));
}

QCoro::Task<bool> UpdateCoordinator::updateRuntime(QString id, RuntimeRelease release,
                                                   CancellationToken cancel)
{
    const std::optional<Target> current = target(id);
    if (!current) {
        co_return false;
    }
    const auto *currentRelease = std::get_if<RuntimeRelease>(&*current);
    if (!currentRelease || *currentRelease != release) {
        throw KIVError(QStringLiteral("The available package changed. Check for updates and try again."));
    }
    if (!m_installRuntime) {
        throw CancellationError();
    }
    const RuntimeInstaller install = m_installRuntime;
    co_await install(release, cancel);
    co_return true;
}

} // namespace kiv
