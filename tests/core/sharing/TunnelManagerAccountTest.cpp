#include <QFileInfo>

#include <gtest/gtest.h>

#include "TunnelTestSupport.h"
#include "core/sharing/TunnelManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::awaitOutcome;
using test::awaitWithin;
using test::waitUntil;

TEST(TunnelManagerAccount, LoginMovesTheCertificateIntoPlaceForTheOwnerOnly)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("record=") + workspace.recordFile());
    qputenv("TUNNEL_TOKEN", "inherited");
    TunnelManager &manager = workspace.manager();
    EXPECT_FALSE(manager.accountConnected());
    awaitWithin(manager.login());
    qunsetenv("TUNNEL_TOKEN");

    const QString certificate = manager.certificatePath();
    EXPECT_TRUE(manager.accountConnected());
    EXPECT_FALSE(manager.isAuthenticating());
    EXPECT_EQ(test::modeOf(certificate), 0600u);
    EXPECT_EQ(test::modeOf(QFileInfo(certificate).path()), 0700u);
    const QString home = workspace.root().file(QStringLiteral("cloudflare/login-home"));
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/.cloudflared/cert.pem")));
    EXPECT_EQ(workspace.recordedArguments().back(),
              (QStringList{QStringLiteral("tunnel"), QStringLiteral("login")}));
    const QStringList environment = workspace.lastEnvironment();
    EXPECT_TRUE(environment.contains(QStringLiteral("HOME=") + home));
    EXPECT_TRUE(environment.filter(QStringLiteral("TUNNEL_TOKEN")).isEmpty());

    // With the certificate in place nothing runs again.
    awaitWithin(manager.login());
    EXPECT_EQ(workspace.recordedArguments().size(), 1u);
}

TEST(TunnelManagerAccount, LoginWithoutACertificateOrWithAFailingClientReportsWhy)
{
    struct Case
    {
        const char *label;
        QString behaviour;
        QString message;
    };
    const Case cases[] = {
        {"closed browser", QStringLiteral("login=none"),
         QStringLiteral("Cloudflare did not save an account certificate. Complete the browser authorization "
                        "and try again.")},
        {"client failure", QStringLiteral("fail=error: the authorization was refused"),
         QStringLiteral("error: the authorization was refused")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::TunnelWorkspace workspace;
        test::StandInBehaviour behaviour(c.behaviour);
        TunnelManager &manager = workspace.manager();
        EXPECT_EQ(awaitOutcome(manager.login()), c.message);
        EXPECT_FALSE(manager.accountConnected());
        EXPECT_FALSE(manager.isAuthenticating());
        EXPECT_EQ(manager.lastError(), c.message);
    }
}

TEST(TunnelManagerAccount, ShutDownCancelsALoginInProgress)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("login=wait,record=") + workspace.recordFile());
    TunnelManager &manager = workspace.manager();
    QCoro::Task<> login = manager.login();
    ASSERT_TRUE(waitUntil([&] { return workspace.recordedProcesses().size() == 1; }));
    // A second request opens no second authorization.
    EXPECT_EQ(awaitOutcome(manager.login()), QStringLiteral("ok"));
    awaitWithin(manager.cancelAndWait());
    EXPECT_EQ(awaitOutcome(std::move(login)), QStringLiteral("cancelled"));
    EXPECT_FALSE(manager.isAuthenticating());
    EXPECT_EQ(workspace.recordedProcesses().size(), 1u);
}

TEST(TunnelManagerAccount, CreatesANamedTunnelAndRoutesItsHostname)
{
    test::TunnelWorkspace workspace;
    const QString id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    test::StandInBehaviour behaviour(QStringLiteral("dns-exists=taken.example.com,tunnel-id=") + id);
    TunnelManager &manager = workspace.manager();
    EXPECT_EQ(awaitOutcome(manager.createNamed(QStringLiteral("preview"))),
              QStringLiteral("Connect your Cloudflare account first."));
    awaitWithin(manager.login());

    for (const QString &name : {QStringLiteral("-lead"), QString(64, QLatin1Char('a')), QStringLiteral("a.b"),
                                QStringLiteral("a b")}) {
        EXPECT_EQ(awaitOutcome(manager.createNamed(name)),
                  QStringLiteral("Use a tunnel name with up to 63 letters, numbers, and hyphens."));
    }
    const NamedTunnel created = awaitWithin(manager.createNamed(QString(63, QLatin1Char('b'))));
    EXPECT_EQ(created.id, id);
    EXPECT_EQ(test::modeOf(created.credentialsPath), 0600u);
    EXPECT_TRUE(
        created.credentialsPath.startsWith(workspace.root().file(QStringLiteral("cloudflare/credentials/"))));
    workspace.reload();
    ASSERT_EQ(workspace.manager().namedTunnels().size(), 1u);
    EXPECT_EQ(workspace.manager().namedTunnels()[0], created);

    TunnelManager &reloaded = workspace.manager();
    EXPECT_EQ(awaitOutcome(reloaded.routeDNS(QStringLiteral("taken.example.com"), id)),
              QStringLiteral(
                  "Failed to add route: code: 1003, reason: Failed to create record taken.example.com with "
                  "err An A, AAAA, or CNAME record with that host already exists."));
    EXPECT_TRUE(reloaded.lastError().has_value());
    awaitWithin(reloaded.routeDNS(QStringLiteral("free.example.com"), id));
    EXPECT_FALSE(reloaded.lastError().has_value());
    EXPECT_EQ(
        awaitOutcome(reloaded.routeDNS(QStringLiteral("free.example.com"), QStringLiteral("not-a-uuid"))),
        QStringLiteral("Enter a valid tunnel UUID."));
}

TEST(TunnelManagerAccount, DamagedSavedListIsPreservedAndRefusesWrites)
{
    test::TunnelWorkspace workspace;
    const QString file = workspace.root().file(QStringLiteral("cloudflare/named-tunnels.json"));
    test::writeFileKeepingMode(file, "[{not json");
    test::writeFileKeepingMode(workspace.root().file(QStringLiteral("cloudflare/cert.pem")), "account");
    TunnelManager &manager = workspace.manager();
    EXPECT_TRUE(manager.namedConfigurationDamaged());
    EXPECT_TRUE(manager.namedTunnels().empty());
    EXPECT_EQ(manager.lastError(),
              QStringLiteral("KIV could not read saved tunnel information. The file was preserved."));
    EXPECT_EQ(awaitOutcome(manager.createNamed(QStringLiteral("preview"))),
              QStringLiteral("Restore the saved named-tunnels.json file before creating a tunnel."));
    EXPECT_EQ(test::contentOf(file), QByteArray("[{not json"));
}

// The client leaves a credentials file that ends inside its secret: the parser's message would
// quote that secret.
TEST(TunnelManagerAccount, CreatedTunnelWithDamagedCredentialsIsRefusedWithoutQuotingThem)
{
    test::TunnelWorkspace workspace;
    test::StandInBehaviour behaviour(QStringLiteral("damaged"));
    TunnelManager &manager = workspace.manager();
    awaitWithin(manager.login());
    const QString refusal =
        QStringLiteral("Cloudflare created the tunnel but its credentials could not be read. "
                       "Check your Cloudflare dashboard before trying again.");
    EXPECT_EQ(awaitOutcome(manager.createNamed(QStringLiteral("preview"))), refusal);
    EXPECT_EQ(manager.lastError(), refusal);
    EXPECT_TRUE(manager.namedTunnels().empty());
}

} // namespace
} // namespace kiv
