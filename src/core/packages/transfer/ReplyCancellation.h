#pragma once

#include "core/foundation/CancellationToken.h"

class QNetworkReply;

namespace kiv {

/// Aborts `reply` from its own thread's event loop, after the signal being handled now. Aborting
/// from inside the reply's own signal upsets its bookkeeping, and a reply that failed or ended
/// meanwhile is left alone: it finishes by itself, and failing it a second time breaks its state.
void abortSoon(QNetworkReply *reply);

/// Aborts `reply` soon (as `abortSoon`) when `cancel` fires. The token may fire on any thread;
/// the abort is skipped once the reply is gone. Keep the registration for as long as the reply is
/// awaited.
[[nodiscard]] CancellationToken::Registration abortOnCancel(QNetworkReply *reply,
                                                            const CancellationToken &cancel);

} // namespace kiv
