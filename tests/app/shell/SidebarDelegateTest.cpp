// The sidebar's selected row keeps its symbol and its running count as visible on the highlight
// as its title, in the palette the app starts in and in its light and dark palettes.
#include "app/shell/SidebarDelegate.h"

#include <utility>

#include <QApplication>
#include <QListView>
#include <QStandardItemModel>
#include <QTest>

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
    // The palette the app starts in (the System appearance), then the app's own two.
    const std::pair<const char *, QPalette> palettes[] = {
        {"system", before}, {"light", Appearance::lightPalette()}, {"dark", Appearance::darkPalette()}};
    for (const auto &[name, palette] : palettes) {
        SCOPED_TRACE(name);
        Appearance::applyPalette(palette);
        // The outlined symbols of our own drawing and a theme's full-colour one.
        for (const QString &symbol : {u"hexagon"_s, u"ladybug"_s, u"globe"_s}) {
            SCOPED_TRACE(symbol.toStdString());
            QStandardItemModel rows;
            auto *row = new QStandardItem(u"Node.js"_s);
            row->setData(Symbols::icon(symbol), Qt::DecorationRole);
            row->setData(2, DestinationListModel::runningCountRole);
            rows.appendRow(row);
            // Drawn as the window's sidebar draws it: the row selected in the active window.
            SidebarDelegate delegate;
            QListView sidebar;
            sidebar.setModel(&rows);
            sidebar.setItemDelegate(&delegate);
            sidebar.setFrameShape(QFrame::NoFrame);
            sidebar.resize(220, 60);
            sidebar.setCurrentIndex(rows.index(0, 0));
            sidebar.show();
            sidebar.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&sidebar));
            const QImage picture = sidebar.grab().toImage();
            const QRect shown = sidebar.visualRect(rows.index(0, 0));
            // What the symbol and the count are seen against: the highlight, as painted.
            const QColor highlight = picture.pixelColor(shown.left() + 1, shown.top() + 1);
            const QRect symbolArea(shown.left(), shown.top(), Spacing::smallSymbolSize + 8, shown.height());
            EXPECT_GE(test::strongestContrast(picture, symbolArea, highlight), 3.0) << "the symbol";
            const QRect countArea(shown.right() - 40, shown.top(), 40, shown.height());
            EXPECT_GE(test::strongestContrast(picture, countArea, highlight), 3.0) << "the running count";
            // More than a digit's anti-aliased edge: the badge itself reads on the highlight.
            EXPECT_GE(test::pixelsStandingOut(picture, countArea, highlight, 3.0), 30) << "the running count";
        }
    }
    Appearance::applyPalette(before);
}

} // namespace
} // namespace kiv
