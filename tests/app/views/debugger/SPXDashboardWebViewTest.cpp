// The SPX dashboard view against a stand-in dashboard page served on loopback by a static site:
// it loads the page, refuses every request and navigation that leaves http://127.0.0.1:<port>/
// (another port, localhost, https, an outside host) and follows links inside its own origin.
#include "app/views/debugger/SPXDashboardWebView.h"

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppSiteStart.h"
#include "app/support/WebView.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

TEST(SPXDashboardWebView, AcceptsOnlyItsOwnLoopbackOrigin)
{
    const QUrl dashboard(u"http://127.0.0.1:39001/?SPX_KEY=abc&SPX_UI_URI=/"_s);
    struct Case
    {
        const char *address;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:39001/", true},   {"http://127.0.0.1:39001/data/report.json?key=1", true},
        {"http://127.0.0.1:39002/", false},  {"http://localhost:39001/", false},
        {"https://127.0.0.1:39001/", false}, {"http://198.51.100.7:39001/", false},
        {"http://127.0.0.1/", false},        {"data:text/html,hello", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(SPXDashboardWebView::isDashboardAddress(QUrl(QString::fromUtf8(c.address)), dashboard),
                  c.allowed);
    }
}

TEST(SPXDashboardWebView, LoadsTheLocalDashboardAndGoesNowhereElse)
{
    test::ModelInHome home;
    home.load();
    const Site standIn = home.addSite(
        u"spx"_s,
        {{u"index.html"_s, "<html><head><title>SPX Control Panel</title></head><body><h1>SPX</h1>"
                           "<img src=\"http://localhost:1/elsewhere.png\">"
                           "<a id=\"away\" href=\"http://198.51.100.7/\">away</a>"
                           "<a id=\"report\" href=\"/report.html\">report</a></body></html>"},
         {u"report.html"_s, "<html><head><title>SPX Report</title></head><body>report</body></html>"}});
    test::awaitWithin(home->siteStart().startSiteProcess(standIn, false));
    ASSERT_TRUE(home.isRunning(standIn));

    const QUrl address(standIn.originURL() + u"/?SPX_UI_URI=/"_s);
    SPXDashboardWebView dashboard(home->webViews(), address);
    dashboard.resize(900, 700);
    dashboard.show();
    EXPECT_EQ(dashboard.minimumHeight(), SPXDashboardWebView::minimumDashboardHeight);
    ASSERT_TRUE(test::waitUntil([&] { return dashboard.view()->title() == u"SPX Control Panel"_s; }, 60s))
        << dashboard.view()->title().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return !dashboard.refusedRequests().isEmpty(); }, 30s));
    EXPECT_EQ(dashboard.refusedRequests(), QList<QUrl>{QUrl(u"http://localhost:1/elsewhere.png"_s)});

    dashboard.view()->runScript(u"document.getElementById('away').click()"_s, {});
    ASSERT_TRUE(test::waitUntil([&] { return !dashboard.refusedNavigations().isEmpty(); }, 30s));
    EXPECT_EQ(dashboard.refusedNavigations(), QList<QUrl>{QUrl(u"http://198.51.100.7/"_s)});
    EXPECT_EQ(dashboard.view()->title(), u"SPX Control Panel"_s) << "the dashboard stays where it was";
    test::saveScreenshot(dashboard, u"debugger"_s, u"spx-dashboard"_s);

    dashboard.view()->runScript(u"document.getElementById('report').click()"_s, {});
    ASSERT_TRUE(test::waitUntil([&] { return dashboard.view()->title() == u"SPX Report"_s; }, 30s));
    EXPECT_EQ(dashboard.refusedNavigations().size(), 1) << "its own pages are followed";
}

} // namespace
} // namespace kiv
