// A share run over a real site registry and the stand-in tunnel client: a stopped site is started
// through the run's start and shared at a quick link, saying each step; a site changed since the
// user confirmed, one that is not running with nobody to start it, a cancelled run, a hostname
// another site's saved route claims and a saved tunnel gone meanwhile all end the run with their
// sentence, thrown and kept, and share nothing.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "TunnelTestSupport.h"
#include "core/sharing/SiteSharingRun.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteTestSupport.h"
#include "support/EventWait.h"
#include "support/RunWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A site registry and the tunnel manager over one data root, the stand-in as tunnel client.
class SiteSharingRunOnTheStandIn : public ::testing::Test
{
protected:
    SiteSharingRunOnTheStandIn()
        : m_tunnels(m_workspace.root(), QString::fromUtf8(test::tunnelStandInProgram))
    {
        m_tunnels.readinessInterval = std::chrono::milliseconds(200);
    }
    ~SiteSharingRunOnTheStandIn() override { test::awaitWithin(m_tunnels.cancelAndWait()); }

    Site link(const QString &name)
    {
        return m_workspace.manager().link(m_workspace.makeProject(name, {{u"index.html"_s, "<p>shared</p>"}}),
                                          name);
    }
    /// A run whose start starts the site through the registry and counts that it was asked.
    SiteSharingRun::Context startingContext()
    {
        return {.sites = &m_workspace.manager(),
                .tunnels = &m_tunnels,
                .start = [this](Site site, CancellationToken cancel) {
                    ++m_starts;
                    return m_workspace.manager().start(std::move(site), {}, std::move(cancel));
                }};
    }

    test::SiteWorkspace m_workspace{test::sitePortsOfItsOwn()};
    TunnelManager m_tunnels;
    int m_starts = 0;
};

TEST_F(SiteSharingRunOnTheStandIn, StartsAStoppedSiteThenSharesItAtAQuickLinkSayingEachStep)
{
    const Site blog = link(u"blog"_s);
    SiteSharingRun run(startingContext(), {.site = blog, .hostname = std::nullopt, .tunnelID = QString()});
    QStringList said;
    QObject::connect(&run, &SiteSharingRun::progressChanged, &run, [&] {
        if (!run.progressText().isEmpty()) {
            said << run.progressText();
        }
    });
    int finished = 0;
    QObject::connect(&run, &SiteSharingRun::finished, &run, [&] { ++finished; });
    const RunOutcome outcome = test::awaitRun(run);

    EXPECT_EQ(m_starts, 1);
    EXPECT_TRUE(m_workspace.manager().state(blog).isRunning());
    EXPECT_EQ(said, (QStringList{u"Starting blog…"_s, u"Starting Cloudflare Tunnel…"_s}));
    EXPECT_TRUE(run.progressText().isEmpty()) << "nothing runs once it is over";
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(outcome.failure);
    ASSERT_EQ(run.sessions().size(), 1U);
    EXPECT_EQ(run.sessions().front().siteID, blog.id);
    EXPECT_EQ(run.sessions().front().kind, TunnelKind::quick);
    ASSERT_EQ(m_tunnels.tunnels().size(), 1U);
    EXPECT_EQ(m_tunnels.tunnels().front().id, run.sessions().front().id);
    EXPECT_TRUE(test::waitUntil([&] { return m_tunnels.tunnels().front().state.isRunning(); }));
}

TEST_F(SiteSharingRunOnTheStandIn, EndsWithTheSentenceOfWhatChangedOrStandsInTheWayAndSharesNothing)
{
    const Site blog = link(u"blog"_s);
    const Site shop = link(u"shop"_s);
    test::awaitWithin(m_workspace.manager().start(shop));
    QTemporaryDir downloads;
    const QString credentials = downloads.filePath(u"tunnel.json"_s);
    test::writeFile(credentials,
                    R"({"AccountTag":"0123456789abcdef0123456789abcdef","TunnelSecret":"c2VjcmV0",)"
                    R"("TunnelID":"6ff42ae2-765d-4adf-8112-31c55c1551ef"})");
    const NamedTunnel saved = m_tunnels.importNamed(u"Main"_s, credentials);
    m_tunnels.saveRoutes(saved.id,
                         {{.id = QUuid::createUuid(), .siteID = blog.id, .hostname = u"blog.example.com"_s}});
    Site renamed = blog;
    renamed.name = u"journal"_s;

    struct Case
    {
        const char *label;
        Site confirmed;
        std::optional<QString> hostname;
        QString tunnelID;
        bool canStart;
        bool cancelled;
        QString failure;
    };
    const Case cases[] = {
        {"changed since confirmed", renamed, std::nullopt, QString(), true, false,
         u"This site's settings changed. Review them and share again."_s},
        {"stopped, nobody starts it", blog, std::nullopt, QString(), false, false,
         u"The site stopped before sharing could begin. Start it and try again."_s},
        {"cancelled", blog, std::nullopt, QString(), true, true, u"cancelled"_s},
        {"hostname saved for another site", shop, u"blog.example.com"_s, saved.id, true, false,
         u"This hostname is saved for another site. Choose a different hostname or edit its saved routes in "
         u"Sharing."_s},
        {"saved tunnel gone", shop, u"shop.example.com"_s, u"0b8e7c52-1f7a-4a53-9d1e-3c2b1a0f9e8d"_s, true,
         false, u"This saved tunnel is no longer available. Choose another tunnel."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SiteSharingRun::Context context = startingContext();
        if (!c.canStart) {
            context.start = {};
        }
        SiteSharingRun run(std::move(context),
                           {.site = c.confirmed, .hostname = c.hostname, .tunnelID = c.tunnelID});
        if (c.cancelled) {
            run.cancel();
        }
        EXPECT_EQ(test::awaitOutcome(run.run()), u"ok"_s) << "the run never throws";
        ASSERT_TRUE(run.outcome());
        EXPECT_EQ(run.outcome()->cancelled, c.cancelled);
        EXPECT_EQ(test::outcome([&] { run.throwIfEndedEarly(); }), c.failure)
            << "the failure as it was thrown";
        EXPECT_TRUE(run.sessions().empty());
    }
    EXPECT_EQ(m_starts, 0) << "no refused share starts its site";
    EXPECT_FALSE(m_workspace.manager().state(blog).isRunning());
    EXPECT_TRUE(m_tunnels.tunnels().empty());
    ASSERT_EQ(m_tunnels.namedTunnels().size(), 1U);
    EXPECT_EQ(m_tunnels.namedTunnels().front().routes.size(), 1U) << "no route was saved";
}

} // namespace
} // namespace kiv
