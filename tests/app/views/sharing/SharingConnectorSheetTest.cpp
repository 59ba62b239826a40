// The connector sheet's Cancel: the typed token leaves the field and nothing is saved or
// recorded; Save stays off until a name, a token and a route are all given.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/views/sharing/SharingConnectorSheet.h"
#include "core/sharing/TunnelManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(SharingConnectorSheet, CancelDropsTheTypedTokenAndSavesNothing)
{
    test::ModelInHome home;
    home.load();
    QWidget page;
    page.show();
    auto *sheet = new SharingConnectorSheet(sharingContextOf(home.model()), &page);
    QSignalSpy finished(sheet, &QDialog::finished);
    sheet->open();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
    auto *name = sheet->findChild<QLineEdit *>(u"connectorName"_s);
    auto *token = sheet->findChild<QLineEdit *>(u"connectorToken"_s);
    auto *save = sheet->findChild<QPushButton *>(u"saveConnector"_s);
    const std::size_t activity = home->activity().size();

    EXPECT_FALSE(save->isEnabled());
    QTest::keyClicks(name, u"Office"_s);
    EXPECT_FALSE(save->isEnabled()) << "no token yet";
    QTest::keyClicks(token, u"eyJhIjoiMDEyMzQ1Njc4OWFiY2RlZiJ9"_s);
    EXPECT_FALSE(save->isEnabled()) << "no route yet";
    // Enter on the sheet does not save what cannot be saved.
    QTest::keyClick(token, Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(home->tunnels().remoteTunnels().empty());

    QTest::mouseClick(sheet->findChild<QPushButton *>(u"connectorCancel"_s), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().at(0).toInt(), QDialog::Rejected);
    EXPECT_EQ(token->text(), QString()) << "the token is not kept in the closed sheet";
    EXPECT_TRUE(home->tunnels().remoteTunnels().empty());
    EXPECT_EQ(home->activity().size(), activity);
    EXPECT_FALSE(home->error().has_value());
}

} // namespace
} // namespace kiv
