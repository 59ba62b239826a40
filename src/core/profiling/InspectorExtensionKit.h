#pragma once

#include <functional>
#include <map>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

struct RuntimeInstallation;

/// Where a managed runtime's prepared extension kit keeps the modules the debugger and profiler
/// managers install from.
struct InspectorExtensionKit
{
    std::map<QString, QString> modules; ///< module name ("xdebug", "spx") to its file
    QString spxAssets;                  ///< the SPX web interface's asset folder
};

/// Prepares the runtime's extension kit (claiming the runtime's preparation gate for exactly as
/// long as it runs), reporting each step's text to `progress`. The PHP configuration layer
/// provides the real one; the managers only call it.
using InspectorKitPreparer = std::function<QCoro::Task<InspectorExtensionKit>(
    RuntimeInstallation runtime, std::function<void(const QString &)> progress, CancellationToken cancel)>;

} // namespace kiv
