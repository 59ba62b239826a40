#include "core/foundation/Run.h"

#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

Run::Run(CancellationToken cancel)
    : m_cancel(std::move(cancel))
{
    connect(&m_completion, &RunCompletion::finished, this, &Run::finished);
}

Run::~Run() = default;

QCoro::Task<> Run::run()
{
    if (m_started) {
        co_await m_completion.wait();
        co_return;
    }
    m_started = true;
    RunOutcome outcome;
    try {
        co_await work();
        // What a cancelled run found meanwhile is not its outcome.
        outcome.cancelled = m_cancel.isCancelled();
    } catch (const CancellationError &) {
        outcome.cancelled = true;
    } catch (...) {
        // A failure while cancelling counts as the cancellation.
        if (m_cancel.isCancelled()) {
            outcome.cancelled = true;
        } else {
            m_failure = std::current_exception();
            outcome.failure = errorReply(m_failure).sentence;
        }
    }
    m_outcome = std::move(outcome);
    settle(*m_outcome);
    m_progressText.clear();
    Q_EMIT progressChanged();
    m_completion.finish();
}

QCoro::Task<> Run::wait()
{
    return m_completion.wait();
}

void Run::throwIfEndedEarly() const
{
    Q_ASSERT(m_outcome && "a run ends early only once it has finished");
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
    if (m_outcome && m_outcome->cancelled) {
        throw CancellationError();
    }
}

void Run::settle(const RunOutcome &) {}

QCoro::Task<> runCancelledWith(std::shared_ptr<Run> run, CancellationToken cancel)
{
    const CancellationToken::Registration forward = cancel.onCancel([run] { run->cancel(); });
    co_await run->run();
}

void Run::setProgressText(const QString &text)
{
    if (m_progressText == text) {
        return;
    }
    m_progressText = text;
    Q_EMIT progressChanged();
}

void Run::reportProgress()
{
    Q_EMIT progressChanged();
}

} // namespace kiv
