#include <QFileInfo>

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "core/foundation/PerceivedText.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/sharing/TunnelManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::awaitOutcome;
using test::awaitWithin;
using test::waitUntil;

const TunnelSession *sessionPointerFor(const TunnelManager &manager, const QUuid &id)
{
    for (const TunnelSession &session : manager.tunnels()) {
        if (session.id == id) {
            return &session;
        }
    }
    return nullptr;
}

bool isAlive(int pid)
{
    const QByteArray stat = test::contentOf(QStringLiteral("/proc/%1/stat").arg(pid));
    return !stat.isEmpty() && !stat.contains(") Z ");
}

TEST(TunnelManagerQuick, SharesARunningSiteAtTheAddressTheClientPrinted)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("record=") + workspace.recordFile());
    qputenv("TUNNEL_ORIGIN_CERT", "/somewhere/cert.pem");
    qputenv("tunnel_lower_case", "kept");
    test::OriginServer origin(500);
    const Site site = test::siteOn(origin.port());
    TunnelManager &manager = workspace.manager();

    const TunnelSession started = awaitWithin(manager.startQuick(site));
    qunsetenv("TUNNEL_ORIGIN_CERT");
    qunsetenv("tunnel_lower_case");
    EXPECT_EQ(started.state, TunnelState::starting());
    EXPECT_EQ(started.kind, TunnelKind::quick);
    ASSERT_TRUE(waitUntil([&] { return sessionPointerFor(manager, started.id)->state.isRunning(); }));
    const TunnelSession *running = sessionPointerFor(manager, started.id);
    EXPECT_EQ(running->state.label(), QStringLiteral("Sharing"));
    EXPECT_EQ(running->publicURL, QUrl(QStringLiteral("https://plain-quiet-river-lake.trycloudflare.com")));
    EXPECT_EQ(manager.activeCount(), 1);

    const QString configuration = workspace.root().file(QStringLiteral("cloudflare/quick/empty.yml"));
    EXPECT_EQ(test::contentOf(configuration),
              QByteArray("# KIV quick tunnel. Kept separate from your cloudflared configuration.\n"));
    ASSERT_TRUE(waitUntil([&] { return workspace.recordedArguments().size() == 1; }));
    const std::vector<QStringList> runs = workspace.recordedArguments();
    EXPECT_EQ(runs[0], (QStringList{QStringLiteral("tunnel"), QStringLiteral("--no-autoupdate"),
                                    QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:0"),
                                    QStringLiteral("--config"), configuration, QStringLiteral("--url"),
                                    QStringLiteral("http://127.0.0.1:%1").arg(origin.port())}));
    const QStringList environment = workspace.lastEnvironment();
    EXPECT_FALSE(environment.filter(QStringLiteral("TUNNEL_ORIGIN_CERT")).size() > 0);
    EXPECT_TRUE(environment.contains(QStringLiteral("tunnel_lower_case=kept")));
    EXPECT_TRUE(QFileInfo::exists(started.logPath));

    // A second share of the same site gives the running session back and starts nothing.
    const TunnelSession again = awaitWithin(manager.startQuick(site));
    EXPECT_EQ(again.id, started.id);
    EXPECT_EQ(workspace.recordedArguments().size(), 1u);
}

TEST(TunnelManagerQuick, ClientExitingWithAFailureFailsTheSessionWithItsOutput)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("exit=1"));
    test::OriginServer origin;
    TunnelManager &manager = workspace.manager();
    std::vector<std::pair<QString, QString>> failures;
    QObject::connect(
        &manager, &TunnelManager::sessionFailed, &manager,
        [&failures](const QString &site, const QString &message) { failures.emplace_back(site, message); });

    const TunnelSession started = awaitWithin(manager.startQuick(test::siteOn(origin.port())));
    ASSERT_TRUE(waitUntil([&] { return sessionPointerFor(manager, started.id)->state.error().has_value(); }));
    const QString message = *sessionPointerFor(manager, started.id)->state.error();
    EXPECT_EQ(failures, (std::vector<std::pair<QString, QString>>{{QStringLiteral("Blog"), message}}))
        << "the activity log reports the failure with its sentence";
    EXPECT_TRUE(message.startsWith(QStringLiteral("Cloudflare Tunnel exited (1). ")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("failed to request quick Tunnel"))) << message.toStdString();
    EXPECT_FALSE(PerceivedText::hasControlCharacter(message)) << "one line, as `kiv shares` prints it";
    EXPECT_EQ(manager.lastError(), message);
    EXPECT_EQ(sessionPointerFor(manager, started.id)->state.label(), QStringLiteral("Needs attention"));
    EXPECT_EQ(manager.activeCount(), 0);
}

TEST(TunnelManagerQuick, RefusesASiteWhosePortDoesNotAnswer)
{
    test::TunnelWorkspace workspace;
    TunnelManager &manager = workspace.manager();
    EXPECT_EQ(awaitOutcome(manager.startQuick(test::siteOn(test::closedPort()))),
              QStringLiteral("Start the site locally before sharing it."));
    EXPECT_TRUE(manager.tunnels().empty());
    EXPECT_FALSE(QFileInfo::exists(workspace.root().file(QStringLiteral("cloudflare/quick/empty.yml"))));
    EXPECT_FALSE(manager.lastError().has_value());
}

TEST(TunnelManagerQuick, RefusesWhenTheClientIsNotInstalled)
{
    test::TunnelWorkspace workspace;
    test::OriginServer origin;
    TunnelManager manager(workspace.root(), workspace.path(QStringLiteral("missing/cloudflared")));
    EXPECT_FALSE(manager.isInstalled());
    EXPECT_EQ(awaitOutcome(manager.startQuick(test::siteOn(origin.port()))),
              QStringLiteral("Install Cloudflare Tunnel from Tools to share sites."));
}

TEST(TunnelManagerQuick, StoppingTheSiteStopsItsTunnel)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("record=") + workspace.recordFile());
    test::OriginServer origin;
    const Site site = test::siteOn(origin.port());
    TunnelManager &manager = workspace.manager();
    const TunnelSession started = awaitWithin(manager.startQuick(site));
    ASSERT_TRUE(waitUntil([&] { return sessionPointerFor(manager, started.id)->state.isRunning(); }));
    ASSERT_TRUE(waitUntil([&] { return workspace.recordedProcesses().size() == 1; }));
    const std::vector<int> processes = workspace.recordedProcesses();

    manager.stopSite(site.id);
    EXPECT_EQ(sessionPointerFor(manager, started.id)->state, TunnelState::stopped());
    EXPECT_FALSE(sessionPointerFor(manager, started.id)->publicURL.has_value());
    awaitWithin(SiteOwnedProcess::waitForPendingStops());
    EXPECT_FALSE(isAlive(processes[0]));
    EXPECT_EQ(manager.activeCount(), 0);
    EXPECT_FALSE(manager.lastError().has_value()) << "a stop is not an exit failure";

    // Sharing again makes a new session.
    const TunnelSession next = awaitWithin(manager.startQuick(site));
    EXPECT_NE(next.id, started.id);
    EXPECT_EQ(manager.tunnels().front().id, next.id);
}

TEST(TunnelManagerQuick, SecondStartWhileTheFirstChecksTheOriginIsRefusedAndAStopCancelsIt)
{
    test::TunnelWorkspace workspace;
    test::OriginServer origin;
    const Site site = test::siteOn(origin.port());
    TunnelManager &manager = workspace.manager();
    QCoro::Task<TunnelSession> first = manager.startQuick(site);
    EXPECT_EQ(awaitOutcome(manager.startQuick(site)),
              QStringLiteral("Sharing is already starting for this site."));
    manager.stopSite(site.id);
    EXPECT_EQ(awaitOutcome(std::move(first)), QStringLiteral("cancelled"));
    EXPECT_TRUE(manager.tunnels().empty());
}

TEST(TunnelManagerQuick, ConnectorWithoutAPublicAddressFailsAtTheConnectionDeadline)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("no-url"));
    test::OriginServer origin;
    TunnelManager &manager = workspace.manager();
    manager.connectionDeadline = std::chrono::milliseconds(1'500);
    const TunnelSession started = awaitWithin(manager.startQuick(test::siteOn(origin.port())));
    ASSERT_TRUE(waitUntil([&] { return sessionPointerFor(manager, started.id)->state.error().has_value(); }));
    EXPECT_EQ(
        sessionPointerFor(manager, started.id)->state.error(),
        QStringLiteral("Cloudflare has not established a connection. Check your network and the tunnel log, "
                       "then try again."));
}

TEST(TunnelManagerQuick, ReadinessFailureTurnsTheSessionBackToConnecting)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("ready=503"));
    test::OriginServer origin;
    TunnelManager &manager = workspace.manager();
    const TunnelSession started = awaitWithin(manager.startQuick(test::siteOn(origin.port())));
    // The registered connection makes it running; the next readiness answer (503) takes it back.
    ASSERT_TRUE(waitUntil([&] { return sessionPointerFor(manager, started.id)->state.isRunning(); }));
    ASSERT_TRUE(
        waitUntil([&] { return sessionPointerFor(manager, started.id)->state == TunnelState::starting(); }));
    EXPECT_FALSE(sessionPointerFor(manager, started.id)->publicURL.has_value());
}

TEST(TunnelManagerQuick, StoppingTheSiteLeavesAFailedShareFailedWhileStoppingEverythingStopsIt)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("exit=1"));
    test::OriginServer origin;
    const Site site = test::siteOn(origin.port());
    TunnelManager &manager = workspace.manager();
    const TunnelSession started = awaitWithin(manager.startQuick(site));
    ASSERT_TRUE(waitUntil([&] { return sessionPointerFor(manager, started.id)->state.error().has_value(); }));
    manager.stopSite(site.id);
    EXPECT_TRUE(sessionPointerFor(manager, started.id)->state.error().has_value());
    manager.stopAll();
    EXPECT_EQ(sessionPointerFor(manager, started.id)->state, TunnelState::stopped());
    EXPECT_TRUE(manager.lastError().has_value()) << "the failure stays reported";
}

} // namespace
} // namespace kiv
