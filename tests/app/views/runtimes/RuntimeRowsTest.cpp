// The pieces of a release line's row, over lines and queue states made by the test: the version
// label's badges, the line's default state and menu, the download control and the status line.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/shell/AreaContexts.h"
#include "app/views/runtimes/RuntimeDownloadControl.h"
#include "app/views/runtimes/RuntimeLineControls.h"
#include "app/views/runtimes/RuntimeOperationStatus.h"
#include "app/views/runtimes/RuntimeVersionLabel.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

RuntimeInstallation php(const QString &version, bool isDefault)
{
    return RuntimeInstallation::make(RuntimeFamily::php, version,
                                     u"/opt/kiv/php/"_s + version + u"/bin/php"_s, managedRuntimeSource,
                                     isDefault);
}

RuntimeRelease release(RuntimeFamily family, const QString &version, const QString &label = {})
{
    return RuntimeRelease{family, version, label, version};
}

QCoro::Task<> rowDownloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
}

RuntimeInstallQueue::Operation endless()
{
    return
        [](RuntimeRelease, CancellationToken cancel) { return rowDownloadUntilCancelled(std::move(cancel)); };
}

TEST(RuntimeVersionLabel, ShowsTheVersionAndTheBadgeOfItsFamily)
{
    RuntimeRelease candidate = release(RuntimeFamily::php, u"8.6.0RC2"_s);
    RuntimeRelease ended = release(RuntimeFamily::node, u"18.20.4"_s, u"End of life"_s);
    RuntimeRelease retained = release(RuntimeFamily::bun, u"1.2.3"_s, u"Keeps the verified 1.2.3 build"_s);
    retained.retainsExistingPackage = true;
    struct Case
    {
        const char *label;
        RuntimeVersionLine line;
        QString shown;
        QString badge;
        QString help;
    };
    const Case cases[] = {
        {"installed",
         {RuntimeFamily::php, u"8.4"_s, {php(u"8.4.7"_s, false)}, {}},
         u"(8.4.7)"_s,
         {},
         u"PHP 8.4.7"_s},
        {"release candidate",
         {RuntimeFamily::php, u"8.6"_s, {}, candidate},
         u"(8.6.0RC2)"_s,
         u"RC 2"_s,
         u"PHP 8.6.0RC2"_s},
        {"nothing", {RuntimeFamily::php, u"8.1"_s, {}, {}}, {}, {}, u"PHP 8.1"_s},
        {"end of life",
         {RuntimeFamily::node, u"18"_s, {}, ended},
         u"(18.20.4)"_s,
         u"End of life"_s,
         u"Node.js 18.20.4"_s},
        {"retained build",
         {RuntimeFamily::bun, u"1"_s, {}, retained},
         u"(1.2.3)"_s,
         u"Build retained"_s,
         u"Bun 1.2.3"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RuntimeVersionLabel label(c.line);
        const auto *shown = label.findChild<QLabel *>(u"shownVersion"_s);
        EXPECT_EQ(shown ? shown->text() : QString(), c.shown);
        QString badge;
        for (const char *name : {"previewBadge", "releaseLabel", "buildRetained"}) {
            if (const auto *found = label.findChild<QLabel *>(QString::fromLatin1(name))) {
                badge = found->text();
            }
        }
        EXPECT_EQ(badge, c.badge);
        EXPECT_EQ(label.toolTip(), c.help);
    }
}

TEST(RuntimeLineControls, AnOlderDefaultOffersUseLatestAndQueuedDownloadsDisableChanges)
{
    test::ModelInHome home;
    home.load();
    const RuntimeVersionLine line{
        RuntimeFamily::php, u"8.4"_s, {php(u"8.4.7"_s, false), php(u"8.4.3"_s, true)}, {}};
    std::optional<RuntimeInstallation> opened;
    RuntimeLineControls controls(
        runtimesContextOf(home.model()), line,
        [&opened](const RuntimeInstallation &installation) { opened = installation; });
    controls.show();
    auto *useLatest = controls.findChild<QPushButton *>(u"defaultButton"_s);
    ASSERT_NE(useLatest, nullptr);
    EXPECT_EQ(useLatest->text(), u"Use Latest"_s);
    EXPECT_EQ(useLatest->toolTip(), u"Your default is 8.4.3. Switch to 8.4.7."_s);
    EXPECT_EQ(useLatest->accessibleName(), u"Make PHP 8.4.7 default"_s);
    auto *menu = controls.findChild<QMenu *>(u"lineActions"_s);
    auto *previous = menu->findChild<QMenu *>(u"previousVersions"_s);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->title(), u"Previous Versions (1)"_s);
    auto *older = previous->findChild<QMenu *>(php(u"8.4.3"_s, true).id());
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->title(), u"8.4.3 · Default"_s);
    EXPECT_EQ(older->findChild<QAction *>(u"useAsDefault"_s), nullptr);
    EXPECT_FALSE(older->findChild<QAction *>(u"uninstall"_s)->isEnabled());
    QToolButton *settings = controls.findChild<QToolButton *>(u"settingsButton"_s);
    QTest::mouseClick(settings, Qt::LeftButton);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->version, u"8.4.7"_s);

    ASSERT_TRUE(home->runtimeDownloads().enqueue(release(RuntimeFamily::node, u"22.4.0"_s), endless()));
    controls.refresh();
    EXPECT_FALSE(useLatest->isEnabled());
    for (QAction *action : menu->findChildren<QAction *>(u"useAsDefault"_s)) {
        EXPECT_FALSE(action->isEnabled());
    }
    for (QAction *action : menu->findChildren<QAction *>(u"uninstall"_s)) {
        EXPECT_FALSE(action->isEnabled());
    }
    EXPECT_TRUE(settings->isEnabled());
    EXPECT_TRUE(menu->findChild<QAction *>(u"openPHPIni"_s)->isEnabled());
    test::awaitWithin(home->runtimeDownloads().cancelAndWait());
}

TEST(RuntimeDownloadControl, MirrorsTheQueueForItsRelease)
{
    test::ModelInHome home;
    home.load();
    const RuntimeRelease running = release(RuntimeFamily::node, u"22.4.0"_s);
    RuntimeRelease waiting = release(RuntimeFamily::php, u"8.4.1"_s);
    RuntimeDownloadControl control(runtimesContextOf(home.model()), waiting, std::nullopt);
    RuntimeOperationStatus status(runtimesContextOf(home.model()));
    control.show();
    status.show();
    EXPECT_EQ(control.findChild<QPushButton *>(u"installButton"_s)->text(), u"Download"_s)
        << "a PHP release that is neither installed nor an update";

    ASSERT_TRUE(home->runtimeDownloads().enqueue(running, endless()));
    ASSERT_TRUE(home->runtimeDownloads().enqueue(waiting, endless()));
    ASSERT_TRUE(test::waitUntil([&] { return home->runtimeDownloads().activeRelease().has_value(); }));
    control.refresh();
    status.refresh();
    EXPECT_EQ(control.findChild<QLabel *>(u"downloadState"_s)->text(), u"Queued"_s);
    EXPECT_EQ(control.findChild<QLabel *>(u"downloadState"_s)->toolTip(),
              u"Position 1 in the download queue"_s);
    EXPECT_EQ(RuntimeOperationStatus::description(runtimesContextOf(home.model())),
              u"Applying runtime changes… · 1 queued"_s);
    EXPECT_TRUE(status.findChild<QPushButton *>(u"cancelAllDownloads"_s)->isVisible());

    // Cancelled, then installed meanwhile: the control says so instead of offering a retry.
    QTest::mouseClick(control.findChild<QToolButton *>(u"cancelDownload"_s), Qt::LeftButton);
    control.refresh();
    EXPECT_EQ(control.findChild<QPushButton *>(u"installButton"_s)->text(), u"Retry"_s);
    waiting.isInstalled = true;
    RuntimeDownloadControl installed(runtimesContextOf(home.model()), waiting, std::nullopt);
    installed.show();
    EXPECT_TRUE(installed.findChild<QLabel *>(u"installedLabel"_s)->isVisible());
    EXPECT_FALSE(installed.findChild<QPushButton *>(u"installButton"_s)->isVisible());
    test::awaitWithin(home->runtimeDownloads().cancelAndWait());
    status.refresh();
    EXPECT_FALSE(status.findChild<QPushButton *>(u"cancelAllDownloads"_s)->isVisible());
}

} // namespace
} // namespace kiv
