// The site commands the sites pages share, on a stopped site in a fake home: the browser gets
// the site's own address, a cancelled folder panel adds nothing (and still tells its caller), and
// Remove forgets the site but leaves its folder and says so in the activity log.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/support/FileDialogs.h"
#include "app/views/sites/SiteActions.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(SiteActions, OpensTheSitesAddressAddsNothingOnCancelAndRemovesOnlyTheSite)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});

    test::DesktopStandIn browser({u"http"_s});
    SiteActions::openInBrowser(&home->viewState(), &home->localRouting(), shop);
    ASSERT_EQ(browser.opened.size(), 1u);
    EXPECT_EQ(browser.opened.front(), QUrl(shop.localURL())) << "no local routing: the site's own port";
    EXPECT_EQ(browser.opened.front().port(), SiteActions::address(&home->localRouting(), shop).port());
    EXPECT_FALSE(home->error().has_value());

    const auto parked = home->sites().parkedDirectories();
    FileDialogScript::script();
    FileDialogScript::answerNext(std::nullopt);
    FileDialogScript::answerNext(std::nullopt);
    bool finished = false;
    SiteActions::addSiteFolder(&home->projects(), nullptr, [&finished] { finished = true; });
    SiteActions::parkFolder(&home->projects(), nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return finished; })) << "the caller hears of a cancel too";
    const std::vector<FileRequest> requests = FileDialogScript::takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].prompt, u"Add Site"_s);
    EXPECT_EQ(requests[1].prompt, u"Add Folder"_s);
    EXPECT_EQ(requests[1].message, u"Every project in this folder will appear in KIV."_s);
    EXPECT_EQ(home->sites().sites().size(), 1u);
    EXPECT_EQ(home->sites().parkedDirectories(), parked);

    SiteActions::remove(&home->runner(), &home->sites(), shop);
    ASSERT_TRUE(test::waitUntil([&] { return home->sites().sites().empty(); }));
    EXPECT_TRUE(test::waitUntil(
        [&] { return !home->activity().empty() && home->activity().front().text == u"Removed shop"_s; }));
    EXPECT_TRUE(QFile::exists(shop.path + u"/index.html"_s)) << "the folder and its files stay";
}

} // namespace
} // namespace kiv
