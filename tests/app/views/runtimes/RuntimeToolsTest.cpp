// The developer tools of the PHP page, opened from the sidebar of a real main window: an
// installed tool's menu shows its folder in the file manager, and the page rebuilt after leaving
// it shows the same installed state.
#include <QAction>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/views/runtimes/RuntimeTools.h"
#include "core/creators/PHPDeveloperTool.h"
#include "core/creators/PHPDeveloperTools.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(RuntimeTools, AnInstalledToolsMenuShowsItsFolderAndItsStateOutlivesLeavingThePage)
{
    test::ModelInHome home;
    const DataRoot root(home.root());
    const QString folder = PHPDeveloperToolCatalog::directory(PHPDeveloperTool::laravel, root);
    test::writeFile(folder + u"/composer.lock"_s,
                    R"({"packages":[{"name":"laravel/installer","version":"v5.12.0"}],"packages-dev":[]})");
    test::writeFile(PHPDeveloperToolCatalog::executable(PHPDeveloperTool::laravel, root), "<?php", 0755);
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    home->developerTools().refresh();
    MainWindow window(&home.model());
    window.resize(1180, 900);
    window.show();
    const auto open = [&]() -> RuntimeTools * {
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::php), 0));
        return window.currentPage() ? window.currentPage()->findChild<RuntimeTools *>(u"runtimeTools"_s)
                                    : nullptr;
    };
    RuntimeTools *tools = open();
    ASSERT_NE(tools, nullptr);
    auto *laravel = tools->findChild<QWidget *>(u"tool-laravel"_s);
    ASSERT_NE(laravel, nullptr);
    ASSERT_TRUE(
        test::waitUntil([&] { return laravel->findChild<QToolButton *>(u"toolMenu"_s)->isVisible(); }));

    test::DesktopStandIn desktop;
    laravel->findChild<QAction *>(u"showToolInFileManager"_s)->trigger();
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened.front(), QUrl::fromLocalFile(folder));
    EXPECT_FALSE(home->error().has_value());
    EXPECT_EQ(laravel->findChild<QLabel *>(u"toolVersion"_s)->text(), u"5.12.0"_s)
        << "showing changes nothing";

    home->viewState().setSelection(Destination::sites);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    tools = open();
    ASSERT_NE(tools, nullptr);
    laravel = tools->findChild<QWidget *>(u"tool-laravel"_s);
    EXPECT_EQ(laravel->findChild<QLabel *>(u"toolVersion"_s)->text(), u"5.12.0"_s);
    EXPECT_EQ(laravel->findChild<QPushButton *>(u"toolAction"_s)->text(), u"Check for Updates"_s);
    EXPECT_EQ(tools->findChild<QWidget *>(u"tool-cpx"_s)->findChild<QLabel *>(u"toolVersion"_s)->text(),
              u"Not installed"_s);
}

} // namespace
} // namespace kiv
