// The activity list as the page shows it: newest first with failures marked, new lines arriving as
// insertions at the top so a held line keeps its place, and the oldest leaving at the bottom once
// the log is full.
#include "app/views/activity/ActivityListModel.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ModelInHome.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ActivityListModel, NewLinesArriveAtTheTopAndTheOldestLeaveAtTheBottom)
{
    test::ModelInHome home;
    ActivityListModel lines(home.model().viewState());
    QAbstractItemModelTester tester(&lines, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy resets(&lines, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&lines, &QAbstractItemModel::rowsInserted);
    ASSERT_EQ(lines.rowCount(), 0) << "a model that never started has recorded nothing";

    home->record(u"Started shop"_s, false);
    home->record(u"Could not start the Cache service"_s, true);
    ASSERT_EQ(lines.rowCount(), 2);
    const QModelIndex failed = lines.index(0);
    const QModelIndex started = lines.index(1);
    EXPECT_EQ(failed.data().toString(), u"Could not start the Cache service"_s);
    EXPECT_TRUE(failed.data(ActivityListModel::failedRole).toBool());
    EXPECT_EQ(failed.data(Qt::AccessibleTextRole).toString(), u"Failed: Could not start the Cache service"_s);
    EXPECT_EQ(started.data().toString(), u"Started shop"_s);
    EXPECT_FALSE(started.data(ActivityListModel::failedRole).toBool());
    EXPECT_EQ(started.data(Qt::AccessibleTextRole).toString(), u"Started shop"_s);
    EXPECT_TRUE(started.data(Qt::ToolTipRole).toString().endsWith(u"\nStarted shop"_s));
    EXPECT_TRUE(lines.lineText(1).endsWith(u" Started shop"_s));
    EXPECT_EQ(inserted.count(), 2);
    ASSERT_EQ(inserted.at(1).at(1).toInt(), 0) << "a new line goes in at the top";

    // A line the view holds stays on its text as others arrive, and leaves only when it is the
    // oldest of a full log.
    const QPersistentModelIndex held(started);
    for (int line = 0; line < 198; ++line) {
        home->record(u"Line "_s + QString::number(line), false);
    }
    ASSERT_TRUE(held.isValid());
    EXPECT_EQ(held.data().toString(), u"Started shop"_s);
    EXPECT_EQ(lines.rowCount(), static_cast<int>(home->activity().size()));
    const int full = lines.rowCount();
    for (int line = 0; line < 3; ++line) {
        home->record(u"Newest "_s + QString::number(line), false);
    }
    EXPECT_EQ(lines.rowCount(), full) << "the log keeps its limit";
    EXPECT_FALSE(held.isValid()) << "the oldest lines went from the bottom";
    EXPECT_EQ(lines.index(0).data().toString(), u"Newest 2"_s);
    EXPECT_EQ(lines.index(full - 1).data().toString(), home->activity().back().text);
    EXPECT_EQ(resets.count(), 0) << "a reset would drop the view's selection";
}

} // namespace
} // namespace kiv
