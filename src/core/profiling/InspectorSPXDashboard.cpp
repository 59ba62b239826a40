// A site's SPX dashboard: SPX's web interface served by the runtime's PHP on a loopback port,
// reachable only with the site's key.
#include "core/profiling/InspectorSPX.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr int firstPort = 39000;
constexpr int portCount = 1000;
constexpr int readinessProbes = 60;
constexpr auto probePause = std::chrono::milliseconds(50);
constexpr int probeTimeoutMilliseconds = 1'000;
/// The reply is abandoned a little after its own transfer time-out, should that never fire.
constexpr auto replyDeadline = std::chrono::milliseconds(1'500);
/// SPX's pages are small; a longer answer is not read whole.
constexpr qint64 largestProbeBody = 4'000'000;

const QByteArray routerScript =
    "<?php http_response_code(403); echo 'Open the authenticated dashboard from KIV.';";

/// A free dashboard port, tried in a random order so that two dashboards rarely race for one.
int freeDashboardPort()
{
    std::vector<int> ports(portCount);
    std::iota(ports.begin(), ports.end(), firstPort);
    QRandomGenerator *random = QRandomGenerator::system();
    for (std::size_t index = ports.size() - 1; index > 0; --index) {
        std::swap(ports[index], ports[random->bounded(static_cast<quint32>(index + 1))]);
    }
    for (const int port : ports) {
        if (SitePort::isAvailable(port)) {
            return port;
        }
    }
    throw KIVError(QStringLiteral("No loopback port is available for the SPX dashboard."));
}

/// Whether the dashboard answers 200 with a page of SPX's.
QCoro::Task<bool> answersAsSPX(QNetworkAccessManager *client, QUrl url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(probeTimeoutMilliseconds);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(client->get(request),
                                                                    [](QNetworkReply *r) {
                                                                        r->abort();
                                                                        r->deleteLater();
                                                                    });
    if (!reply->isFinished()) {
        co_await NextSignal(reply.get(), &QNetworkReply::finished, replyDeadline);
    }
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        co_return false;
    }
    co_return QString::fromUtf8(reply->read(largestProbeBody)).contains(QLatin1String("SPX"));
}

} // namespace

void InspectorSPX::stopDashboard()
{
    m_dashboardGeneration = QUuid::createUuid();
    if (m_dashboard) {
        m_dashboard->stop();
        // Deleted later: the stop may come from inside one of the process's own callbacks.
        m_dashboard.release()->deleteLater();
    }
    setDashboard(std::nullopt, std::nullopt);
}

QCoro::Task<QUrl> InspectorSPX::startDashboard(RuntimeInstallation runtime, QUuid site,
                                               CancellationToken cancel)
{
    if (m_dashboardSiteID == site && m_dashboardURL && m_dashboard && m_dashboard->isRunning()) {
        co_return *m_dashboardURL;
    }
    stopDashboard();
    const std::optional<QString> extension = installedExtension(runtime);
    if (!extension) {
        throw KIVError(QStringLiteral("Install SPX for this PHP runtime first."));
    }
    QCoro::Task<QUrl> running = runDashboard(std::move(runtime), site, *extension, std::move(cancel));
    co_return co_await std::move(running);
}

QCoro::Task<QUrl> InspectorSPX::runDashboard(RuntimeInstallation runtime, QUuid site, QString extension,
                                             CancellationToken cancel)
{
    const int port = freeDashboardPort();
    const QUuid generation = QUuid::createUuid();
    m_dashboardGeneration = generation;

    const QString folder = KIVPaths::ensureDirectory(m_root.file(QStringLiteral("profiling/spx/dashboard")));
    const QString router = folder + QStringLiteral("/router.php");
    FileCommit::writeAtomically(router, routerScript, 0600);

    m_dashboard = std::make_unique<SiteOwnedProcess>();
    QPointer<InspectorSPX> self(this);
    m_dashboard->setOnExit([self, generation](std::int32_t status) {
        if (!self || self->m_dashboardGeneration != generation) {
            return;
        }
        if (self->m_dashboard) {
            self->m_dashboard.release()->deleteLater();
        }
        self->setDashboard(std::nullopt, std::nullopt);
        self->m_installer.state().setError(QStringLiteral("SPX dashboard stopped with status ") +
                                           QString::number(status) + u'.');
    });

    try {
        QStringList arguments{QStringLiteral("-n")};
        arguments << webArguments(m_root, site, extension);
        arguments << QStringLiteral("-S") << QStringLiteral("127.0.0.1:") + QString::number(port) << router;
        SiteOwnedProcess::Launch launch;
        launch.executable = runtime.executablePath;
        launch.arguments = arguments;
        launch.directory = folder;
        launch.logPath = QStringLiteral("/dev/null");
        m_dashboard->start(launch);

        QUrl url(QStringLiteral("http://127.0.0.1:") + QString::number(port) + u'/');
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("SPX_KEY"), key(m_root, site));
        query.addQueryItem(QStringLiteral("SPX_UI_URI"), QStringLiteral("/"));
        url.setQuery(query);

        QNetworkAccessManager client;
        // The dashboard is on loopback; no proxy from the environment may see its key.
        client.setProxy(QNetworkProxy::NoProxy);
        for (int probe = 1;; ++probe) {
            cancel.throwIfCancelled();
            if (!self) {
                throw CancellationError();
            }
            if (m_dashboardGeneration != generation || !m_dashboard || !m_dashboard->isRunning()) {
                throw KIVError(QStringLiteral("SPX's local dashboard could not start."));
            }
            QCoro::Task<bool> probing = answersAsSPX(&client, url);
            const bool ready = co_await std::move(probing);
            if (!self) {
                throw CancellationError();
            }
            if (ready && m_dashboardGeneration == generation) {
                setDashboard(url, site);
                co_return url;
            }
            QCoro::Task<> pausing = QCoro::sleepFor(probePause);
            co_await std::move(pausing);
            cancel.throwIfCancelled();
            if (probe >= readinessProbes) {
                throw KIVError(QStringLiteral("SPX's local dashboard did not become ready."));
            }
        }
    } catch (...) {
        if (self && self->m_dashboardGeneration == generation) {
            self->stopDashboard();
        }
        throw;
    }
}

} // namespace kiv
