// The sidebar's selected row keeps its symbol and its running count as visible on the highlight
// as its title, in the light and the dark palette.
#include "app/shell/SidebarDelegate.h"

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include "Contrast.h"
#include "app/shell/Appearance.h"
#include "app/shell/DestinationListModel.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(SidebarDelegate, TheSelectedRowsSymbolAndCountStandOutFromTheHighlight)
{
    const QPalette before = QApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::applyPalette(dark ? Appearance::darkPalette() : Appearance::lightPalette());
        // The outlined symbols of our own drawing and a theme's full-colour one.
        for (const QString &symbol : {u"hexagon"_s, u"ladybug"_s, u"globe"_s}) {
            SCOPED_TRACE(symbol.toStdString());
            QStandardItemModel rows;
            auto *row = new QStandardItem(u"Node.js"_s);
            row->setData(Symbols::icon(symbol), Qt::DecorationRole);
            row->setData(2, DestinationListModel::runningCountRole);
            rows.appendRow(row);
            QListView sidebar;
            sidebar.setModel(&rows);
            SidebarDelegate delegate;

            QStyleOptionViewItem option;
            option.initFrom(&sidebar);
            option.widget = &sidebar;
            option.state = QStyle::State_Enabled | QStyle::State_Selected | QStyle::State_Active;
            option.palette.setCurrentColorGroup(QPalette::Active);
            option.rect = QRect(0, 0, 220, delegate.sizeHint(option, rows.index(0, 0)).height());
            QImage picture(option.rect.size(), QImage::Format_ARGB32);
            picture.fill(option.palette.color(QPalette::Window));
            {
                QPainter painter(&picture);
                delegate.paint(&painter, option, rows.index(0, 0));
            }
            const QColor highlight = option.palette.color(QPalette::Highlight);
            const QRect symbolArea(0, 0, Spacing::smallSymbolSize + 8, option.rect.height());
            EXPECT_GE(test::strongestContrast(picture, symbolArea, highlight), 3.0) << "the symbol";
            const QRect countArea(option.rect.right() - 40, 0, 40, option.rect.height());
            EXPECT_GE(test::strongestContrast(picture, countArea, highlight), 3.0) << "the running count";
        }
    }
    Appearance::applyPalette(before);
}

} // namespace
} // namespace kiv
