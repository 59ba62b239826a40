#pragma once

#include <QSemaphore>

namespace kiv::test {

/// Holds the only thread of Qt's global pool, where background work runs, so that work started
/// meanwhile cannot end until `release`: a coroutine awaiting it stays suspended, however fast
/// the work would be. Work the main thread waited for itself would be run there instead.
class HeldThreadPool
{
public:
    HeldThreadPool();
    ~HeldThreadPool();
    HeldThreadPool(const HeldThreadPool &) = delete;
    HeldThreadPool &operator=(const HeldThreadPool &) = delete;

    void release();

private:
    int m_threads;
    QSemaphore m_started;
    QSemaphore m_gate;
    bool m_released = false;
};

} // namespace kiv::test
