// The local domains sheet as the main window presents it when the model asks: one sheet at a
// time, at its fixed size with the routing view inside, and Done ends the model's request.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"
#include "app/views/settings/LocalRoutingSheet.h"
#include "app/views/settings/LocalRoutingView.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(LocalRoutingSheet, OpensOnceWhenAskedAndDoneEndsTheRequest)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto sheets = [&] { return window.findChildren<LocalRoutingSheet *>(u"localRoutingSheet"_s); };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        home->viewState().setShowLocalRoutingSetup(true);
        ASSERT_TRUE(test::waitUntil([&] { return sheets().size() == 1 && sheets().front()->isVisible(); }));
        LocalRoutingSheet *sheet = sheets().front();
        home->viewState().setShowLocalRoutingSetup(true);
        EXPECT_EQ(sheets().size(), 1) << "asked again while open: still one sheet";
        EXPECT_EQ(sheet->size(), QSize(550, 450));
        EXPECT_EQ(sheet->windowTitle(), u"Local Domains & HTTPS"_s);
        EXPECT_NE(sheet->findChild<LocalRoutingView *>(), nullptr);
        QTest::mouseClick(sheet->findChild<QPushButton *>(u"localRoutingDone"_s), Qt::LeftButton);
        EXPECT_TRUE(test::waitUntil([&] { return !home->viewState().showLocalRoutingSetup(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(sheets().isEmpty()) << "a closed sheet goes";
    }
}

} // namespace
} // namespace kiv
