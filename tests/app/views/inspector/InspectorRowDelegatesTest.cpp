// The rows of the Logs and Dumps lists painted on their own: each keeps its text inside the row it
// is given, however long the entry, and keeps its caption line below the text.
#include <QDateTime>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include "RowPainting.h"
#include "app/models/InspectorEventListModel.h"
#include "app/models/LogEntryListModel.h"
#include "app/support/TextStyles.h"
#include "app/views/inspector/DumpEventRowDelegate.h"
#include "app/views/inspector/LogEntryRowDelegate.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

constexpr int rowWidth = 420;

QString lines(int count)
{
    QStringList text;
    for (int line = 1; line <= count; ++line) {
        text << u"#%1 OrderController.php(42)"_s.arg(line);
    }
    return text.join(u'\n');
}

int captionHeight(const QFont &font)
{
    return QFontMetrics(TextStyles::caption(font)).height();
}

QModelIndex addLogEntry(QStandardItemModel &model, const QString &headline, const QString &level)
{
    auto *item = new QStandardItem(headline);
    item->setData(headline, LogEntryListModel::headlineRole);
    item->setData(level, LogEntryListModel::levelRole);
    model.appendRow(item);
    return item->index();
}

TEST(LogEntryRowDelegate, GrowsWithItsHeadlineUpToThreeLinesAndPaintsTheLevelBelowIt)
{
    QStandardItemModel model;
    LogEntryRowDelegate delegate;
    test::RowCanvas probe({rowWidth, 10});
    const auto height = [&](const QModelIndex &index) { return delegate.sizeHint(probe.option(), index).height(); };
    const QModelIndex one = addLogEntry(model, lines(1), u"ERROR"_s);
    const QModelIndex two = addLogEntry(model, lines(2), u"ERROR"_s);
    const QModelIndex three = addLogEntry(model, lines(3), u"ERROR"_s);
    const QModelIndex forty = addLogEntry(model, lines(40), u"ERROR"_s);
    EXPECT_LT(height(one), height(two));
    EXPECT_LT(height(two), height(three));
    EXPECT_EQ(height(forty), height(three)) << "a long headline is cut at three lines";

    test::RowCanvas canvas({rowWidth, height(forty)});
    canvas.paint(delegate, forty);
    EXPECT_TRUE(canvas.row().contains(canvas.ink())) << "ink beyond the row at " << canvas.ink().bottom();
    const int caption = captionHeight(canvas.option().font);
    const QRect levelLine(0, canvas.row().bottom() - 5 - caption, rowWidth, caption);
    EXPECT_TRUE(canvas.hasInk(levelLine)) << "the level sits on the row's last line";
}

QModelIndex addDump(QStandardItemModel &model, const QString &value, const QString &project)
{
    auto *item = new QStandardItem(value);
    item->setData(u"Dump"_s, InspectorEventListModel::kindRole);
    item->setData(QDateTime::currentDateTime(), InspectorEventListModel::timeRole);
    item->setData(project, InspectorEventListModel::projectRole);
    model.appendRow(item);
    return item->index();
}

TEST(DumpEventRowDelegate, KeepsOneHeightAndPaintsAnyValueAboveItsProject)
{
    QStandardItemModel model;
    DumpEventRowDelegate delegate;
    test::RowCanvas probe({rowWidth, 10});
    const QModelIndex small = addDump(model, u"42"_s, u"shop"_s);
    const QModelIndex huge = addDump(model, lines(50), u"shop"_s);
    const QModelIndex unnamed = addDump(model, lines(50), QString());
    const int height = delegate.sizeHint(probe.option(), small).height();
    EXPECT_EQ(delegate.sizeHint(probe.option(), huge).height(), height);

    const int caption = captionHeight(probe.option().font);
    const QRect projectLine(0, height - 5 - caption, rowWidth, caption);
    for (const auto &[index, hasProject] : {std::pair{huge, true}, std::pair{unnamed, false}}) {
        test::RowCanvas canvas({rowWidth, height});
        canvas.paint(delegate, index);
        EXPECT_TRUE(canvas.row().contains(canvas.ink())) << "ink beyond the row at " << canvas.ink().bottom();
        EXPECT_EQ(canvas.hasInk(projectLine), hasProject) << "the project is the row's last line";
    }
}

} // namespace
} // namespace kiv
