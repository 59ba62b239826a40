#include "core/foundation/ServiceCompletion.h"

#include <memory>

#include <QPointer>

#include <qcoro/qcorosignal.h>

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
        co_await qCoro(this, &ServiceCompletion::finished);
    }
}

} // namespace kiv
