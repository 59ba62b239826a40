// The uninstall sheet opened from Settings of a real main window: the data warning follows its
// box both ways, and Cancel closes the sheet with nothing removed.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"
#include "app/views/maintenance/UninstallKIVView.h"
#include "app/views/settings/SettingsWindow.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(UninstallKIVView, TheDataWarningFollowsItsBoxAndCancelRemovesNothing)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    MainWindow window(&home.model());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    auto *settings = window.findChild<SettingsWindow *>();
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(settings->findChild<QPushButton *>(u"uninstallKIV"_s), Qt::LeftButton);
    UninstallKIVView *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        sheet = window.findChild<UninstallKIVView *>();
        return sheet && sheet->isVisible();
    }));
    auto *removeData = sheet->findChild<QCheckBox *>(u"uninstallRemoveData"_s);
    auto *warning = sheet->findChild<QWidget *>(u"uninstallDataWarning"_s);
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        removeData->click();
        EXPECT_EQ(removeData->isChecked(), checked);
        EXPECT_EQ(warning->isVisible(), checked);
        EXPECT_GE(sheet->height(), sheet->sizeHint().height()) << "the sheet holds what it lists";
    }
    auto *cancel = sheet->findChild<QPushButton *>(u"uninstallCancel"_s);
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"uninstallConfirm"_s)->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_FALSE(home->isShuttingDown());
    EXPECT_TRUE(QDir(home.root()).exists());
}

} // namespace
} // namespace kiv
