#pragma once

#include <functional>
#include <optional>
#include <set>

#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/sites/Site.h"

namespace kiv {

class OperationRunner;
class SiteManager;
namespace SiteOperationSupport {
class SiteSteps;
}

/// Changes to a site's settings: a changed record saved while the site's processes are stopped,
/// HTTPS turned on or off, a certificate imported or renewed. While one runs the site is busy:
/// the pages disable its controls and a second change is turned away. Owned by the app's model,
/// which outlives it.
class AppSiteSettings final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppSiteSettings)
public:
    /// The model's start of a site's processes (not an automatic one), and its install of the web
    /// tools HTTPS needs.
    using StartSite = std::function<QCoro::Task<>(Site site, CancellationToken cancel)>;

    AppSiteSettings(OperationRunner &runner, SiteManager &sites, StartSite startSite,
                    RunStep installWebTools);
    ~AppSiteSettings() override;

    /// Sites with a settings or certificate operation in progress.
    const std::set<QUuid> &busySites() const { return m_busySites; }

    /// Saves a changed site record while its processes are stopped and starts it again; puts the
    /// previous record and certificate back when the new one cannot start. False on any failure.
    QCoro::Task<bool> reconfigureSite(Site site, std::optional<Site> expected, bool startIfStopped);
    /// `reconfigureSite` for a caller that shows the failure itself: throws it (CancellationError
    /// when cancelled) and leaves the model's error alone. A busy or unlinked site is refused.
    QCoro::Task<> reconfigure(Site site, std::optional<Site> expected, bool startIfStopped);
    /// Turns HTTPS on or off for the site; reports in the activity log.
    QCoro::Task<> setHTTPS(bool enabled, Site site);
    QCoro::Task<bool> importCertificate(Site site, QString certificate, QString key);
    QCoro::Task<bool> renewCertificate(Site site);

Q_SIGNALS:
    /// A site became busy or idle.
    void changed();

private:
    /// What one operation carries with it.
    SiteOperationSupport::SiteSteps steps() const;

    OperationRunner &m_runner;
    SiteManager &m_sites;
    StartSite m_startSite;
    RunStep m_installWebTools;
    std::set<QUuid> m_busySites;
};

} // namespace kiv
