// A page lives only while it is chosen and works only while it is on screen: leaving it deletes
// it with its filters and selections, and hiding the window to the tray stops its timers until
// the window comes back.
#include "app/shell/MainWindow.h"

#include <QFileSystemWatcher>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// The timers running and the file watchers watching under `page`, by their owner's class.
QStringList runningTimers(const QWidget *page)
{
    QStringList running;
    for (const QTimer *timer : page->findChildren<QTimer *>()) {
        if (timer->isActive()) {
            running << timer->parent()->metaObject()->className();
        }
    }
    for (const QFileSystemWatcher *watcher : page->findChildren<QFileSystemWatcher *>()) {
        if (!watcher->files().isEmpty() || !watcher->directories().isEmpty()) {
            running << watcher->parent()->metaObject()->className() + u" watcher"_s;
        }
    }
    return running;
}

TEST(PageLifecycle, TheTrayStopsEveryPollingPageAndLeavingDeletesIt)
{
    test::ModelInHome home;
    // A PHP site gives the debugger its capture folder to follow and the logs their sources.
    const Site shop =
        home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"},
                                 {u"storage/logs/laravel.log"_s, "[2026-01-01 10:00:00] local.INFO: up\n"}});
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Case
    {
        const char *label;
        Destination destination;
    };
    const Case cases[] = {{"logs", Destination::logs},
                          {"debugger", Destination::debugger},
                          {"services", Destination::services},
                          {"mail", Destination::mail}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        home->viewState().setSelection(c.destination);
        QPointer<QWidget> page = window.currentPage();
        ASSERT_FALSE(page.isNull());
        EXPECT_EQ(window.page(c.destination), page.data());
        const bool polls = c.destination != Destination::mail; // no mail service runs here
        if (polls) {
            ASSERT_TRUE(test::waitUntil([&] { return !runningTimers(page).isEmpty(); }, 30s));
        }

        window.hide(); // to the tray
        EXPECT_EQ(runningTimers(page), QStringList()) << "nothing is read while the window is in the tray";
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (polls) {
            EXPECT_TRUE(test::waitUntil([&] { return !runningTimers(page).isEmpty(); }, 30s))
                << "back from the tray, the page follows its sources again";
        }

        home->viewState().setSelection(Destination::sites);
        // The shell deletes a page left once control is back in the event loop; a test runs
        // inside the loop, so the deletion is let through here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(page.isNull()) << "a page left is deleted, its work with it";
        EXPECT_EQ(window.page(c.destination), nullptr);
    }
}

TEST(PageLifecycle, FiltersDoNotOutliveThePage)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const auto &[destination, field] :
         {std::pair{Destination::logs, u"logSearch"_s}, std::pair{Destination::dumps, u"dumpSearch"_s}}) {
        SCOPED_TRACE(field.toStdString());
        home->viewState().setSelection(destination);
        auto *search = window.currentPage()->findChild<QLineEdit *>(field);
        ASSERT_NE(search, nullptr);
        QTest::keyClicks(search, u"timeout"_s);
        home->viewState().setSelection(Destination::sites);
        home->viewState().setSelection(destination);
        search = window.currentPage()->findChild<QLineEdit *>(field);
        ASSERT_NE(search, nullptr);
        EXPECT_EQ(search->text(), QString()) << "coming back shows the page afresh";
    }
}

} // namespace
} // namespace kiv
