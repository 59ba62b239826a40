// Quick tunnels: one running site at a random public address, with no account.
#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <qcoro/qcoronetworkreply.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/serving/SiteHealthDelegate.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

namespace {

constexpr int originIdleMilliseconds = 3'000;
constexpr auto originDeadline = std::chrono::seconds(60);

void requireShareable(const Site &site)
{
    if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(site)) {
        throw KIVError(*restriction);
    }
}

} // namespace

QCoro::Task<> TunnelManager::ensureOrigin(Site site)
{
    const KIVError notAnswering(QStringLiteral("Start the site locally before sharing it."));
    QNetworkAccessManager client;
    client.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request = SiteHealthDelegate::request(QUrl(site.originURL()));
    request.setTransferTimeout(originIdleMilliseconds);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(client.head(request),
                                                                    [](QNetworkReply *r) {
                                                                        r->abort();
                                                                        r->deleteLater();
                                                                    });
    if (!reply->isFinished()) {
        co_await NextSignal(reply.get(), &QNetworkReply::finished, originDeadline);
    }
    if (!reply->isFinished() || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        throw notAnswering;
    }
}

QCoro::Task<TunnelSession> TunnelManager::startQuick(Site site, CancellationToken cancel)
{
    requireShareable(site);
    WorkspaceCoexistence::require(m_root.path());
    for (const TunnelSession &existing : m_tunnels) {
        if (existing.siteID == site.id && existing.state.isActive()) {
            co_return existing;
        }
    }
    if (m_startingSites.contains(site.id)) {
        throw KIVError(QStringLiteral("Sharing is already starting for this site."));
    }
    const QUuid token = QUuid::createUuid();
    m_startingSites[site.id] = token;
    QPointer<TunnelManager> self(this);
    const QUuid siteID = site.id;
    // Removes this start's token on every way out, unless another start took the entry over.
    const auto release = [self, siteID, token] {
        if (!self) {
            return;
        }
        const auto entry = self->m_startingSites.find(siteID);
        if (entry != self->m_startingSites.end() && entry->second == token) {
            self->m_startingSites.erase(entry);
        }
    };
    try {
        const QString binary = cloudflared();
        co_await ensureOrigin(site);
        if (!self) {
            throw CancellationError();
        }
        const auto entry = m_startingSites.find(siteID);
        if (cancel.isCancelled() || entry == m_startingSites.end() || entry->second != token) {
            throw CancellationError();
        }
        requireShareable(site);
        const QString folder = KIVPaths::ensureDirectory(cloudflareFolder() + QStringLiteral("/quick"));
        const QString configuration = folder + QStringLiteral("/empty.yml");
        FileCommit::writeAtomically(configuration, TunnelConfiguration::quickConfiguration.toUtf8(), 0600);

        TunnelSession created{
            .id = QUuid::createUuid(),
            .siteID = site.id,
            .siteName = site.name,
            .kind = TunnelKind::quick,
            .state = TunnelState::starting(),
            .publicURL = std::nullopt,
            .startedAt = QDateTime::currentDateTimeUtc(),
            .logPath = {},
        };
        created.logPath = newLogPath(created.id);
        m_tunnels.insert(m_tunnels.begin(), created);
        Q_EMIT changed();
        const QStringList arguments{QStringLiteral("tunnel"),    QStringLiteral("--no-autoupdate"),
                                    QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--config"),  configuration,
                                    QStringLiteral("--url"),     site.originURL()};
        try {
            launch(binary, arguments, created, folder);
        } catch (const std::exception &error) {
            fail(created.id, describeError(error));
            throw;
        }
        release();
        co_return created;
    } catch (...) {
        release();
        throw;
    }
}

} // namespace kiv
