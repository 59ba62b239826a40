#include "app/support/KIVPerformance.h"

#include <QElapsedTimer>

Q_LOGGING_CATEGORY(kivPerformance, "kiv.performance", QtWarningMsg)

namespace kiv::KIVPerformance {

QCoro::Task<> measure(QString name, std::function<QCoro::Task<>()> operation)
{
    QElapsedTimer timer;
    timer.start();
    struct Report
    {
        const QString &name;
        const QElapsedTimer &timer;
        ~Report() { qCInfo(kivPerformance).noquote() << name << timer.elapsed() << "ms"; }
    } report{name, timer};
    co_await operation();
}

} // namespace kiv::KIVPerformance
