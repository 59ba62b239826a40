#pragma once

#include "core/foundation/CancellationToken.h"

class QNetworkReply;

namespace kiv {

/// Aborts `reply` when `cancel` fires. The token may fire on any thread; the abort is queued to
/// the reply's own thread and skipped once the reply is gone. Keep the registration for as long
/// as the reply is awaited.
[[nodiscard]] CancellationToken::Registration abortOnCancel(QNetworkReply *reply,
                                                            const CancellationToken &cancel);

} // namespace kiv
