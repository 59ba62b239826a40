#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "TunnelTestSupport.h"
#include "core/control/ControlRouter.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteTestSupport.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using front::ControlRequest;
using front::ControlResponse;
using Arguments = std::map<std::string, std::string>;

/// The sharing words of a router over a real site manager, with the stand-in tunnel client.
class ControlRouterSharing : public ::testing::Test
{
protected:
    ControlRouterSharing()
        : m_tunnels(m_workspace.root(), QString::fromUtf8(test::tunnelStandInProgram))
        , m_router(&m_workspace.manager(), nullptr, nullptr, nullptr, nullptr)
    {
        m_tunnels.readinessInterval = std::chrono::milliseconds(200);
        m_router.setTunnelManager(&m_tunnels);
    }
    ~ControlRouterSharing() override { test::awaitWithin(m_tunnels.cancelAndWait()); }

    ControlResponse handle(const std::string &command, Arguments arguments = {})
    {
        return test::awaitWithin(m_router.handle(ControlRequest{"REQ", command, std::move(arguments)}));
    }
    std::string answer(const std::string &command, Arguments arguments = {})
    {
        const ControlResponse response = handle(command, std::move(arguments));
        return response.ok ? response.message : "refused: " + response.message;
    }

    test::SiteWorkspace m_workspace{test::sitePortsOfItsOwn()};
    TunnelManager m_tunnels;
    ControlRouter m_router;
};

TEST_F(ControlRouterSharing, SharesARunningSiteOnlyWithExplicitConfirmationAndStopsWithIt)
{
    const std::string confirm =
        "refused: Sharing exposes local content publicly. An explicit sharing request with "
        "confirmPublic=yes is required.";
    EXPECT_EQ(answer("sharing.start"), confirm);
    EXPECT_EQ(answer("sharing.start", {{"site", "blog"}, {"confirmPublic", "YES"}}), confirm);
    EXPECT_EQ(answer("sharing.start-saved", {{"tunnel", "x"}, {"confirmPublic", "true"}}), confirm);

    const Site site = m_workspace.manager().link(
        m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", "<p>blog</p>"}}),
        QStringLiteral("blog"));
    EXPECT_EQ(answer("sharing.start", {{"site", "blog"}, {"confirmPublic", "yes"}}),
              "refused: Start blog locally before sharing it. Sharing never starts an origin automatically.");
    EXPECT_TRUE(m_tunnels.tunnels().empty());

    test::awaitWithin(m_workspace.manager().start(site));
    const ControlResponse started = handle("sharing.start", {{"site", "blog"}, {"confirmPublic", "yes"}});
    ASSERT_TRUE(started.ok) << started.message;
    ASSERT_EQ(m_tunnels.tunnels().size(), 1u);
    const TunnelSession &session = m_tunnels.tunnels().front();
    const std::string id = session.id.toString(QUuid::WithoutBraces).toUpper().toStdString();
    EXPECT_EQ(started.message, "Sharing requested for blog. Session " + id +
                                   " is connecting; use kiv shares for its verified URL.");
    EXPECT_EQ(started.data->find("status")->text(), "Connecting");
    EXPECT_TRUE(started.data->find("url")->isNull());

    ASSERT_TRUE(test::waitUntil([&] { return m_tunnels.tunnels().front().state.isRunning(); }));
    const ControlResponse listed = handle("sharing.list", {{"site", "blog"}});
    EXPECT_EQ(listed.message, id + "\tblog\tSharing\thttps://plain-quiet-river-lake.trycloudflare.com");
    const front::ControlValue &record = listed.data->find("sessions")->elements().at(0);
    EXPECT_EQ(record.find("kind")->text(), "quick");
    EXPECT_EQ(record.find("url")->text(), "https://plain-quiet-river-lake.trycloudflare.com");
    EXPECT_TRUE(listed.data->find("savedTunnels")->elements().empty());
    EXPECT_TRUE(record.find("error")->isNull());

    // Stopping the site through the control channel stops its share; the site is not restarted.
    EXPECT_EQ(answer("sites.stop", {{"site", "blog"}}), "Stopped blog.");
    EXPECT_EQ(m_tunnels.tunnels().front().state, TunnelState::stopped());
    EXPECT_EQ(handle("sharing.list").message, id + "\tblog\tStopped\t\u2014");
}

TEST_F(ControlRouterSharing, AFailedShareIsListedWithItsSentence)
{
    test::StandInBehaviour behaviour(QStringLiteral("exit=1"));
    const Site site = m_workspace.manager().link(
        m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", "blog"}}), QStringLiteral("blog"));
    test::awaitWithin(m_workspace.manager().start(site));
    ASSERT_TRUE(handle("sharing.start", {{"site", "blog"}, {"confirmPublic", "yes"}}).ok);
    ASSERT_TRUE(test::waitUntil([&] { return m_tunnels.tunnels().front().state.error().has_value(); }));
    const std::string sentence = m_tunnels.tunnels().front().state.error()->toStdString();
    const std::string id =
        m_tunnels.tunnels().front().id.toString(QUuid::WithoutBraces).toUpper().toStdString();

    const ControlResponse listed = handle("sharing.list");
    EXPECT_EQ(listed.message, id + "\tblog\tNeeds attention\t\u2014\t" + sentence);
    const front::ControlValue &record = listed.data->find("sessions")->elements().at(0);
    EXPECT_EQ(record.find("status")->text(), "Needs attention");
    EXPECT_EQ(record.find("error")->text(), sentence);
}

TEST_F(ControlRouterSharing, RefusesUnknownSessionsAndSavedTunnels)
{
    const std::string chooseSession = "refused: Choose a full sharing session ID from kiv shares.";
    EXPECT_EQ(answer("sharing.stop", {{"session", "abc"}}), chooseSession);
    EXPECT_EQ(answer("sharing.stop",
                     {{"session", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}}),
              chooseSession);
    EXPECT_EQ(answer("sharing.stop"), "refused: Missing argument: session.");
    EXPECT_EQ(answer("sharing.start-saved", {{"tunnel", "office"}, {"confirmPublic", "yes"}}),
              "refused: Choose one saved tunnel by full ID or unique name from kiv shares. Configure its "
              "routes in KIV first.");
    EXPECT_EQ(answer("sharing.list"), "No items yet.");

    m_workspace.manager().link(m_workspace.makeProject(QStringLiteral("shop"), {{"index.html", "shop"}}),
                               QStringLiteral("shop"));
    EXPECT_EQ(answer("sharing.stop-site", {{"site", "shop"}}),
              "Stopped sharing shop. The local site remains running.");
}

} // namespace
} // namespace kiv
