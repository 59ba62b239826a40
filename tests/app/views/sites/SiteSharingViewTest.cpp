// The sharing sheet opened from a stopped site's detail: without the tunnel client it offers the
// install and cannot share; with the stand-in client where KIV looks for it, a declined
// confirmation starts neither the site nor a link, and Cancel closes the sheet.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/views/sites/SiteDetail.h"
#include "app/views/sites/SiteSharingView.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class SiteSharingViewFromSiteDetail : public testing::Test
{
protected:
    SiteSharingViewFromSiteDetail() { MessageBoxScript::script(); }
    ~SiteSharingViewFromSiteDetail() override { MessageBoxScript::takeShown(); }

    void installTunnelClient()
    {
        const QString bin = home.root() + u"/bin"_s;
        QDir().mkpath(bin);
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(test::tunnelStandInProgram), bin + u"/cloudflared"_s));
    }

    /// Loads the home with one stopped site and opens its sheet from the detail's action.
    SiteSharingView *open()
    {
        home.load();
        docs = home.addSite(u"docs"_s, {{u"index.html"_s, "The handbook."}});
        pane.setSite(docs.id);
        pane.show();
        pane.findChild<QAction *>(u"shareSite"_s)->trigger();
        SiteSharingView *sheet = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            sheet = pane.findChild<SiteSharingView *>(u"siteSharingSheet"_s);
            return sheet && sheet->isVisible();
        }));
        return sheet;
    }
    QPushButton *button(SiteSharingView *sheet, const QString &name) const
    {
        return sheet->findChild<QPushButton *>(name);
    }

    test::ModelInHome home;
    Site docs;
    SiteDetail pane{sitesContextOf(home.model())};
};

TEST_F(SiteSharingViewFromSiteDetail, WithoutTheTunnelClientOffersItsInstallAndCannotShare)
{
    SiteSharingView *sheet = open();
    ASSERT_NE(sheet, nullptr);
    ASSERT_FALSE(home->tunnels().isInstalled());
    EXPECT_EQ(sheet->findChild<PageHeading *>(u"sharingHeading"_s)->title(), u"Share docs"_s);
    EXPECT_TRUE(button(sheet, u"installTunnelClient"_s)->isVisible());
    EXPECT_TRUE(button(sheet, u"installTunnelClient"_s)->isEnabled());
    EXPECT_TRUE(button(sheet, u"shareSite"_s)->isVisible());
    EXPECT_FALSE(button(sheet, u"shareSite"_s)->isEnabled());
    EXPECT_TRUE(home->tunnels().tunnels().empty());
}

TEST_F(SiteSharingViewFromSiteDetail, ADeclinedConfirmationStartsNeitherTheSiteNorALink)
{
    installTunnelClient();
    QPointer<SiteSharingView> sheet = open();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(home->tunnels().isInstalled());
    EXPECT_FALSE(button(sheet, u"installTunnelClient"_s)->isVisible());
    EXPECT_TRUE(button(sheet, u"linkTypeQuick"_s)->isChecked());
    EXPECT_TRUE(sheet->findChild<QLabel *>(u"sharingStartNote"_s)->isVisible()) << "the site is stopped";
    auto *share = button(sheet, u"shareSite"_s);
    ASSERT_TRUE(share->isEnabled());

    MessageBoxScript::answerNext(false);
    QTest::mouseClick(share, Qt::LeftButton);
    const QStringList shown = MessageBoxScript::takeShown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown.front().startsWith(u"Share docs publicly?: "_s)) << shown.front().toStdString();
    EXPECT_TRUE(home->tunnels().tunnels().empty());
    EXPECT_FALSE(home.isRunning(docs));
    EXPECT_TRUE(share->isVisible() && share->isEnabled()) << "the user may still share";
    EXPECT_TRUE(sheet->findChild<ErrorLine *>(u"sharingFailure"_s)->message().isEmpty());

    QTest::mouseClick(button(sheet, u"sharingCancel"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return sheet.isNull() || !sheet->isVisible(); }));
    EXPECT_TRUE(home->tunnels().tunnels().empty());
}

} // namespace
} // namespace kiv
