// The piece the PHP extension pages share, configured for a made-up extension: what its controls
// show for each state of the runtime in effect, what they ask of the page, and how the page's own
// installation and reconfiguration end on the error line.
#include "app/views/debugger/PHPExtensionPage.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include "FakePHPRuntime.h"
#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/BackgroundTask.h"
#include "app/shell/AreaContexts.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// A page of the made-up extension "Demo", its controls laid out in the frame.
struct DemoPage
{
    BackgroundTask ownInstallation; // first: the page runs its installs here unless given one
    /// `installation`: the model's stand-in, which outlives the page.
    explicit DemoPage(test::ModelInHome &home, BackgroundTask *installation = nullptr)
        : piece(new PHPExtensionPage(host, debuggerContextOf(home.model()),
                                     {.extension = u"Demo"_s,
                                      .prefix = u"demo"_s,
                                      .pageName = u"demoPage"_s,
                                      .errorName = u"demoError"_s,
                                      .title = u"Demo"_s,
                                      .subtitle = u"A made-up extension."_s,
                                      .symbol = u"flame"_s,
                                      .importSymbol = u"square.and.arrow.down"_s,
                                      .installation = installation ? *installation : ownInstallation}))
    {
        piece->makeRuntimePicker(u"demoRuntime"_s, u"Runtime"_s, piece->content());
        controls = piece->makeControls(piece->content());
        for (QWidget *control :
             std::initializer_list<QWidget *>{controls.install, controls.manage, controls.progress,
                                              controls.inUse, controls.latest, controls.sourceNote}) {
            piece->column()->addWidget(control);
        }
        host.show();
    }
    QAction *action(const QString &name) { return host.findChild<QAction *>(name); }
    std::optional<QString> shownError() const
    {
        const ErrorLine *line = test::find<ErrorLine>(host, u"demoError"_s);
        return line->isVisibleTo(&host) ? std::optional(line->message()) : std::nullopt;
    }

    QWidget host;
    PHPExtensionPage *piece;
    PHPExtensionPage::Controls controls;
};

QCoro::Task<> failWith(QString message, CancellationToken cancel, bool cancelFirst)
{
    if (cancelFirst) {
        cancel.cancel();
    }
    if (!message.isEmpty()) {
        throw KIVError(message);
    }
    co_return;
}

QCoro::Task<> holdUntilCancelled(CancellationToken cancel)
{
    while (!cancel.isCancelled()) {
        co_await QCoro::sleepFor(10ms);
    }
    throw CancellationError();
}

RuntimeInstallation managedRuntime(test::ModelInHome &home)
{
    const test::FakePHPRuntime made =
        test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    // KIV's own downloads keep PHP-FPM beside PHP, where the runtime changes look for it.
    EXPECT_TRUE(QFile::copy(made.folder + u"/sbin/php-fpm"_s, made.folder + u"/bin/php-fpm"_s));
    home.load();
    const std::optional<RuntimeInstallation> runtime =
        home->runtimes().resolve(RuntimeFamily::php, u"8.2.20"_s);
    EXPECT_TRUE(runtime && runtime->isManaged());
    return runtime.value_or(RuntimeInstallation{});
}

TEST(PHPExtensionPage, ShowsWhatTheRuntimeInEffectAllows)
{
    test::ModelInHome home;
    const RuntimeInstallation managed = managedRuntime(home);
    const RuntimeInstallation external =
        RuntimeInstallation::make(RuntimeFamily::php, u"8.2.20"_s, u"/opt/php/bin/php"_s, u"System"_s);
    DemoPage page(home);
    const QString prebuilt = u"Prebuilt downloads are ready to use. No developer tools are needed."_s;
    const QString chooseDownload = u"Choose a KIV PHP download for one-click installation, or import an "
                                   "extension for this external runtime."_s;
    struct Case
    {
        const char *name;
        PHPExtensionPage::Shown shown;
        QString install;
        bool installEnabled;
        bool manageEnabled;
        bool importEnabled;
        bool removeVisible;
        bool removeEnabled;
        QString sourceNote;
    };
    const std::vector<Case> cases{
        {"a KIV download without the extension",
         {.runtime = managed},
         u"Install Demo"_s,
         true,
         true,
         true,
         false,
         true,
         prebuilt},
        {"installed and unused",
         {.runtime = managed, .installed = true},
         u"Reinstall Demo"_s,
         true,
         true,
         true,
         true,
         true,
         prebuilt},
        {"installed and in use by a site",
         {.runtime = managed, .installed = true, .inUse = true},
         u"Reinstall Demo"_s,
         false,
         true,
         false,
         true,
         false,
         prebuilt},
        {"an external runtime",
         {.runtime = external},
         u"Install Demo"_s,
         false,
         true,
         true,
         false,
         true,
         chooseDownload},
        {"no release for this PHP, explained elsewhere",
         {.runtime = managed, .supported = false, .unavailable = true},
         u"Install Demo"_s,
         false,
         true,
         true,
         false,
         true,
         QString()},
        {"the manager installs",
         {.runtime = managed, .installing = true, .progress = u"Downloading Demo…"_s},
         u"Install Demo"_s,
         false,
         false,
         true,
         false,
         true,
         prebuilt},
        {"no runtime at all", {}, u"Install Demo"_s, false, true, false, false, true, QString()},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        page.piece->show(each.shown);
        EXPECT_EQ(page.controls.install->text(), each.install);
        EXPECT_EQ(page.controls.install->isEnabled(), each.installEnabled);
        EXPECT_EQ(page.controls.manage->isEnabled(), each.manageEnabled);
        EXPECT_EQ(page.action(u"importDemo"_s)->isEnabled(), each.importEnabled);
        EXPECT_EQ(page.action(u"removeDemo"_s)->isVisible(), each.removeVisible);
        if (each.removeVisible) { // a hidden action is disabled as well
            EXPECT_EQ(page.action(u"removeDemo"_s)->isEnabled(), each.removeEnabled);
        }
        EXPECT_EQ(page.controls.inUse->isVisible(), each.shown.inUse);
        EXPECT_EQ(page.controls.progress->isVisible(), each.shown.installing);
        EXPECT_EQ(page.controls.sourceNote->text(), each.sourceNote);
        EXPECT_EQ(page.controls.sourceNote->isVisible(), !each.sourceNote.isEmpty());
        EXPECT_FALSE(page.controls.latest->isVisible()) << "nothing is known of the upstream release";
    }
    EXPECT_EQ(page.controls.inUse->text(),
              u"Turn off Demo for its sites before reinstalling or removing the extension."_s);

    page.piece->show({.runtime = managed, .checkingForUpdates = true, .latest = u"Demo 2 is out."_s});
    EXPECT_FALSE(page.action(u"checkDemoUpdates"_s)->isEnabled()) << "one check at a time";
    EXPECT_TRUE(page.controls.latest->isVisible());
    EXPECT_EQ(page.controls.latest->text(), u"Demo 2 is out."_s);
}

TEST(PHPExtensionPage, AsksThePageAndCancelsOnlyItsOwnInstallation)
{
    test::ModelInHome home;
    const RuntimeInstallation managed = managedRuntime(home);
    DemoPage page(home);
    page.piece->show({.runtime = managed});
    QSignalSpy installs(page.piece, &PHPExtensionPage::installRequested);
    QSignalSpy imports(page.piece, &PHPExtensionPage::importRequested);
    QSignalSpy checks(page.piece, &PHPExtensionPage::checkRequested);
    QSignalSpy removals(page.piece, &PHPExtensionPage::removeRequested);
    QTest::mouseClick(page.controls.install, Qt::LeftButton);
    page.action(u"importDemo"_s)->trigger();
    page.action(u"checkDemoUpdates"_s)->trigger();
    page.action(u"removeDemo"_s)->trigger();
    EXPECT_EQ(installs.count(), 1);
    EXPECT_EQ(imports.count(), 1);
    EXPECT_EQ(checks.count(), 1);
    EXPECT_EQ(removals.count(), 1);
    EXPECT_FALSE(page.piece->isBlocked(false));

    QSignalSpy ended(page.piece, &PHPExtensionPage::installationEnded);
    page.piece->startInstallation(managed, &holdUntilCancelled);
    ASSERT_TRUE(test::waitUntil([&] { return page.piece->isInstalling(); }));
    EXPECT_TRUE(page.piece->isBlocked(false)) << "the page's own install blocks a second one";
    page.piece->show({.runtime = managed, .installing = true, .progress = u"Installing Demo…"_s});
    EXPECT_FALSE(page.controls.install->isEnabled());
    EXPECT_FALSE(page.controls.manage->isEnabled());
    QTest::mouseClick(test::find<QPushButton>(*page.controls.progress, u"busyCancel"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page.piece->isInstalling(); }, 20s));
    EXPECT_GE(ended.count(), 1);
    EXPECT_EQ(page.shownError(), std::nullopt) << "a cancellation is never shown";
    EXPECT_TRUE(page.piece->isBlocked(true)) << "the manager's install elsewhere blocks too";
}

TEST(PHPExtensionPage, AnInstallOutlivesItsPageAndThePageMadeAgainShowsAndCancelsIt)
{
    test::ModelInHome home;
    const RuntimeInstallation managed = managedRuntime(home);
    BackgroundTask installation;
    CancellationToken given;
    auto page = std::make_unique<DemoPage>(home, &installation);
    page->piece->startInstallation(managed, [&given](CancellationToken cancel) {
        given = cancel;
        return holdUntilCancelled(std::move(cancel));
    });
    ASSERT_TRUE(test::waitUntil([&] { return installation.isActive(); }));
    page.reset(); // the user looks at another page
    EXPECT_FALSE(given.isCancelled()) << "leaving the page leaves its install running";
    EXPECT_TRUE(installation.isActive());

    DemoPage again(home, &installation);
    EXPECT_TRUE(again.piece->isInstalling());
    again.piece->show({.runtime = managed, .installing = true, .progress = u"Installing Demo…"_s});
    EXPECT_FALSE(again.controls.install->isEnabled()) << "a second install waits for the first";
    QSignalSpy ended(again.piece, &PHPExtensionPage::installationEnded);
    QTest::mouseClick(test::find<QPushButton>(*again.controls.progress, u"busyCancel"_s), Qt::LeftButton);
    EXPECT_TRUE(given.isCancelled());
    ASSERT_TRUE(test::waitUntil([&] { return !installation.isActive(); }, 20s));
    EXPECT_GE(ended.count(), 1) << "the page made again hears its end";
}

TEST(PHPExtensionPage, ShowsHowAReconfigurationEnded)
{
    test::ModelInHome home;
    const RuntimeInstallation managed = managedRuntime(home);
    DemoPage page(home);
    const auto step = [](QString message, bool cancelFirst) -> RunStep {
        return [message, cancelFirst](CancellationToken cancel) {
            return failWith(message, cancel, cancelFirst);
        };
    };

    // The runtime changes put the previous configuration back and say so.
    const QString failure = u"The extension did not load.\nThe previous PHP configuration was restored."_s;
    test::awaitWithin(page.piece->reconfigure(managed, step(u"The extension did not load."_s, false)));
    EXPECT_EQ(page.piece->error(), failure);
    EXPECT_EQ(page.shownError(), failure);

    CancellationToken cancel;
    test::awaitWithin(page.piece->reconfigure(managed, step(u"Stopped halfway."_s, true), cancel));
    EXPECT_EQ(page.piece->error(), failure)
        << "a failure while cancelling is the cancellation, which shows nothing";

    test::awaitWithin(page.piece->reconfigure(managed, step(QString(), false)));
    EXPECT_EQ(page.piece->error(), std::nullopt);
    EXPECT_EQ(page.shownError(), std::nullopt);
}

} // namespace
} // namespace kiv
