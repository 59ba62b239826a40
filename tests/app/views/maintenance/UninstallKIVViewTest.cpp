// The uninstall sheet opened from Settings of a real main window: the data warning follows its
// box both ways, Cancel closes the sheet with nothing removed, and a running uninstall holds the
// sheet's buttons so a second press cannot start another.
#include <functional>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppModel.h"
#include "app/shell/MainWindow.h"
#include "app/views/maintenance/UninstallKIVView.h"
#include "app/views/settings/SettingsWindow.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

UninstallKIVView *openSheet(MainWindow &window)
{
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) {
        return nullptr;
    }
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    auto *settings = window.findChild<SettingsWindow *>();
    if (!settings) {
        return nullptr;
    }
    QTest::mouseClick(settings->findChild<QPushButton *>(u"uninstallKIV"_s), Qt::LeftButton);
    UninstallKIVView *sheet = nullptr;
    test::waitUntil([&] {
        sheet = window.findChild<UninstallKIVView *>();
        return sheet && sheet->isVisible();
    });
    return sheet && sheet->isVisible() ? sheet : nullptr;
}

/// Calls `changed` each time one of `controls` is enabled or disabled.
class EnabledChanges final : public QObject
{
public:
    EnabledChanges(std::initializer_list<QWidget *> controls, std::function<void(QWidget *)> changed)
        : m_changed(std::move(changed))
    {
        for (QWidget *control : controls) {
            control->installEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange) {
            m_changed(static_cast<QWidget *>(watched));
        }
        return false;
    }

private:
    std::function<void(QWidget *)> m_changed;
};

TEST(UninstallKIVView, TheDataWarningFollowsItsBoxAndCancelRemovesNothing)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    MainWindow window(&home.model());
    UninstallKIVView *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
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
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"uninstallConfirm"_s)->isVisible())
        << "a build-tree app's review refuses: nothing offers the uninstall";
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_FALSE(home->isShuttingDown());
    EXPECT_TRUE(QDir(home.root()).exists());
}

TEST(UninstallKIVView, ARunningUninstallHoldsItsButtonsUntilItEnds)
{
    // An installed app in a home whose data root is the default one.
    test::FakeHome home;
    const QString prefix = home.filePath(u"opt/kiv"_s);
    test::writeFile(prefix + u"/bin/KIV"_s, "app", 0755);
    test::writeFile(prefix + u"/bin/kiv-cli"_s, "cli", 0755);
    const QString appInfo = prefix + u"/share/kiv/app-info.json"_s;
    test::writeFile(appInfo, R"({"identifier": "com.qon.kiv"})");
    const QString root = KIVIdentity::dataRoot(home.path(), EnvironmentMap());
    KIVPaths::ensureDirectory(root);
    AppModel model(AppModel::Settings{
        .root = DataRoot(root),
        .sources = PackageSources::fromBuildSettings(),
        .routing = LocalRoutingManager::Context{.root = DataRoot(root)},
        .applicationProgram = prefix + u"/bin/KIV"_s,
        .sitePorts = test::sitePortsOfItsOwn(),
        .servicePorts = test::servicePortsOfItsOwn(),
    });
    UninstallKIVView view(model.uninstaller());
    UninstallKIVView *sheet = &view;
    sheet->show();
    auto *removeData = sheet->findChild<QCheckBox *>(u"uninstallRemoveData"_s);
    auto *confirm = sheet->findChild<QPushButton *>(u"uninstallConfirm"_s);
    auto *cancel = sheet->findChild<QPushButton *>(u"uninstallCancel"_s);
    auto *error = sheet->findChild<QLabel *>(u"uninstallError"_s);
    auto *review = sheet->findChild<QLabel *>(u"uninstallReview"_s);
    ASSERT_TRUE(confirm->isVisible() && confirm->isEnabled()) << review->text().toStdString();
    ASSERT_TRUE(cancel->isEnabled() && removeData->isEnabled());
    // The app's files change after the review: the uninstall looks at the helper first, reviews
    // again and refuses with nothing removed. What the buttons were while it ran is noted as they
    // change.
    ASSERT_TRUE(QFile::remove(appInfo));
    std::vector<std::pair<QString, bool>> heldWhileWorking;
    EnabledChanges changes({confirm, cancel, removeData}, [&](QWidget *control) {
        if (!control->isEnabled()) {
            heldWhileWorking.emplace_back(control->objectName(), sheet->isWorking());
        }
    });
    QTest::mouseClick(confirm, Qt::LeftButton);
    const std::vector<std::pair<QString, bool>> expected{
        {u"uninstallCancel"_s, true}, {u"uninstallConfirm"_s, true}, {u"uninstallRemoveData"_s, true}};
    EXPECT_EQ(heldWhileWorking, expected) << "a second press cannot start a second uninstall";
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isWorking(); }));
    // Said once, by the review, which now refuses; nothing offers the uninstall again.
    EXPECT_EQ(review->text(), u"Run the installed KIV app to uninstall it."_s);
    EXPECT_FALSE(error->isVisible());
    EXPECT_FALSE(confirm->isVisible());
    EXPECT_TRUE(confirm->isEnabled() && cancel->isEnabled() && removeData->isEnabled());
    EXPECT_FALSE(model.isShuttingDown());
    EXPECT_TRUE(QFile::exists(prefix + u"/bin/KIV"_s));
    EXPECT_TRUE(QDir(root).exists());
    test::awaitWithin(model.shutDown());
}

} // namespace
} // namespace kiv
