// The pickers that follow live data, each on its page: with the popup open and an entry
// highlighted by the keyboard, the data changes under it (a log gains a level, a site or a
// project appears); the popup stays open, grows with its new entry, keeps the highlight, and
// Return chooses the highlighted entry.
#include <functional>
#include <memory>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/views/debugger/DebuggerView.h"
#include "app/views/dumps/DumpsView.h"
#include "app/views/logs/LogsView.h"
#include "app/views/sharing/SharingView.h"
#include "core/inspector/InspectorCapture.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const QByteArray infoLine = "[2026-01-01 10:00:00] local.INFO: up\n";

void appendTo(const QString &path, const QByteArray &line)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(line);
}

InspectorEventPayload dumpFrom(const QString &project)
{
    InspectorEventPayload made;
    made.kind = u"dump"_s;
    made.project = project;
    made.value.value = u"value"_s;
    return made;
}

struct Case
{
    const char *label;
    const char *picker;
    /// Makes the page once the data it starts from is there.
    std::function<std::unique_ptr<QWidget>(test::ModelInHome &home)> page;
    /// What the user does first on the shown page; nothing when empty.
    std::function<void(QWidget &page)> prepare;
    /// The entry to highlight, shown once the page has read its data.
    QString highlight;
    std::function<void(test::ModelInHome &home)> change;
};

TEST(LivePickers, AnOpenPopupKeepsItsHighlightGrowsWithNewEntriesAndReturnChoosesIt)
{
    const auto siteWithLog = [](test::ModelInHome &home, const QString &name) {
        return home.addSite(
            name, {{u"index.php"_s, "<?php echo 'up';"}, {u"storage/logs/laravel.log"_s, infoLine}});
    };
    const Case cases[] = {
        {"log levels", "levelPicker",
         [&](test::ModelInHome &home) {
             siteWithLog(home, u"shop"_s);
             return std::make_unique<LogsView>(logsContextOf(home.model()));
         },
         [](QWidget &page) {
             // The site's own log, not its server's: that one has lines with levels.
             auto *source = page.findChild<QComboBox *>(u"logSource"_s);
             const QString log = u"shop · laravel.log"_s;
             ASSERT_TRUE(test::waitUntil([&] { return source->findText(log) >= 0; }, 30s));
             source->setCurrentIndex(source->findText(log));
             Q_EMIT source->activated(source->currentIndex());
         },
         u"INFO"_s,
         [](test::ModelInHome &home) {
             // Sorted before the highlighted level: the entries shift under the highlight.
             appendTo(home->sites().sites().front().path + u"/storage/logs/laravel.log"_s,
                      "[2026-01-01 10:00:01] local.ERROR: boom\n");
         }},
        {"log sources",
         "logSource",
         [&](test::ModelInHome &home) {
             siteWithLog(home, u"blog"_s);
             siteWithLog(home, u"shop"_s);
             return std::make_unique<LogsView>(logsContextOf(home.model()));
         },
         {},
         u"shop · laravel.log"_s,
         [&](test::ModelInHome &home) { siteWithLog(home, u"zed"_s); }},
        {"dump projects",
         "projectPicker",
         [](test::ModelInHome &home) {
             InspectorCapture &capture = home->inspector();
             capture.start(test::freeLoopbackPort());
             capture.receive(dumpFrom(u"blog"_s));
             capture.receive(dumpFrom(u"shop"_s));
             return std::make_unique<DumpsView>(dumpsContextOf(home.model()));
         },
         {},
         u"shop"_s,
         [](test::ModelInHome &home) { home->inspector().receive(dumpFrom(u"alpha"_s)); }},
        {"sharing sites",
         "sharingSitePicker",
         [](test::ModelInHome &home) {
             home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
             home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
             return std::make_unique<SharingView>(sharingContextOf(home.model()));
         },
         {},
         u"shop"_s,
         [](test::ModelInHome &home) {
             home.addSite(u"zed"_s, {{u"index.html"_s, "zed"}});
         }},
        {"debugger sites",
         "debugSitePicker",
         [](test::ModelInHome &home) {
             home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 'blog';"}});
             home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"}});
             return std::make_unique<DebuggerView>(debuggerContextOf(home.model()));
         },
         {},
         u"shop"_s,
         [](test::ModelInHome &home) {
             home.addSite(u"zed"_s, {{u"index.php"_s, "<?php echo 'zed';"}});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::ModelInHome home;
        home.load();
        std::unique_ptr<QWidget> page = c.page(home);
        page->resize(test::firstRunPageSize(home.model()));
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        if (c.prepare) {
            c.prepare(*page);
        }
        auto *picker = page->findChild<QComboBox *>(QString::fromLatin1(c.picker));
        ASSERT_NE(picker, nullptr);
        ASSERT_TRUE(
            test::waitUntil([&] { return picker->findText(c.highlight) >= 0 && picker->isEnabled(); }, 30s))
            << picker->count();
        const int before = picker->count();
        const QString chosenBefore = picker->currentText();
        ASSERT_NE(chosenBefore, c.highlight);

        picker->showPopup();
        QAbstractItemView *popup = picker->view();
        ASSERT_TRUE(test::waitUntil([&] { return popup->isVisible(); }));
        for (int step = 0; step < before && popup->currentIndex().data().toString() != c.highlight; ++step) {
            QTest::keyClick(popup, Qt::Key_Down);
        }
        ASSERT_EQ(popup->currentIndex().data().toString(), c.highlight);
        const int height = popup->window()->height();

        c.change(home);
        ASSERT_TRUE(test::waitUntil([&] { return picker->count() > before; }, 30s)) << picker->count();
        EXPECT_TRUE(popup->isVisible()) << "the popup stays open";
        EXPECT_EQ(popup->currentIndex().data().toString(), c.highlight) << "the highlight stays on its entry";
        EXPECT_GT(popup->window()->height(), height) << "the open popup grows with its entries";
        EXPECT_EQ(picker->currentText(), chosenBefore) << "nothing is chosen for the user";

        QTest::keyClick(popup, Qt::Key_Return);
        EXPECT_TRUE(test::waitUntil([&] { return !popup->isVisible(); }));
        EXPECT_EQ(picker->currentText(), c.highlight) << "Return chooses the highlighted entry";
    }
}

} // namespace
} // namespace kiv
