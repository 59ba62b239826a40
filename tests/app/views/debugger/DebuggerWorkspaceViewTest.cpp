// The debugger page's tool picker, driven from the keyboard in a real main window: each switch
// replaces the tool page with a fresh one (the page left goes, with what was chosen on it), and
// the page rebuilt after leaving the debugger comes back on the tool chosen last.
#include <QComboBox>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"
#include "app/support/FileDialogs.h"
#include "app/views/debugger/DebuggerCapturesCard.h"
#include "app/views/debugger/DebuggerView.h"
#include "app/views/debugger/DebuggerWorkspaceView.h"
#include "app/views/debugger/SPXView.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(DebuggerWorkspaceView, EachToolSwitchBuildsAFreshPageAndTheLastToolOutlivesLeavingThePage)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    MainWindow window(&home.model());
    window.resize(1180, 900);
    window.show();
    const auto open = [&] {
        home->viewState().setSelection(Destination::debugger);
        return window.findChild<DebuggerWorkspaceView *>(u"debuggerWorkspace"_s);
    };
    DebuggerWorkspaceView *workspace = open();
    ASSERT_NE(workspace, nullptr);
    auto *picker = workspace->findChild<QComboBox *>(u"debuggerTool"_s);
    EXPECT_EQ(picker->currentText(), u"Xdebug"_s) << "the first tool without a stored choice";
    auto *xdebug = qobject_cast<DebuggerView *>(workspace->toolPage());
    ASSERT_NE(xdebug, nullptr);
    // Something chosen on the Xdebug page: a folder of captures.
    FileDialogScript::script();
    FileDialogScript::answerNext(home.filePath(u"captures"_s));
    QTest::mouseClick(xdebug->captures()->findChild<QWidget *>(u"chooseCaptureFolder"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] { return xdebug->captures()->profilesDirectory() == home.filePath(u"captures"_s); }));

    const QPointer<QWidget> left(xdebug);
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Down);
    EXPECT_EQ(picker->currentText(), u"SPX Profiler"_s);
    EXPECT_TRUE(left.isNull()) << "the page left is gone";
    ASSERT_NE(qobject_cast<SPXView *>(workspace->toolPage()), nullptr);
    EXPECT_EQ(workspace->toolPage()->parentWidget(), workspace);
    EXPECT_TRUE(test::waitUntil([&] { return workspace->toolPage()->isVisible(); }));

    QTest::keyClick(picker, Qt::Key_Up);
    auto *again = qobject_cast<DebuggerView *>(workspace->toolPage());
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->captures()->profilesDirectory().has_value()) << "a fresh Xdebug page";
    EXPECT_TRUE(again->captures()->isFollowing());
    EXPECT_EQ(workspace->findChildren<DebuggerView *>().size(), 1);
    EXPECT_TRUE(workspace->findChildren<SPXView *>().isEmpty());

    // Left for another page, and back: rebuilt on the tool chosen last.
    QTest::keyClick(picker, Qt::Key_Down);
    home->viewState().setSelection(Destination::sites);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    workspace = open();
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(workspace->findChild<QComboBox *>(u"debuggerTool"_s)->currentText(), u"SPX Profiler"_s);
    EXPECT_NE(qobject_cast<SPXView *>(workspace->toolPage()), nullptr);
}

} // namespace
} // namespace kiv
