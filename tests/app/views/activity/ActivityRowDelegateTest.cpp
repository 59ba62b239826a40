// A line of the activity log painted on its own: a long line stays inside its row up to the
// row's edge, and only a failed line shows its symbol at the start.
#include <QDateTime>
#include <QIcon>
#include <QPixmap>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include "RowPainting.h"
#include "app/support/Spacing.h"
#include "app/views/activity/ActivityListModel.h"
#include "app/views/activity/ActivityRowDelegate.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ActivityRowDelegate, KeepsALongLineInsideItsRowAndShowsTheSymbolOnlyForAFailure)
{
    QStandardItemModel model;
    for (const bool failed : {false, true}) {
        auto *item = new QStandardItem(u"Could not start the database service "_s.repeated(20));
        item->setData(QDateTime(QDate(2026, 12, 19), QTime(16, 45)), ActivityListModel::dateRole);
        if (failed) {
            QPixmap warning(Spacing::smallSymbolSize, Spacing::smallSymbolSize);
            warning.fill(Qt::red);
            item->setData(QIcon(warning), Qt::DecorationRole);
        }
        model.appendRow(item);
    }
    ActivityRowDelegate delegate;
    constexpr int width = 360;
    test::RowCanvas probe({width, 10});
    const int height = delegate.sizeHint(probe.option(), model.index(0, 0)).height();
    const QRect symbol(6, 0, Spacing::smallSymbolSize, height);
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "failed" : "succeeded");
        test::RowCanvas canvas({width, height});
        canvas.paint(delegate, model.index(failed ? 1 : 0, 0));
        EXPECT_TRUE(canvas.row().contains(canvas.ink()))
            << "ink beyond the row up to " << canvas.ink().right();
        EXPECT_GT(canvas.ink().right(), width * 3 / 4) << "the text fills the row up to its edge";
        EXPECT_EQ(canvas.hasInk(symbol), failed);
    }
}

} // namespace
} // namespace kiv
