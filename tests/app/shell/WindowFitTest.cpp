// What the window shows at its sizes and in its looks: every page at the first-run size without a
// sideways scroll bar, the Settings pages scrolling at the window's smallest size, the chosen
// appearance painting the app, and the tray choice showing or hiding the icon.
#include "app/shell/MainWindow.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTcpServer>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include "Contrast.h"
#include "ModelInHome.h"
#include "OffscreenTrayWarnings.h"
#include "WidgetLookup.h"
#include "app/shell/Appearance.h"
#include "app/shell/TrayIcon.h"
#include "app/support/ElidedLabel.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/LinkLabel.h"
#include "app/support/Spacing.h"
#include "app/support/TextStyles.h"
#include "app/views/settings/SettingsWindow.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

void settle()
{
    // Layouts and the scroll bars they decide on are settled by posted events.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

/// Each visible scroll area of `root` that scrolls sideways.
QStringList sidewaysScrolling(const QWidget *root)
{
    QStringList found;
    QList<const QScrollArea *> areas;
    for (const QScrollArea *area : root->findChildren<QScrollArea *>()) {
        areas << area;
    }
    if (const auto *self = qobject_cast<const QScrollArea *>(root)) {
        areas << self;
    }
    for (const QScrollArea *area : areas) {
        if (area->isVisible() && area->horizontalScrollBar()->isVisible()) {
            found << area->objectName();
        }
    }
    return found;
}

void choosePage(SettingsWindow &settings, SettingsWindow::Page page)
{
    QTest::mouseClick(settings.findChild<QToolButton *>(u"settingsPage-"_s + SettingsWindow::title(page)),
                      Qt::LeftButton);
}

TEST(WindowFit, EveryPageFitsTheFirstRunSizeWithoutScrollingSideways)
{
    test::ModelInHome home;
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    home->viewState().setSelectedSiteID(shop.id);
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), MainWindow::firstRunSize);
    for (const Destination destination : Destinations::all()) {
        const QString title = Destinations::title(destination);
        SCOPED_TRACE(title.toStdString());
        home->viewState().setSelection(destination);
        settle();
        QWidget *page = window.currentPage();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(sidewaysScrolling(page), QStringList());
        EXPECT_LE(page->minimumSizeHint().width(), page->width());
        // A tool bar's search field keeps the page's margin from the window's edge.
        for (const QToolBar *bar : page->findChildren<QToolBar *>()) {
            for (const QLineEdit *field : bar->findChildren<QLineEdit *>(Qt::FindDirectChildrenOnly)) {
                if (field->isVisible()) {
                    const int end = field->mapTo(&window, QPoint(field->width(), 0)).x();
                    EXPECT_GE(window.width() - end, Spacing::cardPadding)
                        << field->objectName().toStdString();
                }
            }
        }
        test::saveScreenshot(window, u"shell"_s, u"first-run-"_s + title.toLower().remove(u'.'));
    }
    // The site detail's actions menu, the way to Site Settings…, lies inside the window.
    home->viewState().setSelection(Destination::sites);
    settle();
    auto *actions = window.currentPage()->findChild<QToolButton *>(u"siteActions"_s);
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->isVisible());
    const QRect box(actions->mapTo(&window, QPoint(0, 0)), actions->size());
    EXPECT_TRUE(window.rect().contains(box));
}

// The busy states widen the site pane the most: a long name, a running task's state beside its
// port, and the sentences of a failure.
TEST(WindowFit, TheSitePaneFitsWithARunningTaskALongNameAndAnErrorLine)
{
    test::ModelInHome home;
    home.load();
    // A Laravel project whose front-end dev script serves on the port npm hands it.
    const Site site = home.addSite(
        u"client-portal-for-the-northern-regional-office"_s,
        {{u"artisan"_s, "<?php\nwhile (true) { sleep(1); }\n"},
         {u"public/index.php"_s, "<?php echo 'portal';"},
         {u"package.json"_s, R"({"name": "portal", "scripts": {"dev": "node fake-vite.js"}})"},
         {u"fake-vite.js"_s, "const port = Number(process.argv[process.argv.indexOf('--port') + 1]);\n"
                             "require('http').createServer((q, r) => r.end('fe')).listen(port, '127.0.0.1',\n"
                             "  () => console.log('listening on ' + port));\n"}});
    home->viewState().setSelectedSiteID(site.id);
    home->viewState().setSelection(Destination::sites);
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(window.size(), MainWindow::firstRunSize);
    QWidget *page = window.currentPage();

    QTest::mouseClick(test::find<QPushButton>(page, u"taskToggle-frontend"_s), Qt::LeftButton);
    auto *state = test::find<QLabel>(page, u"taskState-frontend"_s);
    ASSERT_TRUE(test::waitUntil([&] { return state->text().startsWith(u"Running on port "_s); }, 60s))
        << state->text().toStdString();
    // Reverb refused: another program holds the port typed for it.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    auto *reverbPort = test::find<QSpinBox>(page, u"taskPort-reverb"_s);
    reverbPort->selectAll();
    QTest::keyClicks(reverbPort, QString::number(taken.serverPort()));
    QTest::mouseClick(test::find<QPushButton>(page, u"taskToggle-reverb"_s), Qt::LeftButton);
    auto *error = test::find<ErrorLine>(page, u"taskError"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !error->message().isEmpty(); }, 60s));
    settle();

    EXPECT_EQ(sidewaysScrolling(page), QStringList());
    EXPECT_LE(page->minimumSizeHint().width(), page->width());
    // The name has the heading's whole width to itself, on two lines if it must: the controls sit
    // below it, not beside it.
    auto *heading = test::find<ElidedLabel>(page, u"siteName"_s);
    EXPECT_FALSE(heading->isElided()) << heading->text().toStdString();
    const QRect nameBox(heading->mapTo(page, QPoint(0, 0)), heading->size());
    for (const QString &control : {u"siteStartStop"_s, u"siteOpen"_s, u"siteActions"_s}) {
        SCOPED_TRACE(control.toStdString());
        auto *shown = test::find<QWidget>(page, control);
        const QRect box(shown->mapTo(page, QPoint(0, 0)), shown->size());
        EXPECT_GT(box.top(), nameBox.bottom());
        EXPECT_LE(box.right(), nameBox.right());
    }
    for (const QString &name : {u"siteActions"_s, u"siteOpen"_s, u"taskToggle-frontend"_s,
                                u"taskLog-frontend"_s, u"taskLog-reverb"_s, u"taskError"_s}) {
        SCOPED_TRACE(name.toStdString());
        auto *shown = test::find<QWidget>(page, name);
        ASSERT_TRUE(shown->isVisible());
        // Sideways only: the pane scrolls up and down, and has scrolled to the button pressed last.
        const QRect box(shown->mapTo(&window, QPoint(0, 0)), shown->size());
        EXPECT_GE(box.left(), 0);
        EXPECT_LE(box.right(), window.rect().right()) << "inside the window, not cut at its edge";
    }
    auto *pane = test::find<QScrollArea>(page, u"siteDetail"_s);
    pane->ensureWidgetVisible(error);
    settle();
    test::saveScreenshot(window, u"shell"_s, u"first-run-site-busy-tasks"_s);
    pane->verticalScrollBar()->setValue(0);
    settle();
    test::saveScreenshot(window, u"shell"_s, u"first-run-site-busy"_s);
}

TEST(WindowFit, TheSettingsPagesScrollAtTheSmallestSizeWithNineParkedFolders)
{
    test::ModelInHome home;
    for (int index = 1; index <= 9; ++index) {
        const QString folder = home.filePath(u"Code/projects-%1"_s.arg(index));
        ASSERT_TRUE(QDir().mkpath(folder));
        test::awaitWithin(home->sites().park(folder));
    }
    MainWindow window(&home.model());
    window.show();
    window.showSettings();
    auto *settings = window.findChild<SettingsWindow *>();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    EXPECT_LT(settings->minimumHeight(), settings->maximumHeight()) << "the window may grow";
    settings->resize(settings->minimumSize());
    using Page = SettingsWindow::Page;
    for (const Page page :
         {Page::general, Page::development, Page::shortcuts, Page::updates, Page::network, Page::about}) {
        const QString title = SettingsWindow::title(page);
        SCOPED_TRACE(title.toStdString());
        choosePage(*settings, page);
        settle();
        auto *area = settings->findChild<QScrollArea *>(u"settingsScroll-"_s + title);
        ASSERT_NE(area, nullptr);
        ASSERT_TRUE(area->isVisible());
        EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
        // Never squeezed below what it needs: what does not fit scrolls.
        const QWidget *content = area->widget();
        EXPECT_GE(content->height(), content->minimumSizeHint().height());
        EXPECT_LE(content->minimumSizeHint().width(), area->viewport()->width());
        test::saveScreenshot(*settings, u"settings"_s, u"smallest-"_s + title.toLower());
    }
}

TEST(WindowFit, TheChosenAppearancePaintsTheAppAndTheTrayChoiceShowsTheIcon)
{
    test::ModelInHome home;
    const QPalette system = QApplication::palette();
    const Appearance appearance(&home.model().viewState(), system);
    MainWindow window(&home.model());
    const test::OffscreenTrayWarnings quiet;
    TrayIcon tray(&home->viewState(), &window, [] { return true; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.showSettings();
    auto *settings = window.findChild<SettingsWindow *>();
    ASSERT_NE(settings, nullptr);
    auto *choice = settings->findChild<QComboBox *>(u"appearance"_s);
    ASSERT_NE(choice, nullptr);
    const auto pick = [&](const QString &value) {
        const int index = choice->findData(value);
        choice->setCurrentIndex(index);
        Q_EMIT choice->activated(index);
        settle();
    };
    // What the page area is painted with, away from any control.
    const auto shade = [&] {
        const QImage picture = window.grab().toImage();
        return picture.pixelColor(picture.width() - 4, picture.height() - 4).lightness();
    };
    // The page heading's symbol, drawn when the page was built: the lightness of its strokes.
    const auto *heading = window.currentPage()->findChild<QLabel *>(u"headingSymbol"_s);
    ASSERT_NE(heading, nullptr);
    const auto strokes = [&] {
        const QImage symbol = heading->pixmap().toImage();
        int lightest = 0;
        for (int y = 0; y < symbol.height(); ++y) {
            for (int x = 0; x < symbol.width(); ++x) {
                if (symbol.pixelColor(x, y).alpha() > 128) {
                    lightest = std::max(lightest, symbol.pixelColor(x, y).lightness());
                }
            }
        }
        return lightest;
    };
    struct Case
    {
        const char *value;
        bool dark;
    };
    for (const Case c : {Case{"dark", true}, Case{"light", false}, Case{"dark", true}}) {
        SCOPED_TRACE(c.value);
        pick(QString::fromLatin1(c.value));
        EXPECT_EQ(window.palette().color(QPalette::Window).lightness() < 128, c.dark);
        EXPECT_EQ(shade() < 128, c.dark) << shade();
        EXPECT_EQ(QIcon::themeName(), c.dark ? u"breeze-dark"_s : u"breeze"_s);
        EXPECT_EQ(strokes() >= 128, c.dark) << "the symbol stands out from the page: " << strokes();
    }
    pick(u"system"_s);
    EXPECT_EQ(window.palette().color(QPalette::Window), system.color(QPalette::Window));

    EXPECT_TRUE(tray.isShown());
    auto *showTray = settings->findChild<QCheckBox *>(u"showMenuBar"_s);
    ASSERT_NE(showTray, nullptr);
    settings->close();
    window.hide(); // in the tray
    showTray->setChecked(false);
    EXPECT_FALSE(tray.isShown());
    EXPECT_TRUE(window.isVisible()) << "without the icon the window is the way back";
    showTray->setChecked(true);
    EXPECT_TRUE(tray.isShown());
}

TEST(WindowFit, ACheckBoxOnACardStandsOutInTheDarkPalette)
{
    const QPalette before = QApplication::palette();
    Appearance::applyPalette(Appearance::darkPalette());
    KIVCard card(u"HTTPS"_s);
    auto *box = new QCheckBox(u"Serve over HTTPS"_s, &card);
    card.addWidget(box);
    card.resize(320, 120);
    card.show();
    settle();
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
    const QImage picture = card.grab().toImage();
    const int cardShade = card.palette().color(QPalette::Base).lightness();
    int contrast = 0;
    for (int x = indicator.left(); x <= indicator.right(); ++x) {
        for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
            contrast = std::max(contrast, std::abs(picture.pixelColor(x, y).lightness() - cardShade));
        }
    }
    EXPECT_GE(contrast, 40) << "the unchecked box is lost on the card";
    Appearance::applyPalette(before);
}

TEST(WindowFit, AFieldOnACardShowsItsFrameInTheDarkPalette)
{
    const QPalette before = QApplication::palette();
    Appearance::applyPalette(Appearance::darkPalette());
    KIVCard card(u"Buckets"_s);
    auto *name = new QLineEdit(u"photos"_s, &card);
    auto *port = new QSpinBox(&card);
    for (QWidget *field : std::initializer_list<QWidget *>{name, port}) {
        card.addWidget(field);
    }
    card.resize(320, 160);
    card.show();
    settle();
    const QImage picture = card.grab().toImage();
    const int cardShade = card.palette().color(QPalette::Base).lightness();
    for (const QWidget *field : std::initializer_list<const QWidget *>{name, port}) {
        SCOPED_TRACE(field->metaObject()->className());
        // The frame's left edge, half way down.
        const QPoint edge = field->mapTo(&card, QPoint(0, field->height() / 2));
        int contrast = 0;
        for (int x = edge.x(); x < edge.x() + 3; ++x) {
            contrast = std::max(contrast, std::abs(picture.pixelColor(x, edge.y()).lightness() - cardShade));
        }
        EXPECT_GE(contrast, 40) << "the field is lost on the card";
    }
    Appearance::applyPalette(before);
}

TEST(WindowFit, TheCheckedSegmentOfAPickerStandsOutInBothPalettes)
{
    const QPalette before = QApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::applyPalette(dark ? Appearance::darkPalette() : Appearance::lightPalette());
        QWidget picker;
        auto *row = new QHBoxLayout(&picker);
        auto *chosen = new QToolButton(&picker);
        auto *other = new QToolButton(&picker);
        for (QToolButton *segment : {chosen, other}) {
            segment->setCheckable(true);
            segment->setFixedSize(80, 24);
            row->addWidget(segment);
        }
        chosen->setChecked(true);
        picker.show();
        settle();
        const QImage picture = picker.grab().toImage();
        // The fill of a segment, averaged down its middle column.
        const auto fill = [&](const QToolButton *segment) {
            const QPoint middle = segment->geometry().center();
            double red = 0;
            double green = 0;
            double blue = 0;
            int count = 0;
            for (int y = segment->geometry().top() + 3; y <= segment->geometry().bottom() - 3; ++y) {
                const QColor colour = picture.pixelColor(middle.x(), y);
                red += colour.redF();
                green += colour.greenF();
                blue += colour.blueF();
                ++count;
            }
            return QColor::fromRgbF(float(red / count), float(green / count), float(blue / count));
        };
        // What sets a state apart at a glance: the contrast asked of the parts of a control that
        // show its state (3:1, as for any user interface component against its neighbour).
        const double ratio = test::contrastRatio(fill(chosen), fill(other));
        EXPECT_GE(ratio, 3.0) << "chosen " << fill(chosen).name().toStdString() << ", other "
                              << fill(other).name().toStdString();
    }
    Appearance::applyPalette(before);
}

TEST(WindowFit, AMenuButtonFollowsASwitchToTheDarkPalette)
{
    const QPalette before = QApplication::palette();
    Appearance::applyPalette(Appearance::lightPalette());
    QWidget row;
    auto *layout = new QHBoxLayout(&row);
    // A button drawn without the style's menu arrow, as the rows' action menus are.
    auto *button = new QToolButton(&row);
    button->setText(u"…"_s);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(new QMenu(button));
    TextStyles::hideMenuIndicator(button);
    button->setFixedSize(40, 24);
    layout->addWidget(button);
    row.show();
    settle();
    Appearance::applyPalette(Appearance::darkPalette());
    settle();
    const QImage picture = row.grab().toImage();
    const QPoint inside = button->geometry().topLeft() + QPoint(4, button->height() / 2);
    EXPECT_LT(picture.pixelColor(inside).lightness(), 128) << "the button keeps the light palette's fill";
    Appearance::applyPalette(before);
}

TEST(WindowFit, ALinkTakesTheLinkColourOfTheDarkPaletteAfterASwitch)
{
    const QPalette before = QApplication::palette();
    Appearance::applyPalette(Appearance::lightPalette());
    LinkLabel link(u"Xdebug installation"_s, QUrl(u"https://example.test/"_s));
    link.show();
    settle();
    const QPalette dark = Appearance::darkPalette();
    Appearance::applyPalette(dark);
    settle();
    const QImage picture = link.grab().toImage();
    const QColor expected = dark.color(QPalette::Link);
    int near = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - expected.red()) +
                                 std::abs(pixel.green() - expected.green()) +
                                 std::abs(pixel.blue() - expected.blue());
            near += distance < 40 ? 1 : 0;
        }
    }
    EXPECT_GT(near, 0) << "the link is still drawn in the light palette's colour";
    Appearance::applyPalette(before);
}

} // namespace
} // namespace kiv
