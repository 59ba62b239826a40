#include "core/runtimes/RuntimeInstallQueue.h"

#include <chrono>

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/SystemError.h"

namespace kiv {

namespace {

constexpr std::chrono::milliseconds readinessPollInterval{100};

} // namespace

bool RuntimeInstallQueue::Status::isPending() const
{
    return kind == Kind::queued || kind == Kind::running || kind == Kind::cancelling;
}

RuntimeInstallQueue::RuntimeInstallQueue(std::function<bool()> isReady, std::function<QString()> progress,
                                         QObject *parent)
    : QObject(parent)
    , m_isReady(std::move(isReady))
    , m_currentProgress(std::move(progress))
{}

RuntimeInstallQueue::~RuntimeInstallQueue()
{
    m_workerCancel.cancel();
    if (m_activeCancel) {
        m_activeCancel->cancel();
    }
}

QString RuntimeInstallQueue::key(const RuntimeRelease &release)
{
    // By version, not by package: two packages of one version install into the same place, so the
    // second is refused while the first is pending rather than queued behind it.
    return rawValue(release.family) + u'-' + release.version;
}

bool RuntimeInstallQueue::enqueue(const RuntimeRelease &release, Operation operation)
{
    const QString entry = key(release);
    if (isPending(release)) {
        return false;
    }
    m_order.removeAll(entry);
    m_order.append(entry);
    m_requests.insert_or_assign(entry, Request{release, std::move(operation)});
    m_requestedReleases.insert_or_assign(entry, release);
    m_statuses.insert_or_assign(entry, Status{});
    Q_EMIT changed();
    if (!m_hasWorker) {
        startWorker();
    }
    return true;
}

void RuntimeInstallQueue::cancel(const RuntimeRelease &release)
{
    if (!isPending(release)) {
        return;
    }
    const QString entry = key(release);
    if (m_activeRelease && key(*m_activeRelease) == entry) {
        setStatus(entry, {Status::Kind::cancelling, {}});
        if (m_activeCancel) {
            m_activeCancel->cancel();
        }
        return;
    }
    m_requests.erase(entry);
    setStatus(entry, {Status::Kind::cancelled, {}});
}

void RuntimeInstallQueue::cancelAll()
{
    for (const QString &entry : std::as_const(m_order)) {
        const auto found = m_statuses.find(entry);
        if (found != m_statuses.end() && found->second.kind == Status::Kind::queued) {
            m_requests.erase(entry);
            setStatus(entry, {Status::Kind::cancelled, {}});
        }
    }
    if (m_activeRelease) {
        cancel(*m_activeRelease);
    }
    m_workerCancel.cancel();
}

QCoro::Task<> RuntimeInstallQueue::cancelAndWait()
{
    QPointer<RuntimeInstallQueue> self(this);
    cancelAll();
    while (self && m_hasWorker) {
        co_await NextSignal(this, &RuntimeInstallQueue::workerEnded);
    }
}

std::optional<RuntimeInstallQueue::Status> RuntimeInstallQueue::status(const RuntimeRelease &release) const
{
    const auto found = m_statuses.find(key(release));
    return found == m_statuses.end() ? std::nullopt : std::optional<Status>(found->second);
}

bool RuntimeInstallQueue::isPending(const RuntimeRelease &release) const
{
    const std::optional<Status> current = status(release);
    return current && current->isPending();
}

std::optional<RuntimeRelease> RuntimeInstallQueue::pendingRelease(const RuntimeRelease &release) const
{
    if (!isPending(release)) {
        return std::nullopt;
    }
    const auto found = m_requestedReleases.find(key(release));
    return found == m_requestedReleases.end() ? std::nullopt : std::optional<RuntimeRelease>(found->second);
}

RuntimeRelease RuntimeInstallQueue::requestedRelease(const RuntimeRelease &release) const
{
    RuntimeRelease result = release;
    const auto found = m_requestedReleases.find(key(release));
    if (found != m_requestedReleases.end()) {
        result.isUpdate = found->second.isUpdate;
        result.isNewVersion = found->second.isNewVersion;
        result.updateFromVersion = found->second.updateFromVersion;
    }
    return result;
}

std::optional<int> RuntimeInstallQueue::position(const RuntimeRelease &release) const
{
    const QString wanted = key(release);
    int place = 0;
    for (const QString &entry : m_order) {
        const auto found = m_statuses.find(entry);
        if (found == m_statuses.end() || found->second.kind != Status::Kind::queued) {
            continue;
        }
        ++place;
        if (entry == wanted) {
            return place;
        }
    }
    return std::nullopt;
}

QString RuntimeInstallQueue::progress(const RuntimeRelease &release) const
{
    if (!m_activeRelease || key(*m_activeRelease) != key(release)) {
        return {};
    }
    const std::optional<Status> current = status(release);
    if (current && current->kind == Status::Kind::cancelling) {
        return QStringLiteral("Cancelling and restoring…");
    }
    const QString text = m_currentProgress ? m_currentProgress() : QString();
    return text.isEmpty() ? QStringLiteral("Applying runtime changes…") : text;
}

int RuntimeInstallQueue::pendingCount() const
{
    int count = 0;
    for (const auto &[entry, current] : m_statuses) {
        count += current.isPending() ? 1 : 0;
    }
    return count;
}

void RuntimeInstallQueue::startWorker()
{
    m_hasWorker = true;
    m_workerCancel = CancellationToken();
    // An earlier worker may still be finishing its last lines; its frame frees itself then.
    m_worker.emplace(drain(m_workerCancel));
}

std::optional<QString> RuntimeInstallQueue::nextQueued() const
{
    for (const QString &entry : m_order) {
        const auto found = m_statuses.find(entry);
        if (found != m_statuses.end() && found->second.kind == Status::Kind::queued) {
            return entry;
        }
    }
    return std::nullopt;
}

QCoro::Task<> RuntimeInstallQueue::drain(CancellationToken workerCancel)
{
    QPointer<RuntimeInstallQueue> self(this);
    // A task runs eagerly up to its first suspension: without this turn of the event loop the
    // first request, and its completion, would run inside `enqueue` before it returns.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self) {
        co_return;
    }
    while (!workerCancel.isCancelled()) {
        const std::optional<QString> entry = nextQueued();
        if (!entry) {
            break;
        }
        if (m_isReady && !m_isReady()) {
            // Another runtime operation or a site restart is running: look again shortly.
            co_await QCoro::sleepFor(readinessPollInterval);
            if (!self) {
                co_return;
            }
            continue;
        }
        const Request request = m_requests.at(*entry);
        const CancellationToken requestCancel;
        m_activeCancel = requestCancel;
        setStatus(*entry, {Status::Kind::running, {}});
        setActiveRelease(request.release);

        Status outcome{Status::Kind::completed, {}};
        try {
            requestCancel.throwIfCancelled();
            co_await request.operation(request.release, requestCancel);
            requestCancel.throwIfCancelled(); // returning after a cancel still ends as cancelled
        } catch (const CancellationError &) {
            outcome = {Status::Kind::cancelled, {}};
        } catch (const std::exception &error) {
            const QString name = title(request.release.family) + QLatin1Char(' ') + request.release.version;
            outcome = requestCancel.isCancelled()
                          ? Status{Status::Kind::cancelled, {}}
                          : Status::failed(installDiskFailure(error, name).value_or(describeError(error)));
        }
        if (!self) {
            co_return;
        }
        m_activeCancel.reset();
        m_requests.erase(*entry);
        setStatus(*entry, outcome);
        setActiveRelease(std::nullopt);
        if (onCompletion) {
            onCompletion(request.release, outcome);
            if (!self) {
                co_return;
            }
        }
    }
    m_hasWorker = false;
    Q_EMIT workerEnded();
    if (self && !m_hasWorker && nextQueued()) {
        startWorker(); // something was enqueued after a cancel-all while the last operation ended
    }
}

void RuntimeInstallQueue::setStatus(const QString &key, Status status)
{
    Status &current = m_statuses[key];
    if (current == status) {
        return;
    }
    current = std::move(status);
    Q_EMIT changed();
}

void RuntimeInstallQueue::setActiveRelease(std::optional<RuntimeRelease> release)
{
    if (release == m_activeRelease) {
        return;
    }
    m_activeRelease = std::move(release);
    Q_EMIT changed();
}

} // namespace kiv
