// A log entry shown in full: its level over its text, the Copy button copying the whole entry,
// and an entry with the same text keeping the menu found for it without looking again.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/support/CopyButton.h"
#include "app/views/logs/InspectorLogDetailView.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(InspectorLogDetailView, ShowsTheEntryCopiesItWholeAndKeepsTheMenuOfTheSameText)
{
    QTemporaryDir folder;
    const QString controller = folder.filePath(u"Controller.php"_s);
    const QString model = folder.filePath(u"Model.php"_s);
    for (const QString &file : {controller, model}) {
        QFile(file).open(QIODevice::WriteOnly);
    }
    InspectorLogDetailView detail;
    detail.resize(640, 360);
    detail.show();
    const QString text = u"[2026-01-01 10:00:00] local.ERROR: Undefined index in %1:41\n"
                         "#0 %2(17): App\\Model->load()\n"
                         "#1 {main}"_s.arg(controller, model);
    detail.setEntry({0, u"ERROR"_s, text, u"ERROR"_s});
    EXPECT_EQ(detail.findChild<QLabel *>(u"logEntryLevel"_s)->text(), u"ERROR"_s);
    EXPECT_EQ(detail.findChild<QPlainTextEdit *>(u"logEntryText"_s)->toPlainText(), text);
    auto *open = detail.findChild<QToolButton *>(u"openLogSource"_s);
    ASSERT_TRUE(test::waitUntil([&] { return detail.shownLocations().has_value(); }));
    ASSERT_TRUE(open->isVisible());
    QStringList items;
    for (const QAction *action : open->menu()->actions()) {
        items << action->text();
    }
    EXPECT_EQ(items, (QStringList{u"Controller.php:41"_s, u"Model.php:17"_s}));

    QApplication::clipboard()->clear();
    QTest::mouseClick(detail.findChild<CopyButton *>(u"copyLogEntry"_s), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), text) << "every line of the entry";

    // The same text read again at another level: the new level, the menu at once.
    detail.setEntry({1, u"ERROR"_s, text, u"CRITICAL"_s});
    EXPECT_EQ(detail.findChild<QLabel *>(u"logEntryLevel"_s)->text(), u"CRITICAL"_s);
    ASSERT_TRUE(detail.shownLocations().has_value()) << "not looked for again";
    EXPECT_EQ(open->menu()->actions().size(), 2);
}

} // namespace
} // namespace kiv
