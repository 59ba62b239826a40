#pragma once

#include "core/foundation/DataRoot.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/profiling/InspectorExtensionKit.h"

namespace kiv {

/// The Xdebug and SPX managers' way to a managed runtime's extension kit: the kit preparation
/// shared with every other preparer of that kit, with no expected package.
InspectorKitPreparer inspectorKitPreparer(DataRoot root, ManagedPHPInstaller::Sources sources);

} // namespace kiv
