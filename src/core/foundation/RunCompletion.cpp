#include "core/foundation/RunCompletion.h"
#include "core/foundation/NextSignal.h"

#include <memory>

#include <QPointer>

namespace kiv {

void RunCompletion::finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    Q_EMIT finished();
}

QCoro::Task<> RunCompletion::wait()
{
    if (!m_finished) {
        co_await NextSignal(this, &RunCompletion::finished);
    }
}

} // namespace kiv
