#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/RunCompletion.h"
#include "core/sharing/TunnelSession.h"
#include "core/sites/Site.h"

namespace kiv {

class SiteManager;
class TunnelManager;

/// One share of one local site, from the user's confirmed request to its outcome: the site
/// started when it is stopped, then a quick link, or a hostname on the account's own domain (its
/// named tunnel found or made, the route saved and put in DNS, the connector started). It says
/// what it does now, can be cancelled, and sends one `finished` when it is over. Every step that
/// follows an await checks again that the site is still the one the user confirmed; nothing an
/// earlier step did is undone, so a tunnel it made is reused when the user tries again. Lives as
/// long as one share; the managers in its context outlive it.
class SiteSharingRun final : public QObject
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

    struct Outcome
    {
        /// The sessions started: one for a quick link or a hostname; none when the run failed.
        std::vector<TunnelSession> sessions;
        /// Why the run ended early (CancellationError when cancelled); none when the site is shared.
        std::exception_ptr failure;
    };

    SiteSharingRun(Context context, Request request);

    const Request &request() const { return m_request; }
    const CancellationToken &cancellation() const { return m_cancel; }
    void cancel() { m_cancel.cancel(); }

    /// What the run does now, as the sheet says it ("Starting Cloudflare Tunnel…"); none before it
    /// begins and once it is over.
    const std::optional<QString> &progress() const { return m_progress; }
    /// The named tunnel of an own-domain share once it is settled, a new one included.
    const QString &tunnelID() const { return m_request.tunnelID; }

    /// How the run ended; none while it runs.
    const std::optional<Outcome> &outcome() const { return m_outcome; }

    /// Runs the share to its outcome; call once. Throws the failure the outcome records.
    QCoro::Task<> run();
    /// Returns once the run has finished (at once when it has).
    QCoro::Task<> wait();

    /// Throws when a saved route of another site claims `hostname`; damaged saved routes claim
    /// no name.
    static void checkHostnameOwnership(const TunnelManager &tunnels, const QString &hostname,
                                       const QUuid &siteID);

Q_SIGNALS:
    void progressChanged();
    /// The own-domain share's tunnel is settled: `tunnelID()` names it.
    void tunnelSettled();
    void finished();

private:
    QCoro::Task<std::vector<TunnelSession>> share();
    QCoro::Task<std::vector<TunnelSession>> shareOwnDomain(QString hostname);
    QCoro::Task<QString> settleTunnel();
    Site currentSite() const;
    void setProgress(std::optional<QString> text);
    void finish(std::vector<TunnelSession> sessions, std::exception_ptr failure);

    Context m_context;
    Request m_request;
    CancellationToken m_cancel;
    std::optional<QString> m_progress;
    std::optional<Outcome> m_outcome;
    RunCompletion m_completion;
};

} // namespace kiv
