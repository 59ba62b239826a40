// The logs browser over a real site folder: a Laravel-style log of 100 MB read from its end,
// followed live while it grows, filtered by level and text; the entry detail names the PHP file
// and line of a stack frame and offers it only for the text on screen.
#include "app/views/logs/LogsView.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/MainWindow.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/views/logs/InspectorLogDetailView.h"
#include "app/views/logs/LogEntryListModel.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// One failed request as Laravel logs it: the exception, then its stack trace naming `controller`.
QByteArray laravelError(int number, const QString &controller)
{
    const QByteArray path = controller.toUtf8();
    return "[2026-12-19 10:00:00] local.ERROR: Order " + QByteArray::number(number) +
           " could not be paid {\"exception\":\"[object] (RuntimeException(code: 0): Payment declined at " +
           path + ":42)\n[stacktrace]\n#0 " + path +
           "(42): App\\Http\\Controllers\\OrderController->pay()\n#1 /srv/elsewhere/vendor/Router.php(54): "
           "call()\n\"}\n";
}

QByteArray laravelInfo(int number)
{
    return "[2026-12-19 10:00:01] local.INFO: Order " + QByteArray::number(number) + " shipped\n";
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QStringList headlines(QListView *list)
{
    QStringList lines;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        lines << list->model()->index(row, 0).data().toString().section(u'\n', 0, 0);
    }
    return lines;
}

TEST(LogsPage, FollowsAHundredMegabyteLaravelLogAndFiltersIt)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(
        u"shop"_s, {{u"app/Http/Controllers/OrderController.php"_s, "<?php\nclass OrderController {}\n"},
                    {u"storage/logs/.keep"_s, ""}});
    const QString controller = QDir(shop.path).filePath(u"app/Http/Controllers/OrderController.php"_s);
    const QString log = QDir(shop.path).filePath(u"storage/logs/laravel.log"_s);
    {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block;
        for (int at = 0; at < 1000; ++at) {
            block += at % 10 == 0 ? laravelError(at, controller) : laravelInfo(at);
        }
        while (file.size() < 100'000'000) {
            ASSERT_EQ(file.write(block), block.size());
        }
        ASSERT_GT(file.write(laravelInfo(123456)), 0);
    }

    LogsView page(logsContextOf(home.model()));
    page.resize(test::firstRunPageSize(home.model()));
    page.show();
    auto *source = page.findChild<QComboBox *>(u"logSource"_s);
    ASSERT_TRUE(test::waitUntil([&] { return source->findData(log) >= 0; }, 20s)) << "storage/logs is listed";
    const int index = source->findData(log);
    source->setCurrentIndex(index);
    Q_EMIT source->activated(index);
    EXPECT_EQ(page.selectedSourcePath(), log);
    auto *list = page.findChild<QListView *>(u"logEntries"_s);
    ASSERT_TRUE(test::waitUntil([&] { return list->model()->rowCount() > 0; }, 30s));
    EXPECT_TRUE(page.findChild<QLabel *>(u"logTruncated"_s)->isVisible())
        << "only the end of the file is read";
    EXPECT_EQ(headlines(list).front(), u"[2026-12-19 10:00:01] local.INFO: Order 123456 shipped"_s)
        << "newest first";
    EXPECT_LE(list->model()->rowCount(), 2000);

    // Live: an appended line shows up without a refresh.
    append(log, "[2026-12-19 10:00:02] local.WARNING: Stock is low for order 777\n");
    ASSERT_TRUE(test::waitUntil([&] { return headlines(list).front().contains(u"Stock is low"_s); }, 20s));

    auto *level = page.findChild<QComboBox *>(u"levelPicker"_s);
    QStringList levels;
    for (int at = 0; at < level->count(); ++at) {
        levels << level->itemText(at);
    }
    EXPECT_EQ(levels, (QStringList{u"All Levels"_s, u"ERROR"_s, u"INFO"_s, u"WARNING"_s}));
    level->setCurrentIndex(level->findText(u"WARNING"_s));
    ASSERT_TRUE(test::waitUntil([&] { return list->model()->rowCount() == 1; }));
    EXPECT_EQ(page.findChild<QLabel *>(u"logCount"_s)->text(), u"1 entry"_s);
    level->setCurrentIndex(0);
    auto *search = page.findChild<QLineEdit *>(u"logSearch"_s);
    QTest::keyClicks(search, u"payment DECLINED"_s);
    ASSERT_TRUE(test::waitUntil([&] {
        return list->model()->rowCount() > 0 &&
               list->model()->index(0, 0).data(LogEntryListModel::levelRole).toString() == u"ERROR"_s;
    }));
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        ASSERT_EQ(list->model()->index(row, 0).data(LogEntryListModel::levelRole).toString(), u"ERROR"_s);
    }

    // The entry detail offers the controller at the line of its stack frame, once.
    list->setCurrentIndex(list->model()->index(0, 0));
    auto *detail = page.findChild<InspectorLogDetailView *>();
    ASSERT_TRUE(test::waitUntil([&] { return detail->shownLocations().has_value(); }, 10s));
    auto *open = detail->findChild<QToolButton *>(u"openLogSource"_s);
    EXPECT_TRUE(open->isVisible());
    ASSERT_EQ(open->menu()->actions().size(), 1) << "the vendor file does not exist here";
    EXPECT_EQ(open->menu()->actions().front()->text(), u"OrderController.php:42"_s);
    EXPECT_EQ(open->menu()->actions().front()->toolTip(), controller);
    test::saveScreenshot(page, u"logs"_s, u"logs-browser"_s);

    QTest::keyClicks(search, u" nowhere"_s);
    ASSERT_TRUE(test::waitUntil([&] { return list->model()->rowCount() == 0; }));
    EXPECT_EQ(page.findChild<EmptyPanel *>(u"noLogEntries"_s)->title(), u"No matching entries"_s);

    // Live off: growth is read only by Refresh.
    search->clear();
    page.findChild<QCheckBox *>(u"liveSwitch"_s)->setChecked(false);
    ASSERT_TRUE(test::waitUntil([&] { return list->model()->rowCount() > 1; }));
    append(log, "[2026-12-19 10:00:03] local.INFO: Refreshed by hand\n");
    page.findChild<QAction *>(u"refreshLog"_s)->trigger();
    ASSERT_TRUE(
        test::waitUntil([&] { return headlines(list).front().contains(u"Refreshed by hand"_s); }, 20s));
}

TEST(LogsPage, WithoutSourcesInvitesToOpenAFile)
{
    test::ModelInHome home;
    home.load();
    LogsView page(logsContextOf(home.model()));
    page.show();
    EXPECT_EQ(page.findChild<EmptyPanel *>(u"noLogSources"_s)->title(), u"A clearer view of your logs"_s);
    EXPECT_EQ(page.findChild<QLabel *>(u"logPath"_s)->text(), u"Local files only"_s);
    EXPECT_EQ(page.findChild<QLabel *>(u"logCount"_s)->text(), u"0 entries"_s);
    EXPECT_FALSE(page.findChild<QAction *>(u"refreshLog"_s)->isEnabled());
    EXPECT_FALSE(page.findChild<QAction *>(u"showLogInFileManager"_s)->isEnabled());
    EXPECT_EQ(page.findChild<QComboBox *>(u"levelPicker"_s)->count(), 1);
    EXPECT_FALSE(page.findChild<QComboBox *>(u"logSource"_s)->isEnabled())
        << "an empty picker offers nothing";
    page.resize(test::firstRunPageSize(home.model()));
    test::saveScreenshot(page, u"logs"_s, u"logs-no-sources"_s);
}

TEST(LogsPage, OpensALocalFileOnceAndShowsWhyAFolderCannotBeRead)
{
    test::ModelInHome home;
    home.load();
    LogsView page(logsContextOf(home.model()));
    page.show();
    const QString log = home.filePath(u"elsewhere/worker.log"_s);
    QDir().mkpath(home.filePath(u"elsewhere"_s));
    append(log, laravelInfo(1) + laravelInfo(2));
    FileDialogScript::script();
    for (int time = 0; time < 2; ++time) {
        FileDialogScript::answerNext(log);
        page.findChild<QAction *>(u"openLogFile"_s)->trigger();
        ASSERT_TRUE(test::waitUntil([&] { return page.selectedSourcePath() == log; }));
    }
    const std::vector<FileRequest> asked = FileDialogScript::takeRequests();
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked.front().prompt, u"Open Log"_s);
    auto *list = page.findChild<QListView *>(u"logEntries"_s);
    ASSERT_TRUE(test::waitUntil([&] { return list->model()->rowCount() == 2; }));
    EXPECT_EQ(page.findChild<QLabel *>(u"logCount"_s)->text(), u"2 entries"_s);
    EXPECT_FALSE(page.findChild<QLabel *>(u"logTruncated"_s)->isVisible());
    auto *source = page.findChild<QComboBox *>(u"logSource"_s);
    ASSERT_TRUE(test::waitUntil([&] { return page.sources().size() == 1; }));
    EXPECT_EQ(source->count(), 1) << "opened twice, offered once";
    EXPECT_TRUE(source->isEnabled());
    EXPECT_EQ(source->currentText(), u"worker.log"_s);

    // The file replaced by a folder: the reader's sentence, and the entries stay.
    QFile::remove(log);
    QDir().mkpath(log);
    page.refresh(true);
    auto *error = page.findChild<ErrorLine *>(u"logError"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !error->message().isEmpty(); }));
    EXPECT_EQ(error->message(), u"Choose a regular log file."_s);
    EXPECT_EQ(list->model()->rowCount(), 2);
    page.resize(test::firstRunPageSize(home.model()));
    test::saveScreenshot(page, u"logs"_s, u"logs-unreadable-file"_s);
}

TEST(LogsPage, IsOpenedThroughTheSidebar)
{
    test::ModelInHome home;
    home.load();
    MainWindow window(&home.model());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_9, Qt::ControlModifier);
    auto *page = window.findChild<LogsView *>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
}

TEST(LogEntryDetail, OffersTheExistingSourcesOfTheTextOnScreenOnly)
{
    QTemporaryDir folder;
    const QString index = folder.filePath(u"index.php"_s);
    QFile(index).open(QIODevice::WriteOnly);
    InspectorLogDetailView detail;
    detail.show();
    auto *open = detail.findChild<QToolButton *>(u"openLogSource"_s);
    const auto prepared = [&] { return detail.shownLocations().has_value(); };

    detail.setEntry({0, u"plain"_s, u"Nothing but words"_s, u"INFO"_s});
    ASSERT_TRUE(test::waitUntil(prepared));
    EXPECT_FALSE(open->isVisible());

    const InspectorLogEntry twice{
        1, u"PHP Warning"_s,
        u"PHP Warning: oops in %1:7\nStack: %1 on line 7\nand /nowhere/gone.php:3"_s.arg(index),
        u"WARNING"_s};
    detail.setEntry(twice);
    ASSERT_TRUE(test::waitUntil(prepared));
    ASSERT_TRUE(open->isVisible());
    ASSERT_EQ(open->menu()->actions().size(), 1);
    EXPECT_EQ(open->menu()->actions().front()->text(), u"index.php:7"_s);
    QSignalSpy chosen(&detail, &InspectorLogDetailView::openSourceRequested);
    open->menu()->actions().front()->trigger();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.front().front().value<InspectorSourceLocation>().line, 7);

    // Another text never shows the first text's menu: none until its own scan is done.
    detail.setEntry({2, u"other"_s, u"Fatal in %1:9"_s.arg(index), u"ERROR"_s});
    EXPECT_TRUE(!open->isVisible() || open->menu()->actions().front()->text() == u"index.php:9"_s);
    // Back to the first text: its menu returns (at once when the other scan had not finished).
    detail.setEntry(twice);
    ASSERT_TRUE(test::waitUntil(prepared));
    EXPECT_TRUE(open->isVisible());
    EXPECT_EQ(open->menu()->actions().front()->text(), u"index.php:7"_s);
}

} // namespace
} // namespace kiv
