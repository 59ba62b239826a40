// The trash sheet of a stopped service, opened from its detail on the Services page of a real
// main window: it names the kind and folder it measured, Show Folder hands that folder to the
// desktop, and Cancel keeps the service and every file of it.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/views/services/ServiceTrashSheet.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

ServiceTrashSheet *shownTrashSheet()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        for (ServiceTrashSheet *found : window->findChildren<ServiceTrashSheet *>(u"serviceTrashSheet"_s)) {
            if (found->isVisible()) {
                return found;
            }
        }
    }
    return nullptr;
}

TEST(ServiceTrashSheet, NamesWhatItWouldMoveShowsTheFolderAndCancelKeepsEverything)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    const ServiceInstance cache =
        home->services().create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    const QString folder = home->services().directory(cache);
    test::writeFile(folder + u"/dump.rdb"_s, QByteArray(4096, 'x'));
    home->viewState().setSelectedServiceID(cache.id);
    MainWindow window(&home.model());
    window.resize(1180, 820);
    window.show();
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
    QAction *trash = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        trash =
            window.currentPage() ? window.currentPage()->findChild<QAction *>(u"trashService"_s) : nullptr;
        return trash && trash->isEnabled();
    })) << "a stopped service can go to the Trash";
    trash->trigger();
    ServiceTrashSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (sheet = shownTrashSheet()) != nullptr; }));
    auto *move = sheet->findChild<QPushButton *>(u"moveToTrash"_s);
    ASSERT_TRUE(test::waitUntil([&] { return move->isEnabled(); }, 30s));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"planKind"_s)->text(), u"Redis"_s);
    EXPECT_EQ(sheet->findChild<QLabel *>(u"planFolder"_s)->text(), folder);
    const QString size = sheet->findChild<QLabel *>(u"planSize"_s)->text();
    // The number is written as the user's locale writes numbers.
    const QString decimal = QRegularExpression::escape(QLocale().decimalPoint());
    EXPECT_TRUE(QRegularExpression(u"^[0-9]+(%1[0-9]+)? (KB|MB)$"_s.arg(decimal)).match(size).hasMatch())
        << "decimal units as every file size of the app: " << size.toStdString();

    test::DesktopStandIn desktop;
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"showPlanFolder"_s), Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened.front(), QUrl::fromLocalFile(folder));
    EXPECT_TRUE(sheet->isVisible()) << "showing the folder leaves the sheet open";

    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelTrash"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] { return shownTrashSheet() == nullptr; }));
    ASSERT_EQ(home->services().instances().size(), 1u);
    EXPECT_EQ(home->services().instances().front().id, cache.id);
    EXPECT_TRUE(QFile::exists(folder + u"/dump.rdb"_s));
    EXPECT_FALSE(QDir(home.filePath(u".local/share/Trash/files"_s)).exists(QDir(folder).dirName()));
    EXPECT_EQ(home->viewState().selectedServiceID(), cache.id);
}

} // namespace
} // namespace kiv
