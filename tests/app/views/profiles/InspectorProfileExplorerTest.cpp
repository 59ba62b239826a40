// The profile explorer's source costs, call graph and menus over a small capture of a PHP project:
// line costs beside the project's own source, a line of an included file, a source file over the
// preview's bound, one no longer on this machine, and the hand-off to the editor (a stand-in
// `code` program that records what it was asked to open).
#include "app/views/profiles/InspectorProfileExplorer.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/support/EmptyPanel.h"
#include "app/views/profiles/FlameGraph.h"
#include "app/views/profiles/ProfileCallList.h"
#include "app/views/profiles/ProfileFunctionModel.h"
#include "app/views/profiles/ProfileSourceLineModel.h"
#include "core/foundation/KIVIdentity.h"
#include "core/profiling/InspectorProfileIndex.h"
#include "core/profiling/InspectorProfiler.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const QByteArray explorerIndexSource = "<?php\n"
                                       "function crunch($n) {\n"
                                       "    $s = 0; for ($i = 0; $i < $n; $i++) { $s += sqrt($i); }\n"
                                       "    return helper($s);\n"
                                       "}\n";

// Paths as Xdebug writes them for a project: relative ones are the project's own files.
const QString explorerCapture = u"version: 1\n"
                                "creator: xdebug 3.2.0 (PHP 8.2.7)\n"
                                "cmd: /srv/shop/index.php\n"
                                "positions: line\n"
                                "events: Time_(10ns) Memory_(bytes)\n"
                                "\n"
                                "fl=(1) index.php\n"
                                "fn=(1) crunch\n"
                                "3 412000 0\n"
                                "4 587000 0\n"
                                "cfl=(3) big.php\n"
                                "cfn=(2) generated\n"
                                "calls=2 1\n"
                                "4 70000 0\n"
                                "fi=(2) helper.php\n"
                                "2 49000 0\n"
                                "fl=(3) big.php\n"
                                "fn=(2) generated\n"
                                "1 104000 0\n"
                                "fl=(4) /nowhere/gone.php\n"
                                "fn=(3) vanished\n"
                                "7 31000 0\n"
                                "cfl=(3)\n"
                                "cfn=(2)\n"
                                "calls=1 1\n"
                                "7 20000 0\n"
                                "fl=(1)\n"
                                "fn=(4) {main}\n"
                                "9 5200 0\n"
                                "cfl=(1)\n"
                                "cfn=(1)\n"
                                "calls=1 3\n"
                                "9 1048000 0\n"
                                "summary: 1188200 3072\n"_s;

/// The explorer over the capture, shown, with the project folder and a stand-in editor on PATH.
class ExplorerOverProject
{
public:
    ExplorerOverProject()
    {
        test::writeFile(m_project.filePath(u"index.php"_s), explorerIndexSource);
        test::writeFile(m_project.filePath(u"helper.php"_s), "<?php\nfunction helper($v) { return $v; }\n");
        test::writeFile(m_project.filePath(u"big.php"_s), "<?php\n" + QByteArray(2'100'000, 'x'));
        test::writeFile(m_tools.filePath(u"code"_s),
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + QFile::encodeName(opened()) + "'\n", 0755);
        KIVIdentity::userDefaults()->setValue(u"editor"_s, u"Visual Studio Code"_s);
        explorer.resize(900, 620);
        explorer.show();
    }

    QString opened() const { return m_tools.filePath(u"opened.txt"_s); }
    QString project(const QString &name) const { return m_project.filePath(name); }
    /// What the stand-in editor was asked to open, one argument a line.
    QStringList editorArguments() const
    {
        QFile file(opened());
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                   : QStringList();
    }

    QTableView *functions() { return explorer.findChild<QTableView *>(u"profileFunctions"_s); }
    QRect rowOf(const QString &name)
    {
        const auto *model = static_cast<const ProfileFunctionModel *>(functions()->model());
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->rows()[static_cast<std::size_t>(row)].name == name) {
                return functions()->visualRect(model->index(row, ProfileFunctionModel::function));
            }
        }
        ADD_FAILURE() << name.toStdString();
        return {};
    }
    void clickFunction(const QString &name)
    {
        QTest::mouseClick(functions()->viewport(), Qt::LeftButton, {}, rowOf(name).center());
    }

    test::ModelInHome home;

private:
    QTemporaryDir m_project;
    QTemporaryDir m_tools;
    test::ScopedEnvironmentVariable m_path{"PATH", m_tools.path() + u":"_s + qEnvironmentVariable("PATH")};

public:
    InspectorProfileExplorer explorer{
        home->runner(), home->projects(),
        std::make_shared<const InspectorProfile>(InspectorProfiler::parse(explorerCapture)),
        m_project.filePath(u"cachegrind.out.1"_s), m_project.path()};
};

TEST(ProfileExplorerSource, ShowsLineCostsBesideTheSourceAndSaysWhatItCannotShow)
{
    ExplorerOverProject shown;
    InspectorProfileExplorer &explorer = shown.explorer;
    ASSERT_TRUE(
        test::waitUntil([&] { return explorer.isReady() && shown.functions()->model()->rowCount() == 4; }));
    auto *analysis = explorer.findChild<QComboBox *>(u"profileAnalysis"_s);
    auto *lines = explorer.findChild<QTableView *>(u"sourceLines"_s);
    const auto *rows = static_cast<const ProfileSourceLineModel *>(lines->model());
    const auto text = [&](int row, int column) { return rows->index(row, column).data().toString(); };

    analysis->setCurrentText(u"Source"_s);
    EXPECT_TRUE(explorer.findChild<EmptyPanel *>(u"noSourceSelection"_s)->isVisible());
    EXPECT_EQ(explorer.sourceMessage(),
              u"Source is unavailable on this computer; recorded costs remain visible."_s);

    // The project's own file, read off the main thread; the included file's line names its file.
    shown.clickFunction(u"crunch"_s);
    ASSERT_TRUE(test::waitUntil(
        [&] { return rows->rowCount() == 3 && text(1, ProfileSourceLineModel::source) != u"—"_s; }));
    EXPECT_EQ(explorer.sourceMessage(), std::nullopt);
    EXPECT_TRUE(lines->isVisible());
    EXPECT_EQ(text(0, ProfileSourceLineModel::line), u"2"_s) << "ordered by line, then file";
    EXPECT_EQ(text(0, ProfileSourceLineModel::source), u"Source in helper.php"_s);
    EXPECT_EQ(text(1, ProfileSourceLineModel::line), u"3"_s);
    EXPECT_EQ(text(1, ProfileSourceLineModel::source),
              u"    $s = 0; for ($i = 0; $i < $n; $i++) { $s += sqrt($i); }"_s);
    EXPECT_EQ(text(2, ProfileSourceLineModel::source), u"    return helper($s);"_s);
    EXPECT_EQ(text(1, ProfileSourceLineModel::total), text(1, ProfileSourceLineModel::self))
        << "line 3 calls nothing";
    test::saveScreenshot(explorer, u"debugger"_s, u"explorer-source"_s);

    // The line number opens its line in the chosen editor.
    lines->scrollTo(rows->index(2, 0));
    QTest::mouseClick(lines->viewport(), Qt::LeftButton, {}, lines->visualRect(rows->index(2, 0)).center());
    ASSERT_TRUE(test::waitUntil([&] { return !shown.editorArguments().isEmpty(); }));
    EXPECT_EQ(shown.editorArguments(), (QStringList{u"-g"_s, shown.project(u"index.php"_s) + u":4"_s}));

    shown.clickFunction(u"generated"_s);
    ASSERT_TRUE(test::waitUntil([&] { return explorer.sourceMessage().has_value(); }));
    EXPECT_EQ(explorer.sourceMessage(),
              u"Source preview is limited to 2 MB. Open Source to view the file in your editor."_s);
    EXPECT_EQ(text(0, ProfileSourceLineModel::source), u"—"_s) << "the costs stay without their text";
    EXPECT_TRUE(explorer.findChild<QPushButton *>(u"openSelectedSource"_s)->isVisible());

    shown.clickFunction(u"vanished"_s);
    ASSERT_TRUE(test::waitUntil([&] { return rows->rowCount() == 1 && rows->rows().front().line == 7; }));
    EXPECT_EQ(explorer.sourceMessage(),
              u"Source is unavailable on this computer; recorded costs remain visible."_s);
    EXPECT_EQ(rows->location(0), std::nullopt) << "its line number opens nothing";
    EXPECT_FALSE(explorer.findChild<QPushButton *>(u"openSelectedSource"_s)->isVisible());
}

TEST(ProfileExplorerMenu, TheFunctionMenusInspectFocusAndOpenTheFunction)
{
    ExplorerOverProject shown;
    InspectorProfileExplorer &explorer = shown.explorer;
    ASSERT_TRUE(
        test::waitUntil([&] { return explorer.isReady() && shown.functions()->model()->rowCount() == 4; }));
    auto *analysis = explorer.findChild<QComboBox *>(u"profileAnalysis"_s);
    const auto openMenu = [&](const QString &name) -> QMenu * {
        Q_EMIT shown.functions()->customContextMenuRequested(shown.rowOf(name).center());
        EXPECT_TRUE(test::waitUntil(
            [] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }));
        return qobject_cast<QMenu *>(QApplication::activePopupWidget());
    };
    const auto titles = [](const QMenu *menu) {
        QStringList found;
        for (const QAction *action : menu->actions()) {
            found << action->text();
        }
        return found;
    };

    QMenu *menu = openMenu(u"crunch"_s);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu), (QStringList{u"Inspect Calls"_s, u"Focus Flame Graph"_s, u"Open Source"_s}));
    menu->findChild<QAction *>(u"focusFlameGraph"_s)->trigger();
    menu->close();
    EXPECT_EQ(analysis->currentText(), u"Flame Graph"_s);
    EXPECT_EQ(explorer.selection(), InspectorProfileFunction::identifier(u"index.php"_s, u"crunch"_s));

    menu = openMenu(u"vanished"_s);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu), (QStringList{u"Inspect Calls"_s, u"Focus Flame Graph"_s}))
        << "a file not on this machine cannot be opened";
    menu->findChild<QAction *>(u"inspectCalls"_s)->trigger();
    menu->close();
    EXPECT_EQ(analysis->currentText(), u"Call Graph"_s);
    EXPECT_EQ(explorer.selection(),
              InspectorProfileFunction::identifier(u"/nowhere/gone.php"_s, u"vanished"_s));

    menu = openMenu(u"crunch"_s);
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction *>(u"openFunctionSource"_s)->trigger();
    menu->close();
    ASSERT_TRUE(test::waitUntil([&] { return !shown.editorArguments().isEmpty(); }));
    EXPECT_EQ(shown.editorArguments(), (QStringList{u"-g"_s, shown.project(u"index.php"_s) + u":3"_s}));

    // A frame of the flame graph offers the same, focusing first.
    analysis->setCurrentText(u"Flame Graph"_s);
    FlameGraph *graph = explorer.flameGraph();
    ASSERT_TRUE(test::waitUntil([&] { return !graph->boxes().empty(); }));
    const auto frame = std::find_if(graph->boxes().begin(), graph->boxes().end(),
                                    [](const FlameGraph::Box &box) { return box.frame.depth == 0; });
    ASSERT_NE(frame, graph->boxes().end());
    const QPoint inside = frame->bounds.center().toPoint();
    QContextMenuEvent request(QContextMenuEvent::Mouse, inside, graph->mapToGlobal(inside));
    QApplication::sendEvent(graph, &request);
    ASSERT_TRUE(
        test::waitUntil([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }));
    menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    EXPECT_EQ(titles(menu), (QStringList{u"Focus Function"_s, u"Inspect Calls"_s, u"Open Source"_s}));
    menu->findChild<QAction *>(u"focusFlameGraph"_s)->trigger();
    menu->close();
    EXPECT_EQ(explorer.selection(), frame->frame.functionID);
    auto *legend = explorer.findChild<QLabel *>(u"flameGraphLegend"_s);
    EXPECT_TRUE(legend->text().startsWith(u"Aggregate call costs, not a timeline."_s))
        << legend->text().toStdString();
    EXPECT_TRUE(legend->text().endsWith(u" tiny branches."_s)) << "nothing was cut";
    EXPECT_FALSE(explorer.findChild<QWidget *>(u"flameGraphNoCosts"_s)->isVisible());

    // Nothing of this capture's functions costs memory: that graph has no frames at all. The
    // total follows the chosen metric.
    const InspectorProfile parsed = InspectorProfiler::parse(explorerCapture);
    auto *metric = explorer.findChild<QComboBox *>(u"profileMetric"_s);
    EXPECT_EQ(metric->itemText(0), u"Time (10ns)"_s) << "a profiler's one-word name reads with spaces";
    EXPECT_EQ(metric->itemText(1), u"Memory (bytes)"_s);
    auto *total = explorer.findChild<QLabel *>(u"profileTotal"_s);
    EXPECT_EQ(total->text(), u"Total: "_s + parsed.formatted(1'188'200, 0));
    explorer.findChild<QComboBox *>(u"profileMetric"_s)->setCurrentIndex(1);
    EXPECT_EQ(total->text(), u"Total: "_s + parsed.formatted(3072, 1));
    EXPECT_TRUE(total->text().endsWith(u"B"_s)) << total->text().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return graph->graph().frames.empty(); }));
    EXPECT_TRUE(explorer.findChild<QWidget *>(u"flameGraphNoCosts"_s)->isVisible());
    EXPECT_FALSE(explorer.findChild<QWidget *>(u"flameGraphTooNarrow"_s)->isVisible());
    explorer.findChild<QComboBox *>(u"profileMetric"_s)->setCurrentIndex(0);
    EXPECT_EQ(total->text(), u"Total: "_s + parsed.formatted(1'188'200, 0));
    ASSERT_TRUE(test::waitUntil([&] { return !graph->boxes().empty(); }));

    // The footer reaches the same function's source costs.
    QTest::mouseClick(explorer.findChild<QPushButton *>(u"showSourceCosts"_s), Qt::LeftButton);
    EXPECT_EQ(analysis->currentText(), u"Source"_s);
}

TEST(ProfileExplorerFlameGraph, NamesFramesOnHoverAndWalksThemByKeyboard)
{
    ExplorerOverProject shown;
    InspectorProfileExplorer &explorer = shown.explorer;
    // Exposed, not active: a virtual display without a window manager activates no window.
    explorer.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&explorer));
    ASSERT_TRUE(test::waitUntil([&] { return explorer.isReady(); }));
    explorer.findChild<QComboBox *>(u"profileAnalysis"_s)->setCurrentText(u"Flame Graph"_s);
    FlameGraph *graph = explorer.flameGraph();
    ASSERT_TRUE(test::waitUntil([&] { return !graph->boxes().empty(); }));
    const InspectorProfile parsed = InspectorProfiler::parse(explorerCapture);
    const auto boxOf = [&](const QString &name, int depth) -> const FlameGraph::Box * {
        for (const FlameGraph::Box &box : graph->boxes()) {
            const QString id = box.frame.functionID;
            if (box.frame.depth == depth && box.frame.kind == InspectorProfileFrame::Kind::function &&
                id.endsWith(name)) {
                return &box;
            }
        }
        return nullptr;
    };
    const FlameGraph::Box *crunch = boxOf(u"crunch"_s, 1);
    ASSERT_NE(crunch, nullptr);
    const QString crunchCost = parsed.formatted(crunch->frame.cost, 0);

    // Hovering a frame names it with its cost.
    const QPoint inside = crunch->bounds.center().toPoint();
    QHelpEvent hover(QEvent::ToolTip, inside, graph->mapToGlobal(inside));
    QApplication::sendEvent(graph, &hover);
    ASSERT_TRUE(test::waitUntil([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), u"crunch\n"_s + crunchCost);
    QToolTip::hideText();

    // The keyboard starts on the first root, goes down to its callee and back up; Return
    // focuses the frame's function.
    graph->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test::waitUntil([&] { return graph->currentBox() != nullptr; }));
    EXPECT_EQ(graph->currentBox()->frame.depth, 0);
    EXPECT_TRUE(graph->accessibleDescription().endsWith(u", depth 1"_s))
        << graph->accessibleDescription().toStdString();
    QTest::keyClick(graph, Qt::Key_Down);
    ASSERT_EQ(graph->currentBox()->frame.id, crunch->frame.id);
    EXPECT_EQ(graph->accessibleDescription(), u"crunch, "_s + crunchCost + u", depth 2"_s);
    QTest::keyClick(graph, Qt::Key_Up);
    EXPECT_EQ(graph->currentBox()->frame.depth, 0);
    QTest::keyClick(graph, Qt::Key_Down);
    QTest::keyClick(graph, Qt::Key_Space);
    EXPECT_EQ(explorer.selection(), crunch->frame.functionID);
    const QString crunchID = crunch->frame.functionID;
    QTest::keyClick(graph, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil(
        [&] { return explorer.findChild<QLabel *>(u"flameGraphRoot"_s)->text() == u"crunch"_s; }));
    EXPECT_EQ(explorer.selection(), crunchID);
}

TEST(FlameGraph, ARecursiveFrameSaysSoInItsHelpAndItsName)
{
    const InspectorProfile profile = InspectorProfiler::parse(
        u"version: 1\npositions: line\nevents: Time_(10ns)\nfl=(1) /srv/walk.php\nfn=(1) walk\n2 100\n"
        u"fn=(1)\n2 200\ncfn=(1)\ncalls=1 2\n3 100\nfn=(2) {main}\n1 10\ncfn=(1)\ncalls=1 2\n4 300\n"_s);
    const InspectorProfileIndex index(profile);
    FlameGraph graph;
    graph.resize(600, 200);
    graph.setGraph(InspectorProfileGraph::build(profile, 0, std::nullopt, 1500, 48), index.functionsByID(),
                   [&profile](double cost) { return profile.formatted(cost, 0); });
    const auto recursive = std::find_if(graph.boxes().begin(), graph.boxes().end(), [](const auto &box) {
        return box.frame.kind == InspectorProfileFrame::Kind::recursive;
    });
    ASSERT_NE(recursive, graph.boxes().end());
    const QString cost = profile.formatted(recursive->frame.cost, 0);
    EXPECT_EQ(graph.frameToolTip(recursive->frame), u"walk\n"_s + cost + u" · Recursive call"_s);
    EXPECT_EQ(graph.frameAccessibleName(recursive->frame), u"walk, "_s + cost + u", depth "_s +
                                                               QString::number(recursive->frame.depth + 1) +
                                                               u", recursive"_s);
}

TEST(ProfileExplorerCallGraph, WalksCallersAndCalleesThroughTheFilterAndTheRowMenu)
{
    ExplorerOverProject shown;
    InspectorProfileExplorer &explorer = shown.explorer;
    ASSERT_TRUE(
        test::waitUntil([&] { return explorer.isReady() && shown.functions()->model()->rowCount() == 4; }));
    auto *analysis = explorer.findChild<QComboBox *>(u"profileAnalysis"_s);
    auto *title = explorer.findChild<QLabel *>(u"callGraphFunction"_s);
    auto *callers = explorer.findChild<ProfileCallList *>(u"profileCallers"_s);
    auto *callees = explorer.findChild<ProfileCallList *>(u"profileCallees"_s);
    auto *search = explorer.findChild<QLineEdit *>(u"profileSearch"_s);
    auto *back = explorer.findChild<QPushButton *>(u"profileBack"_s);
    const auto names = [](const ProfileCallList *list) {
        QStringList found;
        for (const ProfileCallList::Row &row : list->rows()) {
            found << row.function.name;
        }
        return found;
    };
    const auto rowText = [](const ProfileCallList *list, int row, int column) {
        return list->list()->topLevelItem(row)->text(column);
    };
    const auto clickRow = [](ProfileCallList *list, int row) {
        QTreeWidget *tree = list->list();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                          tree->visualItemRect(tree->topLevelItem(row)).center());
    };
    const auto id = [](const QString &file, const QString &name) {
        return InspectorProfileFunction::identifier(file, name);
    };

    // Nothing selected: the profile's first function, whose walk "Back" returns to.
    analysis->setCurrentText(u"Call Graph"_s);
    const InspectorProfileFunction first = InspectorProfiler::parse(explorerCapture).functions.front();
    EXPECT_EQ(title->text(), first.name);
    ASSERT_FALSE(callees->rows().empty()) << first.name.toStdString();
    const QString firstCallee = callees->rows().front().function.id();
    clickRow(callees, 0);
    EXPECT_EQ(explorer.selection(), firstCallee);
    ASSERT_TRUE(back->isEnabled());
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(explorer.selection(), first.id());

    // crunch is called once from line 9 and calls generated twice from line 4.
    shown.clickFunction(u"crunch"_s);
    analysis->setCurrentText(u"Call Graph"_s);
    EXPECT_EQ(title->text(), u"crunch"_s);
    EXPECT_EQ(names(callers), QStringList{u"{main}"_s});
    EXPECT_EQ(rowText(callers, 0, 2), u"1 call"_s);
    EXPECT_EQ(rowText(callers, 0, 3), u"line 9"_s);
    EXPECT_EQ(names(callees), QStringList{u"generated"_s});
    EXPECT_EQ(rowText(callees, 0, 2), u"2 calls"_s);
    EXPECT_EQ(callees->list()->topLevelItem(0)->toolTip(0), u"big.php"_s) << "the callee's file";

    // The filter keeps calls whose other end matches by name or file, ignoring case; the header
    // keeps the shown function.
    QTest::keyClicks(search, u"BIG.php"_s);
    EXPECT_EQ(title->text(), u"crunch"_s);
    EXPECT_TRUE(callers->rows().empty());
    EXPECT_EQ(callers->emptyText(), u"No matching functions"_s);
    EXPECT_FALSE(callers->list()->isVisible());
    EXPECT_EQ(names(callees), QStringList{u"generated"_s});
    test::saveScreenshot(explorer, u"debugger"_s, u"explorer-call-graph"_s);

    // Walking on to generated under the same filter: neither of its callers matches, and it calls
    // nothing at all.
    clickRow(callees, 0);
    EXPECT_EQ(explorer.selection(), id(u"big.php"_s, u"generated"_s));
    EXPECT_EQ(callers->emptyText(), u"No matching functions"_s);
    EXPECT_EQ(callees->emptyText(), u"No recorded calls"_s);
    search->clear();
    EXPECT_EQ(names(callers), (QStringList{u"crunch"_s, u"vanished"_s})) << "by cost, largest first";
    EXPECT_EQ(callees->emptyText(), u"No recorded calls"_s);
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(explorer.selection(), id(u"index.php"_s, u"crunch"_s));
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(explorer.selection(), id(u"index.php"_s, u"crunch"_s)) << "one click walks once";

    // The row menu opens the call site where it is on this machine and focuses the flame graph.
    clickRow(callees, 0);
    const auto openMenu = [](ProfileCallList *list, int row) -> QMenu * {
        QTreeWidget *tree = list->list();
        Q_EMIT tree->customContextMenuRequested(tree->visualItemRect(tree->topLevelItem(row)).center());
        EXPECT_TRUE(test::waitUntil(
            [] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()) != nullptr; }));
        return qobject_cast<QMenu *>(QApplication::activePopupWidget());
    };
    const auto titles = [](const QMenu *menu) {
        QStringList found;
        for (const QAction *action : menu->actions()) {
            found << action->text();
        }
        return found;
    };
    ASSERT_EQ(names(callers), (QStringList{u"crunch"_s, u"vanished"_s}));
    QMenu *menu = openMenu(callers, 1);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu), QStringList{u"Focus Flame Graph"_s}) << "its call site is not on this machine";
    menu->close();
    menu = openMenu(callers, 0);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu), (QStringList{u"Open Call Site"_s, u"Focus Flame Graph"_s}));
    menu->findChild<QAction *>(u"openCallSite"_s)->trigger();
    menu->close();
    ASSERT_TRUE(test::waitUntil([&] { return !shown.editorArguments().isEmpty(); }));
    EXPECT_EQ(shown.editorArguments(), (QStringList{u"-g"_s, shown.project(u"index.php"_s) + u":4"_s}));
    menu = openMenu(callers, 0);
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction *>(u"focusFlameGraph"_s)->trigger();
    menu->close();
    EXPECT_EQ(analysis->currentText(), u"Flame Graph"_s);
    EXPECT_EQ(explorer.selection(), id(u"index.php"_s, u"crunch"_s));
    EXPECT_EQ(explorer.findChild<QLabel *>(u"flameGraphRoot"_s)->text(), u"crunch"_s);
}

TEST(ProfileExplorerCallGraph, AProfileWithoutFunctionsShowsOnlyItsPlaceholder)
{
    test::ModelInHome home;
    InspectorProfileExplorer explorer(home->runner(), home->projects(),
                                      std::make_shared<const InspectorProfile>(), std::nullopt, std::nullopt);
    explorer.resize(900, 620);
    explorer.show();
    ASSERT_TRUE(test::waitUntil([&] { return explorer.isReady(); }));
    explorer.findChild<QComboBox *>(u"profileAnalysis"_s)->setCurrentText(u"Call Graph"_s);
    EXPECT_TRUE(explorer.findChild<EmptyPanel *>(u"callGraphNoFunctions"_s)->isVisible());
    EXPECT_FALSE(explorer.findChild<ProfileCallList *>(u"profileCallers"_s)->isVisible());
    EXPECT_FALSE(explorer.findChild<QLabel *>(u"callGraphFunction"_s)->isVisible());
}

} // namespace
} // namespace kiv
