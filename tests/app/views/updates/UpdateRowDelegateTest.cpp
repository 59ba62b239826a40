// The Updates page's row delegate in a list of its own: its button and include box answer a
// click, the box Space as well, only while the row takes input; a component managed outside KIV
// has no box to switch, a row without an update has no button, and a name cut short tells itself
// whole in its tooltip.
#include <QHelpEvent>
#include <QListView>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include "app/views/updates/UpdateItemListModel.h"
#include "app/views/updates/UpdateRowDelegate.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Model = UpdateItemListModel;

struct Row
{
    const char *label;
    QString updateLabel;
    bool enabled;
    bool managedOutside;
    /// What a click on the button, a click on the box and Space ask for: the id, or none.
    bool buttonRequests;
    bool boxRequests;
};

class UpdateRowDelegateList : public testing::Test
{
protected:
    UpdateRowDelegateList()
    {
        list.setModel(&rows);
        list.setItemDelegate(delegate);
        list.resize(860, 400);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    QModelIndex add(const QString &id, const QString &name, const QString &updateLabel, bool enabled,
                    bool managedOutside, bool included = true)
    {
        auto *item = new QStandardItem(name);
        item->setData(id, Model::idRole);
        item->setData(u"KIV-managed runtime · KIV"_s, Model::detailRole);
        item->setData(u"8.3.1"_s, Model::installedRole);
        item->setData(u"8.3.2"_s, Model::availableRole);
        item->setData(u"Update available"_s, Model::statusRole);
        item->setData(updateLabel, Model::updateLabelRole);
        item->setData(enabled, Model::actionsEnabledRole);
        item->setData(managedOutside, Model::managedOutsideRole);
        item->setData(u"Include %1 in Update All and automatic updates"_s.arg(name),
                      Model::includeToolTipRole);
        if (!managedOutside) {
            item->setData(included ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
        }
        rows.appendRow(item);
        return item->index();
    }

    UpdateRowDelegate::Geometry geometry(const QModelIndex &index) const
    {
        QStyleOptionViewItem option;
        option.initFrom(&list);
        option.widget = &list;
        option.font = list.font();
        option.rect = list.visualRect(index);
        return delegate->geometry(option, index);
    }

    QStandardItemModel rows;
    QListView list;
    UpdateRowDelegate *delegate = new UpdateRowDelegate(&list);
};

TEST_F(UpdateRowDelegateList, UpdateRowDelegateActsOnItsControlsOnlyWhileTheRowTakesInput)
{
    const Row cases[] = {
        {"updatable", u"Update…"_s, true, false, true, true},
        {"a failed update", u"Retry…"_s, true, false, true, true},
        {"while another update runs", u"Update…"_s, false, false, false, false},
        {"managed outside KIV", u"Update…"_s, true, true, true, false},
    };
    for (const Row &c : cases) {
        SCOPED_TRACE(c.label);
        rows.clear();
        const QModelIndex row = add(u"php-8.3"_s, u"PHP 8.3"_s, c.updateLabel, c.enabled, c.managedOutside);
        const UpdateRowDelegate::Geometry at = geometry(row);
        ASSERT_FALSE(at.button.isEmpty());
        QSignalSpy updates(delegate, &UpdateRowDelegate::updateRequested);
        QSignalSpy inclusions(delegate, &UpdateRowDelegate::inclusionRequested);

        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at.button.center());
        ASSERT_EQ(updates.count(), c.buttonRequests ? 1 : 0);
        if (c.buttonRequests) {
            EXPECT_EQ(updates.front().at(0).toString(), u"php-8.3"_s);
        }
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at.includeCell.center());
        list.setFocus();
        list.setCurrentIndex(row);
        QTest::keyClick(&list, Qt::Key_Space);
        ASSERT_EQ(inclusions.count(), c.boxRequests ? 2 : 0) << "the click and Space";
        for (const QList<QVariant> &request : inclusions) {
            EXPECT_EQ(request.at(0).toString(), u"php-8.3"_s);
            EXPECT_FALSE(request.at(1).toBool()) << "an included row asks to be left out";
        }
        EXPECT_EQ(updates.count(), c.buttonRequests ? 1 : 0) << "the box is not the button";
        EXPECT_FALSE(list.isPersistentEditorOpen(row)) << "a click on a control edits nothing";
    }
}

TEST_F(UpdateRowDelegateList, UpdateRowDelegateOffersNoButtonWithoutAnUpdateAndAsksToIncludeAnExcludedRow)
{
    const QModelIndex current = add(u"redis"_s, u"Cache"_s, QString(), true, false, false);
    const UpdateRowDelegate::Geometry at = geometry(current);
    EXPECT_TRUE(at.button.isEmpty());
    QSignalSpy updates(delegate, &UpdateRowDelegate::updateRequested);
    QSignalSpy inclusions(delegate, &UpdateRowDelegate::inclusionRequested);
    // Where a button would stand on a row with an update, nothing answers.
    add(u"php-8.3"_s, u"PHP 8.3"_s, u"Update…"_s, true, false);
    const UpdateRowDelegate::Geometry other = geometry(rows.index(1, 0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      QPoint(other.button.center().x(), at.status.center().y()));
    EXPECT_EQ(updates.count(), 0);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at.includeCell.center());
    ASSERT_EQ(inclusions.count(), 1);
    EXPECT_EQ(inclusions.front().at(0).toString(), u"redis"_s);
    EXPECT_TRUE(inclusions.front().at(1).toBool());
}

TEST_F(UpdateRowDelegateList, UpdateRowDelegateTellsAShortenedNameWholeAndTheBoxItsMeaning)
{
    const QString name =
        u"PHP 8.3 with a name far longer than its column can hold in one line "_s.repeated(3);
    const QModelIndex row = add(u"php-8.3"_s, name, u"Update…"_s, true, false);
    const UpdateRowDelegate::Geometry at = geometry(row);
    for (const auto &[label, point, tip] :
         {std::tuple{"name", at.name.center(), name},
          std::tuple{"include box", at.includeCell.center(),
                     u"Include %1 in Update All and automatic updates"_s.arg(name)}}) {
        SCOPED_TRACE(label);
        QHelpEvent help(QEvent::ToolTip, point, list.viewport()->mapToGlobal(point));
        QCoreApplication::sendEvent(list.viewport(), &help);
        EXPECT_EQ(QToolTip::text(), tip);
        QToolTip::hideText();
    }
}

} // namespace
} // namespace kiv
