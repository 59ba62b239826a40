#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kiv {

struct CancellationState;

/// A shared cancellation flag handed down through long operations. Copies share one state;
/// cancelling any copy cancels them all. Thread-safe: `cancel()` may be called from any thread,
/// and callbacks run on the thread that cancels.
class CancellationToken
{
public:
    /// Keeps a callback registered; unregisters it when destroyed. After destruction the callback
    /// is guaranteed not to be running and never to run again.
    class Registration
    {
    public:
        Registration() = default;
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration();

    private:
        friend class CancellationToken;
        Registration(std::shared_ptr<CancellationState> state, std::uint64_t id);
        void reset();
        std::shared_ptr<CancellationState> m_state;
        std::uint64_t m_id = 0;
    };

    CancellationToken();

    void cancel() const;
    bool isCancelled() const;
    /// Throws CancellationError when cancelled; call it at every suspension point.
    void throwIfCancelled() const;
    /// For a catch block: a failure while the token is cancelled counts as the cancellation, so
    /// this throws CancellationError when cancelled and rethrows the current exception otherwise.
    [[noreturn]] void rethrowUnlessCancelled() const;

    /// Runs `callback` once when the token is cancelled, at once when it already is.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    std::shared_ptr<CancellationState> m_state;
};

} // namespace kiv
