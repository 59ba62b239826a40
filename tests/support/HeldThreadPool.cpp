#include "support/HeldThreadPool.h"

#include <QThreadPool>

namespace kiv::test {

HeldThreadPool::HeldThreadPool()
    : m_threads(QThreadPool::globalInstance()->maxThreadCount())
{
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->start([this] {
        m_started.release();
        m_gate.tryAcquire(1, 60'000);
    });
    m_started.acquire();
}

HeldThreadPool::~HeldThreadPool()
{
    release();
    QThreadPool::globalInstance()->setMaxThreadCount(m_threads);
}

void HeldThreadPool::release()
{
    if (!m_released) {
        m_released = true;
        m_gate.release();
    }
}

} // namespace kiv::test
