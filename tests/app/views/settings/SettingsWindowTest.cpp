// The Settings window of a real main window and its pages, against the app model in a fake home:
// the choices land in the preferences the model reads, opening at login writes and removes the
// desktop's autostart entry, and the window reopens on the page it showed.
#include "app/views/settings/SettingsWindow.h"
#include "app/shell/AreaContexts.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "ModelInHome.h"
#include "app/model/LoginItemManager.h"
#include "app/shell/MainWindow.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/updates/UpdatesPage.h"
#include "core/foundation/KIVIdentity.h"
#include "core/sites/SiteManager.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class SettingsWindowTest : public testing::Test
{
protected:
    SettingsWindowTest() { home.load(); }

    SettingsWindow *open()
    {
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        auto *action = window.findChild<QAction *>(u"settingsAction"_s);
        EXPECT_EQ(action->shortcut(), QKeySequence(u"Ctrl+,"_s))
            << action->shortcut().toString().toStdString();
        QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
        auto *settings = window.findChild<SettingsWindow *>();
        EXPECT_NE(settings, nullptr);
        return settings;
    }

    static void choose(SettingsWindow *settings, SettingsWindow::Page page)
    {
        QTest::mouseClick(
            settings->findChild<QToolButton *>(u"settingsPage-"_s + SettingsWindow::title(page)),
            Qt::LeftButton);
    }

    static void pick(QComboBox *box, const QString &value)
    {
        const int index = box->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }

    QString autostartEntry() const { return home.filePath(u".config/autostart/kiv.desktop"_s); }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST_F(SettingsWindowTest, CtrlCommaOpensItsOwnWindowWhichRemembersItsPage)
{
    SettingsWindow *settings = open();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_TRUE(settings->isWindow());
    EXPECT_EQ(settings->windowTitle(), u"Settings"_s);
    EXPECT_EQ(settings->page(), SettingsWindow::Page::general);
    test::saveScreenshot(*settings, u"settings"_s, u"settings-general"_s);
    struct Shot
    {
        SettingsWindow::Page page;
        const char *name;
        const char *widget;
    };
    const Shot shots[] = {
        {SettingsWindow::Page::development, "settings-development", "developmentSettingsPage"},
        {SettingsWindow::Page::about, "settings-about", "aboutSettingsPage"},
        {SettingsWindow::Page::network, "settings-network", "localRoutingView"},
        {SettingsWindow::Page::updates, "settings-updates", "updatesSettingsPage"}};
    for (const Shot &shot : shots) {
        SCOPED_TRACE(shot.name);
        choose(settings, shot.page);
        EXPECT_EQ(settings->page(), shot.page);
        EXPECT_TRUE(settings->findChild<QWidget *>(QString::fromLatin1(shot.widget))->isVisible());
        test::saveScreenshot(*settings, u"settings"_s, QString::fromLatin1(shot.name));
    }
    // The build's number is the number of commits the build counted.
    EXPECT_EQ(settings->findChild<QLabel *>(u"aboutVersion"_s)->text(),
              u"Version 0.2.0 (%1)"_s.arg(QString::fromLatin1(BuildSettings::buildNumber)));
    settings->close();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->page(), SettingsWindow::Page::updates);

    // A window made afresh, as after a restart, opens on that page too.
    SettingsWindow again(settingsContextOf(home.model()), &window);
    EXPECT_EQ(again.page(), SettingsWindow::Page::updates);
}

TEST_F(SettingsWindowTest, TheGeneralChoicesAreStoredWhereTheModelReadsThem)
{
    SettingsWindow *settings = open();
    ASSERT_NE(settings, nullptr);
    pick(settings->findChild<QComboBox *>(u"editor"_s), u"Zed"_s);
    pick(settings->findChild<QComboBox *>(u"appearance"_s), u"dark"_s);
    auto *terminal = settings->findChild<QComboBox *>(u"terminalApplication"_s);
    pick(terminal, u"Warp"_s);
    UserDefaults &defaults = home->defaults();
    EXPECT_EQ(defaults.value(u"editor"_s)->toString(), u"Zed"_s);
    EXPECT_EQ(defaults.value(u"appearance"_s)->toString(), u"dark"_s);
    EXPECT_EQ(defaults.value(u"terminalApplication"_s)->toString(), u"Warp"_s);
    // iTerm2 has no Linux build: never installed here, so it cannot be chosen.
    const int iterm = terminal->findData(u"iTerm2"_s);
    EXPECT_EQ(terminal->itemText(iterm), u"iTerm2 · Not installed"_s);
    EXPECT_FALSE(qobject_cast<QStandardItemModel *>(terminal->model())->item(iterm)->isEnabled());
    auto *tray = settings->findChild<QCheckBox *>(u"showMenuBar"_s);
    EXPECT_TRUE(tray->isChecked());
    QTest::keyClick(tray, Qt::Key_Space);
    EXPECT_FALSE(UserDefaults::isBooleanTrue(*defaults.value(u"showMenuBar"_s)));
    // With KIV_HOME set the data folder is the data root itself.
    EXPECT_EQ(settings->findChild<QLabel *>(u"dataFolder"_s)->text(),
              home.root().replace(QDir::homePath(), u"~"_s));
}

TEST_F(SettingsWindowTest, OpenAtLoginWritesAndRemovesTheAutostartEntry)
{
    SettingsWindow *settings = open();
    ASSERT_NE(settings, nullptr);
    auto *login = settings->findChild<QCheckBox *>(u"openAtLogin"_s);
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(QFileInfo::exists(autostartEntry()));
    QTest::keyClick(login, Qt::Key_Space);
    ASSERT_TRUE(QFileInfo::exists(autostartEntry()));
    QFile entry(autostartEntry());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
    EXPECT_TRUE(text.contains("Icon=com.qon.kiv\n"));
    EXPECT_TRUE(login->isChecked());
    EXPECT_EQ(home->loginItem().status(), LoginItemManager::Status::enabled);
    EXPECT_TRUE(home->defaults().isTrue(KIVIdentity::launchAtLoginPreferenceKey));
    QTest::keyClick(login, Qt::Key_Space);
    EXPECT_FALSE(QFileInfo::exists(autostartEntry()));
    EXPECT_FALSE(login->isChecked());

    // While the sibling's login item waits for review, KIV registers only once the user confirms.
    home->defaults().setValue(KIVIdentity::needsLoginRegistrationMigrationKey, true);
    home->loginItem().refresh();
    EXPECT_FALSE(login->isEnabled());
    EXPECT_TRUE(settings->findChild<QWidget *>(u"legacyLoginReview"_s)->isVisible());
    test::saveScreenshot(*settings, u"settings"_s, u"settings-general-login-review"_s);
    MessageBoxScript::script();
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(settings->findChild<QPushButton *>(u"enableAfterSwitching"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(autostartEntry()); }));
    EXPECT_TRUE(MessageBoxScript::takeShown().first().startsWith(u"Is Marlo disabled at login?: "_s));
    EXPECT_FALSE(home->defaults().contains(KIVIdentity::needsLoginRegistrationMigrationKey));
    EXPECT_TRUE(test::waitUntil([&] { return login->isEnabled() && login->isChecked(); }));
    EXPECT_FALSE(settings->findChild<QWidget *>(u"legacyLoginReview"_s)->isVisible());
}

TEST_F(SettingsWindowTest, TheDevelopmentPageListsParkedFoldersAndForgetsOneWithoutDeletingIt)
{
    SettingsWindow *settings = open();
    ASSERT_NE(settings, nullptr);
    choose(settings, SettingsWindow::Page::development);
    EXPECT_TRUE(settings->findChild<QPushButton *>(u"addParkedFolder"_s)->isVisible());
    const QString folder = home.filePath(u"Code"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    test::awaitWithin(home->sites().park(folder));
    // The row of that folder, found by its full path.
    const auto row = [&]() -> QWidget * {
        for (QWidget *candidate : settings->findChildren<QWidget *>(u"parkedFolder"_s)) {
            const auto *path = candidate->findChild<QLabel *>(u"parkedFolderPath"_s);
            if (!candidate->isHidden() && path && path->toolTip() == folder) {
                return candidate;
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(test::waitUntil([&] { return row() != nullptr; }));
    EXPECT_EQ(row()->findChild<QLabel *>(u"parkedFolderPath"_s)->text(), u"~/Code"_s);
    QPointer<QCheckBox> automatic = row()->findChild<QCheckBox *>(u"parkedFolderAutomatic"_s);
    const bool before = home->sites().automaticallyStartsSites(folder);
    EXPECT_EQ(automatic->isChecked(), before);
    QTest::keyClick(automatic, Qt::Key_Space);
    EXPECT_EQ(home->sites().automaticallyStartsSites(folder), !before);
    // The registry's change leaves the row in place, so the box just pressed (and the keyboard
    // focus on it) is still there for the next key press.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(automatic.isNull());
    EXPECT_EQ(row()->findChild<QCheckBox *>(u"parkedFolderAutomatic"_s), automatic.data());
    EXPECT_EQ(automatic->isChecked(), !before);
    test::saveScreenshot(*settings, u"settings"_s, u"settings-development"_s);
    QTest::keyClick(automatic, Qt::Key_Space);
    EXPECT_EQ(home->sites().automaticallyStartsSites(folder), before);
    QTest::mouseClick(row()->findChild<QPushButton *>(u"parkedFolderRemove"_s), Qt::LeftButton);
    EXPECT_FALSE(home->sites().parkedDirectories().contains(folder));
    EXPECT_TRUE(QFileInfo(folder).isDir()) << "removing only forgets the folder";
    EXPECT_TRUE(test::waitUntil([&] { return row() == nullptr; }));
}

// Parking, forgetting and the automatic start each save the site list: over one this version may
// not change (damaged, or written by a newer version), the Development page offers none of them and
// says why in the command line's sentence, and the file stays as it was.
TEST(SettingsWindowOverARefusedSiteList, TheDevelopmentPageOffersNoFolderChangeAndSaysWhy)
{
    const QByteArray newer = R"({
  "automaticStartupDisabledFolders": [],
  "defaultProjectFolderConfigured": true,
  "excludedPaths": [],
  "formatVersion": 99,
  "newerField": {"on": true},
  "parkedDirectories": ["file:///kiv-absent/code/"],
  "sites": []
}
)";
    struct Case
    {
        const char *name;
        QByteArray file;
        std::vector<const char *> controls;
    };
    const Case cases[] = {
        {"damaged", "{\"sites\": [", {"addParkedFolder"}},
        {"newer", newer, {"addParkedFolder", "parkedFolderAutomatic", "parkedFolderRemove"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxScript::script();
        test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"sites.json"_s, c.file}}});
        home.load();
        MainWindow window{&home.model()};
        window.show();
        SettingsWindow settings(settingsContextOf(home.model()), &window);
        settings.show();
        QTest::mouseClick(settings.findChild<QToolButton *>(
                              u"settingsPage-"_s + SettingsWindow::title(SettingsWindow::Page::development)),
                          Qt::LeftButton);
        const std::optional<QString> refusal = home->sites().changesRefusal();
        ASSERT_TRUE(refusal.has_value());
        for (const char *name : c.controls) {
            auto *control = settings.findChild<QAbstractButton *>(QString::fromLatin1(name));
            ASSERT_NE(control, nullptr) << name;
            EXPECT_TRUE(control->isVisible()) << name;
            // An enabled Add Folder would open the desktop's folder dialog and wait on it.
            ASSERT_FALSE(control->isEnabled()) << name;
            QTest::mouseClick(control, Qt::LeftButton);
        }
        QCoreApplication::processEvents();
        auto *line = settings.findChild<ErrorLine *>(u"developmentRefusal"_s);
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(line->isVisible());
        EXPECT_EQ(line->message(), *refusal);
        test::saveScreenshot(settings, u"settings"_s,
                             u"settings-development-refused-"_s + QString::fromLatin1(c.name));
        EXPECT_EQ(home->error(), std::nullopt);
        EXPECT_EQ(test::readFile(home.root() + u"/sites.json"_s), c.file);
    }
}

TEST_F(SettingsWindowTest, TheUpdatesPageSetsTheScheduleAndLeadsToTheUpdatesPage)
{
    SettingsWindow *settings = open();
    ASSERT_NE(settings, nullptr);
    choose(settings, SettingsWindow::Page::updates);
    auto *frequency = settings->findChild<QComboBox *>(u"runtimeCheckFrequency"_s);
    EXPECT_EQ(frequency->currentText(), u"Daily"_s);
    pick(frequency, u"weekly"_s);
    EXPECT_EQ(home->updates().frequency(), UpdateCheckFrequency::weekly);
    auto *automatic = settings->findChild<QCheckBox *>(u"updatesAutomatic"_s);
    QTest::keyClick(automatic, Qt::Key_Space);
    EXPECT_TRUE(home->updates().preferences().automatic);
    EXPECT_FALSE(frequency->isEnabled()) << "automatic updates keep their own schedule";
    EXPECT_EQ(frequency->currentText(), u"Weekly"_s);
    QTest::keyClick(automatic, Qt::Key_Space);
    EXPECT_TRUE(frequency->isEnabled());

    QTest::mouseClick(settings->findChild<QPushButton *>(u"manageInstalledUpdates"_s), Qt::LeftButton);
    EXPECT_EQ(home->viewState().selection(), Destination::updates);
    ASSERT_TRUE(test::waitUntil([&] {
        const auto *page = window.findChild<UpdatesPage *>();
        return page && page->isVisible();
    }));
}

} // namespace
} // namespace kiv
