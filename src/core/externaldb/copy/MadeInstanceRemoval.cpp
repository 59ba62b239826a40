#include "core/externaldb/copy/MadeInstanceRemoval.h"

namespace kiv {

namespace {

QCoro::Task<> removeMadeInstance(QPointer<ServiceManager> services, ServiceInstance instance,
                                 bool deleteFolder)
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
        QCoro::Task<> removing = services->remove(instance, deleteFolder);
        co_await std::move(removing);
    } catch (...) {
    }
}

} // namespace

QCoro::Task<> removeMadeInstanceKeepingItsFolder(QPointer<ServiceManager> services, ServiceInstance instance)
{
    QCoro::Task<> removing = removeMadeInstance(std::move(services), std::move(instance), false);
    co_await std::move(removing);
}

QCoro::Task<> removeMadeInstanceWithItsFolder(QPointer<ServiceManager> services, ServiceInstance instance)
{
    QCoro::Task<> removing = removeMadeInstance(std::move(services), std::move(instance), true);
    co_await std::move(removing);
}

} // namespace kiv
