#include "core/foundation/ServiceCompletion.h"
#include "core/foundation/NextSignal.h"

#include <memory>

#include <QPointer>

namespace kiv {

void ServiceCompletion::finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    Q_EMIT finished();
}

QCoro::Task<> ServiceCompletion::wait()
{
    if (!m_finished) {
        co_await NextSignal(this, &ServiceCompletion::finished);
    }
}

} // namespace kiv
