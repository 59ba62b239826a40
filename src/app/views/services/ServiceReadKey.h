#pragma once

#include <map>
#include <optional>

#include <QUuid>

#include "core/services/engines/ServiceRuntimeMigrationState.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/instances/ServiceStatus.h"
#include "core/software/ServiceKind.h"

namespace kiv {

class ServiceManager;

/// The part of the registry's state in memory that decides what an instance's files hold: its
/// record, its status (a start or stop writes the log), the work that holds it (an update rewrites
/// its runtime records) and the installations that bring engine programs. A view reads the
/// instance's log, runtime records and credentials again only when this differs, not on every
/// change of the registry, most of which concern other instances.
struct ServiceReadKey
{
    std::optional<ServiceInstance> instance;
    ServiceStatus status;
    bool stopping = false;
    bool maintaining = false;
    bool updating = false;
    bool installing = false;
    std::optional<ServiceRuntimeMigrationState> migration;
    std::map<ServiceKind, bool> availableKinds;

    static ServiceReadKey of(const ServiceManager &services, const QUuid &instance);

    friend bool operator==(const ServiceReadKey &, const ServiceReadKey &) = default;
};

} // namespace kiv
