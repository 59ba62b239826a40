#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/ProcessRunner.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv {

/// How a site runs the gateway program (caddy) with a document of its own: the proxy of a proxy
/// site, the front of a PHP site, the HTTPS proxy.
namespace SiteGateway {

/// The run that validates `document` ("caddy validate --config `document`", 15 seconds, bounded
/// output), for a caller that runs it itself.
ProcessRunner::Request validation(const QString &caddy, const QString &document);

/// Runs "caddy validate --config `document`" (15 seconds, bounded output) and throws the end of
/// its error output when caddy refuses the document.
QCoro::Task<> validate(QString caddy, QString document, CancellationToken cancel);

/// "caddy run --config `document`" in the document's folder, with the gateway's own data and
/// configuration folders under the data root and its output appended to `log`.
SiteOwnedProcess::Launch launch(const DataRoot &root, const QString &caddy, const QString &document,
                                const QString &log);

} // namespace SiteGateway
} // namespace kiv
