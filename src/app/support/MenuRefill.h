#pragma once

#include <functional>

#include <QString>

class QMenu;

namespace kiv {

/// Refills `menu` through `fill` only when `signature` (whatever its items depend on) differs
/// from the one it was last filled with, so that a manager's change that does not concern the
/// menu never empties it while it is open.
void refillMenu(QMenu *menu, const QString &signature, const std::function<void(QMenu *)> &fill);

} // namespace kiv
