// The automatic-updates switch where a user meets it twice at once, on the Updates page of the
// main window and on the Updates page of Settings: both show the stored choice and when the next
// run is due, a switch in one shows in the other at once, and switching forgets the last attempt.
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/views/settings/SettingsWindow.h"
#include "app/views/updates/UpdateTimes.h"
#include "app/views/updates/UpdatesAutomaticPreference.h"
#include "core/control/ManagedUpdatePreferences.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// One of the two switches as the test reads and clicks it.
struct Switch
{
    explicit Switch(QWidget *within)
        : preference(within->findChild<UpdatesAutomaticPreference *>(u"updatesAutomaticPreference"_s))
        , toggle(preference ? preference->findChild<QCheckBox *>(u"updatesAutomatic"_s) : nullptr)
        , next(preference ? preference->findChild<QLabel *>(u"updatesNextCheck"_s) : nullptr)
    {}
    bool isComplete() const { return preference && toggle && next; }

    UpdatesAutomaticPreference *preference;
    QCheckBox *toggle;
    QLabel *next;
};

TEST(UpdatesAutomaticPreference, TheUpdatesPageAndSettingsShowAndSwitchTheSameStoredChoice)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    // Switched on earlier, with an attempt an hour ago: the next run is five hours off.
    const QDateTime attempted = QDateTime::currentDateTime().addSecs(-3600);
    ManagedUpdatePreferences stored = home->updates().preferences();
    stored.automatic = true;
    stored.lastAutomaticAttempt = attempted;
    ASSERT_TRUE(home->updates().save(stored));

    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::updates), 0));
    ASSERT_NE(window.currentPage(), nullptr);
    const Switch page(window.currentPage());
    ASSERT_TRUE(page.isComplete());
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    auto *settings = window.findChild<SettingsWindow *>();
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(settings->findChild<QToolButton *>(
                          u"settingsPage-"_s + SettingsWindow::title(SettingsWindow::Page::updates)),
                      Qt::LeftButton);
    const Switch preferences(settings);
    ASSERT_TRUE(preferences.isComplete());
    ASSERT_NE(page.preference, preferences.preference);

    const QString due =
        u"Next check "_s + UpdateTimes::dayAndTime(attempted.addSecs(ManagedUpdatePreferences::interval));
    for (const Switch *shown : {&page, &preferences}) {
        EXPECT_TRUE(shown->toggle->isChecked());
        EXPECT_TRUE(shown->toggle->isEnabled());
        EXPECT_TRUE(shown->next->isVisible());
        EXPECT_EQ(shown->next->text(), due);
    }

    // Off in Settings: stored without the old attempt, and the page's switch follows at once.
    QTest::mouseClick(preferences.toggle, Qt::LeftButton);
    EXPECT_FALSE(home->updates().preferences().automatic);
    EXPECT_FALSE(home->updates().preferences().lastAutomaticAttempt.has_value());
    for (const Switch *shown : {&page, &preferences}) {
        EXPECT_FALSE(shown->toggle->isChecked());
        EXPECT_FALSE(shown->next->isVisible());
    }

    // On again from the page: due at once, shown in Settings too.
    page.toggle->setFocus();
    QTest::keyClick(page.toggle, Qt::Key_Space);
    EXPECT_TRUE(home->updates().preferences().automatic);
    EXPECT_TRUE(preferences.toggle->isChecked());
    EXPECT_TRUE(preferences.next->isVisible());
    EXPECT_TRUE(preferences.next->text().startsWith(u"Next check "_s))
        << preferences.next->text().toStdString();
    EXPECT_EQ(preferences.next->text(), page.next->text());
}

} // namespace
} // namespace kiv
