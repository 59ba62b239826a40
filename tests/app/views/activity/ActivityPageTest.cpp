// The Activity page of a real main window, opened from the sidebar: empty until the model records
// a line, newest first with failures marked, a copy of the selected lines in the order shown, a
// selection that stays on its line as new lines arrive, and the lines still there when the page
// is left and shown again.
#include <QApplication>
#include <QClipboard>
#include <QListView>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/EmptyPanel.h"
#include "app/views/activity/ActivityListModel.h"
#include "app/views/activity/ActivityPage.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class ActivityPageWindow : public testing::Test
{
protected:
    ActivityPageWindow()
    {
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    /// Chooses the page in the sidebar, as a click does.
    ActivityPage *open()
    {
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::activity), 0));
        return qobject_cast<ActivityPage *>(window.currentPage());
    }

    static QListView *list(ActivityPage *page) { return page->findChild<QListView *>(u"activityList"_s); }
    static QStringList texts(ActivityPage *page)
    {
        QStringList shown;
        const QAbstractItemModel *lines = list(page)->model();
        for (int row = 0; row < lines->rowCount(); ++row) {
            shown << lines->index(row, 0).data().toString();
        }
        return shown;
    }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST_F(ActivityPageWindow, ActivityPageShowsNewestFirstCopiesTheSelectionAndKeepsItAsLinesArrive)
{
    ActivityPage *page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(home->viewState().selection(), Destination::activity);
    auto *empty = page->findChild<EmptyPanel *>();
    ASSERT_NE(empty, nullptr);
    // Whatever the start recorded goes first, so the page starts from nothing.
    const bool startedEmpty = home->activity().empty();
    if (startedEmpty) {
        EXPECT_TRUE(empty->isVisible());
        EXPECT_FALSE(list(page)->isVisible());
        EXPECT_EQ(empty->title(), u"No Activity Yet"_s);
    }

    home->record(u"Started shop"_s, false);
    home->record(u"Could not start the Cache service"_s, true);
    EXPECT_TRUE(list(page)->isVisible());
    EXPECT_FALSE(empty->isVisible());
    ASSERT_GE(texts(page).size(), 2);
    EXPECT_EQ(texts(page).mid(0, 2),
              (QStringList{u"Could not start the Cache service"_s, u"Started shop"_s}));
    const QAbstractItemModel *lines = list(page)->model();
    EXPECT_TRUE(lines->index(0, 0).data(ActivityListModel::failedRole).toBool());
    EXPECT_FALSE(lines->index(1, 0).data(ActivityListModel::failedRole).toBool());

    // Both lines selected (clicked from the bottom one up) copy in the order shown.
    QListView *view = list(page);
    view->setFocus();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(lines->index(1, 0)).center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                      view->visualRect(lines->index(0, 0)).center());
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    const QStringList copied = QApplication::clipboard()->text().split(u'\n');
    ASSERT_EQ(copied.size(), 2) << QApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(copied[0].endsWith(u" Could not start the Cache service"_s)) << copied[0].toStdString();
    EXPECT_TRUE(copied[1].endsWith(u" Started shop"_s)) << copied[1].toStdString();

    // One line selected; a new line comes in above it and the selection stays on the same line.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(lines->index(1, 0)).center());
    home->record(u"Stopped shop"_s, false);
    const QModelIndexList selected = view->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().row(), 2);
    EXPECT_EQ(selected.front().data().toString(), u"Started shop"_s);
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QApplication::clipboard()->text().endsWith(u" Started shop"_s));
    EXPECT_FALSE(QApplication::clipboard()->text().contains(u'\n'));

    // Left and shown again, the rebuilt page lists the session's lines as before.
    const QPointer<ActivityPage> left(page);
    home->viewState().setSelection(Destination::sites);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(left.isNull());
    page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(texts(page).mid(0, 3),
              (QStringList{u"Stopped shop"_s, u"Could not start the Cache service"_s, u"Started shop"_s}));
    EXPECT_TRUE(list(page)->isVisible());
}

TEST_F(ActivityPageWindow, ActivityPageCopiesNothingWithoutASelection)
{
    ActivityPage *page = open();
    ASSERT_NE(page, nullptr);
    home->record(u"Started shop"_s, false);
    list(page)->clearSelection();
    QApplication::clipboard()->setText(u"kept"_s);
    page->copySelection();
    EXPECT_EQ(QApplication::clipboard()->text(), u"kept"_s);
}

} // namespace
} // namespace kiv
