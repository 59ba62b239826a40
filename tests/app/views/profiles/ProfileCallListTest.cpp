// One side of the call graph, filled by the test: each row shows the call's cost in the metric
// asked for, its count and its line; a row is walked to by click or from the keyboard, and its
// menu is asked for only over a row. The figures follow a switch of palette.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "app/shell/Appearance.h"
#include "app/views/profiles/ProfileCallList.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class ProfileCallListFilled : public testing::Test
{
protected:
    ProfileCallListFilled()
    {
        profile.metrics = {u"Time_(10ns)"_s, u"Memory_(bytes)"_s};
        profile.totals = {2'000'000, 4096};
        const InspectorProfileFunction render{.name = u"render"_s, .file = u"view.php"_s, .calls = 3};
        const InspectorProfileFunction crunch{.name = u"crunch"_s, .file = u"index.php"_s, .calls = 1};
        rows = {
            {InspectorProfileCall{.sourceLine = 12, .count = 3, .costs = {1'500'000, 2048}}, render},
            // A call the capture gives no line for, and no memory cost.
            {InspectorProfileCall{.count = 1, .costs = {250'000}}, crunch},
        };
        list.resize(520, 240);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    QString text(int row, int column) const { return list.list()->topLevelItem(row)->text(column); }

    InspectorProfile profile;
    std::vector<ProfileCallList::Row> rows;
    ProfileCallList list{u"Callees"_s};
};

TEST_F(ProfileCallListFilled, ShowsEachCallInTheMetricAskedFor)
{
    for (const int metric : {0, 1}) {
        SCOPED_TRACE(metric);
        list.setRows(profile, metric, rows, u"No recorded calls"_s);
        ASSERT_EQ(list.list()->topLevelItemCount(), 2);
        EXPECT_TRUE(list.list()->isVisible());
        EXPECT_EQ(list.emptyText(), QString());
        EXPECT_EQ(text(0, 0), u"render"_s);
        EXPECT_EQ(text(0, 1), profile.formatted(metric == 0 ? 1'500'000 : 2048, metric));
        EXPECT_EQ(text(0, 2), u"3 calls"_s);
        EXPECT_EQ(text(0, 3), u"line 12"_s);
        EXPECT_EQ(text(1, 1), profile.formatted(metric == 0 ? 250'000 : 0, metric))
            << "a cost it lacks is none";
        EXPECT_EQ(text(1, 2), u"1 call"_s);
        EXPECT_EQ(text(1, 3), QString()) << "no line to show";
        EXPECT_EQ(list.list()->topLevelItem(1)->toolTip(0), u"index.php"_s);
    }
    EXPECT_NE(profile.formatted(1'500'000, 0), profile.formatted(2048, 1)) << "the metrics read differently";

    // The figures take the secondary colour of the palette switched to.
    const QPalette before = QApplication::palette();
    for (const QPalette &palette : {Appearance::darkPalette(), Appearance::lightPalette()}) {
        Appearance::applyPalette(palette);
        // The palette reaches a shown window through posted events.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QColor expected = palette.color(QPalette::PlaceholderText);
        for (const int column : {1, 2, 3}) {
            EXPECT_EQ(list.list()->topLevelItem(0)->foreground(column).color(), expected) << column;
        }
    }
    Appearance::applyPalette(before);

    list.setRows(profile, 0, {}, u"No matching functions"_s);
    EXPECT_FALSE(list.list()->isVisible());
    EXPECT_EQ(list.emptyText(), u"No matching functions"_s);
}

TEST_F(ProfileCallListFilled, WalksToARowByClickOrKeyboardAndOffersAMenuOnlyOverARow)
{
    list.setRows(profile, 0, rows, u"No recorded calls"_s);
    QTreeWidget *tree = list.list();
    QSignalSpy chosen(&list, &ProfileCallList::functionChosen);
    QSignalSpy menus(&list, &ProfileCallList::menuRequested);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualItemRect(tree->topLevelItem(1)).center());
    tree->setFocus();
    tree->setCurrentItem(tree->topLevelItem(0));
    QTest::keyClick(tree, Qt::Key_Return);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(0).at(0).toString(),
              InspectorProfileFunction::identifier(u"index.php"_s, u"crunch"_s));
    EXPECT_EQ(chosen.at(1).at(0).toString(),
              InspectorProfileFunction::identifier(u"view.php"_s, u"render"_s));

    const QPoint belowRows(10, tree->visualItemRect(tree->topLevelItem(1)).bottom() + 30);
    Q_EMIT tree->customContextMenuRequested(belowRows);
    EXPECT_EQ(menus.count(), 0);
    const QPoint onRow = tree->visualItemRect(tree->topLevelItem(0)).center();
    Q_EMIT tree->customContextMenuRequested(onRow);
    ASSERT_EQ(menus.count(), 1);
    EXPECT_EQ(menus.front().at(0).value<ProfileCallList::Row>().function.name, u"render"_s);
    EXPECT_EQ(menus.front().at(1).toPoint(), tree->viewport()->mapToGlobal(onRow));
}

} // namespace
} // namespace kiv
