// The sharing sheet and the Sharing page against the real app model: the tunnel client is the
// stand-in that follows the real one's command line and output, installed where KIV looks for it,
// and the shared site is served by the real caddy.
#include "app/views/sharing/SharingView.h"
#include "app/shell/AreaContexts.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "ModelInHome.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/support/StatusBadge.h"
#include "app/views/sites/SiteActions.h"
#include "app/views/sites/SiteCertificateSheet.h"
#include "app/views/sites/SiteDetail.h"
#include "app/views/sites/SiteSharingView.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

void installTunnelClient(test::ModelInHome &home)
{
    const QString bin = home.root() + u"/bin"_s;
    QDir().mkpath(bin);
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(test::tunnelStandInProgram), bin + u"/cloudflared"_s));
}

SiteSharingView *openSheet(QWidget &host)
{
    SiteSharingView *sheet = nullptr;
    EXPECT_TRUE(test::waitUntil([&] {
        sheet = host.findChild<SiteSharingView *>();
        return sheet && sheet->isVisible();
    }));
    return sheet;
}

std::optional<TunnelSession> runningSession(AppModel &model, const QUuid &site)
{
    for (const TunnelSession &session : model.tunnels().tunnels()) {
        if (session.siteID == site && session.state.isRunning() && session.publicURL) {
            return session;
        }
    }
    return std::nullopt;
}

class SharingWindow : public testing::Test
{
protected:
    SharingWindow()
    {
        MessageBoxScript::script();
        installTunnelClient(home);
        home.load();
        docs = home.addSite(u"docs"_s, {{u"index.html"_s, "The handbook."}});
        blog = home.addSite(u"blog"_s, {{u"index.html"_s, "The blog."}});
        window.resize(MainWindow::firstRunSize);
        window.show();
    }
    ~SharingWindow() override { MessageBoxScript::takeShown(); }

    /// Opens the Sharing page through the sidebar, as a person does.
    SharingView *openSharingPage()
    {
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::sharing), 0));
        auto *page = window.findChild<SharingView *>(u"sharingPage"_s);
        EXPECT_TRUE(page && page->isVisible());
        return page;
    }

    /// Shares `site` with a quick link from the page's sheet and waits for its public address.
    TunnelSession shareQuickly(SharingView *page, const Site &site)
    {
        auto *picker = page->findChild<QComboBox *>(u"sharingSitePicker"_s);
        const int index = picker->findData(site.id);
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
        QTest::mouseClick(page->findChild<QPushButton *>(u"sharingShareSite"_s), Qt::LeftButton);
        SiteSharingView *sheet = openSheet(*page);
        EXPECT_EQ(sheet->findChild<PageHeading *>(u"sharingHeading"_s)->title(), u"Share "_s + site.name);
        EXPECT_TRUE(sheet->findChild<QPushButton *>(u"linkTypeQuick"_s)->isChecked());
        MessageBoxScript::answerNext(true);
        QTest::mouseClick(sheet->findChild<QPushButton *>(u"shareSite"_s), Qt::LeftButton);
        EXPECT_TRUE(test::waitUntil([&] { return runningSession(home.model(), site.id).has_value(); }, 120s))
            << home->error()
                   .value_or(sheet->findChild<ErrorLine *>(u"sharingFailure"_s)->message())
                   .toStdString();
        EXPECT_TRUE(
            test::waitUntil([&] { return sheet->findChild<QLabel *>(u"publicAddress"_s)->isVisible(); }));
        return runningSession(home.model(), site.id).value_or(TunnelSession{});
    }

    test::ModelInHome home;
    Site docs;
    Site blog;
    MainWindow window{&home.model()};
};

TEST_F(SharingWindow, AQuickLinkSharesTheSiteTheSharingPageListsItAndStoppingTheSiteEndsIt)
{
    SharingView *page = openSharingPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->findChild<QWidget *>(u"noPublicLinks"_s)->isVisible());
    test::saveScreenshot(window, u"sharing"_s, u"sharing-page-empty"_s);

    const TunnelSession shared = shareQuickly(page, docs);
    EXPECT_TRUE(home.isRunning(docs)) << "the sheet started the stopped site first";
    const QStringList shown = MessageBoxScript::takeShown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.front(), u"Share docs publicly?: Anyone with the link can reach this site until you stop "
                             u"sharing. KIV starts the local site if needed."_s);
    SiteSharingView *sheet = page->findChild<SiteSharingView *>();
    EXPECT_EQ(sheet->findChild<QLabel *>(u"publicAddress"_s)->text(), shared.publicURL->toString());
    EXPECT_EQ(sheet->findChild<StatusBadge *>(u"linkState"_s)->label(), u"Public link is ready"_s);
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"sharingClose"_s)->isVisible());
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"shareSite"_s)->isVisible());
    EXPECT_EQ(home->activity().front().text, u"Started Cloudflare connector for docs"_s);
    test::saveScreenshot(*sheet, u"sharing"_s, u"sharing-sheet-active"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"sharingClose"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page->findChild<SiteSharingView *>() == nullptr; }));
    EXPECT_TRUE(runningSession(home.model(), docs.id)) << "closing the sheet keeps the share";

    const QString row = u"sessionRow-"_s + shared.id.toString(QUuid::WithoutBraces);
    ASSERT_TRUE(test::waitUntil([&] { return page->findChild<QWidget *>(row) != nullptr; }));
    QWidget *listed = page->findChild<QWidget *>(row);
    EXPECT_EQ(listed->findChild<StatusBadge *>(u"sessionState"_s)->label(), u"Sharing"_s);
    EXPECT_EQ(listed->findChild<QLabel *>(u"sessionAddress"_s)->accessibleName(),
              shared.publicURL->toString());

    // A second share, for the screenshot of two sessions; each quick link has an address of its own.
    qputenv("KIV_TUNNEL_STANDIN", "quick-name=bright-cedar-meadow-tide");
    const TunnelSession second = shareQuickly(page, blog);
    qunsetenv("KIV_TUNNEL_STANDIN");
    EXPECT_EQ(second.publicURL.value_or(QUrl()).toString(),
              u"https://bright-cedar-meadow-tide.trycloudflare.com"_s);
    QTest::mouseClick(page->findChild<SiteSharingView *>()->findChild<QPushButton *>(u"sharingClose"_s),
                      Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return page->findChildren<StatusBadge *>(u"sessionState"_s).size() == 2; }));
    test::saveScreenshot(window, u"sharing"_s, u"sharing-page-two-sessions"_s);

    SiteActions::stop(&home->runner(), &home->sites(), home.stored(docs.id));
    ASSERT_TRUE(test::waitUntil([&] { return page->findChild<QWidget *>(row) == nullptr; }, 60s));
    EXPECT_FALSE(runningSession(home.model(), docs.id));
    EXPECT_TRUE(runningSession(home.model(), blog.id)) << "only the stopped site's share ends";
}

TEST_F(SharingWindow, StopSharingOnThePageStopsThatSessionAndRecordsIt)
{
    SharingView *page = openSharingPage();
    const TunnelSession shared = shareQuickly(page, blog);
    page->findChild<SiteSharingView *>()->close();
    const QString row = u"sessionRow-"_s + shared.id.toString(QUuid::WithoutBraces);
    ASSERT_TRUE(test::waitUntil([&] { return page->findChild<QWidget *>(row) != nullptr; }));
    QTest::mouseClick(page->findChild<QWidget *>(row)->findChild<QPushButton *>(u"sessionStop"_s),
                      Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return page->findChild<QWidget *>(row) == nullptr; }));
    EXPECT_FALSE(runningSession(home.model(), blog.id));
    EXPECT_TRUE(home.isRunning(blog)) << "the site itself keeps running";
    EXPECT_EQ(home->activity().front().text, u"Stopped sharing blog"_s);
    EXPECT_TRUE(page->findChild<QWidget *>(u"noPublicLinks"_s)->isVisible());
}

TEST_F(SharingWindow, StopSharingInTheSheetReturnsItToTheChoice)
{
    SharingView *page = openSharingPage();
    shareQuickly(page, docs);
    SiteSharingView *sheet = page->findChild<SiteSharingView *>();
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"stopSharing"_s), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return sheet->findChild<QPushButton *>(u"shareSite"_s)->isVisible(); }));
    EXPECT_FALSE(runningSession(home.model(), docs.id));
    EXPECT_EQ(home->activity().front().text, u"Stopped sharing docs"_s);
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"sharingCancel"_s)->isVisible());
    EXPECT_FALSE(sheet->findChild<QWidget *>(u"activeLink"_s)->isVisible());
}

TEST_F(SharingWindow, AFailedQuickLinkShowsItsSentenceAndLogUntilTheNextAttempt)
{
    qputenv("KIV_TUNNEL_STANDIN", "exit=3");
    SharingView *page = openSharingPage();
    auto *picker = page->findChild<QComboBox *>(u"sharingSitePicker"_s);
    const int index = picker->findData(docs.id);
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
    QTest::mouseClick(page->findChild<QPushButton *>(u"sharingShareSite"_s), Qt::LeftButton);
    SiteSharingView *sheet = openSheet(*page);
    auto *failure = sheet->findChild<ErrorLine *>(u"sharingFailure"_s);
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"shareSite"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !failure->message().isEmpty(); }, 120s));
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"openConnectionLog"_s)->isVisible());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"shareSite"_s)->isEnabled()) << "the user may try again";
    const QString row =
        u"sessionRow-"_s + home->tunnels().tunnels().front().id.toString(QUuid::WithoutBraces);
    EXPECT_TRUE(test::waitUntil([&] { return page->findChild<QWidget *>(row) != nullptr; }))
        << "the page lists the site's newest failure";
    EXPECT_EQ(page->findChild<QWidget *>(row)->findChild<StatusBadge *>(u"sessionState"_s)->label(),
              u"Needs attention"_s);
    test::saveScreenshot(*sheet, u"sharing"_s, u"sharing-sheet-failed"_s);

    qunsetenv("KIV_TUNNEL_STANDIN");
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"shareSite"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return runningSession(home.model(), docs.id).has_value(); }, 120s));
    EXPECT_TRUE(failure->message().isEmpty()) << "the failed session, still the site's, is no longer shown";
}

TEST_F(SharingWindow, APHPMyAdminSiteStaysLocal)
{
    const Site admin =
        home.addSite(u"admin"_s, {{u"index.php"_s, "<?php"},
                                  {u"config.sample.inc.php"_s, "<?php"},
                                  {u"libraries/classes/Version.php"_s, "<?php"},
                                  {u"libraries/classes/Plugins/Auth/AuthenticationCookie.php"_s, "<?php"}});
    SharingView *page = openSharingPage();
    auto *picker = page->findChild<QComboBox *>(u"sharingSitePicker"_s);
    const int index = picker->findData(admin.id);
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
    const QString restriction =
        u"phpMyAdmin stays local to protect your databases. Open it from Sites on this computer."_s;
    EXPECT_FALSE(page->findChild<QPushButton *>(u"sharingShareSite"_s)->isEnabled());
    EXPECT_EQ(page->findChild<QLabel *>(u"sharingSiteRestriction"_s)->text(), restriction);

    SiteSharingView sheet(sitesContextOf(home.model()), admin.id, &window);
    sheet.show();
    EXPECT_EQ(sheet.findChild<PageHeading *>(u"sharingHeading"_s)->subtitle(),
              u"Database administration on this computer."_s);
    EXPECT_EQ(sheet.findChild<QLabel *>(u"sharingRestriction"_s)->text(), restriction);
    EXPECT_TRUE(sheet.findChild<QLabel *>(u"sharingRestriction"_s)->isVisible());
    EXPECT_EQ(sheet.findChild<QLabel *>(u"sharingFooterNote"_s)->text(), u"Local only"_s);
    EXPECT_FALSE(sheet.findChild<QPushButton *>(u"shareSite"_s)->isVisible());
    EXPECT_FALSE(home->tunnels().isLoadingDomains()) << "no domain lookup for a site that stays local";
}

TEST(SharingPage, WithoutSitesOffersToAddOne)
{
    test::ModelInHome home;
    SharingView page(sharingContextOf(home.model()));
    page.show();
    EXPECT_TRUE(page.findChild<QWidget *>(u"noPublicLinks"_s)->isVisible());
    EXPECT_FALSE(page.findChild<QComboBox *>(u"sharingSitePicker"_s)->isVisible());
    QTest::mouseClick(page.findChild<QPushButton *>(u"sharingAddSite"_s), Qt::LeftButton);
    EXPECT_TRUE(home->viewState().showAddSite());
}

TEST_F(SharingWindow, TheSiteDetailActionsOpenTheSharingAndCertificateSheets)
{
    SiteDetail pane(sitesContextOf(home.model()));
    pane.setSite(docs.id);
    pane.show();
    pane.findChild<QAction *>(u"shareSite"_s)->trigger();
    SiteSharingView *sharing = openSheet(pane);
    ASSERT_NE(sharing, nullptr);
    EXPECT_EQ(sharing->findChild<PageHeading *>(u"sharingHeading"_s)->title(), u"Share docs"_s);
    sharing->close();
    pane.findChild<QAction *>(u"showCertificate"_s)->trigger();
    SiteCertificateSheet *certificate = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        return (certificate = pane.findChild<SiteCertificateSheet *>()) && certificate->isVisible();
    }));
    EXPECT_EQ(certificate->findChild<QLabel *>(u"certificateHostname"_s)->text(), docs.preferredHostname());
    EXPECT_TRUE(
        test::waitUntil([&] { return certificate->findChild<QLabel *>(u"noCertificate"_s)->isVisible(); }));
}

} // namespace
} // namespace kiv
