// The keyboard through the real window: Tab reaches each page's toolbar and never rests on a
// scroll area without a name, Return presses a sheet's default button even when another button
// has the focus, and Escape closes every sheet with a Cancel and the Settings window. The mouse
// wheel over a picker of a scrolling page scrolls the page unless the picker has the focus.
// Escape closes the PHP settings sheet during another runtime operation.
#include "app/shell/KeyboardConventions.h"
#include "app/model/AppRuntimeChanges.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/MainWindow.h"
#include "app/views/maintenance/MigrationView.h"
#include "app/views/runtimes/PHPGlobalDefaultsSheet.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
#include "app/views/services/AddServiceSheet.h"
#include "app/views/services/ServiceSettingsSheet.h"
#include "app/views/services/ServiceTrashSheet.h"
#include "app/views/settings/SettingsWindow.h"
#include "app/views/sharing/SharingConnectorSheet.h"
#include "app/views/sites/AddSiteSheet.h"
#include "app/views/sites/ManifestImportSheet.h"
#include "app/views/sites/SiteCertificateSheet.h"
#include "app/views/sites/SiteConfigurationSheet.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

struct ShownWindow
{
    ShownWindow()
        : window(&home.model())
    {
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    test::ModelInHome home;
    MainWindow window;
};

/// What Tab visits from the sidebar on until it comes back there (or a full round is too long).
QList<QWidget *> tabRound(MainWindow &window)
{
    auto *sidebar = window.findChild<QWidget *>(u"sidebar"_s);
    sidebar->setFocus(Qt::TabFocusReason);
    QList<QWidget *> visited;
    for (int step = 0; step < 150; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focused = QApplication::focusWidget();
        if (focused == nullptr || focused == sidebar) {
            break;
        }
        visited << focused;
    }
    return visited;
}

TEST(KeyboardConventions, TabReachesEveryToolbarAndNoUnnamedScrollArea)
{
    ShownWindow shown;
    for (const Destination destination : Destinations::all()) {
        SCOPED_TRACE(Destinations::title(destination).toStdString());
        shown.home->viewState().setSelection(destination);
        QWidget *page = shown.window.currentPage();
        ASSERT_NE(page, nullptr);
        const QList<QWidget *> visited = tabRound(shown.window);
        for (const QToolBar *bar : page->findChildren<QToolBar *>()) {
            if (!bar->isVisible()) {
                continue;
            }
            const bool reached = std::any_of(visited.begin(), visited.end(), [bar](const QWidget *widget) {
                return qobject_cast<const QToolButton *>(widget) && widget->parent() == bar;
            });
            EXPECT_TRUE(reached) << bar->objectName().toStdString();
        }
        for (const QWidget *widget : visited) {
            const auto *area = qobject_cast<const QScrollArea *>(widget);
            EXPECT_TRUE(area == nullptr || !area->accessibleName().isEmpty())
                << "Tab stopped on an unnamed scroll area: " << widget->objectName().toStdString();
        }
    }
}

TEST(KeyboardConventions, ReturnPressesTheDefaultButtonWhateverButtonHasTheFocus)
{
    ShownWindow shown;
    QDialog sheet(&shown.window);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &sheet);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &sheet, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &sheet, &QDialog::reject);
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    buttons->button(QDialogButtonBox::Cancel)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(buttons->button(QDialogButtonBox::Cancel), Qt::Key_Return);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST(KeyboardConventions, ReturnNeverPressesCancelAndEscapeClosesEachSheet)
{
    ShownWindow shown;
    ServiceInstance unknown;
    unknown.id = QUuid::createUuid();
    unknown.name = u"cache"_s;
    unknown.kind = ServiceKind::redis;
    const Site site = shown.home.addSite(u"shop"_s, {{u"index.html"_s, "<p>shop</p>"}});
    ProjectManifest manifest;
    manifest.name = u"shop"_s;
    manifest.group = u"Clients"_s;
    struct Case
    {
        const char *label;
        std::function<QDialog *()> make;
        QString cancel;
    };
    const Case cases[] = {
        {"add site",
         [&] {
             auto *sheet = new AddSiteSheet(sitesContextOf(shown.home.model()), &shown.window);
             auto *kind = sheet->findChild<QComboBox *>(u"projectType"_s);
             kind->setCurrentIndex(kind->findData(u"static"_s)); // no name yet: nothing to create
             return sheet;
         },
         u"cancelAddSite"_s},
        {"trash",
         [&] {
             return new ServiceTrashSheet(shown.home->runner(), shown.home->services(), unknown,
                                          &shown.window);
         },
         u"cancelTrash"_s},
        {"add service",
         [&] { return new AddServiceSheet(addServiceContextOf(shown.home.model()), &shown.window); },
         u"cancelAddService"_s},
        {"site settings",
         [&] { return new SiteConfigurationSheet(sitesContextOf(shown.home.model()), site, &shown.window); },
         u"cancelSiteSettings"_s},
        {"manifest import",
         [&] {
             return new ManifestImportSheet(sitesContextOf(shown.home.model()), site, manifest,
                                            &shown.window);
         },
         u"cancelManifest"_s},
        {"service settings",
         [&] { return new ServiceSettingsSheet(shown.home->services(), unknown, &shown.window); },
         u"cancelServiceSettings"_s},
        {"connector",
         [&] { return new SharingConnectorSheet(sharingContextOf(shown.home.model()), &shown.window); },
         u"connectorCancel"_s},
        {"certificate",
         [&] { return new SiteCertificateSheet(sitesContextOf(shown.home.model()), site, &shown.window); },
         u"certificateDone"_s},
        {"PHP defaults",
         [&] { return new PHPGlobalDefaultsSheet(runtimesContextOf(shown.home.model()), &shown.window); },
         u"cancelDefaults"_s},
        {"migration",
         [&] { return new MigrationView(migrationContextOf(shown.home.model()), &shown.window); },
         u"migrationCancel"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QPointer<QDialog> sheet = c.make();
        QSignalSpy rejected(sheet.data(), &QDialog::rejected);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        auto *cancel = sheet->findChild<QPushButton *>(c.cancel);
        ASSERT_NE(cancel, nullptr);
        cancel->setFocus(Qt::TabFocusReason);
        // The default is disabled or pressed elsewhere below; here only Cancel must stay unpressed.
        const QList<QPushButton *> buttons = sheet->findChildren<QPushButton *>();
        const auto isDefault = [](const QPushButton *button) { return button->isDefault(); };
        if (const auto found = std::find_if(buttons.begin(), buttons.end(), isDefault);
            found != buttons.end()) {
            (*found)->setEnabled(false); // nothing of the sheet's own work runs here
        }
        QTest::keyClick(cancel, Qt::Key_Return);
        EXPECT_EQ(rejected.count(), 0) << "Return pressed the focused Cancel";
        EXPECT_TRUE(sheet->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_EQ(rejected.count(), 1);
        EXPECT_FALSE(sheet->isVisible());
        delete sheet;
    }
}

TEST(KeyboardConventions, EscapeClosesTheSettingsWindow)
{
    ShownWindow shown;
    shown.window.showSettings();
    auto *settings = shown.window.findChild<SettingsWindow *>();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    settings->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : settings, Qt::Key_Escape);
    EXPECT_FALSE(settings->isVisible());
}

TEST(KeyboardConventions, CtrlQQuitsWhileTheSettingsWindowHasTheFocus)
{
    ShownWindow shown;
    shown.window.showSettings();
    auto *settings = shown.window.findChild<SettingsWindow *>();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    settings->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
    QSignalSpy quit(&shown.window, &MainWindow::quitRequested);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : settings, Qt::Key_Q,
                    Qt::ControlModifier);
    EXPECT_EQ(quit.count(), 1) << "Ctrl+Q reaches the app from its Settings window";
}

/// One notch of the wheel over the middle of `widget`, down (towards the next entry) or up.
void turnWheel(QWidget *widget, bool down)
{
    const QPointF inside = QRectF(widget->rect()).center();
    QWheelEvent notch(inside, widget->mapToGlobal(inside), {}, {0, down ? -120 : 120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &notch);
}

TEST(KeyboardConventions, TheWheelOverAnUnfocusedPickerScrollsThePageInstead)
{
    ShownWindow shown;
    shown.home.load();
    shown.home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 'blog';"}});
    shown.home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
    shown.window.resize(MainWindow::firstRunSize);
    shown.home->viewState().setSelection(Destination::debugger);
    QComboBox *picker = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        picker = shown.window.findChild<QComboBox *>(u"debugSitePicker"_s);
        return picker && picker->isVisible() && picker->count() == 2;
    }));
    QScrollArea *page = nullptr;
    for (QWidget *ancestor = picker->parentWidget(); ancestor && !page; ancestor = ancestor->parentWidget()) {
        page = qobject_cast<QScrollArea *>(ancestor);
    }
    ASSERT_NE(page, nullptr);
    // Content taller than the page whatever the fonts measure, so there is somewhere to scroll.
    page->widget()->setMinimumHeight(3 * page->viewport()->height());
    QScrollBar *bar = page->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0; })) << "the page scrolls";
    bar->setValue(0);
    const int chosen = picker->currentIndex();

    shown.window.findChild<QWidget *>(u"sidebar"_s)->setFocus();
    turnWheel(picker, true);
    EXPECT_EQ(picker->currentIndex(), chosen) << "the site stays as chosen";
    EXPECT_GT(bar->value(), 0) << "the page scrolled";
    EXPECT_FALSE(picker->hasFocus());

    picker->setFocus(Qt::TabFocusReason);
    const int scrolled = bar->value();
    turnWheel(picker, chosen == 0);
    EXPECT_NE(picker->currentIndex(), chosen) << "a picker in hand still follows the wheel";
    EXPECT_EQ(bar->value(), scrolled);
}

QCoro::Task<> downloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(std::chrono::minutes(10));
}

// Escape closes a PHP version's settings sheet while another runtime operation runs, so nothing
// modal is left over the window: Ctrl+Q reaches the window again.
TEST(KeyboardConventions, EscapeClosesThePHPSettingsSheetWhileARuntimeInstallsElsewhere)
{
    ShownWindow shown;
    shown.home.load();
    const std::vector<RuntimeInstallation> found =
        RuntimeSources::externalInstallations(shown.home->runtimes().installations(), RuntimeFamily::php);
    if (found.empty()) {
        GTEST_SKIP() << "no PHP outside the data root on this machine";
    }
    shown.home->viewState().setSelection(Destination::php);
    QAction *settings = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        auto *row = shown.window.findChild<QWidget *>(u"external-"_s + found.front().executablePath);
        settings = row ? row->findChild<QAction *>(u"externalSettings"_s) : nullptr;
        return settings != nullptr;
    }));
    settings->trigger();
    PHPSettingsSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            sheet = shown.window.findChild<PHPSettingsSheet *>();
            return sheet && sheet->isVisible() && !sheet->isBusy();
        },
        std::chrono::seconds(60)));
    QPointer<PHPSettingsSheet> alive(sheet);
    ASSERT_TRUE(shown.home->runtimeDownloads().enqueue(
        RuntimeRelease{RuntimeFamily::node, u"22.4.0"_s, {}, u"22.4.0"_s},
        [](RuntimeRelease, CancellationToken cancel) { return downloadUntilCancelled(std::move(cancel)); }));
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isBusy(); }));
    sheet->activateWindow();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Escape);
    EXPECT_TRUE(test::waitUntil([&] { return alive.isNull() || !alive->isVisible(); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    test::awaitWithin(shown.home->runtimeDownloads().cancelAndWait());
    shown.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
    QSignalSpy quit(&shown.window, &MainWindow::quitRequested);
    QTest::keyClick(&shown.window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quit.count(), 1) << "Ctrl+Q reaches the window";
}

} // namespace
} // namespace kiv
