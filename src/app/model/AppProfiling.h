#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

class BackgroundTask;
class InspectorSPX;
class InspectorXdebug;
struct InspectorPHPDiagnostics;

/// The profilers the app keeps for its whole life (SPX and Xdebug, with the kit preparation and
/// release sources of this build) and the inspection of a PHP executable the debugging pages
/// show. Owned by the app's model; main thread only.
class AppProfiling final
{
    Q_DISABLE_COPY_MOVE(AppProfiling)
public:
    struct Sources
    {
        DataRoot root;
        PackageSources packages;
        /// The session downloads go through; none: the system's trust store, no proxy.
        std::optional<NetworkSessionConfiguration> downloadSession;
        /// https address of SPX's latest-release description; empty: SPX update checks fail.
        QUrl spxReleaseFeed;
        /// The host of PHP's extension library; empty: Xdebug update checks fail.
        QString peclHost;
    };

    explicit AppProfiling(Sources sources);
    ~AppProfiling();

    InspectorSPX &spx() { return *m_spx; }
    InspectorXdebug &xdebug() { return *m_xdebug; }
    /// The install or import of each extension a page started: it goes on when the page is left,
    /// and a page opened again shows it; shut-down cancels and waits for them.
    BackgroundTask &spxInstallation() { return *m_spxInstallation; }
    BackgroundTask &xdebugInstallation() { return *m_xdebugInstallation; }
    /// What the PHP executable reports about itself, run under its private configuration profile.
    QCoro::Task<InspectorPHPDiagnostics> inspectPHP(QString executable, CancellationToken cancel = {});

private:
    Sources m_sources;
    std::unique_ptr<InspectorSPX> m_spx;
    std::unique_ptr<InspectorXdebug> m_xdebug;
    std::unique_ptr<BackgroundTask> m_spxInstallation;
    std::unique_ptr<BackgroundTask> m_xdebugInstallation;
};

} // namespace kiv
