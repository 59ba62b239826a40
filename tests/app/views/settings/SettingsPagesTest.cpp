// Each Settings page on its own, against the app model in a fake home: the page's controls change
// what the managers hold, and the page shows what they hold afterwards.
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/GlobalShortcuts.h"
#include "app/views/settings/DevelopmentSettingsPage.h"
#include "app/views/settings/GeneralSettingsPage.h"
#include "app/views/settings/ShortcutsSettingsView.h"
#include "app/views/settings/UpdatesSettingsPage.h"
#include "app/views/updates/UpdateRowDelegate.h"
#include "app/views/updates/UpdatesTableHeader.h"
#include "core/foundation/KIVAppUpdatePolicy.h"
#include "core/sites/SiteManager.h"
#include "core/upgrades/app/NativeAppUpdater.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// The visible rows of the Development page, by the folder each names.
QStringList parkedRows(const DevelopmentSettingsPage &page)
{
    QList<std::pair<int, QString>> rows;
    for (QWidget *row : page.findChildren<QWidget *>(u"parkedFolder"_s)) {
        if (!row->isHidden()) {
            rows.append({row->y(), row->findChild<QLabel *>(u"parkedFolderPath"_s)->toolTip()});
        }
    }
    std::sort(rows.begin(), rows.end());
    QStringList folders;
    for (const auto &row : rows) {
        folders.append(row.second);
    }
    return folders;
}

TEST(DevelopmentSettingsPage, FollowsTheParkedFoldersAndRemoveForgetsOnlyThatOne)
{
    test::ModelInHome home;
    home.load();
    DevelopmentSettingsPage page(settingsContextOf(home.model()));
    page.resize(600, 500);
    page.show();
    const QString first = home.filePath(u"Code"_s);
    // Beside the home folder, under a name that begins the same way: not inside it.
    const QString second = QDir::cleanPath(QDir::homePath()) + u"work"_s;
    const std::unique_ptr<void, std::function<void(void *)>> removeSecond(
        &page, [&](void *) { QDir(second).removeRecursively(); });
    ASSERT_TRUE(QDir().mkpath(first));
    ASSERT_TRUE(QDir().mkpath(second));
    // Parked elsewhere (as by the command-line tool): the page follows the registry.
    test::awaitWithin(home->sites().park(first));
    test::awaitWithin(home->sites().park(second));
    ASSERT_TRUE(test::waitUntil([&] { return parkedRows(page) == home->sites().parkedDirectories(); }));
    ASSERT_TRUE(parkedRows(page).contains(first) && parkedRows(page).contains(second));

    QWidget *firstRow = nullptr;
    for (QWidget *row : page.findChildren<QWidget *>(u"parkedFolder"_s)) {
        if (row->findChild<QLabel *>(u"parkedFolderPath"_s)->toolTip() == first) {
            firstRow = row;
        }
    }
    ASSERT_NE(firstRow, nullptr);
    EXPECT_EQ(firstRow->findChild<QLabel *>(u"parkedFolderPath"_s)->text(), u"~/Code"_s);
    for (QWidget *row : page.findChildren<QWidget *>(u"parkedFolder"_s)) {
        const auto *path = row->findChild<QLabel *>(u"parkedFolderPath"_s);
        if (path->toolTip() == second) {
            EXPECT_EQ(path->text(), second);
        }
    }
    QTest::mouseClick(firstRow->findChild<QPushButton *>(u"parkedFolderRemove"_s), Qt::LeftButton);
    const QStringList left = home->sites().parkedDirectories();
    EXPECT_FALSE(left.contains(first));
    EXPECT_TRUE(left.contains(second));
    EXPECT_TRUE(QFileInfo(first).isDir()) << "removing only forgets the folder";
    EXPECT_TRUE(test::waitUntil([&] { return parkedRows(page) == left; }));
}

TEST(GeneralSettingsPage, WritesTheDataFolderWithTheHomeFolderAsATildeOnlyAtItsStart)
{
    struct Case
    {
        const char *root;
        const char *home;
        const char *shown;
    };
    const Case cases[] = {
        {"/home/al/.local/share/kiv", "/home/al", "~/.local/share/kiv"},
        {"/home/al", "/home/al", "~"},
        // Another user's folder that only begins with the same letters stays whole.
        {"/home/alice/.local/share/kiv", "/home/al", "/home/alice/.local/share/kiv"},
        // The home path somewhere inside is not the home folder.
        {"/srv/home/al/kiv", "/home/al", "/srv/home/al/kiv"},
        {"/srv/kiv", "", "/srv/kiv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(
            GeneralSettingsPage::dataFolderText(QString::fromLatin1(c.root), QString::fromLatin1(c.home)),
            QString::fromLatin1(c.shown));
    }
}

TEST(GeneralSettingsPage, TheTrayChoiceIsStoredAndUninstallIsAskedOfTheWindow)
{
    test::ModelInHome home;
    home.load();
    GeneralSettingsPage page({.runner = home->runner(),
                              .viewState = home->viewState(),
                              .defaults = home->defaults(),
                              .loginItem = home->loginItem(),
                              .runtimes = home->runtimes(),
                              .selection = home->selection(),
                              .diagnostics = home->diagnostics()});
    page.show();
    QSignalSpy uninstall(&page, &GeneralSettingsPage::uninstallRequested);
    auto *tray = page.findChild<QCheckBox *>(u"showMenuBar"_s);
    ASSERT_TRUE(tray->isChecked());
    QTest::mouseClick(tray, Qt::LeftButton);
    EXPECT_FALSE(UserDefaults::isBooleanTrue(*home->defaults().value(u"showMenuBar"_s)));
    auto *button = page.findChild<QPushButton *>(u"uninstallKIV"_s);
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(uninstall.size(), 1);
}

TEST(ShortcutsSettingsView, RecordsClearsAndRefusesACombinationAnotherActionHas)
{
    test::ModelInHome home;
    home.load();
    ShortcutsSettingsView page(home->shortcuts());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const auto &actions = GlobalShortcuts::actions();
    ASSERT_GE(actions.size(), 2u);
    const QString first = actions[0].name;
    const QString second = actions[1].name;
    auto *firstEditor = page.findChild<QKeySequenceEdit *>(u"shortcut-"_s + first);
    auto *secondEditor = page.findChild<QKeySequenceEdit *>(u"shortcut-"_s + second);
    auto *error = page.findChild<ErrorLine *>(u"shortcutsError"_s);

    // The editor ends a recording on its own a moment after the last key.
    const auto press = [](QKeySequenceEdit *editor) {
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    };
    press(firstEditor);
    ASSERT_TRUE(test::waitUntil([&] { return home->shortcuts().bindings().count(first) == 1; }));
    EXPECT_EQ(home->shortcuts().bindings().at(first), u"Ctrl+Alt+K"_s);
    EXPECT_EQ(firstEditor->keySequence(), QKeySequence(u"Ctrl+Alt+K"_s));

    // The same keys for another action are refused: the sentence shows and the field goes back.
    press(secondEditor);
    ASSERT_TRUE(test::waitUntil([&] { return !error->message().isEmpty(); }));
    EXPECT_TRUE(error->message().contains(actions[0].title)) << error->message().toStdString();
    EXPECT_EQ(home->shortcuts().bindings().count(second), 0u);
    EXPECT_TRUE(secondEditor->keySequence().isEmpty());

    QTest::mouseClick(page.findChild<QToolButton *>(u"clearShortcut-"_s + first), Qt::LeftButton);
    EXPECT_EQ(home->shortcuts().bindings().count(first), 0u);
    EXPECT_TRUE(firstEditor->keySequence().isEmpty());
    EXPECT_TRUE(error->message().isEmpty());
}

TEST(ShortcutsSettingsView, AClosedPageStoresTheCombinationItWasStillRecording)
{
    test::ModelInHome home;
    home.load();
    const QString first = GlobalShortcuts::actions().at(0).name;
    {
        ShortcutsSettingsView page(home->shortcuts());
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        auto *editor = page.findChild<QKeySequenceEdit *>(u"shortcut-"_s + first);
        editor->setFocus();
        // Closed before the field ends its recording by itself.
        QTest::keyClick(editor, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    }
    ASSERT_EQ(home->shortcuts().bindings().count(first), 1u);
    EXPECT_EQ(home->shortcuts().bindings().at(first), u"Ctrl+Alt+J"_s);
}

TEST(UpdatesSettingsPage, SetsTheCheckFrequencyAndManageLeadsToTheUpdatesPage)
{
    test::ModelInHome home;
    home.load();
    int shown = 0;
    UpdatesSettingsPage page(settingsContextOf(home.model()), [&] { ++shown; });
    page.show();
    auto *frequency = page.findChild<QComboBox *>(u"runtimeCheckFrequency"_s);
    const int weekly = frequency->findData(u"weekly"_s);
    ASSERT_GE(weekly, 0);
    frequency->setCurrentIndex(weekly);
    Q_EMIT frequency->activated(weekly);
    EXPECT_EQ(home->updates().frequency(), UpdateCheckFrequency::weekly);
    EXPECT_EQ(frequency->currentText(), u"Weekly"_s);
    QTest::mouseClick(page.findChild<QPushButton *>(u"manageInstalledUpdates"_s), Qt::LeftButton);
    EXPECT_EQ(home->viewState().selection(), Destination::updates);
    EXPECT_EQ(shown, 1);
}

TEST(UpdatesSettingsPage, ShowsTheKIVUpdateRowOnlyForAnAvailableRelease)
{
    test::ModelInHome home;
    home.load();
    UpdatesSettingsPage page(settingsContextOf(home.model()), [] {});
    page.show();
    const auto visibleTexts = [&] {
        QStringList texts;
        for (QLabel *label : page.findChildren<QLabel *>()) {
            if (label->isVisible() && !label->text().isEmpty()) {
                texts << label->text();
            }
        }
        return texts;
    };
    auto *check = page.findChild<QPushButton *>(u"appUpdateCheck"_s);
    EXPECT_FALSE(visibleTexts().contains(u"Update available"_s));
    EXPECT_EQ(check->text(), u"Check for Updates…"_s);

    NativeAppUpdater &app = home->updates().app();
    app.didFindValidUpdate(AppUpdateItem{
        .archiveURL = u"https://"_s + KIVAppUpdatePolicy::feedURL().host() + u"/releases/app/2.0.0/57/"_s +
                      QString(64, u'a') + u"/KIV.dmg"_s,
        .installationType = u"application"_s,
        .displayVersion = u"2.0.0"_s,
        .buildVersion = u"57"_s,
        .length = 1000,
    });
    ASSERT_EQ(app.availableVersion(), u"2.0.0 (57)"_s);
    EXPECT_TRUE(visibleTexts().contains(u"Update available"_s));
    EXPECT_EQ(page.findChild<QLabel *>(u"appUpdateAvailable"_s)->text(), u"2.0.0 (57)"_s)
        << "the value is the version alone, beside its label";
    EXPECT_EQ(check->text(), u"Review Update…"_s);
}

/// Pairs of visible controls and texts of `page` whose rectangles overlap, as "a / b".
QStringList overlaps(QWidget &page)
{
    QList<QWidget *> shown;
    for (QWidget *widget : page.findChildren<QWidget *>()) {
        const bool leaf = qobject_cast<QLabel *>(widget) || qobject_cast<QAbstractButton *>(widget) ||
                          qobject_cast<QComboBox *>(widget);
        if (leaf && widget->isVisible()) {
            shown << widget;
        }
    }
    QStringList found;
    for (qsizetype first = 0; first < shown.size(); ++first) {
        for (qsizetype second = first + 1; second < shown.size(); ++second) {
            const QRect a(shown[first]->mapTo(&page, QPoint(0, 0)), shown[first]->size());
            const QRect b(shown[second]->mapTo(&page, QPoint(0, 0)), shown[second]->size());
            if (a.intersects(b) && !shown[first]->isAncestorOf(shown[second]) &&
                !shown[second]->isAncestorOf(shown[first])) {
                found << shown[first]->objectName() + u" / "_s + shown[second]->objectName();
            }
        }
    }
    return found;
}

TEST(UpdatesSettingsPage, ShowsAFailedCheckAndNineParkedFoldersWithNothingOverlapping)
{
    test::ModelInHome home;
    home.load();
    UpdatesSettingsPage updates(settingsContextOf(home.model()), [] {});
    updates.show();
    test::awaitWithin(home->updates().checkNow());
    ASSERT_TRUE(home->updates().error().has_value()) << "this test home has no update origin";
    ASSERT_TRUE(test::waitUntil([&] {
        for (ErrorLine *line : updates.findChildren<ErrorLine *>()) {
            if (line->isVisible() && line->message() == *home->updates().error()) {
                return true;
            }
        }
        return false;
    }));
    updates.resize(updates.sizeHint());
    QApplication::processEvents();
    EXPECT_EQ(overlaps(updates), QStringList()) << "with the failure shown";

    DevelopmentSettingsPage development(settingsContextOf(home.model()));
    development.show();
    for (int index = 1; index <= 9 && home->sites().parkedDirectories().size() < 9; ++index) {
        const QString folder = home.filePath(u"Projects/group-%1"_s.arg(index));
        ASSERT_TRUE(QDir().mkpath(folder));
        test::awaitWithin(home->sites().park(folder));
    }
    ASSERT_TRUE(test::waitUntil([&] { return parkedRows(development).size() == 9; }));
    EXPECT_EQ(parkedRows(development), home->sites().parkedDirectories()) << "in the manager's order";
    development.resize(development.sizeHint());
    QApplication::processEvents();
    EXPECT_EQ(overlaps(development), QStringList()) << "nine rows, each on its own";
}

TEST(UpdatesTableHeader, PlacesEachTitleOnItsRowColumnAtAnyWidth)
{
    UpdatesTableHeader header;
    const QStringList titles{u"Component"_s, u"Version"_s, u"Status"_s, u"Include"_s};
    for (const int width : {header.sizeHint().width(), 900}) {
        SCOPED_TRACE(width);
        header.resize(width, header.sizeHint().height());
        header.show();
        const UpdateRowDelegate::Columns columns = UpdateRowDelegate::columns(width);
        const QList<QLabel *> labels = header.findChildren<QLabel *>();
        ASSERT_EQ(labels.size(), titles.size());
        for (qsizetype column = 0; column < titles.size(); ++column) {
            const auto found = std::find_if(labels.begin(), labels.end(),
                                            [&](QLabel *label) { return label->text() == titles[column]; });
            ASSERT_NE(found, labels.end()) << titles[column].toStdString();
            EXPECT_EQ((*found)->geometry().left(), columns[column].left);
            EXPECT_EQ((*found)->geometry().width(), columns[column].width);
        }
    }
}

} // namespace
} // namespace kiv
