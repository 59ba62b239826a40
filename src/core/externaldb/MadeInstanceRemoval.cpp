#include "core/externaldb/MadeInstanceRemoval.h"

namespace kiv {

QCoro::Task<> removeMadeInstanceKeepingItsFolder(QPointer<ServiceManager> services, ServiceInstance instance)
{
    if (!services) {
        co_return;
    }
    QCoro::Task<> stopping = services->stop(instance);
    co_await std::move(stopping);
    if (!services) {
        co_return;
    }
    services->finishMigration(instance);
    try {
        QCoro::Task<> removing = services->remove(instance, false);
        co_await std::move(removing);
    } catch (...) {
    }
}

} // namespace kiv
