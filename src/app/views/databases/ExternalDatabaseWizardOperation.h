#pragma once

#include <memory>
#include <optional>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

class OperationRunner;

/// The one long operation the connect wizard runs at a time (a test, a check, a save or an
/// import), whichever step started it: while it runs Cancel cancels it instead of closing, and
/// the wizard's clean-up waits for its end before stopping the sources it may still read.
class ExternalDatabaseWizardOperation
{
public:
    /// One operation: its cancellation and the mark its task sets when its frame ends.
    struct Handle
    {
        CancellationToken cancel;
        /// Set by the task when its frame ends, whatever became of the wizard.
        std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    };

    /// Marks the operation ended when the task's frame goes, however it ends.
    struct EndMark
    {
        std::shared_ptr<bool> ended;
        ~EndMark() { *ended = true; }
    };

    bool isRunning() const { return m_running.has_value(); }
    /// Makes a new operation the running one and returns its cancellation and end mark.
    Handle begin()
    {
        m_running = Handle{};
        return *m_running;
    }
    /// Ends the running operation when it is still `operation`.
    void end(const Handle &operation)
    {
        if (m_running && m_running->ended == operation.ended) {
            m_running.reset();
        }
    }
    /// Cancels the running operation; it stays the running one until its task ends it.
    void cancel() const
    {
        if (m_running) {
            m_running->cancel.cancel();
        }
    }
    /// Cancels the running operation and forgets it: what it still does no longer counts.
    void abandon()
    {
        cancel();
        m_running.reset();
    }
    /// The end mark of the running operation; none when nothing runs.
    std::shared_ptr<bool> ended() const { return m_running ? m_running->ended : nullptr; }

private:
    std::optional<Handle> m_running;
};

/// The app's operation runner as a run's step runner, so that shut-down cancels each step.
StepRunner operationSteps(OperationRunner *runner);

} // namespace kiv
