// Closing the window never stops the user's sites and services unasked, with or without a tray,
// and the tray icon follows a tray host that comes and goes while the app runs.
#include "app/shell/TrayIcon.h"

#include <QAction>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "OffscreenTrayWarnings.h"
#include "app/shell/MainWindow.h"
#include "app/support/MessageBoxes.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const QString keepsRunning = u"KIV Keeps Running: Your sites and services keep running while the window is "
                             "closed. Open KIV again to bring the window back, or quit KIV to stop them."_s;

/// File › Close Window, as Ctrl+W chooses it.
void closeTheWindow(MainWindow &window)
{
    window.findChild<QAction *>(u"closeWindowAction"_s)->trigger();
}

TEST(TrayIcon, WithoutATrayClosingTheWindowAsksOnceAndKeepsEverythingRunning)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    TrayIcon tray(&home->viewState(), &window, [] { return false; });
    QSignalSpy quit(&tray, &TrayIcon::quitRequested);
    MessageBoxScript::script();
    window.show();

    MessageBoxScript::answerNext(false); // "Keep Running"
    closeTheWindow(window);
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(MessageBoxScript::takeShown(), QStringList{keepsRunning});
    EXPECT_EQ(quit.count(), 0);

    // Told once: the next close just hides the window, as a second launch brings it back.
    window.bringForward();
    closeTheWindow(window);
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(MessageBoxScript::takeShown(), QStringList());
    EXPECT_EQ(quit.count(), 0);
}

TEST(TrayIcon, WithoutATrayTheCloseQuestionCanQuit)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    TrayIcon tray(&home->viewState(), &window, [] { return false; });
    QSignalSpy quit(&tray, &TrayIcon::quitRequested);
    MessageBoxScript::script();
    window.show();

    MessageBoxScript::answerNext(true); // "Quit KIV"
    closeTheWindow(window);
    EXPECT_TRUE(test::waitUntil([&] { return quit.count() == 1; }));
    EXPECT_EQ(MessageBoxScript::takeShown(), QStringList{keepsRunning});
}

TEST(TrayIcon, FollowsATrayThatAppearsAndGoesWhileTheAppRuns)
{
    const test::OffscreenTrayWarnings quiet;
    test::ModelInHome home;
    MainWindow window(&home.model());
    bool trayRuns = false; // the panel starts after the app, as autostarted programs may
    TrayIcon tray(&home->viewState(), &window, [&] { return trayRuns; });
    QSignalSpy quit(&tray, &TrayIcon::quitRequested);
    MessageBoxScript::script();
    window.show();
    EXPECT_FALSE(tray.isShown());

    trayRuns = true;
    const auto lookedAgain = std::chrono::milliseconds(TrayIcon::lookInterval) + 5s;
    ASSERT_TRUE(test::waitUntil([&] { return tray.isShown(); }, lookedAgain));
    closeTheWindow(window);
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(MessageBoxScript::takeShown(), QStringList()) << "the tray icon is the way back";

    // The panel goes away while the window is hidden: a second launch still brings it back, and
    // the next close says so.
    trayRuns = false;
    ASSERT_TRUE(test::waitUntil([&] { return !tray.isShown(); }, lookedAgain));
    window.bringForward();
    MessageBoxScript::answerNext(false);
    closeTheWindow(window);
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(MessageBoxScript::takeShown(), QStringList{keepsRunning});
    EXPECT_EQ(quit.count(), 0);
}

TEST(TrayIcon, TurningTheIconOffBringsAHiddenWindowBack)
{
    const test::OffscreenTrayWarnings quiet;
    test::ModelInHome home;
    MainWindow window(&home.model());
    TrayIcon tray(&home->viewState(), &window, [] { return true; });
    window.show();
    ASSERT_TRUE(tray.isShown());
    window.close();
    ASSERT_FALSE(window.isVisible());
    home->viewState().setPreference(u"showMenuBar"_s, false);
    EXPECT_FALSE(tray.isShown());
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace kiv
