#pragma once

#include <QPointer>
#include <qcoro/qcorotask.h>

#include "core/services/instances/ServiceInstance.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

/// Undoes an instance that a failed copy or migration made: stops it, releases its reservation and
/// unregisters it. Its folder stays (it holds what was restored so far, beside the recovery
/// folder); an instance that cannot be removed stays registered, stopped and unreserved. Never
/// throws: the error that started the clean-up is the one the user needs to see.
QCoro::Task<> removeMadeInstanceKeepingItsFolder(QPointer<ServiceManager> services, ServiceInstance instance);

/// The same undo, and the instance's folder is deleted too: for a made instance that holds nothing
/// but a copy of a source that is still intact (its logical backups are kept elsewhere).
QCoro::Task<> removeMadeInstanceWithItsFolder(QPointer<ServiceManager> services, ServiceInstance instance);

} // namespace kiv
