#include "app/shell/CheckedButtonStyle.h"

#include <QApplication>
#include <QImage>
#include <QMenuBar>
#include <QProxyStyle>
#include <QStyleOption>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QImage drawn(const QIcon &icon)
{
    return icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The extension arrows of a tool bar and of the menu bar are read only when drawn: what is drawn
// then is the base style's own arrow, in the direction the bar asked for (a tool bar its own, the
// menu bar the application's).
TEST(CheckedButtonStyle, DrawsTheBaseStylesExtensionArrowsInTheBarsDirection)
{
    auto *style = qobject_cast<QProxyStyle *>(QApplication::style());
    ASSERT_NE(qobject_cast<CheckedButtonStyle *>(style), nullptr) << "the test program installs it";
    struct Case
    {
        const char *label;
        Qt::LayoutDirection direction;
        QStyle::StandardPixmap arrow;
    };
    const Case cases[] = {
        {"left to right", Qt::LeftToRight, QStyle::SP_ToolBarHorizontalExtensionButton},
        {"right to left", Qt::RightToLeft, QStyle::SP_ToolBarHorizontalExtensionButton},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QToolBar bar;
        bar.setLayoutDirection(c.direction);
        QMenuBar menus;
        menus.setLayoutDirection(c.direction);
        QStyleOption option;
        option.direction = c.direction;
        const QImage barArrow = drawn(style->baseStyle()->standardIcon(c.arrow, &option));
        const QImage menuArrow = drawn(style->baseStyle()->standardIcon(c.arrow));
        ASSERT_FALSE(barArrow.isNull());
        const auto *barExtension = bar.findChild<QToolButton *>(u"qt_toolbar_ext_button"_s);
        const auto *menuExtension = menus.findChild<QToolButton *>(u"qt_menubar_ext_button"_s);
        ASSERT_NE(barExtension, nullptr);
        ASSERT_NE(menuExtension, nullptr);
        EXPECT_FALSE(barExtension->icon().isNull());
        EXPECT_EQ(drawn(barExtension->icon()), barArrow);
        EXPECT_EQ(drawn(menuExtension->icon()), menuArrow);
    }
    // The vertical arrow, asked without a widget, as the application's direction has it.
    EXPECT_EQ(drawn(style->standardIcon(QStyle::SP_ToolBarVerticalExtensionButton)),
              drawn(style->baseStyle()->standardIcon(QStyle::SP_ToolBarVerticalExtensionButton)));
}

} // namespace
} // namespace kiv
