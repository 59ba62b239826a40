// The preview of a running site in its detail pane: Qt WebEngine in a private profile shows the
// site's page, its request interceptor refuses a remote image, the address is loaded again only
// when the view shows another one and is not already on its way to it, and collapsing the group
// releases the web view.
#include "app/views/sites/SiteWebPreview.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/support/WebView.h"
#include "app/views/sites/PreviewRequestInterceptor.h"
#include "app/views/sites/SiteDetail.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

TEST(SiteWebPreview, ShowsTheRunningSiteAndRefusesEverythingFromElsewhere)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(
        u"docs"_s, {{u"index.html"_s, "<html><head><title>Docs Preview</title></head><body><h1>Docs</h1>"
                                      "<img src=\"http://198.51.100.7/remote.png\"><img src=\"/local.png\">"
                                      "<a id=\"away\" href=\"/other.html\">other</a></body></html>"},
                    {u"other.html"_s, "<html><head><title>Other</title></head><body>other</body></html>"}});
    test::awaitWithin(home->siteStart().startSiteProcess(docs, false));
    ASSERT_TRUE(home.isRunning(docs));

    SiteDetail pane(sitesContextOf(home.model()));
    pane.setSite(docs.id);
    pane.resize(640, 800);
    pane.show();
    auto *toggle = pane.findChild<QToolButton *>(u"previewToggle"_s);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isVisible()) << "the group shows while the site runs";
    EXPECT_EQ(pane.findChild<SiteWebPreview *>(), nullptr) << "no web view before it is asked for";
    QTest::mouseClick(toggle, Qt::LeftButton);
    auto *preview = pane.findChild<SiteWebPreview *>();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->url(), QUrl(docs.localURL()));
    // The pane refreshes while the page is on its way (the view reports no address yet): that
    // must not start the page over, or it renders twice and its remote image is refused twice.
    preview->setUrl(QUrl(docs.localURL()));
    ASSERT_TRUE(test::waitUntil([&] { return preview->view()->title() == u"Docs Preview"_s; }, 60s))
        << preview->view()->title().toStdString();
    EXPECT_EQ(preview->loads(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !preview->interceptor().refused().isEmpty(); }, 30s));
    EXPECT_EQ(preview->interceptor().refused(), QList<QUrl>{QUrl(u"http://198.51.100.7/remote.png"_s)});
    EXPECT_TRUE(preview->interceptor().allows(QUrl(docs.localURL() + u"/local.png"_s)));
    EXPECT_FALSE(preview->interceptor().allows(QUrl(u"http://127.0.0.1:1/"_s)));
    test::saveScreenScreenshot(pane, u"sites"_s, u"site-preview"_s, preview->view()->widget());

    // Showing the same address loads nothing; another page in the view brings the site back.
    const int loads = preview->loads();
    preview->setUrl(QUrl(docs.localURL()));
    EXPECT_EQ(preview->loads(), loads);
    preview->view()->load(QUrl(docs.localURL() + u"/other.html"_s));
    ASSERT_TRUE(test::waitUntil([&] { return preview->view()->title() == u"Other"_s; }, 60s));
    preview->setUrl(QUrl(docs.localURL()));
    preview->setUrl(QUrl(docs.localURL()));
    EXPECT_EQ(preview->loads(), loads + 1) << "once, however often the pane refreshes meanwhile";
    ASSERT_TRUE(test::waitUntil([&] { return preview->view()->title() == u"Docs Preview"_s; }, 60s));

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(pane.findChild<SiteWebPreview *>(), nullptr) << "collapsing releases the web view";
    home->sites().stop(docs, true);
    test::awaitWithin(SiteManager::waitForProcessCleanup());
    EXPECT_FALSE(toggle->isVisible()) << "no preview group for a stopped site";
}

} // namespace
} // namespace kiv
