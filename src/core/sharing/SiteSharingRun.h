#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"
#include "core/sharing/TunnelSession.h"
#include "core/sites/Site.h"

namespace kiv {

class SiteManager;
class TunnelManager;

/// One share of one local site, from the user's confirmed request to its outcome: the site
/// started when it is stopped, then a quick link, or a hostname on the account's own domain (its
/// named tunnel found or made, the route saved and put in DNS, the connector started): a run whose
/// progress line is what the sheet says ("Starting Cloudflare Tunnel…"). Every step that
/// follows an await checks again that the site is still the one the user confirmed; nothing an
/// earlier step did is undone, so a tunnel it made is reused when the user tries again. Lives as
/// long as one share; the managers in its context outlive it.
class SiteSharingRun final : public Run
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteSharingRun)

public:
    struct Context
    {
        SiteManager *sites = nullptr;
        TunnelManager *tunnels = nullptr;
        /// Starts a stopped site, throwing its failure; none where the caller shares running sites only.
        std::function<QCoro::Task<>(Site site, CancellationToken cancel)> start;
    };

    /// A share the user has prepared and confirmed.
    struct Request
    {
        Site site;
        std::optional<QString> hostname; ///< none: a quick link
        QString tunnelID;                ///< the named tunnel chosen; empty: the site's own, made if needed
    };

    SiteSharingRun(Context context, Request request);

    const Request &request() const { return m_request; }
    /// The named tunnel of an own-domain share once it is settled, a new one included.
    const QString &tunnelID() const { return m_request.tunnelID; }

    /// The sessions started: one for a quick link or a hostname; none until the site is shared.
    const std::vector<TunnelSession> &sessions() const { return m_sessions; }

    /// Throws when a saved route of another site claims `hostname`; damaged saved routes claim
    /// no name.
    static void checkHostnameOwnership(const TunnelManager &tunnels, const QString &hostname,
                                       const QUuid &siteID);

Q_SIGNALS:
    /// The own-domain share's tunnel is settled: `tunnelID()` names it.
    void tunnelSettled();

private:
    QCoro::Task<> work() override;
    QCoro::Task<std::vector<TunnelSession>> share();
    QCoro::Task<std::vector<TunnelSession>> shareOwnDomain(QString hostname);
    QCoro::Task<QString> settleTunnel();
    Site currentSite() const;

    Context m_context;
    Request m_request;
    std::vector<TunnelSession> m_sessions;
};

} // namespace kiv
