// The Dumps page against the real receiver: capture started from the page and fed by a real PHP
// request through a site that requires the bridge file saved from the set-up sheet; pause and
// resume; the filters, the selection rule and the empty states; a long list arriving as row
// changes; the set-up sheet's port rule.
#include "app/views/dumps/DumpsView.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTreeView>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/MainWindow.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "app/support/StatusBadge.h"
#include "app/views/dumps/BridgeSetupSheet.h"
#include "app/views/dumps/DumpEventListModel.h"
#include "app/views/dumps/InspectorDumpValueView.h"
#include "core/inspector/InspectorCapture.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// The page in a window of its own over the model's capture.
struct ShownPage
{
    explicit ShownPage(AppModel &model)
        : page(dumpsContextOf(model))
    {
        page.resize(test::firstRunPageSize(model));
        page.show();
    }
    QAction *action(const QString &name) { return test::find<QAction>(page, name); }
    QString count() { return test::find<QLabel>(page, u"eventCount"_s)->text(); }
    QString status() { return test::find<StatusBadge>(page, u"captureStatus"_s)->label(); }
    DumpsView page;
};

InspectorEventPayload payload(const QString &kind, const QString &value, std::optional<QString> project,
                              std::optional<QString> file = std::nullopt)
{
    InspectorEventPayload made;
    made.kind = kind;
    made.project = std::move(project);
    made.file = std::move(file);
    made.value.value = value;
    return made;
}

/// Listens on a port chosen free, so parallel tests never share a receiver.
void listen(InspectorCapture &capture)
{
    capture.start(test::freeLoopbackPort());
    ASSERT_TRUE(test::waitUntil([&] { return capture.isListening(); }, 10s))
        << capture.error().value_or(u""_s).toStdString();
}

/// The site's page, fetched off the main thread: the receiver that PHP posts to lives on it.
QByteArray fetch(const Site &site)
{
    QFuture<test::HttpAnswer> answer =
        QtConcurrent::run([port = static_cast<quint16>(site.port)] { return test::httpRequest(port, "/"); });
    EXPECT_TRUE(test::waitUntil([&] { return answer.isFinished(); }, 60s));
    return answer.result().body;
}

TEST(DumpsPage, ListsTheNestedDumpsOfARealPHPRequestThroughTheSavedBridge)
{
    test::ModelInHome home;
    home.load();
    InspectorCapture &capture = home->inspector();
    ShownPage shown(home.model());
    EXPECT_EQ(shown.status(), u"Capture stopped"_s);
    EXPECT_EQ(test::find<EmptyPanel>(shown.page, u"dumpsEmpty"_s)->title(), u"Capture Stopped"_s);
    EXPECT_FALSE(shown.action(u"togglePause"_s)->isEnabled()) << "nothing to pause while stopped";
    test::saveScreenshot(shown.page, u"dumps"_s, u"dumps-stopped"_s);

    // The set-up sheet listens on the chosen port and saves the bridge, owner-only.
    QTest::mouseClick(test::find<QPushButton>(shown.page, u"connectProject"_s), Qt::LeftButton);
    auto *sheet = shown.page.findChild<BridgeSetupSheet *>();
    ASSERT_NE(sheet, nullptr);
    auto *port = sheet->findChild<QLineEdit *>(u"capturePort"_s);
    EXPECT_EQ(port->text(), QString::number(capture.port()));
    const quint16 chosen = test::freeLoopbackPort();
    port->setText(QString::number(chosen));
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"listenOnPort"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return capture.isListening(); }, 10s))
        << capture.error().value_or(u""_s).toStdString();
    EXPECT_EQ(capture.port(), chosen);
    EXPECT_EQ(shown.status(), u"Listening on "_s + QString::number(chosen));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"captureEndpoint"_s)->text(), capture.endpoint());
    const QString bridge = home.filePath(u"bridge/kiv-debug.php"_s);
    QDir().mkpath(home.filePath(u"bridge"_s));
    FileDialogScript::script();
    FileDialogScript::answerNext(bridge);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveBridge"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(bridge); }));
    const std::vector<FileRequest> asked = FileDialogScript::takeRequests();
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked.front().suggestedName, u"kiv-debug.php"_s);
    // As root the group bits show the one account let read it besides (the mask of its entry).
    EXPECT_EQ(QFile::permissions(bridge), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                              QFile::WriteUser |
                                              (::geteuid() == 0 ? QFile::ReadGroup : QFile::Permissions()));
    test::saveScreenshot(*sheet, u"dumps"_s, u"bridge-setup"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"setupDone"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));

    const QByteArray script =
        "<?php require '" + bridge.toUtf8() +
        "';\n"
        "kiv_dump(['user' => ['id' => 7, 'roles' => ['admin', 'editor']]]);\n"
        "kiv_dump((object) ['order' => (object) ['lines' => [1, 2, 3]], 'paid' => true]);\n"
        "kiv_dump([[['deep' => 'value']]]);\n"
        "echo 'done';\n";
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, script}});
    test::awaitWithin(home->siteStart().startSiteProcess(shop, false), 120s);
    ASSERT_EQ(fetch(shop), "done");
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"3 events"_s; }, 20s))
        << shown.count().toStdString();

    auto *list = test::find<QListView>(shown.page, u"eventList"_s);
    ASSERT_EQ(list->model()->rowCount(), 3);
    EXPECT_EQ(list->model()->index(0, 0).data(DumpEventListModel::kindRole).toString(), u"Dump"_s);
    EXPECT_EQ(list->model()->index(0, 0).data(DumpEventListModel::projectRole).toString(), u"shop"_s);
    EXPECT_TRUE(shown.page.selection().has_value()) << "an event is selected as soon as one is listed";
    auto *value = test::find<InspectorDumpValueView>(shown.page, u"dumpValueView"_s);
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        list->setCurrentIndex(list->model()->index(row, 0));
        EXPECT_EQ(shown.page.selection(), capture.events()[static_cast<std::size_t>(row)].id());
        ASSERT_TRUE(test::waitUntil([&] { return value->isPrepared(); }, 10s));
        auto *tree = value->findChild<QTreeView *>(u"valueTree"_s);
        ASSERT_EQ(tree->model()->rowCount(), 1) << "the root is the only top-level row";
        const QModelIndex root = tree->model()->index(0, 0);
        ASSERT_GT(tree->model()->rowCount(root), 0);
        const QModelIndex first = tree->model()->index(0, 0, root);
        EXPECT_GT(tree->model()->rowCount(first), 0) << "a nested part opens further";
    }
    // The oldest dump: an array holding an array holding the one key.
    auto *tree = value->findChild<QTreeView *>(u"valueTree"_s);
    tree->expandAll();
    test::saveScreenshot(shown.page, u"dumps"_s, u"dumps-page"_s);
    const QModelIndex root = tree->model()->index(0, 0);
    tree->setCurrentIndex(tree->model()->index(0, 0, root));
    ASSERT_TRUE(value->selectedNode().has_value());
    EXPECT_TRUE(value->findChild<QWidget *>(u"copyNodeDetail"_s)->isVisible());
    test::saveScreenshot(*value, u"dumps"_s, u"value-structure"_s);
    QTest::mouseClick(value->findChild<QPushButton *>(u"textMode"_s), Qt::LeftButton);
    EXPECT_FALSE(value->findChild<QWidget *>(u"copyNodeDetail"_s)->isVisible()) << "no copy in Text mode";
    test::saveScreenshot(*value, u"dumps"_s, u"value-text"_s);
    QTest::mouseClick(value->findChild<QPushButton *>(u"structureMode"_s), Qt::LeftButton);
    EXPECT_TRUE(value->findChild<QWidget *>(u"copyNodeDetail"_s)->isVisible()) << "the same node again";

    // Paused, the receiver answers and keeps nothing; resumed, it keeps again.
    shown.action(u"togglePause"_s)->trigger();
    EXPECT_TRUE(capture.isPaused());
    EXPECT_EQ(shown.status(), u"Paused"_s);
    EXPECT_EQ(shown.action(u"togglePause"_s)->text(), u"Resume Capture"_s);
    ASSERT_EQ(fetch(shop), "done");
    EXPECT_EQ(capture.events().size(), 3U);
    shown.action(u"togglePause"_s)->trigger();
    EXPECT_FALSE(capture.isPaused());
    ASSERT_EQ(fetch(shop), "done");
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"6 events"_s; }, 20s))
        << shown.count().toStdString();

    shown.action(u"toggleListening"_s)->trigger();
    EXPECT_FALSE(capture.isListening());
    EXPECT_EQ(shown.status(), u"Capture stopped"_s);
}

TEST(DumpsPage, FiltersByKindProjectAndTextAndKeepsAVisibleSelection)
{
    test::ModelInHome home;
    home.load();
    InspectorCapture &capture = home->inspector();
    ShownPage shown(home.model());
    listen(capture);
    EXPECT_EQ(test::find<EmptyPanel>(shown.page, u"dumpsEmpty"_s)->title(), u"No Captured Events"_s);
    capture.receive(payload(u"dump"_s, u"first value"_s, u"shop"_s));
    capture.receive(
        payload(u"query"_s, u"select * from users"_s, u"blog"_s, u"/srv/blog/app/Models/User.php"_s));
    capture.receive(payload(u"http"_s, u"GET /orders"_s, std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"3 events"_s; }));
    auto *project = test::find<QComboBox>(shown.page, u"projectPicker"_s);
    QStringList projects;
    for (int at = 0; at < project->count(); ++at) {
        projects << project->itemText(at);
    }
    EXPECT_EQ(projects, (QStringList{u"All Projects"_s, u"blog"_s, u"shop"_s}));
    auto *list = test::find<QListView>(shown.page, u"eventList"_s);
    EXPECT_EQ(list->model()->index(0, 0).data(DumpEventListModel::kindRole).toString(), u"HTTP"_s);
    EXPECT_EQ(list->model()->index(0, 0).data(DumpEventListModel::projectRole).toString(), u"PHP"_s);
    list->setCurrentIndex(list->model()->index(0, 0));
    EXPECT_EQ(test::find<QLabel>(shown.page, u"eventKind"_s)->text(), u"Http"_s);
    list->setCurrentIndex(list->model()->index(1, 0));
    EXPECT_EQ(test::find<QLabel>(shown.page, u"eventLocation"_s)->text(), u"/srv/blog/app/Models/User.php"_s);
    EXPECT_TRUE(test::find<QWidget>(shown.page, u"openEventSource"_s)->isHidden())
        << "no such file on this machine";

    // Selecting the oldest, then a search that hides it: the newest match takes the selection.
    list->setCurrentIndex(list->model()->index(2, 0));
    const QUuid first = capture.events().back().id();
    EXPECT_EQ(shown.page.selection(), first);
    auto *search = test::find<QLineEdit>(shown.page, u"dumpSearch"_s);
    QTest::keyClicks(search, u"USER"_s);
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"1 event"_s; }));
    EXPECT_EQ(shown.page.selection(), capture.events()[1].id()) << "the file is searched too, ignoring case";
    search->clear();
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"3 events"_s; }));
    EXPECT_EQ(shown.page.selection(), capture.events()[1].id()) << "the new selection stays";

    // A new event does not take the selection from a visible one.
    capture.receive(payload(u"log"_s, u"cache cleared"_s, u"shop"_s));
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"4 events"_s; }));
    EXPECT_EQ(shown.page.selection(), capture.events()[2].id());

    auto *kind = test::find<QComboBox>(shown.page, u"kindPicker"_s);
    kind->setCurrentIndex(kind->findText(u"HTTP"_s));
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"1 event"_s; }));
    project->setCurrentIndex(project->findText(u"shop"_s));
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"0 events"_s; }));
    auto *empty = test::find<EmptyPanel>(shown.page, u"dumpsEmpty"_s);
    EXPECT_EQ(empty->title(), u"No Matching Events"_s);
    auto *clear = test::find<QPushButton>(shown.page, u"dumpsEmptyAction"_s);
    EXPECT_EQ(clear->text(), u"Clear Filters"_s);
    QTest::mouseClick(clear, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"4 events"_s; }));
    EXPECT_EQ(kind->currentText(), u"All Events"_s);
    EXPECT_EQ(project->currentText(), u"All Projects"_s);

    // A lone space is a search of its own.
    QTest::keyClicks(search, u" "_s);
    ASSERT_TRUE(
        test::waitUntil([&] { return shown.count() == u"4 events"_s && shown.page.isFilterCurrent(); }));
    EXPECT_EQ(test::find<QLabel>(shown.page, u"eventLocation"_s)->text(),
              QStringLiteral("No source location"));
}

TEST(DumpsPage, ClearsTheHistoryOnlyAfterTheConfirmation)
{
    test::ModelInHome home;
    home.load();
    InspectorCapture &capture = home->inspector();
    ShownPage shown(home.model());
    EXPECT_FALSE(shown.action(u"clearHistory"_s)->isEnabled()) << "nothing to clear";
    listen(capture);
    capture.receive(payload(u"dump"_s, u"kept"_s, u"shop"_s));
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"1 event"_s; }));
    EXPECT_TRUE(shown.action(u"clearHistory"_s)->isEnabled());
    MessageBoxScript::script();
    MessageBoxScript::answerNext(false);
    shown.action(u"clearHistory"_s)->trigger();
    EXPECT_EQ(
        MessageBoxScript::takeShown(),
        QStringList{u"Clear dump history?: This removes captured events from this window and KIV’s saved "
                    "history. New events can still arrive while capture is running."_s});
    EXPECT_EQ(capture.events().size(), 1U);
    MessageBoxScript::answerNext(true);
    shown.action(u"clearHistory"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return shown.count() == u"0 events"_s; }, 20s));
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(test::waitUntil([&] { return home->activity().front().text == u"Cleared dump history"_s; }));
}

TEST(DumpsPage, ShowsTheScopeAndTheReceiversOwnFailure)
{
    test::ModelInHome home;
    home.load();
    InspectorCapture &capture = home->inspector();
    ShownPage shown(home.model());
    EXPECT_FALSE(test::find<QWidget>(shown.page, u"captureAllProjects"_s)->isVisible());
    capture.setProjectScope(home.filePath(u"projects/shop"_s));
    EXPECT_EQ(test::find<QLabel>(shown.page, u"captureScope"_s)->text(), u"Capturing shop"_s);
    QTest::mouseClick(test::find<QPushButton>(shown.page, u"captureAllProjects"_s), Qt::LeftButton);
    EXPECT_FALSE(capture.projectScope().has_value());
    EXPECT_FALSE(test::find<QWidget>(shown.page, u"captureAllProjects"_s)->isVisible());

    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    capture.start(taken.serverPort());
    auto *error = test::find<ErrorLine>(shown.page, u"receiverError"_s);
    ASSERT_TRUE(test::waitUntil([&] { return capture.error().has_value(); }, 10s));
    EXPECT_EQ(error->message(), *capture.error());
    EXPECT_EQ(shown.status(), u"Capture stopped"_s);
    EXPECT_TRUE(shown.action(u"toggleListening"_s)->isEnabled());
    capture.setProjectScope(home.filePath(u"projects/shop"_s));
    test::saveScreenshot(shown.page, u"dumps"_s, u"dumps-receiver-failure"_s);
}

TEST(DumpsPage, IsOpenedThroughTheSidebar)
{
    test::ModelInHome home;
    home.load();
    MainWindow window(&home.model());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_7, Qt::ControlModifier);
    auto *page = window.findChild<DumpsView *>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
}

TEST(InspectorEventList, TenThousandEventsArriveAsRowChangesThatKeepTheSelection)
{
    std::vector<InspectorEvent> events;
    events.reserve(10'001);
    for (int at = 0; at < 10'001; ++at) {
        events.emplace_back(payload(u"dump"_s, u"value %1"_s.arg(at), u"shop"_s), QUuid::createUuid(),
                            StoredDate(QDateTime::currentDateTimeUtc()));
    }
    DumpEventListModel model;
    model.setEvents({events.begin() + 1, events.end()});
    QListView view;
    view.setModel(&model);
    view.setUniformItemSizes(true);
    view.resize(300, 400);
    view.show();
    view.setCurrentIndex(model.index(5, 0));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // A new event at the top and the oldest dropped at the bottom, as the capture does.
    model.setEvents({events.begin(), events.end() - 1});
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(model.rowCount(), 10'000);
    EXPECT_EQ(view.currentIndex().row(), 6) << "the selected event stays selected";
    EXPECT_EQ(view.currentIndex().data().toString(), u"value 6"_s);
    EXPECT_TRUE(view.findChildren<QLabel *>().isEmpty()) << "rows are painted, never widgets";

    // Anything else (a filter) replaces the list at once.
    model.setEvents({events.begin() + 3, events.begin() + 5});
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(model.rowCount(), 2);
}

TEST(InspectorDumpValueView, NeverShowsTheTreeOrDetailOfAnotherEvent)
{
    InspectorEventPayload nested = payload(u"dump"_s, {}, u"shop"_s);
    InspectorValue::Object order;
    order.emplace_back(u"lines"_s, InspectorValue{InspectorValue::Array{InspectorValue{std::int64_t{1}},
                                                                        InspectorValue{std::int64_t{2}}}});
    nested.value.value = order;
    const InspectorEvent first(nested, QUuid::createUuid(), StoredDate(QDateTime::currentDateTimeUtc()));
    const InspectorEvent scalar(payload(u"dump"_s, u"just text"_s, u"shop"_s), QUuid::createUuid(),
                                StoredDate(QDateTime::currentDateTimeUtc()));
    InspectorDumpValueView view;
    view.resize(500, 400);
    view.show();
    auto *tree = view.findChild<QTreeView *>(u"valueTree"_s);
    auto *copy = view.findChild<QWidget *>(u"copyNodeDetail"_s);

    view.setEvent(first);
    ASSERT_TRUE(test::waitUntil([&] { return view.isPrepared(); }));
    tree->setCurrentIndex(tree->model()->index(0, 0, tree->model()->index(0, 0)));
    ASSERT_TRUE(view.selectedNode().has_value());
    EXPECT_TRUE(copy->isVisible());

    // The same event again keeps its tree and selection; another one drops both at once.
    view.setEvent(first);
    EXPECT_TRUE(view.selectedNode().has_value());
    // The new tree may already be there: a pool thread can finish a small value before the view
    // awaits it, and then the view takes it at once.
    view.setEvent(scalar);
    EXPECT_FALSE(view.selectedNode().has_value());
    EXPECT_FALSE(copy->isVisible());
    ASSERT_TRUE(test::waitUntil([&] { return view.isPrepared(); }));
    EXPECT_FALSE(view.selectedNode().has_value()) << "the new tree starts without a selection";
    ASSERT_EQ(tree->model()->rowCount(), 1);
    EXPECT_EQ(tree->model()->rowCount(tree->model()->index(0, 0)), 0) << "a scalar is one row alone";

    // Text mode shows the value at once, whatever the tree's state.
    view.setMode(u"Text"_s);
    view.setEvent(first);
    EXPECT_EQ(view.findChild<QPlainTextEdit *>(u"valueText"_s)->toPlainText(), first.formattedValue());
    EXPECT_TRUE(view.findChild<QPlainTextEdit *>(u"valueText"_s)->isVisible());
}

TEST(BridgeSetupSheet, TakesOnlyPortsAUserMayListenOn)
{
    struct Case
    {
        const char *text;
        std::optional<quint16> port;
    };
    const Case cases[] = {{"1023", std::nullopt},  {"1024", 1024},     {"65535", 65535},
                          {"65536", std::nullopt}, {"", std::nullopt}, {" 2000", std::nullopt},
                          {"20a0", std::nullopt},  {"+18765", 18765},  {"-1", std::nullopt},
                          {"2000\n", std::nullopt}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BridgeSetupSheet::validPort(QString::fromLatin1(c.text)), c.port);
    }
}

TEST(BridgeSetupSheet, ShowsTheReceiversPortEachTimeAndLeavesNothingOnCancel)
{
    test::ModelInHome home;
    home.load();
    FileDialogScript::script();
    {
        BridgeSetupSheet sheet(home.model().inspector(), home.model().viewState());
        auto *port = sheet.findChild<QLineEdit *>(u"capturePort"_s);
        port->setText(u"1023"_s);
        EXPECT_FALSE(sheet.findChild<QPushButton *>(u"listenOnPort"_s)->isEnabled());
        FileDialogScript::answerNext(std::nullopt);
        QTest::mouseClick(sheet.findChild<QPushButton *>(u"saveBridge"_s), Qt::LeftButton);
        EXPECT_EQ(FileDialogScript::takeRequests().size(), 1U);
        EXPECT_FALSE(home->error().has_value()) << "a cancelled panel is no failure";
    }
    BridgeSetupSheet again(home.model().inspector(), home.model().viewState());
    EXPECT_EQ(again.findChild<QLineEdit *>(u"capturePort"_s)->text(), u"18765"_s);
}

} // namespace
} // namespace kiv
