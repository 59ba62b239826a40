#include "core/control/ManagedUpdateBatch.h"

#include <algorithm>
#include <chrono>

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"

namespace kiv {

ManagedUpdateBatch::ManagedUpdateBatch(QObject *parent)
    : QObject(parent)
{}

ManagedUpdateBatch::~ManagedUpdateBatch()
{
    m_workerCancel.cancel();
}

bool ManagedUpdateBatch::isBusy() const
{
    return std::any_of(m_states.begin(), m_states.end(),
                       [](const auto &entry) { return entry.second.isPending(); });
}

void ManagedUpdateBatch::enqueue(const QString &id, SkipTest reasonToSkip, RunStep run)
{
    if (m_isCancelling) {
        return;
    }
    const auto found = m_states.find(id);
    if (found != m_states.end() && found->second.isPending()) {
        return;
    }
    setState(id, State{});
    m_pending.push_back(Request{id, std::move(reasonToSkip), std::move(run)});
    if (!m_hasWorker) {
        startWorker();
    }
}

QCoro::Task<> ManagedUpdateBatch::cancelAndWait()
{
    QPointer<ManagedUpdateBatch> self(this);
    setCancelling(true);
    std::deque<Request> dropped;
    dropped.swap(m_pending);
    for (const Request &request : dropped) {
        setState(request.id, State{State::Kind::cancelled, {}});
    }
    if (m_hasWorker) {
        m_workerCancel.cancel();
        while (self && m_hasWorker) {
            co_await NextSignal(this, &ManagedUpdateBatch::workerEnded);
        }
    }
    if (self) {
        setCancelling(false);
    }
}

QCoro::Task<> ManagedUpdateBatch::wait()
{
    QPointer<ManagedUpdateBatch> self(this);
    while (self && m_hasWorker) {
        co_await NextSignal(this, &ManagedUpdateBatch::workerEnded);
    }
}

void ManagedUpdateBatch::startWorker()
{
    m_hasWorker = true;
    m_workerCancel = CancellationToken();
    // An earlier worker may still be finishing its last lines; its frame frees itself then.
    m_worker.emplace(drain(m_workerCancel));
}

QCoro::Task<> ManagedUpdateBatch::drain(CancellationToken workerCancel)
{
    QPointer<ManagedUpdateBatch> self(this);
    // A task runs eagerly up to its first suspension: without this turn of the event loop the
    // first job would run inside `enqueue` before it returns.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    while (self && !workerCancel.isCancelled() && !m_pending.empty()) {
        Request request = std::move(m_pending.front());
        m_pending.pop_front();
        if (const std::optional<QString> reason =
                request.reasonToSkip ? request.reasonToSkip() : std::nullopt) {
            setState(request.id, State::skipped(*reason));
            continue;
        }
        co_await runJob(std::move(request), workerCancel);
    }
    if (!self) {
        co_return;
    }
    setActiveID(std::nullopt);
    m_hasWorker = false;
    Q_EMIT workerEnded();
}

QCoro::Task<> ManagedUpdateBatch::runJob(Request request, CancellationToken workerCancel)
{
    QPointer<ManagedUpdateBatch> self(this);
    const QString id = request.id;
    setActiveID(id);
    setState(id, State{State::Kind::running, {}});
    State outcome{State::Kind::completed, {}};
    try {
        workerCancel.throwIfCancelled();
        // An action that returned has done its update, even when a cancel was asked meanwhile:
        // recording it as cancelled would hide a change that really happened.
        co_await request.run(workerCancel);
    } catch (const CancellationError &) {
        outcome = State{State::Kind::cancelled, {}};
    } catch (const std::exception &error) {
        outcome = State::failed(describeError(error));
    }
    if (!self) {
        co_return;
    }
    setState(id, outcome);
    setActiveID(std::nullopt);
}

void ManagedUpdateBatch::setState(const QString &id, State state)
{
    const auto found = m_states.find(id);
    if (found != m_states.end() && found->second == state) {
        return;
    }
    m_states[id] = std::move(state);
    Q_EMIT changed();
}

void ManagedUpdateBatch::setActiveID(std::optional<QString> id)
{
    if (m_activeID == id) {
        return;
    }
    m_activeID = std::move(id);
    Q_EMIT changed();
}

void ManagedUpdateBatch::setCancelling(bool cancelling)
{
    if (m_isCancelling == cancelling) {
        return;
    }
    m_isCancelling = cancelling;
    Q_EMIT changed();
}

} // namespace kiv
