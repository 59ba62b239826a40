// The help window of a real main window and the migration guides it opens: one sheet over the
// window at a time, and for each set-up four numbered steps whose Copy buttons copy the command
// beside them and whose links go to the desktop's browser.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"
#include "app/support/CopyButton.h"
#include "app/support/KIVCard.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/maintenance/KIVHelpView.h"
#include "app/views/maintenance/MigrationGuidesView.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class HelpWindow : public testing::Test
{
protected:
    HelpWindow()
    {
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        window.findChild<QAction *>(u"helpAction"_s)->trigger();
        help = window.findChild<KIVHelpView *>();
        EXPECT_NE(help, nullptr);
        EXPECT_TRUE(test::waitUntil([&] { return help && help->isVisible(); }));
    }

    void press(const QString &button) const
    {
        QTest::mouseClick(help->findChild<QPushButton *>(button), Qt::LeftButton);
    }

    test::ModelInHome home;
    MainWindow window{&home.model()};
    KIVHelpView *help = nullptr;
};

class KIVHelpViewWindow : public HelpWindow
{};
class MigrationGuidesViewInHelp : public HelpWindow
{};

TEST_F(KIVHelpViewWindow, OpensOneSheetAtATime)
{
    ASSERT_NE(help, nullptr);
    press(u"helpMigrationGuides"_s);
    ASSERT_TRUE(
        test::waitUntil([&] { return help->migrationGuides() && help->migrationGuides()->isVisible(); }));
    press(u"helpDatabases"_s);
    EXPECT_EQ(help->databases(), nullptr) << "not over the open guides";
    QTest::mouseClick(help->migrationGuides()->findChild<QPushButton *>(u"guidesDone"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return help->migrationGuides() == nullptr; }));

    press(u"helpDatabases"_s);
    ASSERT_TRUE(test::waitUntil([&] { return help->databases() && help->databases()->isVisible(); }));
    EXPECT_EQ(help->databases()->parentWidget(), help) << "a sheet of the help window";
    press(u"helpMigrationGuides"_s);
    EXPECT_EQ(help->migrationGuides(), nullptr) << "not over the open database sheet";
    help->databases()->reject();
    ASSERT_TRUE(test::waitUntil([&] { return help->databases() == nullptr; }));
    press(u"helpMigrationGuides"_s);
    EXPECT_TRUE(test::waitUntil([&] { return help->migrationGuides() != nullptr; }));
    help->migrationGuides()->accept();
}

TEST_F(MigrationGuidesViewInHelp, CopiesEachCommandAndOpensEachLinkOfEverySetUp)
{
    ASSERT_NE(help, nullptr);
    press(u"helpMigrationGuides"_s);
    ASSERT_TRUE(
        test::waitUntil([&] { return help->migrationGuides() && help->migrationGuides()->isVisible(); }));
    MigrationGuidesView *guides = help->migrationGuides();
    test::DesktopStandIn browser({u"https"_s});
    for (const MigrationGuidesView::Source source :
         {MigrationGuidesView::Source::mamp, MigrationGuidesView::Source::sail}) {
        const QString title = MigrationGuidesView::title(source);
        SCOPED_TRACE(title.toStdString());
        QTest::mouseClick(guides->findChild<QToolButton *>(u"guideSource-"_s + title), Qt::LeftButton);
        const QString other = MigrationGuidesView::title(source == MigrationGuidesView::Source::sail
                                                             ? MigrationGuidesView::Source::mamp
                                                             : MigrationGuidesView::Source::sail);
        ASSERT_TRUE(test::waitUntil([&] {
            return guides->source() == source && guides->findChild<QWidget *>(u"guide-"_s + title) &&
                   !guides->findChild<QWidget *>(u"guide-"_s + other);
        }));
        QWidget *guide = guides->findChild<QWidget *>(u"guide-"_s + title);
        const QList<KIVCard *> steps = guide->findChildren<KIVCard *>(u"guideStep"_s);
        ASSERT_EQ(steps.size(), 4);
        for (int step = 0; step < steps.size(); ++step) {
            EXPECT_TRUE(steps[step]->title().startsWith(QString::number(step + 1) + u". "_s))
                << steps[step]->title().toStdString();
        }
        for (QWidget *command : guide->findChildren<QWidget *>(u"guideCommand"_s)) {
            const QString line = command->findChild<QLabel *>(u"guideCommandLine"_s)->text();
            SCOPED_TRACE(line.toStdString());
            QApplication::clipboard()->clear();
            QTest::mouseClick(command->findChild<CopyButton *>(u"guideCommandCopy"_s), Qt::LeftButton);
            EXPECT_EQ(QApplication::clipboard()->text(), line);
        }
        const QList<QLabel *> links = guide->findChildren<QLabel *>(u"guideLink"_s);
        EXPECT_FALSE(links.isEmpty());
        for (QLabel *link : links) {
            SCOPED_TRACE(link->text().toStdString());
            browser.opened.clear();
            const QPoint onText(4, link->height() / 2);
            QTest::mouseClick(link, Qt::LeftButton, {}, onText);
            ASSERT_EQ(browser.opened.size(), 1u);
            EXPECT_FALSE(browser.opened.front().host().isEmpty());
            EXPECT_TRUE(link->text().contains(u"href=\"https://"_s + browser.opened.front().host()))
                << browser.opened.front().toString().toStdString();
        }
    }
    EXPECT_FALSE(guides->findChildren<QWidget *>(u"guideCommand"_s).isEmpty()) << "Sail has commands to copy";
    QTest::mouseClick(guides->findChild<QPushButton *>(u"guidesDone"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return help->migrationGuides() == nullptr; }));
}

} // namespace
} // namespace kiv
