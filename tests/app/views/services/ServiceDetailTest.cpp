// The detail pane of a stopped service on the Services page of a real main window, and the
// settings sheet it opens: the pane's start-with-KIV box and project snippet, and the sheet's
// Cancel and Save, each checked against the stored record and what the pane shows after.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/CopyButton.h"
#include "app/support/PageHeading.h"
#include "app/support/StatusBadge.h"
#include "app/views/services/ServiceDetail.h"
#include "app/views/services/ServiceSettingsSheet.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class StoppedServiceOnPage : public testing::Test
{
protected:
    StoppedServiceOnPage()
    {
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        home->viewState().setSelectedServiceID(cache.id);
        window.resize(1180, 820);
        window.show();
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
        EXPECT_TRUE(test::waitUntil([&] { return detail() && detail()->isVisible(); }));
    }

    ServiceDetail *detail() const
    {
        return window.currentPage() ? window.currentPage()->findChild<ServiceDetail *>(u"serviceDetail"_s)
                                    : nullptr;
    }
    ServiceInstance stored() { return home->services().instances().front(); }
    ServiceSettingsSheet *openSettings()
    {
        test::find<QAction>(detail(), u"editService"_s)->trigger();
        ServiceSettingsSheet *sheet = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            sheet = window.findChild<ServiceSettingsSheet *>(u"serviceSettingsSheet"_s);
            return sheet && sheet->isVisible();
        }));
        return sheet;
    }

    test::ModelInHome home;
    const ServiceInstance cache =
        home->services().create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    MainWindow window{&home.model()};
};

class ServiceDetailPane : public StoppedServiceOnPage
{};
class ServiceSettingsSheetFromDetail : public StoppedServiceOnPage
{};

TEST_F(ServiceDetailPane, SwitchesStartWithKIVAndCopiesTheProjectSnippet)
{
    ASSERT_NE(detail(), nullptr);
    EXPECT_EQ(detail()->findChild<PageHeading *>()->title(), u"cache"_s);
    EXPECT_EQ(test::find<StatusBadge>(detail(), u"serviceBadge"_s)->label(), u"Stopped"_s);
    for (const char *action : {"editService", "removeService", "trashService"}) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(test::find<QAction>(detail(), QString::fromLatin1(action))->isEnabled())
            << "a stopped service";
    }

    auto *autoStart = test::find<QCheckBox>(detail(), u"serviceAutoStart"_s);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        autoStart->click();
        EXPECT_EQ(stored().autoStart, on);
        EXPECT_EQ(autoStart->isChecked(), on);
    }

    auto *snippet = test::find<QLabel>(detail(), u"environmentSnippet"_s);
    EXPECT_FALSE(snippet->isVisible()) << "folded until asked for";
    test::find<QToolButton>(detail(), u"projectConfiguration"_s)->click();
    ASSERT_TRUE(snippet->isVisible());
    EXPECT_TRUE(snippet->text().contains(u"REDIS_PORT=16379"_s)) << snippet->text().toStdString();
    QApplication::clipboard()->clear();
    QTest::mouseClick(test::find<CopyButton>(detail(), u"copyEnvironmentSnippet"_s), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), snippet->text());
}

TEST_F(ServiceSettingsSheetFromDetail, CancelKeepsTheRecordAndSaveStoresWhatWasTypedForThePaneToShow)
{
    ServiceSettingsSheet *sheet = openSettings();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"serviceName"_s)->text(), u"cache"_s);
    EXPECT_EQ(sheet->findChild<QSpinBox *>(u"servicePort"_s)->value(), 16379);
    EXPECT_TRUE(sheet->findChild<QSpinBox *>(u"servicePort"_s)->isEnabled()) << "a stopped service can move";
    sheet->findChild<QLineEdit *>(u"serviceName"_s)->setText(u"sessions"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelServiceSettings"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(stored(), cache) << "nothing stored on Cancel";

    sheet = openSettings();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"serviceName"_s)->text(), u"cache"_s) << "a fresh sheet";
    auto *name = sheet->findChild<QLineEdit *>(u"serviceName"_s);
    name->selectAll();
    QTest::keyClicks(name, u"sessions"_s);
    sheet->findChild<QCheckBox *>(u"serviceSettingsAutoStart"_s)->click();
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveServiceSettings"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(stored().name, u"sessions"_s);
    EXPECT_TRUE(stored().autoStart);
    EXPECT_EQ(stored().port, 16379);
    ASSERT_TRUE(test::waitUntil(
        [&] { return detail() && detail()->findChild<PageHeading *>()->title() == u"sessions"_s; }));
    EXPECT_TRUE(test::find<QCheckBox>(detail(), u"serviceAutoStart"_s)->isChecked());
}

} // namespace
} // namespace kiv
