#include <signal.h>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/sharing/TunnelManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::awaitOutcome;
using test::awaitWithin;
using test::waitUntil;

const QString tunnelID = QStringLiteral("6FF42AE2-765D-4ADF-8112-31C55C1551EF");

QByteArray credentials(const QString &id)
{
    return QStringLiteral(
               R"({"AccountTag":"0123456789abcdef0123456789abcdef","TunnelSecret":"c2VjcmV0","TunnelID":"%1"})")
        .arg(id)
        .toUtf8();
}

bool allRunning(const TunnelManager &manager, const std::vector<TunnelSession> &sessions)
{
    for (const TunnelSession &wanted : sessions) {
        for (const TunnelSession &session : manager.tunnels()) {
            if (session.id == wanted.id && !session.state.isRunning()) {
                return false;
            }
        }
    }
    return true;
}

const TunnelSession &sessionFor(const TunnelManager &manager, const QUuid &id)
{
    for (const TunnelSession &session : manager.tunnels()) {
        if (session.id == id) {
            return session;
        }
    }
    throw std::runtime_error("no such session");
}

/// The token of a dashboard connector: base64 of {"a", "t", "s"}.
QString connectorToken(const QString &id)
{
    return QString::fromLatin1(
        QStringLiteral(
            R"({"a":"0123456789abcdef0123456789abcdef","t":"%1","s":"c2VjcmV0LXNlY3JldC1zZWNyZXQ="})")
            .arg(id)
            .toUtf8()
            .toBase64());
}

TEST(TunnelManagerGroups, NamedTunnelServesTwoSitesFromOneExactConfiguration)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("record=") + workspace.recordFile());
    test::OriginServer blog;
    test::OriginServer shop;
    const QString chosen = workspace.path(QStringLiteral("Downloads/tunnel \"main\".json"));
    test::writeFileKeepingMode(chosen, credentials(tunnelID));
    TunnelManager &manager = workspace.manager();

    EXPECT_EQ(test::outcome([&] {
                  manager.importNamed(QStringLiteral("Main"), workspace.path(QStringLiteral("missing.json")));
              }),
              QStringLiteral("Choose the named tunnel's JSON credentials file."));
    EXPECT_EQ(test::outcome([&] { manager.importNamed(QStringLiteral("  "), chosen); }),
              QStringLiteral("Give this tunnel a name."));
    const NamedTunnel saved = manager.importNamed(QStringLiteral("Main"), chosen);
    EXPECT_EQ(saved.id, tunnelID.toLower());
    const QString copy =
        workspace.root().file(QStringLiteral("cloudflare/credentials/") + tunnelID.toLower() + ".json");
    EXPECT_EQ(saved.credentialsPath, copy);
    EXPECT_EQ(test::contentOf(copy), credentials(tunnelID));
    EXPECT_EQ(test::modeOf(copy), 0600u);
    EXPECT_EQ(test::modeOf(QFileInfo(copy).path()), 0700u);
    EXPECT_EQ(manager.importNamed(QStringLiteral("Renamed"), chosen).name, QStringLiteral("Main"));

    const std::vector<TunnelManager::RouteOrigin> routes{
        {test::siteOn(blog.port(), QStringLiteral("Blog")), QStringLiteral("blog.example.com")},
        {test::siteOn(shop.port(), QStringLiteral("Shop")), QStringLiteral("shop.example.com")}};
    const std::vector<TunnelSession> sessions =
        awaitWithin(manager.startNamed(routes, tunnelID.toUpper(), copy));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].siteName, QStringLiteral("Blog"));
    EXPECT_EQ(sessions[0].kind, TunnelKind::named);
    EXPECT_EQ(sessions[0].logPath, sessions[1].logPath);
    EXPECT_EQ(manager.tunnels().front().id, sessions[1].id) << "newest first";

    const QString configuration =
        workspace.root().file(QStringLiteral("cloudflare/configurations/") +
                              sessions[0].id.toString(QUuid::WithoutBraces).toUpper() + ".yml");
    EXPECT_EQ(QString::fromUtf8(test::contentOf(configuration)),
              QStringLiteral("tunnel: ") + tunnelID.toLower() +
                  QStringLiteral("\n"
                                 "credentials-file: \"") +
                  copy +
                  QStringLiteral("\"\n"
                                 "ingress:\n"
                                 "  - hostname: blog.example.com\n"
                                 "    service: http://127.0.0.1:%1\n"
                                 "  - hostname: shop.example.com\n"
                                 "    service: http://127.0.0.1:%2\n"
                                 "  - service: http_status:404")
                      .arg(blog.port())
                      .arg(shop.port()));
    EXPECT_EQ(test::modeOf(configuration), 0600u);
    ASSERT_TRUE(waitUntil([&] { return workspace.recordedArguments().size() == 1; }));
    EXPECT_EQ(
        workspace.recordedArguments()[0],
        (QStringList{QStringLiteral("tunnel"), QStringLiteral("--no-autoupdate"), QStringLiteral("--metrics"),
                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--config"), configuration,
                     QStringLiteral("run"), tunnelID.toLower()}));

    ASSERT_TRUE(waitUntil([&] { return allRunning(manager, sessions); }));
    EXPECT_EQ(sessionFor(manager, sessions[1].id).publicURL,
              QUrl(QStringLiteral("https://shop.example.com")));

    // The tunnel is reserved while it shares.
    EXPECT_EQ(awaitOutcome(manager.startNamed(routes, tunnelID, copy)),
              QStringLiteral(
                  "This named tunnel is already sharing. Stop it before starting a different route set."));
    EXPECT_EQ(test::outcome([&] { manager.saveRoutes(tunnelID, {}); }),
              QStringLiteral("Stop this tunnel before editing its saved routes."));

    // Stopping the first route relaunches the connector for the other under the same name.
    manager.stop(sessions[0].id);
    EXPECT_EQ(sessionFor(manager, sessions[0].id).state, TunnelState::stopped());
    EXPECT_EQ(sessionFor(manager, sessions[1].id).state, TunnelState::starting());
    ASSERT_TRUE(waitUntil([&] { return workspace.recordedArguments().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return sessionFor(manager, sessions[1].id).state.isRunning(); }));
    EXPECT_FALSE(
        QString::fromUtf8(test::contentOf(configuration)).contains(QLatin1String("blog.example.com")));
    EXPECT_EQ(sessionFor(manager, sessions[0].id).state, TunnelState::stopped());

    // The last route ends the group and frees the tunnel.
    manager.stop(sessions[1].id);
    EXPECT_EQ(sessionFor(manager, sessions[1].id).state, TunnelState::stopped());
    EXPECT_EQ(test::outcome([&] { manager.saveRoutes(tunnelID, {}); }), QStringLiteral("ok"));
}

TEST(TunnelManagerGroups, PublishingSavesTheRoutesFirstAndStopsAtTheFirstHostnameNotRouted)
{
    test::TunnelWorkspace workspace;
    const QString id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    test::StandInBehaviour behaviour(QStringLiteral("dns-exists=shop.example.com,tunnel-id=") + id);
    test::OriginServer blog;
    test::OriginServer shop;
    TunnelManager &manager = workspace.manager();
    awaitWithin(manager.login());
    const NamedTunnel tunnel = awaitWithin(manager.createNamed(QStringLiteral("preview")));
    const std::vector<TunnelManager::RouteOrigin> origins{
        {test::siteOn(blog.port(), QStringLiteral("Blog")), QStringLiteral("blog.example.com")},
        {test::siteOn(shop.port(), QStringLiteral("Shop")), QStringLiteral("shop.example.com")}};
    std::vector<TunnelRoute> routes;
    for (const TunnelManager::RouteOrigin &origin : origins) {
        routes.push_back({.id = QUuid::createUuid(), .siteID = origin.site.id, .hostname = origin.hostname});
    }

    EXPECT_EQ(awaitOutcome(manager.publishNamed(tunnel, routes, origins, true)),
              QStringLiteral(
                  "Failed to add route: code: 1003, reason: Failed to create record shop.example.com with "
                  "err An A, AAAA, or CNAME record with that host already exists."));
    ASSERT_EQ(manager.namedTunnels().size(), 1u);
    EXPECT_EQ(manager.namedTunnels()[0].routes, routes) << "saved before any record is made";
    EXPECT_TRUE(manager.tunnels().empty()) << "no tunnel runs without its records";

    const std::vector<TunnelSession> sessions =
        awaitWithin(manager.publishNamed(tunnel, routes, origins, false));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].siteName, QStringLiteral("Blog"));
    EXPECT_EQ(sessions[1].siteName, QStringLiteral("Shop"));
    ASSERT_TRUE(waitUntil([&] { return allRunning(manager, sessions); }));
    for (const TunnelSession &session : sessions) {
        manager.stop(session.id);
    }
}

// The group keeps the first route's session ID as its connector's name after that route left it.
TEST(TunnelManagerGroups, StoppingAStoppedFirstRouteAgainLeavesTheOtherRouteSharing)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("record=") + workspace.recordFile());
    test::OriginServer blog;
    test::OriginServer shop;
    const QString chosen = workspace.path(QStringLiteral("tunnel.json"));
    test::writeFileKeepingMode(chosen, credentials(tunnelID));
    TunnelManager &manager = workspace.manager();
    const QString copy = manager.importNamed(QStringLiteral("Main"), chosen).credentialsPath;
    const std::vector<TunnelManager::RouteOrigin> routes{
        {test::siteOn(blog.port(), QStringLiteral("Blog")), QStringLiteral("blog.example.com")},
        {test::siteOn(shop.port(), QStringLiteral("Shop")), QStringLiteral("shop.example.com")}};
    const std::vector<TunnelSession> sessions = awaitWithin(manager.startNamed(routes, tunnelID, copy));
    ASSERT_TRUE(waitUntil([&] { return allRunning(manager, sessions); }));

    manager.stop(sessions[0].id);
    ASSERT_TRUE(waitUntil([&] { return workspace.recordedArguments().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return sessionFor(manager, sessions[1].id).state.isRunning(); }));
    const int relaunched = workspace.recordedProcesses().back();

    manager.stop(sessions[0].id);
    // A stop under way ends only once its process tree has exited and been reaped.
    ASSERT_TRUE(waitUntil([] { return !SiteOwnedProcess::hasPendingStops(); }));
    EXPECT_EQ(sessionFor(manager, sessions[0].id).state, TunnelState::stopped());
    EXPECT_TRUE(sessionFor(manager, sessions[1].id).state.isRunning());
    EXPECT_EQ(::kill(relaunched, 0), 0) << "the connector of the other route still runs";

    manager.stop(sessions[1].id);
    EXPECT_EQ(sessionFor(manager, sessions[1].id).state, TunnelState::stopped());
    const std::vector<TunnelSession> again = awaitWithin(manager.startNamed(routes, tunnelID, copy));
    ASSERT_TRUE(waitUntil([&] { return allRunning(manager, again); }));
    manager.stopAll();
}

TEST(TunnelManagerGroups, ImportRefusesDamagedCredentialsWithoutQuotingThem)
{
    test::TunnelWorkspace workspace;
    TunnelManager &manager = workspace.manager();
    const QByteArray whole = credentials(tunnelID);
    const struct
    {
        const char *label;
        QByteArray content;
    } cases[] = {
        {"ends inside the secret", whole.left(whole.indexOf("c2VjcmV0") + 8)},
        {"a control character inside the secret",
         QByteArray(whole).insert(whole.indexOf("c2VjcmV0") + 4, "\x01")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString file = workspace.path(QStringLiteral("damaged.json"));
        test::writeFileKeepingMode(file, c.content);
        const QString refusal = test::outcome([&] { manager.importNamed(QStringLiteral("Main"), file); });
        EXPECT_EQ(refusal, QStringLiteral("Choose the named tunnel's JSON credentials file."));
    }
    EXPECT_TRUE(manager.namedTunnels().empty());
}

TEST(TunnelManagerGroups, GroupStartRefusesRepeatedHostnamesAndBadCredentials)
{
    test::TunnelWorkspace workspace;
    test::OriginServer origin;
    const QString file = workspace.path(QStringLiteral("credentials.json"));
    test::writeFileKeepingMode(file, credentials(tunnelID));
    TunnelManager &manager = workspace.manager();
    const Site site = test::siteOn(origin.port());
    const std::vector<TunnelManager::RouteOrigin> twice{
        {site, QStringLiteral("a.example.com")},
        {test::siteOn(origin.port()), QStringLiteral("a.example.com")}};
    EXPECT_EQ(awaitOutcome(manager.startNamed(twice, tunnelID, file)),
              QStringLiteral("Select at least one site and distinct public hostnames."));
    const std::vector<TunnelManager::RouteOrigin> one{{site, QStringLiteral("a.example.com")}};
    EXPECT_EQ(awaitOutcome(manager.startNamed(one, QUuid::createUuid().toString(QUuid::WithoutBraces), file)),
              QStringLiteral(
                  "The credentials file must be a Cloudflare tunnel JSON file matching this tunnel UUID."));
    const std::vector<TunnelManager::RouteOrigin> upper{{site, QStringLiteral("A.example.com")}};
    EXPECT_TRUE(awaitOutcome(manager.startNamed(upper, tunnelID, file))
                    .startsWith(QLatin1String("Enter a public hostname")));
    EXPECT_TRUE(manager.tunnels().empty());
}

TEST(TunnelManagerGroups, DashboardConnectorGetsItsTokenByFileOnly)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("record=") + workspace.recordFile());
    test::OriginServer origin;
    const Site site = test::siteOn(origin.port());
    TunnelManager &manager = workspace.manager();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString token = connectorToken(id.toUpper());
    test::OriginServer other;
    const Site admin = test::siteOn(other.port(), QStringLiteral("Admin"));
    const std::vector<TunnelRoute> routes{
        {QUuid::createUuid(), site.id, QStringLiteral("app.example.com")},
        {QUuid::createUuid(), admin.id, QStringLiteral("admin.example.com")}};

    EXPECT_EQ(test::outcome([&] {
                  manager.importToken(QStringLiteral("Office"),
                                      QStringLiteral("cloudflared service install ") + token, routes);
              }),
              QStringLiteral("Paste only the Cloudflare connector token, without the installation command."));
    const RemoteTunnel saved = manager.importToken(QStringLiteral("Office"), token, routes);
    EXPECT_EQ(saved.id, id.toLower());
    EXPECT_EQ(test::contentOf(saved.tokenFile), token.toUtf8());
    EXPECT_EQ(test::modeOf(saved.tokenFile), 0600u);
    EXPECT_EQ(test::modeOf(QFileInfo(saved.tokenFile).path()), 0700u);
    EXPECT_FALSE(test::contentOf(workspace.root().file(QStringLiteral("cloudflare/remote-tunnels.json")))
                     .contains(token.toUtf8()));

    EXPECT_EQ(
        awaitOutcome(manager.startRemote(saved, {site, admin}, false)),
        QStringLiteral("Review and accept this tunnel's Cloudflare dashboard routing before starting it."));
    EXPECT_EQ(awaitOutcome(manager.startRemote(saved, {site}, true)),
              QStringLiteral("A site associated with this connector is no longer linked."));
    const std::vector<TunnelSession> sessions = awaitWithin(manager.startRemote(saved, {site, admin}, true));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].kind, TunnelKind::remote);
    ASSERT_TRUE(waitUntil([&] { return allRunning(manager, sessions); }));

    ASSERT_TRUE(waitUntil([&] { return workspace.recordedProcesses().size() == 1; }));
    const std::vector<int> processes = workspace.recordedProcesses();
    const QByteArray commandLine = test::contentOf(QStringLiteral("/proc/%1/cmdline").arg(processes[0]));
    EXPECT_TRUE(commandLine.contains(QByteArray("--token-file")));
    EXPECT_TRUE(commandLine.contains(saved.tokenFile.toUtf8()));
    EXPECT_FALSE(commandLine.contains(token.toUtf8()));
    const QString configuration = workspace.recordedArguments()[0][5];
    EXPECT_EQ(test::contentOf(configuration), QByteArray("# Cloudflare dashboard-managed connector. Local "
                                                         "route entries do not override remote ingress.\n"));
    EXPECT_FALSE(test::contentOf(sessions[0].logPath).contains(token.toUtf8()));

    EXPECT_EQ(test::outcome([&] { manager.removeRemote(saved.id); }),
              QStringLiteral("Stop this connector before removing its saved token."));
    // One route of a dashboard-managed connector stops the whole connector.
    manager.stop(sessions[0].id);
    for (const TunnelSession &each : sessions) {
        EXPECT_EQ(sessionFor(manager, each.id).state, TunnelState::stopped());
    }
    manager.removeRemote(saved.id);
    EXPECT_FALSE(QFileInfo::exists(saved.tokenFile));
    EXPECT_TRUE(manager.remoteTunnels().empty());
}

TEST(TunnelManagerGroups, RemovingAConnectorWhoseTokenLeadsOutsideTheTokenFolderKeepsEverything)
{
    test::TunnelWorkspace workspace;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString certificate = workspace.root().file(QStringLiteral("cloudflare/cert.pem"));
    test::writeFileKeepingMode(certificate, "account");
    test::writeFileKeepingMode(
        workspace.root().file(QStringLiteral("cloudflare/remote-tunnels.json")),
        QStringLiteral(R"([{"id":"%1","name":"Office","routes":[],"tokenFile":"%2"}])")
            .arg(id, workspace.root().file(QStringLiteral("cloudflare/tokens/../cert.pem")))
            .toUtf8());
    TunnelManager &manager = workspace.manager();
    ASSERT_EQ(manager.remoteTunnels().size(), 1u);
    EXPECT_EQ(test::outcome([&] { manager.removeRemote(id); }),
              QStringLiteral("The token file is outside KIV's private token directory and was preserved."));
    EXPECT_EQ(test::contentOf(certificate), QByteArray("account"));
    EXPECT_EQ(manager.remoteTunnels().size(), 1u);
}

} // namespace
} // namespace kiv
