// The app model in this process on a fresh home: its activity log and operation runner, quitting,
// and local routing driven by the sites a real `kiv` starts.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "app/model/AppProjects.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppViewState.h"
#include "core/creators/ReverbManager.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/inspector/InspectorCapture.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/SitePort.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "fixtures/ViteProjectFixture.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/FakeSiblingApp.h"
#include "support/NetworkProbes.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// Throws what it is given, once the event loop has run: an operation with a real pause.
QCoro::Task<> failAfterAPause(std::exception_ptr failure, CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10ms);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

/// Answers `answer` after a short pause, or fails with `failure`.
QCoro::Task<QString> answerAfterAPause(QString answer, std::exception_ptr failure, CancellationToken cancel)
{
    co_await failAfterAPause(failure, cancel);
    co_return answer;
}

/// Runs until cancelled, then says so.
QCoro::Task<> runUntilCancelled(std::shared_ptr<bool> ended, CancellationToken cancel)
{
    try {
        co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
    } catch (...) {
        *ended = true;
        throw;
    }
}

/// The process ids whose parent is this test program.
std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> children;
    const QString self = QString::number(::getpid());
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // pid (name) state ppid ...: the name may hold spaces, so split after its closing parenthesis.
        const QString line = QString::fromUtf8(stat.readAll());
        const QStringList fields = line.mid(line.lastIndexOf(u')') + 2).split(u' ');
        if (fields.size() > 1 && fields[1] == self) {
            children.push_back(entry.toInt());
        }
    }
    return children;
}

class AppModelTest : public testing::Test
{
protected:
    void TearDown() override
    {
        if (model) {
            test::awaitWithin(model->shutDown());
        }
    }

    void makeModel(bool customHome = false, const QString &commandLineTool = {},
                   std::chrono::milliseconds workspaceWatchPeriod = std::chrono::seconds(2))
    {
        const QString root = KIVPaths::ensureDirectory(KIVPaths::root());
        model = std::make_unique<AppModel>(AppModel::Settings{
            .root = DataRoot(root),
            .sources = PackageSources::fromBuildSettings(),
            .commandLineTool = commandLineTool,
            .isDefaultRoot = !customHome,
            .hasCustomHome = customHome,
            .routing = helper.context(DataRoot(root)),
            .workspaceWatchPeriod = workspaceWatchPeriod,
            .sitePorts = test::sitePortsOfItsOwn(),
            .servicePorts = test::servicePortsOfItsOwn(),
        });
    }

    std::vector<QString> activityTexts() const
    {
        std::vector<QString> texts;
        for (const ActivityItem &item : model->activity()) {
            texts.push_back(item.failed ? u"failed: "_s + item.text : item.text);
        }
        return texts;
    }

    test::FakeHome home;
    test::RoutingHelperStandIn helper;
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelTest, KeepsTheNewestTwoHundredActivityLines)
{
    makeModel();
    for (int line = 1; line <= 201; ++line) {
        model->record(QString::number(line), false);
    }
    ASSERT_EQ(model->activity().size(), 200u);
    EXPECT_EQ(model->activity().front().text, u"201"_s);
    EXPECT_EQ(model->activity().back().text, u"2"_s);
}

TEST_F(AppModelTest, AFailedShareIsReportedWithItsSentence)
{
    makeModel();
    Q_EMIT model->tunnels().sessionFailed(u"Blog"_s, u"Cloudflare Tunnel exited (1)."_s);
    ASSERT_FALSE(model->activity().empty());
    EXPECT_EQ(activityTexts().front(), u"failed: Sharing · Blog: Cloudflare Tunnel exited (1)."_s);
}

TEST_F(AppModelTest, RestoresThePageAndSelectionsAndRepairsTheSiteSelection)
{
    const QUuid service = QUuid::createUuid();
    {
        const std::unique_ptr<UserDefaults> defaults = KIVIdentity::userDefaults();
        defaults->setValue(u"lastDestination"_s, u"services"_s); // not exactly a page title
        defaults->setValue(u"lastSiteID"_s, u"not-a-uuid"_s);
        defaults->setValue(u"lastServiceID"_s, service.toString(QUuid::WithoutBraces));
        defaults->sync();
    }
    test::writeFile(home.filePath(u"KIV/blog/index.html"_s), "<p>blog</p>");
    makeModel();
    EXPECT_EQ(model->viewState().selection(), Destination::sites);
    EXPECT_EQ(model->viewState().selectedSiteID(), std::nullopt);
    EXPECT_EQ(model->viewState().selectedServiceID(), service);
    {
        const std::unique_ptr<UserDefaults> defaults = KIVIdentity::userDefaults();
        EXPECT_EQ(defaults->value(u"lastDestination"_s), QVariant(u"Sites"_s));
        EXPECT_FALSE(defaults->contains(u"lastSiteID"_s));
        EXPECT_EQ(defaults->value(u"lastServiceID"_s),
                  QVariant(service.toString(QUuid::WithoutBraces).toUpper()));
    }

    // The refresh finds the parked project and selects the first site.
    test::awaitWithin(model->refresh());
    ASSERT_FALSE(model->sites().sites().empty());
    EXPECT_EQ(model->viewState().selectedSiteID(), model->sites().sites().front().id);
}

// A settings save cut short by a crash leaves its temporaries beside the app's and the updater's
// settings files; the next launch removes them and keeps the settings.
TEST_F(AppModelTest, TheLaunchSweepsTheTemporariesOfSettingsSavesCutShort)
{
    const QString settings = KIVIdentity::userDefaults()->filePath();
    const QString folder = QFileInfo(settings).absolutePath();
    test::writeFile(settings, "[General]\nlastDestination=Services\n");
    const QStringList leftovers = {
        folder + u"/."_s + QFileInfo(settings).fileName() + u".8c4c6c7e-52e1-4c2a-9c9a-6a1b3d1e2f10.tmp"_s,
        folder + u"/.updater.ini.0d5e2c11-7a9b-4f3c-8e21-5b6a7c8d9e0f.tmp"_s,
    };
    for (const QString &path : leftovers) {
        test::writeFile(path, "[General]\n");
    }
    // The leftovers are older than the launch, as a crash's are.
    QThread::msleep(50);
    makeModel();
    test::awaitWithin(model->refresh());
    EXPECT_TRUE(test::waitUntil([&] {
        return std::none_of(leftovers.begin(), leftovers.end(),
                            [](const QString &path) { return QFile::exists(path); });
    })) << "a temporary of a save cut short is still there";
    EXPECT_EQ(model->viewState().selection(), Destination::services);
}

TEST_F(AppModelTest, PerformReportsEachOutcomeAfterTheFirstRefresh)
{
    makeModel();
    const struct
    {
        const char *name;
        std::exception_ptr failure;
        std::vector<QString> lines;
        std::optional<QString> error;
    } cases[] = {
        {"success", nullptr, {u"Did it"_s}, std::nullopt},
        {"refusal",
         std::make_exception_ptr(KIVError(u"That went wrong."_s)),
         {u"failed: Did it: That went wrong."_s},
         u"That went wrong."_s},
        {"cancellation", std::make_exception_ptr(CancellationError()), {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model->setError(std::nullopt);
        const std::size_t before = model->activity().size();
        const std::exception_ptr failure = c.failure;
        test::awaitWithin(model->runner().perform(
            u"Did it"_s, [failure](CancellationToken cancel) { return failAfterAPause(failure, cancel); }));
        EXPECT_TRUE(model->didLoad()) << "the workspace is loaded before the first operation runs";
        std::vector<QString> added = activityTexts();
        added.resize(model->activity().size() - before);
        EXPECT_EQ(added, c.lines);
        EXPECT_EQ(model->error(), c.error);
        EXPECT_EQ(model->runningOperations(), 0u);
    }
}

TEST_F(AppModelTest, ATypedOperationReturnsItsResultOrThrowsItsFailureUnreported)
{
    makeModel();
    const auto answering = [](std::exception_ptr failure) {
        return AppModel::TypedOperation<QString>([failure](CancellationToken cancel) {
            return answerAfterAPause(u"Found it."_s, failure, cancel);
        });
    };
    EXPECT_EQ(test::awaitWithin(model->runner().runOperation(answering(nullptr))), u"Found it."_s);
    EXPECT_TRUE(model->didLoad()) << "the workspace is loaded before the first operation runs";
    const std::size_t before = model->activity().size();
    EXPECT_EQ(test::awaitOutcome(model->runner().runOperation(
                  answering(std::make_exception_ptr(KIVError(u"That went wrong."_s))))),
              u"That went wrong."_s);
    EXPECT_EQ(model->activity().size(), before) << "the caller reports, not the runner";
    EXPECT_EQ(model->error(), std::nullopt);
    EXPECT_EQ(model->runningOperations(), 0u);
}

TEST_F(AppModelTest, RuntimeChangesWaitForQueuedDownloadsAndReportTheirOutcome)
{
    makeModel();
    test::awaitWithin(model->refresh());
    std::optional<RuntimeInstallation> system;
    for (const RuntimeInstallation &installation : model->runtimes().installations()) {
        if (installation.family == RuntimeFamily::php && !installation.isManaged()) {
            system = installation;
        }
    }
    ASSERT_TRUE(system.has_value()) << "Debian's PHP is found";
    const QString name = u"PHP "_s + system->version;

    // A download waits in the queue: runtime changes are refused until it ends.
    RuntimeRelease release;
    release.family = RuntimeFamily::node;
    release.version = u"99.0.0"_s;
    const auto ended = std::make_shared<bool>(false);
    ASSERT_TRUE(model->runtimeDownloads().enqueue(release, [ended](RuntimeRelease, CancellationToken cancel) {
        return runUntilCancelled(ended, cancel);
    }));
    EXPECT_TRUE(model->runtimeChanges().isOperationInProgress());
    const QString queued = u"Wait for the queued runtime downloads to finish, or cancel them first."_s;
    EXPECT_EQ(test::awaitWithin(model->runtimeChanges().makeDefault(*system)), queued);
    test::awaitWithin(model->runtimeChanges().uninstall(*system));
    EXPECT_EQ(activityTexts().at(0), u"failed: Uninstalled "_s + name + u": "_s + queued);
    test::awaitWithin(model->runtimeDownloads().cancelAndWait());
    EXPECT_FALSE(model->runtimeChanges().isOperationInProgress());

    EXPECT_EQ(test::awaitWithin(model->runtimeChanges().makeDefault(*system)), std::nullopt);
    EXPECT_EQ(activityTexts().at(0), u"Set "_s + name + u" as default"_s);
    EXPECT_EQ(model->runtimes().defaultInstallation(RuntimeFamily::php)->executablePath,
              system->executablePath);
    // The workflow finds no site on it; the runtime manager keeps what another installer made.
    test::awaitWithin(model->runtimeChanges().uninstall(*system));
    EXPECT_EQ(
        activityTexts().at(0),
        u"failed: Uninstalled "_s + name +
            u": Homebrew and system runtimes are managed by their original installer. KIV only removes its "
            "own downloads."_s);
    EXPECT_TRUE(model->runtimeChanges().canQueueDownloads());
}

// Stop All ends what a dead KIV left of a site's processes and then says it stopped everything;
// a site process that still runs afterwards (here one kept by a KIV that still runs) is named
// instead.
TEST_F(AppModelTest, StopAllSaysItStoppedEverythingOnlyWhenNoSiteProcessRuns)
{
    makeModel();
    test::awaitWithin(model->refresh());
    struct Case
    {
        const char *label;
        bool ownerRuns;
    };
    for (const Case item : {Case{"kept by a KIV that runs", true}, Case{"left by a KIV that died", false}}) {
        SCOPED_TRACE(item.label);
        QProcess site;
        site.start(u"/bin/sleep"_s, {u"300"_s});
        ASSERT_TRUE(site.waitForStarted());
        const auto pid = static_cast<pid_t>(site.processId());
        const QString notes = model->sites().root().siteProcesses(QUuid::createUuid());
        ASSERT_TRUE(OwnedProcessRecord::write(notes, pid, ::getpid()).has_value());
        if (!item.ownerRuns) {
            const QString note = notes + u'/' + QString::number(pid);
            QList<QByteArray> fields = test::readFile(note).trimmed().split(' ');
            ASSERT_GE(fields.size(), 7);
            fields[3] = QByteArray::number(1'000'000'000); // no such process
            test::writeFile(note, fields.join(' ') + '\n', 0600);
        }
        const std::size_t before = activityTexts().size();

        test::awaitWithin(model->stopAll());
        const std::vector<QString> texts = activityTexts();
        ASSERT_GT(texts.size(), before);
        if (item.ownerRuns) {
            EXPECT_EQ(
                texts.front(),
                u"failed: KIV could not stop all its processes: site processes still run (PID %1)."_s.arg(
                    pid));
            EXPECT_EQ(site.state(), QProcess::Running);
        } else {
            EXPECT_EQ(texts.front(), u"Stopped all KIV processes"_s);
            EXPECT_EQ(texts.at(1), u"Stopped 1 site process that an earlier run of KIV left running."_s);
            EXPECT_TRUE(site.state() == QProcess::NotRunning || site.waitForFinished(30'000));
        }
        site.kill();
        site.waitForFinished();
        QDir(notes).removeRecursively();
    }
}

TEST_F(AppModelTest, QuittingCancelsRunningOperationsAndRunsOnce)
{
    makeModel();
    test::awaitWithin(model->refresh());
    auto ended = std::make_shared<bool>(false);
    QCoro::Task<> running = model->runner().perform(
        u"Long work"_s, [ended](CancellationToken cancel) { return runUntilCancelled(ended, cancel); });
    ASSERT_EQ(model->runningOperations(), 1u);

    test::awaitWithin(model->shutDown());
    test::awaitWithin(model->shutDown());
    EXPECT_EQ(model->runningOperations(), 0u);
    EXPECT_EQ(activityTexts(), std::vector<QString>{u"Stopped all KIV processes"_s})
        << "the cancelled operation reports nothing, and the stop runs once";
    EXPECT_EQ(test::awaitOutcome(model->runner().runOperation(
                  [](CancellationToken cancel) { return failAfterAPause(nullptr, cancel); })),
              u"cancelled"_s);
    test::awaitWithin(std::move(running));
}

TEST_F(AppModelTest, QuittingCancelsTheRuntimeManagersOwnOperationAndWaitsForIt)
{
    // A proxy that takes the connection and never answers: the Node.js download waits for it.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString root = KIVPaths::ensureDirectory(KIVPaths::root());
    model = std::make_unique<AppModel>(AppModel::Settings{
        .root = DataRoot(root),
        .sources = PackageSources::fromBuildSettings(),
        .downloadSession =
            NetworkSessionConfiguration{
                .proxy = QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, silent.serverPort())},
        .isDefaultRoot = false,
        .hasCustomHome = true,
        .routing = helper.context(DataRoot(root)),
        .sitePorts = test::sitePortsOfItsOwn(),
        .servicePorts = test::servicePortsOfItsOwn(),
    });
    const RuntimeRelease release{RuntimeFamily::node, u"22.11.0"_s, {}, u"v22.11.0"_s};
    QCoro::Task<> install = model->runtimes().install(release);
    ASSERT_TRUE(test::waitUntil([&] { return silent.hasPendingConnections(); }));
    ASSERT_TRUE(model->runtimes().isBusy());

    test::awaitWithin(model->shutDown());
    EXPECT_FALSE(model->runtimes().isBusy()) << "the install ended before the quit went on";
    EXPECT_TRUE(model->runtimes().lastInstallWasCancelled());
    test::awaitWithin(std::move(install));
}

TEST_F(AppModelTest, CountsRunningReverbServersAsServices)
{
    makeModel(true);
    test::awaitWithin(model->refresh());
    const std::optional<RuntimeInstallation> php = model->runtimes().defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(php) << "Debian's PHP is the default";
    // A finished host whose server stand-in takes its port as Reverb does and holds it.
    ReverbManager &reverb = model->reverb();
    const QString host = reverb.hostDirectory(ReverbManager::version(), php->version);
    test::writeFile(host + u"/vendor/autoload.php"_s, "<?php\n");
    test::writeFile(host + u"/artisan"_s, R"php(<?php
foreach ($argv as $word) {
    if (preg_match('/^--port=(\d+)$/', $word, $match)) {
        $port = $match[1];
    }
}
$socket = stream_socket_server("tcp://127.0.0.1:$port");
while (true) {
    sleep(60);
}
)php");
    const QString composer = home.filePath(u"composer-standin.php"_s);
    test::writeFile(composer, "<?php echo 'platform ok';\n");
    const ReverbInstance chat = test::awaitWithin(
        reverb.create(u"Chat"_s, test::freeLoopbackPort(), {u"localhost"_s}, *php, composer, false));
    EXPECT_EQ(model->runningServiceCount(), 0);

    test::awaitWithin(reverb.start(chat, false));
    EXPECT_EQ(model->runningServiceCount(), 1);
    reverb.stop(chat);
    EXPECT_EQ(model->runningServiceCount(), 0);
}

TEST_F(AppModelTest, ACustomDataRootNeverTouchesTheRoutingHelper)
{
    helper.enable();
    const QString enabled = helper.callLog();
    makeModel(true);
    test::awaitWithin(model->refresh());
    EXPECT_TRUE(model->didLoad());
    EXPECT_EQ(helper.callLog(), enabled);
    EXPECT_FALSE(model->localRouting().isRunning());
}

TEST_F(AppModelTest, LoadsTheDumpHistoryWithTheFirstRefreshAndSavesItOnStopAll)
{
    makeModel(true);
    InspectorCapture &inspector = model->inspector();
    EXPECT_TRUE(inspector.isLoadingHistory());
    test::awaitWithin(model->refresh());
    ASSERT_TRUE(test::waitUntil([&] { return !inspector.isLoadingHistory(); }));

    inspector.start(test::freeLoopbackPort());
    ASSERT_TRUE(test::waitUntil([&] { return inspector.isListening(); }));
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    inspector.receive(payload);
    test::awaitWithin(model->stopAll());
    EXPECT_FALSE(inspector.isListening());
    EXPECT_FALSE(inspector.isWritingHistory());
    EXPECT_EQ(InspectorDumpHistory::open(DataRoot(KIVPaths::root())).events.size(), 1u);
}

TEST_F(AppModelTest, EachAutomaticStartThatFailsAtLaunchIsRecordedWithItsSentence)
{
    makeModel(true);
    // A site of the projects folder, which starts with the app, pinned to a PHP nothing answers;
    // and a service marked to start with the app whose engine was never installed.
    test::writeFile(KIVPaths::projects() + u"/legacy/index.php"_s, "<?php echo 1;");
    test::writeFile(KIVPaths::projects() + u"/legacy/.php-version"_s, "5.6\n");
    const ServiceInstance cache = model->services().create(
        ServiceKind::redis, u"cache"_s, test::freeLoopbackPort(), u"Default"_s, true, u"kiv"_s);
    test::awaitWithin(model->refresh());

    const auto failure = [&](const QString &name) -> std::optional<QString> {
        if (name == u"cache"_s) {
            return model->services().status(cache.id).error();
        }
        for (const Site &site : model->sites().sites()) {
            if (site.name == name) {
                return model->sites().state(site).error();
            }
        }
        return std::nullopt;
    };
    const auto recorded = [&](const QString &name) {
        const std::optional<QString> message = failure(name);
        const std::vector<QString> texts = activityTexts();
        return message &&
               std::find(texts.begin(), texts.end(),
                         u"failed: Automatic startup · %1: %2"_s.arg(name, *message)) != texts.end();
    };
    for (const QString &name : {u"legacy"_s, u"cache"_s}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(test::waitUntil([&] { return recorded(name); }, 60s))
            << failure(name).value_or(u"<no failure>"_s).toStdString() << "; newest line: "
            << (model->activity().empty() ? std::string() : model->activity().front().text.toStdString());
    }
}

TEST_F(AppModelTest, ProjectTasksEndWithTheirSiteAndWithStopAll)
{
    // A Laravel project whose queue worker and scheduler run until they are stopped.
    const QString shop = home.filePath(u"work/shop"_s);
    test::writeFile(shop + u"/artisan"_s, "<?php echo $argv[1], \"\\n\"; sleep(60);\n");
    test::writeFile(shop + u"/public/index.php"_s, "<?php echo 'shop';");
    test::writeFile(shop + u"/composer.json"_s, R"({"require": {"laravel/framework": "^11.0"}})");
    makeModel(true);
    test::awaitWithin(model->refresh());
    const auto kiv = [](const QStringList &arguments) {
        return test::runProgram(QStringLiteral(KIV_FRONT_PROGRAM), arguments);
    };
    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"add"_s, shop, u"--name"_s, u"shop"_s})));
    for (const QString &kind : {u"queue"_s, u"scheduler"_s}) {
        const test::ProgramRun started = kiv({u"task"_s, u"start"_s, u"shop"_s, kind});
        ASSERT_TRUE(test::succeeded(started));
    }
    EXPECT_EQ(model->runningTaskCount(), 2);
    // `kiv` prints the log and one line feed of its own.
    const QStringList logs{u"task"_s, u"logs"_s, u"shop"_s, u"queue"_s};
    ASSERT_TRUE(test::waitUntil([&] { return kiv(logs).output == u"queue:work\n\n"_s; }));
    const test::ProgramRun listed = kiv({u"tasks"_s});
    EXPECT_TRUE(listed.output.contains(u"\tQueue Worker\tRunning"_s)) << test::describe(listed);

    // However the site stops, its tasks stop with it.
    model->sites().stop(model->sites().sites().front(), true);
    EXPECT_EQ(model->runningTaskCount(), 0);
    const test::ProgramRun stopped = kiv({u"tasks"_s, u"--site"_s, u"shop"_s});
    EXPECT_TRUE(stopped.output.contains(u"\tScheduler\tStopped"_s)) << test::describe(stopped);

    ASSERT_TRUE(test::succeeded(kiv({u"task"_s, u"start"_s, u"shop"_s, u"queue"_s})));
    EXPECT_EQ(model->runningTaskCount(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return kiv(logs).output == u"queue:work\nqueue:work\n\n"_s; }))
        << "the second run appends to the first run's log";
    test::awaitWithin(model->stopAll());
    EXPECT_EQ(model->runningTaskCount(), 0);
}

TEST_F(AppModelTest, AViteDevServerRunsAsAProjectTaskUntilItsSiteStops)
{
    const QString web = home.filePath(u"work/web"_s);
    try {
        test::makeViteProject(web, u"vite task page"_s);
    } catch (const test::ViteUnavailable &unavailable) {
        GTEST_SKIP() << unavailable.what();
    }
    makeModel(true);
    test::awaitWithin(model->refresh());
    const auto kiv = [](const QStringList &arguments) {
        return test::runProgram(QStringLiteral(KIV_FRONT_PROGRAM), arguments);
    };
    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"add"_s, web, u"--name"_s, u"web"_s})));
    const QString port = QString::number(test::freeLoopbackPort());
    const test::ProgramRun started = kiv({u"task"_s, u"start"_s, u"web"_s, u"frontend"_s, u"--port"_s, port});
    ASSERT_TRUE(test::succeeded(started));
    const QString url = u"http://127.0.0.1:"_s + port + u'/';
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::fetch(url, u"127.0.0.1:"_s + port).body.contains(u"vite task page"_s); }, 30s));
    const test::ProgramRun running = kiv({u"tasks"_s});
    EXPECT_TRUE(running.output.contains(u"\tFrontend Server\tRunning"_s)) << test::describe(running);

    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"stop"_s, u"web"_s})));
    const test::ProgramRun stopped = kiv({u"tasks"_s});
    EXPECT_TRUE(stopped.output.contains(u"\tFrontend Server\tStopped"_s)) << test::describe(stopped);
    EXPECT_TRUE(test::waitUntil([&] { return SitePort::isAvailable(port.toInt()); }, 10s))
        << "the port is free again";
}

/// The sibling product's data folder in the fake home, which then is the data root.
QString makeSharedFolder(const test::FakeHome &home)
{
    const QString shared = home.filePath(u".local/share/"_s + KIVIdentity::legacyExecutableName);
    QDir().mkpath(shared);
    EXPECT_EQ(KIVPaths::root(), shared);
    return shared;
}

// One process per test on purpose: once the sibling was seen, the refusal lasts for the process.
TEST_F(AppModelTest, WithTheSiblingOnTheSharedFolderNothingIsLoadedAndTheGuidanceIsShown)
{
    const QString shared = makeSharedFolder(home);
    // The sibling's own command link, which a loaded app would point at itself.
    QDir().mkpath(shared + u"/bin"_s);
    ASSERT_TRUE(QFile::link(u"/opt/marlo/bin/marlo"_s, shared + u"/bin/marlo"_s));
    const test::FakeSiblingApp sibling;
    makeModel(false, u"/usr/bin/true"_s);

    test::awaitWithin(model->startWorkspace());
    test::awaitWithin(model->refresh()); // a page's refresh does nothing either
    EXPECT_FALSE(model->didLoad());
    EXPECT_EQ(QFileInfo(shared + u"/bin/marlo"_s).symLinkTarget(), u"/opt/marlo/bin/marlo"_s);
    EXPECT_FALSE(QFileInfo::exists(shared + u"/bin/kiv"_s));
    EXPECT_FALSE(QFileInfo::exists(shared + u"/control.sock"_s));
    EXPECT_EQ(model->error(), WorkspaceCoexistence::guidance);
    EXPECT_EQ(activityTexts(), std::vector<QString>{u"failed: "_s + WorkspaceCoexistence::guidance})
        << "said once, however often it is checked";
    EXPECT_FALSE(model->runtimeChanges().canQueueDownloads());
}

TEST_F(AppModelTest, TheSiblingStartingLaterIsNoticedWhereItMatters)
{
    const QString shared = makeSharedFolder(home);
    makeModel(false, {}, 1h); // the watch stays out of it: every refusal here asks afresh
    test::awaitWithin(model->startWorkspace());
    const auto alreadyRunning = [] { return test::FakeSiblingApp::running().join(u"; "_s).toStdString(); };
    ASSERT_TRUE(model->didLoad()) << "the sibling already runs: " << alreadyRunning();
    ASSERT_TRUE(model->runtimeChanges().canQueueDownloads())
        << "the sibling already runs: " << alreadyRunning();

    const test::FakeSiblingApp sibling;
    EXPECT_FALSE(model->runtimeChanges().canQueueDownloads());
    RuntimeRelease release;
    release.family = RuntimeFamily::node;
    release.version = u"22.11.0"_s;
    release.installIdentifier = u"v22.11.0"_s;
    EXPECT_EQ(test::awaitOutcome(model->runtimeChanges().installAndWait(release)),
              WorkspaceCoexistence::guidance);
    EXPECT_EQ(model->runtimeDownloads().pendingCount(), 0);
    Site site;
    site.id = QUuid::createUuid();
    site.path = home.filePath(u"work/blog"_s);
    model->projects().openTerminal(site, false);
    EXPECT_FALSE(QFileInfo::exists(shared + u"/terminal"_s)) << "no terminal files in the sibling's folder";
    EXPECT_TRUE(model->workspaceConflict().requiresRelaunch);
    EXPECT_EQ(model->error(), WorkspaceCoexistence::guidance);
}

TEST_F(AppModelTest, WatchesForTheSiblingWhileTheDataRootIsTheSharedFolder)
{
    makeSharedFolder(home);
    makeModel(false, {}, 50ms);
    const test::FakeSiblingApp sibling;
    ASSERT_TRUE(test::waitUntil([&] { return model->workspaceConflict().requiresRelaunch; }));
    EXPECT_TRUE(model->workspaceConflict().legacyIsRunning);
    EXPECT_EQ(model->error(), WorkspaceCoexistence::guidance);
}

class AppModelRouting : public AppModelTest
{
protected:
    void SetUp() override
    {
        for (const QString &program :
             {u"caddy"_s, u"mkcert"_s, u"php-fpm8.2"_s, u"php8.2"_s, u"dig"_s, u"curl"_s}) {
            if (QStandardPaths::findExecutable(program).isEmpty() &&
                QStandardPaths::findExecutable(program, {u"/usr/sbin"_s}).isEmpty()) {
                GTEST_SKIP() << program.toStdString() << " is needed";
            }
        }
    }

    /// Runs the real command-line tool against the model's control socket.
    test::ProgramRun kiv(const QStringList &arguments) const
    {
        return test::runProgram(QStringLiteral(KIV_FRONT_PROGRAM), arguments);
    }

    test::Fetched throughGateway(const QString &scheme, const QString &host) const
    {
        const LocalRoutingPorts &ports = model->localRouting().ports();
        const QString hostAndPort =
            host + u':' + QString::number(scheme == u"https"_s ? ports.https : ports.http);
        return test::fetch(scheme + u"://"_s + hostAndPort + u'/', hostAndPort,
                           KIVPaths::root() + u"/certificates/authority/rootCA.pem"_s);
    }

    bool gatewayServes(const QString &scheme, const QString &host, const QString &text) const
    {
        return test::waitUntil([&] { return throughGateway(scheme, host).body.contains(text); }, 30s);
    }
};

TEST_F(AppModelRouting, RoutesTheSitesKivStartsAndFollowsStopAll)
{
    helper.enable();
    // A project in the default projects folder, which the first refresh parks: it starts by itself.
    test::writeFile(home.filePath(u"KIV/shop/index.html"_s), "<p>shop</p>");
    const QString blog = home.filePath(u"work/blog"_s);
    test::writeFile(blog + u"/index.php"_s, "<?php echo 'blog on PHP ' . PHP_MAJOR_VERSION;");
    makeModel();
    test::awaitWithin(model->refresh());
    ASSERT_TRUE(gatewayServes(u"http"_s, u"shop.test"_s, u"<p>shop</p>"_s))
        << "the automatically started site is routed; activity: "
        << QStringList(activityTexts().begin(), activityTexts().end()).join(u" | "_s).toStdString()
        << "; routing: " << model->localRouting().lastError().value_or(u"no error"_s).toStdString();

    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"add"_s, blog, u"--name"_s, u"blog"_s})));
    const test::ProgramRun started = kiv({u"site"_s, u"start"_s, u"blog"_s});
    ASSERT_TRUE(test::succeeded(started));
    const auto found = std::find_if(model->sites().sites().begin(), model->sites().sites().end(),
                                    [](const Site &site) { return site.name == u"blog"_s; });
    ASSERT_NE(found, model->sites().sites().end());
    const QString own = u"127.0.0.1:"_s + QString::number(found->port);
    EXPECT_EQ(test::fetch(u"http://"_s + own + u'/', own).body, u"blog on PHP 8"_s);
    EXPECT_TRUE(gatewayServes(u"http"_s, u"blog.test"_s, u"blog on PHP 8"_s));
    EXPECT_EQ(test::dig(model->localRouting().ports().dns, u"blog.test"_s), u"127.0.0.1"_s);

    // The command line secures stopped sites only.
    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"stop"_s, u"blog"_s})));
    const test::ProgramRun secured = kiv({u"site"_s, u"secure"_s, u"blog"_s});
    ASSERT_TRUE(test::succeeded(secured));
    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"start"_s, u"blog"_s})));
    EXPECT_TRUE(gatewayServes(u"https"_s, u"blog.test"_s, u"blog on PHP 8"_s))
        << "served with a certificate the local authority vouches for";

    // Stop All stops routing, and no change of the sites brings it back until a site starts.
    test::awaitWithin(model->stopAll());
    EXPECT_TRUE(model->isRoutingSuspended());
    EXPECT_FALSE(model->localRouting().isRunning());
    ASSERT_TRUE(
        test::succeeded(kiv({u"site"_s, u"add"_s, home.filePath(u"KIV/shop"_s), u"--name"_s, u"shop"_s})));
    // The change's own refresh and a direct one both leave routing off while it is suspended.
    test::awaitWithin(model->refreshLocalRouting());
    EXPECT_FALSE(model->localRouting().isRunning());
    ASSERT_TRUE(test::succeeded(kiv({u"site"_s, u"start"_s, u"blog"_s})));
    EXPECT_FALSE(model->isRoutingSuspended());
    EXPECT_TRUE(gatewayServes(u"https"_s, u"blog.test"_s, u"blog on PHP 8"_s));

    test::awaitWithin(model->shutDown());
    EXPECT_TRUE(test::waitUntil([] { return childProcesses().empty(); }, 10s))
        << "nothing the model started outlives it";
    EXPECT_FALSE(QFileInfo::exists(KIVPaths::root() + u"/control.sock"_s));
}

} // namespace
} // namespace kiv
