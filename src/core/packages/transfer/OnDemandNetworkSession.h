#pragma once

#include <qcoro/qcorotask.h>

#include "core/packages/transfer/NetworkSessionConfiguration.h"

namespace kiv {

/// The far end of a session that is started only when a download first needs it (a package host
/// of this machine's own programs): a download asks for it before its first request and waits
/// until it serves, so nothing waits for it before then.
class OnDemandNetworkSession
{
public:
    virtual ~OnDemandNetworkSession() = default;

    /// Starts the far end unless it runs already (callers meanwhile share the one start), and gives
    /// the session that reaches it once it serves. May be awaited on any thread that runs an event
    /// loop. Throws KIVError with the sentence of why it cannot start.
    virtual QCoro::Task<NetworkSessionConfiguration> ready() = 0;
};

} // namespace kiv
