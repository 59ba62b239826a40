#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv::test {

/// The real PHP configuration code without managed packages, as the app hands it to the runtime
/// managers: the folder of the profile it prepared for `executable` in the data root `root`.
QCoro::Task<QString> preparePHPProfile(QString executable, QString root, CancellationToken cancel);

} // namespace kiv::test
