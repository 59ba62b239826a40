#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv {

class DataRoot;

/// The command lines of the gateway program (caddy) that local routing runs: check a document,
/// run the shared gateway on `gateway.json`, and hand a new document to the running gateway
/// through its admin socket without restarting it.
namespace GatewayProgram {

inline constexpr double commandTimeout = 20;
inline constexpr std::int64_t commandOutputLimit = 2'000'000;

/// "validate --config <document>". Throws the program's error output when it refuses.
QCoro::Task<> validate(QString executable, QString document, CancellationToken cancel);

/// "reload --address <admin> --config <document>", plus "--force" so that the gateway reloads
/// certificate files rewritten at the same paths even when the document text is unchanged
/// (it ignores an identical document otherwise). Throws the program's error output.
QCoro::Task<> reload(QString executable, QString adminAddress, QString document, bool force,
                     CancellationToken cancel);

/// "run --config <root>/routing/gateway.json" in the routing folder, with the gateway's own data
/// and configuration folders there and its output appended to the routing log.
SiteOwnedProcess::Launch runLaunch(const QString &executable, const DataRoot &root);

} // namespace GatewayProgram
} // namespace kiv
