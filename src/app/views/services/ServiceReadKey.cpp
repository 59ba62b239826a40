#include "app/views/services/ServiceReadKey.h"

#include "core/services/registry/ServiceManager.h"

namespace kiv {

ServiceReadKey ServiceReadKey::of(const ServiceManager &services, const QUuid &instance)
{
    ServiceReadKey key;
    for (const ServiceInstance &candidate : services.instances()) {
        if (candidate.id == instance) {
            key.instance = candidate;
        }
    }
    if (!key.instance) {
        return key;
    }
    key.status = services.status(instance);
    key.stopping = services.isStopping(*key.instance);
    key.maintaining = services.isMaintaining(*key.instance);
    key.updating = services.isUpdatingRuntime(*key.instance);
    key.installing = services.isBusy();
    if (const auto found = services.runtimeMigrations().find(instance);
        found != services.runtimeMigrations().end()) {
        key.migration = found->second;
    }
    key.availableKinds = services.availableKinds();
    return key;
}

} // namespace kiv
